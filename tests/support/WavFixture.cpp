/*
 * Turns a Spec into the bytes of a whole WAVE file. Build writes the chunks in file order into a
 * body string, taking the audio from Samples, and puts the container header in front last, when
 * the body's length is known. For RF64 the ds64 chunk goes in first as zeros and is filled in at
 * the end. Everything is little-endian, written through the small Put helpers.
 */
#include "tests/support/WavFixture.h"

#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace WavFixture {

static void Put16(std::string& s, uint32_t v) { s += (char)(v & 0xff); s += (char)((v >> 8) & 0xff); }
static void Put32(std::string& s, uint32_t v) { for (int i = 0; i < 4; i++) s += (char)((v >> (8 * i)) & 0xff); }
static void Put64(std::string& s, uint64_t v) { for (int i = 0; i < 8; i++) s += (char)((v >> (8 * i)) & 0xff); }

// Cuts or zero-fills text to exactly n bytes. A text that fills its field gets no terminator.
static void PutFixed(std::string& s, const std::string& text, size_t n)
{
    std::string t = text.substr(0, n);
    t.resize(n, '\0');
    s += t;
}

// The size field holds the length without the pad byte, as RIFF asks.
static void PutChunk(std::string& out, const std::string& id, const std::string& data)
{
    PutFixed(out, id, 4);
    Put32(out, (uint32_t)data.size());
    out += data;
    if (data.size() & 1) out += '\0';
}

Gen Sine(double freq, double rate, double amp)
{
    return [=](int64_t f, int) { return (float)(amp * std::sin(2.0 * M_PI * freq * (double)f / rate)); };
}

Spec FloatSpec(int channels, int rate, int64_t frames, Gen gen)
{
    Spec s;
    s.channels = channels;
    s.rate = rate;
    s.bits = 32;
    s.isFloat = true;
    s.frames = frames;
    s.gen = std::move(gen);
    return s;
}

std::string Bext(const std::string& description, const std::string& originator,
                 const std::string& originatorRef, const std::string& date,
                 const std::string& time, uint64_t timeReference, const std::string& codingHistory)
{
    // The fields must keep this order and these widths, since readers find them by offset: 256 +
    // 32 + 32 + 10 + 8 + 8 + 2 + 64 + 10 + 180 = 602 bytes before the coding history.
    std::string s;
    PutFixed(s, description, 256);
    PutFixed(s, originator, 32);
    PutFixed(s, originatorRef, 32);
    PutFixed(s, date, 10);
    PutFixed(s, time, 8);
    // The 64-bit time reference is stored as two 32-bit words, low word first.
    Put32(s, (uint32_t)(timeReference & 0xffffffffu));
    Put32(s, (uint32_t)(timeReference >> 32));
    Put16(s, 1);            // version
    s.append(64, '\0');     // UMID
    s.append(10, '\0');     // loudness fields
    s.append(180, '\0');    // reserved
    s += codingHistory;
    return s;
}

std::string InfoList(const std::vector<std::pair<std::string, std::string>>& items)
{
    std::string s = "INFO";
    for (auto& [id, text] : items) {
        std::string z = text;
        // The terminator counts in the item's size: "Door" gives size 5, then one pad byte, so 14
        // bytes with the header.
        z += '\0';
        PutChunk(s, id, z);
    }
    return s;
}

static std::string Samples(const Spec& sp)
{
    // Runs over interleaved samples, so i / channels is the frame and i % channels the channel. A
    // samples list that is too short is filled up with silence, and entries past the total are
    // ignored.
    std::string out;
    const int bytes = sp.bits / 8;
    const int64_t total = sp.frames * sp.channels;
    out.reserve((size_t)(total * bytes));
    for (int64_t i = 0; i < total; i++) {
        float v = 0.0f;
        if (!sp.samples.empty())
            v = (size_t)i < sp.samples.size() ? sp.samples[(size_t)i] : 0.0f;
        else if (sp.gen)
            v = sp.gen(i / sp.channels, (int)(i % sp.channels));
        // Float samples keep their exact bits and are not clamped, so values beyond 1 reach the
        // file.
        if (sp.isFloat) {
            uint32_t u;
            memcpy(&u, &v, 4);
            Put32(out, u);
            continue;
        }
        double c = std::fmax(-1.0, std::fmin(1.0, (double)v));
        if (sp.bits == 8) {
            // 8-bit WAV is unsigned around 128: -1 becomes 1, 0 becomes 128 and 1 becomes 255.
            out += (char)(uint8_t)std::lround(c * 127.0 + 128.0);
        } else {
            // Full scale is the largest positive value, so -1 and 1 are symmetric. At 16 bits the
            // scale is 32767, and 0.5 gives 16383.5, rounded to 16384.
            const double scale = std::ldexp(1.0, sp.bits - 1) - 1.0;
            int64_t q = std::llround(c * scale);
            for (int b = 0; b < bytes; b++) out += (char)((q >> (8 * b)) & 0xff);
        }
    }
    return out;
}

std::string Build(const Spec& sp)
{
    const bool ext = sp.extensibleFmt || sp.container == Container::WavEx || sp.channelMask != 0 || sp.ambisonicSubformat;
    const int blockAlign = sp.channels * (sp.bits / 8);
    std::string fmt;
    // With the extensible tag the real format code moves into the sub-format GUID below.
    Put16(fmt, ext ? 0xFFFE : (sp.isFloat ? 3 : 1));
    Put16(fmt, (uint32_t)sp.channels);
    Put32(fmt, (uint32_t)sp.rate);
    Put32(fmt, (uint32_t)(sp.rate * blockAlign));
    Put16(fmt, (uint32_t)blockAlign);
    Put16(fmt, (uint32_t)sp.bits);
    if (ext) {
        // The extension's length: 2 bytes of valid bits, 4 of channel mask and 16 of GUID.
        Put16(fmt, 22);
        Put16(fmt, (uint32_t)sp.bits);
        Put32(fmt, sp.channelMask);
        // Sub-format GUID: format code then the fixed tail; AmbiX B-format uses
        // its own tail.
        Put32(fmt, sp.isFloat ? 3 : 1);
        if (sp.ambisonicSubformat) {
            const unsigned char tail[12] = {0x21, 0x07, 0xD3, 0x11, 0x86, 0x44, 0xC8, 0xC1, 0xCA, 0x00, 0x00, 0x00};
            fmt.append((const char*)tail, 12);
        } else {
            const unsigned char tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
            fmt.append((const char*)tail, 12);
        }
    }

    std::string audio = Samples(sp);
    std::string body = "WAVE";
    const bool rf64 = sp.container == Container::Rf64;
    size_t ds64At = 0;
    if (rf64) {
        ds64At = body.size();
        std::string ds(28, '\0');
        PutChunk(body, "ds64", ds);
    }
    PutChunk(body, "fmt ", fmt);
    for (auto& c : sp.chunks)
        if (!c.afterData) PutChunk(body, c.id, c.data);
    // data chunk
    size_t dataSizeAt = body.size() + 4;
    // Written by hand instead of through PutChunk because the size field may differ from the real
    // length.
    body += "data";
    uint32_t claimed = (uint32_t)audio.size();
    // 100 bytes of audio would claim 1200. The RIFF size further down still counts the bytes
    // really written.
    if (sp.truncateData) claimed = (uint32_t)(audio.size() * 2 + 1000);
    Put32(body, rf64 ? 0xFFFFFFFFu : claimed);
    body += audio;
    if (audio.size() & 1) body += '\0';
    for (auto& c : sp.chunks)
        if (c.afterData) PutChunk(body, c.id, c.data);

    std::string out = rf64 ? "RF64" : "RIFF";
    // The body starts at "WAVE", so its length is already the file size less the 8 bytes of this
    // header.
    Put32(out, rf64 ? 0xFFFFFFFFu : (uint32_t)body.size());
    if (rf64) {
        // ds64: riff size, data size, sample count, table length.
        std::string ds;
        Put64(ds, (uint64_t)body.size());
        Put64(ds, (uint64_t)audio.size());
        Put64(ds, (uint64_t)sp.frames);
        Put32(ds, 0);
        // Skips the chunk's id and size and swaps 28 bytes for 28, so nothing behind it moves.
        body.replace(ds64At + 8, 28, ds);
    }
    (void)dataSizeAt;
    out += body;
    return out;
}

bool Write(const std::string& path, const Spec& spec)
{
    return TestEnv::WriteBytes(path, Build(spec));
}

std::string WriteChecked(const std::string& path, const Spec& spec)
{
    // EXPECT lets the test run on after a failed write, so the path comes back either way.
    EXPECT_TRUE(Write(path, spec)) << path;
    return path;
}

std::string WriteFloat(const std::string& path, int channels, int rate, double seconds, Gen gen)
{
    return WriteChecked(path, FloatSpec(channels, rate, (int64_t)(seconds * rate), std::move(gen)));
}

} // namespace WavFixture
