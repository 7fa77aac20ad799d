#include "export/DeliveryWav.h"

#include "dsp/TruePeak.h"
#include "export/BwfPrintStamp.h"
#include "export/ExportCleanup.h"
#include "export/ExportWriteFailures.h"
#include "export/NeverClip.h"
#include "platform/FileOps.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>

bool g_exportAllowRF64 = false;
static thread_local WavWriterTimes t_wavWriterTimes;
WavWriterTimes& WavWriterTimesForThisThread() { return t_wavWriterTimes; }
DeconEQ::Settings g_exportClipEQ;
const char* g_exportClipRecipeIXML = nullptr;
std::atomic<int> g_exportIXMLAppendFailed{0};
uint64_t g_wavLimitBytes = kWavLimitBytes;
void (*g_wavBlockHook)(int64_t framesWritten) = nullptr;
bool (*g_wavMaskRewriteFault)(const std::string& path) = nullptr;
static thread_local int t_wavMaskFailures = 0;
int& WavMaskFailuresForThisThread() { return t_wavMaskFailures; }

// [SECTION] little helpers

static uint32_t DwLe32(const unsigned char* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void DwPut32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

static void DwPut64(unsigned char* p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

// Reads exactly n bytes at the current offset.
static bool DwReadAll(FileOps::File& f, void* data, size_t n)
{
    unsigned char* p = (unsigned char*)data;
    while (n > 0) {
        const int64_t got = FileOps::Read(f, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= (size_t)got;
    }
    return true;
}

static bool DwPWrite(FileOps::File& f, int64_t at, const void* data, size_t n)
{
    return FileOps::Seek(f, at, SEEK_SET) == at && FileOps::Write(f, data, n);
}

uint64_t BwfTimeReference(int rate, double start)
{
    if (!(start > 0.0) || rate <= 0)
        return 0;
    const double v = std::floor((double)rate * start + 0.0001);
    return v >= 1.8e19 ? 0 : (uint64_t)v;
}

// [SECTION] libsndfile onto a FileOps file

// libsndfile hands its converted samples over a few kilobytes at a time; a
// file of many thousand such pieces costs as many system calls. They are
// gathered here and written 1 MiB at a time, in order, so the file's bytes
// are the same. Every other call (seek, tell, read, length) writes out what
// is gathered first, so the file is exactly what libsndfile believes it is.
// A failed write is remembered: every later write and seek fails too, and
// the writer sees it at the end (DwVioFlush).
namespace {
constexpr size_t kDwVioBufferBytes = 1u << 20;

struct DwVio {
    FileOps::File* file = nullptr;
    unsigned char* buffer = nullptr; // kDwVioBufferBytes, the thread's own
    size_t held = 0;                 // bytes gathered, due at the file's offset
    bool failed = false;
};
} // namespace

// One buffer per writing thread, kept for the thread's life: a writer is one
// call that finishes before the next begins.
static unsigned char* DwVioBufferForThisThread()
{
    static thread_local std::unique_ptr<unsigned char[]> s_buffer;
    if (!s_buffer)
        s_buffer.reset(new unsigned char[kDwVioBufferBytes]);
    return s_buffer.get();
}

static bool DwVioFlush(DwVio& v)
{
    if (v.failed)
        return false;
    if (v.held > 0) {
        const size_t n = v.held;
        v.held = 0;
        if (!FileOps::Write(*v.file, v.buffer, n))
            v.failed = true;
    }
    return !v.failed;
}

static sf_count_t DwVioLength(void* user)
{
    DwVio& v = *(DwVio*)user;
    if (!DwVioFlush(v))
        return -1;
    FileOps::File& f = *v.file;
    const int64_t here = FileOps::Seek(f, 0, SEEK_CUR);
    const int64_t end = FileOps::Seek(f, 0, SEEK_END);
    if (here >= 0)
        FileOps::Seek(f, here, SEEK_SET);
    return end;
}

static sf_count_t DwVioSeek(sf_count_t offset, int whence, void* user)
{
    DwVio& v = *(DwVio*)user;
    if (!DwVioFlush(v))
        return -1;
    return FileOps::Seek(*v.file, offset, whence);
}

static sf_count_t DwVioRead(void* ptr, sf_count_t count, void* user)
{
    DwVio& v = *(DwVio*)user;
    if (!DwVioFlush(v))
        return 0;
    const int64_t got = FileOps::Read(*v.file, ptr, (size_t)count);
    return got < 0 ? 0 : got;
}

static sf_count_t DwVioWrite(const void* ptr, sf_count_t count, void* user)
{
    DwVio& v = *(DwVio*)user;
    if (v.failed || count < 0)
        return 0;
    const size_t n = (size_t)count;
    if (v.held + n > kDwVioBufferBytes && !DwVioFlush(v))
        return 0;
    if (n >= kDwVioBufferBytes)
        return FileOps::Write(*v.file, ptr, n) ? count : (v.failed = true, 0);
    std::memcpy(v.buffer + v.held, ptr, n);
    v.held += n;
    return count;
}

static sf_count_t DwVioTell(void* user)
{
    DwVio& v = *(DwVio*)user;
    const int64_t at = FileOps::Seek(*v.file, 0, SEEK_CUR);
    return at < 0 ? -1 : at + (int64_t)v.held;
}

// [SECTION] container choice

bool ExportChooseWavContainer(int64_t frames, int channels, const char* what, const std::string& path,
                              bool& useRF64, int sampleBytes)
{
    const uint64_t bytes =
        (uint64_t)std::max<int64_t>(frames, 0) * (uint64_t)std::max(channels, 0) * (uint64_t)std::max(sampleBytes, 1);
    useRF64 = bytes > g_wavLimitBytes;
    if (!useRF64)
        return true;
    if (g_exportAllowRF64) {
        printf("[Export] %s is past the WAV 4 GB limit - writing RF64 - %s\n", what, path.c_str());
        return true;
    }
    NoteExportFailReason(std::string(what) + " exceeds the WAV 4 GB limit");
    printf("[Export] %s: %lld frames x %d ch exceeds WAV 4GB limit - %s\n", what, (long long)frames, channels,
           path.c_str());
    return false;
}

// [SECTION] after-write edits

// Walks the chunks of a finished file (RIFF or RF64) and calls fn(id, headerPos,
// size) for each, at most 64; fn returns false to stop. False when the file is
// not a WAVE file or a header cannot be read.
template <typename Fn> static bool DwWalkChunks(FileOps::File& f, bool* isRF64, Fn fn)
{
    unsigned char head[12];
    if (FileOps::Seek(f, 0, SEEK_SET) != 0 || !DwReadAll(f, head, 12))
        return false;
    const bool rf64 = std::memcmp(head, "RF64", 4) == 0;
    if ((!rf64 && std::memcmp(head, "RIFF", 4) != 0) || std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    if (isRF64)
        *isRF64 = rf64;
    int64_t pos = 12;
    for (int i = 0; i < 64; i++) {
        unsigned char ch[8];
        if (FileOps::Seek(f, pos, SEEK_SET) != pos)
            return false;
        const int64_t got = FileOps::Read(f, ch, 8);
        if (got == 0)
            return true;
        if (got != 8)
            return false;
        const uint32_t size = DwLe32(ch + 4);
        if (!fn(std::string((const char*)ch, 4), pos, size))
            return true;
        pos += 8 + (int64_t)size + (size & 1);
    }
    return true;
}

// libsndfile does not report a failed header rewrite at close: the data
// chunk must say what was written, and a RIFF container its own length,
// before the file counts as complete. (A failed seek while it measures the
// file gives a RIFF size that is wrong while the data size is right.)
static bool DwVerifyDataSize(FileOps::File& f, uint64_t audioBytes)
{
    bool found = false, rf64 = false;
    uint64_t ds64Data = 0;
    const bool walked = DwWalkChunks(f, &rf64, [&](const std::string& id, int64_t pos, uint32_t size) {
        unsigned char b[16];
        if (id == "ds64" && size >= 16 && FileOps::Seek(f, pos + 8, SEEK_SET) == pos + 8 && DwReadAll(f, b, 16))
            ds64Data = (uint64_t)DwLe32(b + 8) | ((uint64_t)DwLe32(b + 12) << 32);
        if (id != "data")
            return true;
        found = (size == 0xFFFFFFFFu ? ds64Data : size) == audioBytes;
        return false;
    });
    const int64_t end = FileOps::Seek(f, 0, SEEK_END);
    unsigned char riff[4] = {};
    const bool riffRead = rf64 || (FileOps::Seek(f, 4, SEEK_SET) == 4 && DwReadAll(f, riff, 4));
    const bool riffOk = rf64 || (riffRead && end >= 8 && (uint64_t)DwLe32(riff) == (uint64_t)end - 8);
    return walked && found && end > 0 && riffOk;
}

// libsndfile writes bext version 2; delivered files say version 1. For an
// RF64 multichannel file the mask is stamped in place too (a rewrite of a
// file past 4 GB would double the write). False when the mask was asked and
// not stamped; a bext that cannot be patched is only logged.
static bool DwPatchInPlace(FileOps::File& f, const std::string& path, bool stampMask, uint32_t mask)
{
    bool bextDone = false, maskDone = !stampMask, rf64 = false;
    const bool walked = DwWalkChunks(f, &rf64, [&](const std::string& id, int64_t pos, uint32_t size) {
        if (id == "bext" && size >= 348) {
            unsigned char v[2] = {1, 0};
            bextDone = DwPWrite(f, pos + 8 + 346, v, 2);
        } else if (id == "fmt " && stampMask) {
            unsigned char tag[2];
            if (size >= 40 && FileOps::Seek(f, pos + 8, SEEK_SET) == pos + 8 && DwReadAll(f, tag, 2) &&
                tag[0] == 0xFE && tag[1] == 0xFF) {
                unsigned char m[4];
                DwPut32(m, mask);
                maskDone = DwPWrite(f, pos + 8 + 20, m, 4);
            }
        } else if (id == "data") {
            // libsndfile puts both before the audio; an RF64 data size is not walkable.
            return false;
        }
        return true;
    });
    if (!walked || !bextDone)
        printf("[Export] bext version could not be set - %s\n", path.c_str());
    return walked && maskDone && (!stampMask || rf64);
}

// Appends one chunk after everything in a finished RIFF or RF64 file and
// grows the container size. False when the file was not changed whole.
static bool DwAppendChunk(const std::string& path, const char* id, const char* text, size_t length)
{
    FileOps::File f;
    bool ok = FileOps::Open(f, path, O_RDWR);
    unsigned char head[20];
    bool rf64 = false;
    int64_t pos = -1;
    if (ok)
        ok = DwReadAll(f, head, 12);
    if (ok) {
        rf64 = std::memcmp(head, "RF64", 4) == 0;
        ok = (rf64 || std::memcmp(head, "RIFF", 4) == 0) && std::memcmp(head + 8, "WAVE", 4) == 0;
    }
    if (ok && rf64)
        ok = DwReadAll(f, head + 12, 8) && std::memcmp(head + 12, "ds64", 4) == 0;
    if (ok) {
        pos = FileOps::Seek(f, 0, SEEK_END);
        ok = pos > 12 && length <= 0x7FFFFFF0u;
    }
    uint64_t newLength = 0;
    if (ok) {
        newLength = (uint64_t)pos + (pos & 1) + 8 + length + (length & 1);
        if (!rf64 && newLength - 8 > 0xFFFFFFFFull)
            ok = false;
    }
    if (ok && (pos & 1)) {
        const unsigned char zero = 0;
        ok = FileOps::Write(f, &zero, 1);
    }
    if (ok) {
        unsigned char ch[8] = {(unsigned char)id[0], (unsigned char)id[1], (unsigned char)id[2], (unsigned char)id[3]};
        DwPut32(ch + 4, (uint32_t)length);
        ok = FileOps::Write(f, ch, 8) && FileOps::Write(f, text, length);
        if (ok && (length & 1)) {
            const unsigned char zero = 0;
            ok = FileOps::Write(f, &zero, 1);
        }
    }
    if (ok) {
        unsigned char sz[8];
        if (rf64) {
            DwPut64(sz, newLength - 8);
            ok = DwPWrite(f, 20, sz, 8);
        } else {
            DwPut32(sz, (uint32_t)(newLength - 8));
            ok = DwPWrite(f, 4, sz, 4);
        }
    }
    if (f.IsOpen() && !FileOps::Close(f))
        ok = false;
    return ok;
}

void AppendIXMLChunkToWav(const std::string& path, const char* text, size_t length)
{
    if (!text || length == 0)
        return;
    const bool ok = DwAppendChunk(path, "iXML", text, length);
    if (!ok) {
        g_exportIXMLAppendFailed.fetch_add(1);
        printf("[Export] WARNING: iXML append failed (%zu bytes) - the file ships without its embedded provenance "
               "- %s\n",
               length, path.c_str());
    }
}

bool FinalizeMultichannelWav(const std::string& path, uint32_t mask)
{
    FileOps::File in, out;
    // Named like a writer's temporary, so start-up recovery removes a copy a
    // crash left behind.
    const std::string tmp = ExportPartialPath(path + ".tmp");
    if (g_wavMaskRewriteFault && g_wavMaskRewriteFault(path))
        return false;
    if (!FileOps::Open(in, path, O_RDONLY))
        return false;
    if (!FileOps::Unlink(tmp) || !FileOps::Open(out, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666)) {
        FileOps::Close(in);
        return false;
    }
    auto fail = [&]() {
        FileOps::Close(in);
        FileOps::Close(out);
        FileOps::Unlink(tmp);
        return false;
    };
    unsigned char head[12];
    if (!DwReadAll(in, head, 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0 ||
        !FileOps::Write(out, head, 12))
        return fail();
    std::unique_ptr<unsigned char[]> buf(new unsigned char[65536]);
    uint64_t riffSize = 4;
    for (;;) {
        unsigned char ch[8];
        const int64_t got = FileOps::Read(in, ch, 8);
        if (got == 0)
            break;
        if (got != 8)
            return fail();
        const uint32_t size = DwLe32(ch + 4);
        const uint64_t padded = (uint64_t)size + (size & 1);
        if (std::memcmp(ch, "fact", 4) == 0) {
            if (FileOps::Seek(in, (int64_t)padded, SEEK_CUR) < 0)
                return fail();
            continue;
        }
        if (!FileOps::Write(out, ch, 8))
            return fail();
        if (std::memcmp(ch, "fmt ", 4) == 0 && size > 39 && padded <= 65536) {
            if (!DwReadAll(in, buf.get(), (size_t)padded))
                return fail();
            DwPut32(buf.get() + 20, mask);
            if (!FileOps::Write(out, buf.get(), (size_t)padded))
                return fail();
        } else {
            uint64_t left = padded;
            while (left > 0) {
                const size_t n = (size_t)std::min<uint64_t>(left, 65536);
                if (!DwReadAll(in, buf.get(), n) || !FileOps::Write(out, buf.get(), n))
                    return fail();
                left -= n;
            }
        }
        riffSize += 8 + padded;
    }
    if (riffSize > 0xFFFFFFFFull)
        return fail();
    unsigned char sz[4];
    DwPut32(sz, (uint32_t)riffSize);
    if (!DwPWrite(out, 4, sz, 4) || !FileOps::Sync(out))
        return fail();
    const bool inClosed = FileOps::Close(in);
    if (!FileOps::Close(out) || !inClosed) {
        FileOps::Unlink(tmp);
        return false;
    }
    if (!FileOps::Rename(tmp, path)) {
        FileOps::Unlink(tmp);
        return false;
    }
    return true;
}

void DitherToPCM16(const float* in, int16_t* out, int64_t count, uint64_t state)
{
    for (int64_t i = 0; i < count; i++) {
        const float x = in[i];
        if (x == 0.0f || !std::isfinite(x)) {
            out[i] = 0;
            continue;
        }
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        const double u1 = (double)(uint32_t)z / 4294967296.0;
        const double u2 = (double)(uint32_t)(z >> 32) / 4294967296.0;
        const double v = std::floor((double)x * 32767.0 + (u1 - u2) + 0.5);
        out[i] = (int16_t)std::clamp(v, -32768.0, 32767.0);
    }
}

// [SECTION] the common write sequence

namespace {
struct DwTexts {
    const char* what;
    const char* createFail;
    const char* shortFail;
};
} // namespace

static const DwTexts kDwStereo = {"a stereo file", "a stereo file could not be created",
                                  "a stereo file was cut short mid-write"};
static const DwTexts kDwMono = {"a clip", "an essence file could not be created",
                                "an essence file was cut short mid-write"};
static const DwTexts kDwMulti = {"a multichannel file", "a multichannel file could not be created",
                                 "a multichannel file was cut short mid-write"};
static const DwTexts kDwTake = {"a variation take", "a variation take could not be created",
                                "a variation take was cut short mid-write"};

// What a variation take adds to the common sequence.
namespace {
struct DwTakeForm {
    int bits = 24;          // 16: dithered 16-bit PCM
    int64_t loopFrames = 0; // > 0: one forward loop over the whole take
};
} // namespace

static inline float DwClean(float v)
{
    if (!std::isfinite(v))
        return 0.0f;
    return v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
}

// Whether DwClean leaves every sample as it is: finite and within [-1, 1].
static bool DwWithinFullScale(const float* x, int64_t n)
{
    bool within = true;
    for (int64_t i = 0; i < n; i++)
        within &= std::fabs(x[i]) <= 1.0f;
    return within;
}

static double DwNowMs()
{
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           1000000.0;
}

// Writes one file: channels planes of frames samples, either whole (planes)
// or pulled block by block from fill with the peak given up front. kind 0
// stereo, 1 mono, 2 multi, 3 a variation take (any width, planes only, with
// its form; past the WAV limit always RF64).
// closedAt gets the time the audio was on disk (0 when it never got there).
static bool DwWriteBody(int kind, const std::string& path, const float* const* planes, const WavBlockFill* fill,
                        float streamPeak, int channels, int64_t frames, int rate, double start,
                        const char* description, const char* ixml, uint32_t mask, bool isAmbiX, bool extensible,
                        const DwTakeForm& form, double& closedAt)
{
    const DwTexts& texts = kind == 0 ? kDwStereo : (kind == 1 ? kDwMono : (kind == 2 ? kDwMulti : kDwTake));
    const bool multiKind = kind == 2 || kind == 3;
    const int sampleBytes = form.bits == 16 ? 2 : 3;
    bool useRF64 = false;
    if (kind == 3) {
        // Takes are never refused for size: past the limit they are RF64.
        useRF64 = (uint64_t)frames * (uint64_t)channels * (uint64_t)sampleBytes > g_wavLimitBytes;
        if (useRF64)
            printf("[Export] %s is past the WAV 4 GB limit - writing RF64 - %s\n", texts.what, path.c_str());
    } else if (!ExportChooseWavContainer(frames, channels, texts.what, path, useRF64)) {
        return false;
    }

    float peak = 0.0f;
    if (planes && LiftRoleForThisThread() != 0) {
        // The level is taken between the samples too: a file whose samples
        // stay under full scale can still clip the resampler or codec that
        // receives it. Read with the start mirrored as well, as FFmpeg's
        // meter reads it, and never below the sample peak (the measure reads
        // the samples themselves too). Only a reading above full scale
        // changes the gain, so the measure may pass over what cannot ring
        // that high.
        peak = TruePeak::MeasureAbove(planes, channels, frames, true, 1.0f);
    } else if (!planes) {
        peak = std::isfinite(streamPeak) ? std::fabs(streamPeak) : 0.0f;
    }
    const float gain = ExportFileLift(path, peak);

    const bool wavex = multiKind && extensible && !isAmbiX;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = (useRF64 ? SF_FORMAT_RF64 : (wavex ? SF_FORMAT_WAVEX : SF_FORMAT_WAV)) |
                  (sampleBytes == 2 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);

    // A writer called on its own is its own transaction; under a caller's the
    // caller commits.
    std::unique_ptr<ExportCleanup> own;
    if (!g_exportCleanup)
        own.reset(new ExportCleanup());
    const std::string partial = ExportPartialPath(path);

    FileOps::File f;
    SNDFILE* sf = nullptr;
    SF_VIRTUAL_IO vio = {DwVioLength, DwVioSeek, DwVioRead, DwVioWrite, DwVioTell};
    DwVio gathered;
    gathered.file = &f;
    gathered.buffer = DwVioBufferForThisThread();
    if (ExportOpenPartial(path, f))
        sf = sf_open_virtual(&vio, SFM_WRITE, &info, &gathered);
    if (!sf) {
        if (f.IsOpen())
            FileOps::Close(f);
        FileOps::Unlink(partial);
        NoteExportFailReason(DescribeWriteFailure(path, texts.createFail));
        printf("[Export] could not create %s\n", path.c_str());
        return false;
    }

    SF_BROADCAST_INFO bext{};
    const char* desc = description && *description ? description : "Tarnwell export";
    std::strncpy(bext.description, desc, sizeof(bext.description));
    std::strncpy(bext.originator, "Tarnwell", sizeof(bext.originator));
    const uint64_t tref = BwfTimeReference(rate, start);
    bext.time_reference_low = (uint32_t)tref;
    bext.time_reference_high = (uint32_t)(tref >> 32);
    bext.version = 1;
    ApplyBwfPrintStamp(bext);
    if (sf_command(sf, SFC_SET_BROADCAST_INFO, &bext, sizeof(bext)) != SF_TRUE) {
        if (kind == 0)
            printf("[Export] WriteBWFStereo: BEXT timecode failed - clip will land at 00:00:00:00 - %s\n",
                   path.c_str());
        else if (kind == 1)
            printf("[Export] WriteBWFClipMono: BEXT timecode failed - clip will land at 00:00:00:00 - %s\n",
                   path.c_str());
    }

    size_t ixmlLen = ixml ? std::strlen(ixml) : 0;
    bool appendLater = false;
    if (ixmlLen > 0 && ixmlLen <= kInlineIXMLMax) {
        SF_CHUNK_INFO chunk{};
        std::memcpy(chunk.id, "iXML", 4);
        chunk.id_size = 4;
        chunk.datalen = (unsigned)ixmlLen;
        chunk.data = (void*)ixml;
        if (sf_set_chunk(sf, &chunk) != SF_ERR_NO_ERROR)
            printf("[Export] iXML chunk refused - %s\n", path.c_str());
    } else if (ixmlLen > kInlineIXMLMax) {
        appendLater = true;
    }
    if (form.loopFrames > 0) {
        SF_INSTRUMENT inst{};
        inst.gain = 0;
        inst.basenote = 60;
        inst.detune = 0;
        inst.velocity_lo = 0;
        inst.velocity_hi = 127;
        inst.key_lo = 0;
        inst.key_hi = 127;
        inst.loop_count = 1;
        inst.loops[0].mode = SF_LOOP_FORWARD;
        inst.loops[0].start = 0;
        // libsndfile stores end - 1, the last frame of the loop.
        inst.loops[0].end = (unsigned)std::min<int64_t>(form.loopFrames, 0xFFFFFFFFll);
        inst.loops[0].count = 0;
        if (sf_command(sf, SFC_SET_INSTRUMENT, &inst, sizeof(inst)) != SF_TRUE)
            printf("[Export] loop record refused - %s\n", path.c_str());
    }

    // 16 bits: the whole take dithered in one pass from a seed made of its
    // own samples, so the same take always gives the same bytes.
    std::vector<int16_t> pcm16;
    if (kind == 3 && sampleBytes == 2) {
        std::vector<float> all((size_t)frames * (size_t)channels);
        uint64_t seed = 0xCBF29CE484222325ull;
        size_t k = 0;
        for (int64_t i = 0; i < frames; i++)
            for (int c = 0; c < channels; c++) {
                const float v = DwClean(planes[c][i] * gain);
                all[k++] = v;
                uint32_t bitsOf;
                std::memcpy(&bitsOf, &v, 4);
                seed = (seed ^ bitsOf) * 0x100000001B3ull;
            }
        pcm16.resize(all.size());
        DitherToPCM16(all.data(), pcm16.data(), (int64_t)all.size(), seed);
    }

    // 8192-frame blocks through one reused interleave buffer.
    const int64_t kBlock = kind == 1 && planes ? std::max<int64_t>(frames, 1) : kWavStreamBlock;
    const bool applyGain = kind != 1 || gain < 1.0f;
    // A mono file at its own level whose samples all lie within full scale
    // goes to libsndfile from the caller's samples: cleaning would change
    // none of them, and copying a whole clip costs more than writing it.
    const float* direct =
        kind == 1 && planes && !applyGain && DwWithinFullScale(planes[0], frames) ? planes[0] : nullptr;
    std::vector<float> inter(direct ? 0 : (size_t)std::min<int64_t>(kBlock, frames) * channels);
    std::vector<std::vector<float>> scratch;
    std::vector<float*> scratchPtrs;
    if (!planes) {
        scratch.assign((size_t)channels, std::vector<float>((size_t)std::min<int64_t>(kBlock, frames), 0.0f));
        for (std::vector<float>& v : scratch)
            scratchPtrs.push_back(v.data());
    }
    int64_t written = 0;
    bool fillFailed = false;
    while (written < frames) {
        const int64_t n = std::min<int64_t>(kBlock, frames - written);
        if (!pcm16.empty()) {
            const sf_count_t got = sf_writef_short(sf, pcm16.data() + (size_t)written * (size_t)channels, n);
            if (got > 0)
                written += got;
            if (got != n)
                break;
            if (g_wavBlockHook)
                g_wavBlockHook(written);
            continue;
        }
        float* o = inter.data();
        if (planes && !direct) {
            for (int64_t i = 0; i < n; i++)
                for (int c = 0; c < channels; c++) {
                    const float v = planes[c][written + i];
                    *o++ = DwClean(applyGain ? v * gain : v);
                }
        } else if (!planes) {
            if (!(*fill)(written, n, scratchPtrs.data())) {
                fillFailed = true;
                break;
            }
            for (int64_t i = 0; i < n; i++)
                for (int c = 0; c < channels; c++) {
                    const float v = scratchPtrs[(size_t)c][i];
                    *o++ = DwClean(applyGain ? v * gain : v);
                }
        }
        const sf_count_t got = sf_writef_float(sf, direct ? direct + written : inter.data(), n);
        if (got > 0)
            written += got;
        if (got != n)
            break;
        if (g_wavBlockHook)
            g_wavBlockHook(written);
    }
    const int closeErr = sf_close(sf);
    const bool flushed = DwVioFlush(gathered);
    closedAt = DwNowMs();
    // Checked and patched through the descriptor that wrote the file; the
    // keep flushes it to the disk with every other file of the delivery.
    const uint64_t audioBytes = (uint64_t)frames * (uint64_t)channels * (uint64_t)sampleBytes;
    const bool stampRF64 = multiKind && useRF64;
    bool verified = false, maskOk = false;
    if (!fillFailed && written >= frames && closeErr == 0 && flushed) {
        verified = DwVerifyDataSize(f, audioBytes);
        if (verified)
            maskOk = DwPatchInPlace(f, path, stampRF64, extensible && !isAmbiX ? mask : 0);
    }
    const bool closed = ExportClosePartialForKeep(f);

    if (fillFailed) {
        // The caller's source failed, not the disk: its reason stands.
        printf("[Export] audio for %s stopped at frame %lld/%lld - deleting %s\n", texts.what, (long long)written,
               (long long)frames, path.c_str());
        FileOps::Unlink(partial);
        return false;
    }
    if (written < frames || closeErr != 0 || !flushed || !closed || !verified) {
        NoteExportFailReason(DescribeWriteFailure(path, texts.shortFail));
        if (kind == 0)
            printf("[Export] WriteBWFStereo: short write at frame %lld/%lld - disk full? Deleting %s\n",
                   (long long)written, (long long)frames, path.c_str());
        else if (kind == 1)
            printf("[Export] WriteBWFClipMono: short write (%lld/%d) - disk full? Deleting %s\n",
                   (long long)written, (int)frames, path.c_str());
        else if (kind == 2)
            printf("[Export] WriteBWFMulti: short write - deleting %s\n", path.c_str());
        else
            printf("[Export] variation take: short write - deleting %s\n", path.c_str());
        FileOps::Unlink(partial);
        return false;
    }

    // libsndfile writes the loop record only into RIFF files: an RF64 take
    // gets the same "smpl" chunk appended (forward loop, stored end P - 1).
    if (useRF64 && form.loopFrames > 0) {
        unsigned char smpl[60] = {};
        DwPut32(smpl + 8, rate > 0 ? (uint32_t)(1000000000u / (uint32_t)rate) : 0u);
        DwPut32(smpl + 12, 60);
        DwPut32(smpl + 28, 1);
        DwPut32(smpl + 48, (uint32_t)std::min<int64_t>(form.loopFrames - 1, 0xFFFFFFFFll));
        if (!DwAppendChunk(partial, "smpl", (const char*)smpl, sizeof(smpl)))
            printf("[Export] loop record could not be appended - %s\n", path.c_str());
    }
    if (appendLater)
        AppendIXMLChunkToWav(partial, ixml, ixmlLen);
    if (stampRF64 && !maskOk) {
        printf("[Export] RF64 channel mask stamp failed - %s\n", path.c_str());
        t_wavMaskFailures++;
    }
    if (multiKind && !useRF64 && wavex && !FinalizeMultichannelWav(partial, mask)) {
        t_wavMaskFailures++;
        if (kind == 2)
            printf("[Export] WriteBWFMulti: WAV finalize (mask/fact) failed - %s\n", path.c_str());
        else
            printf("[Export] variation: WAV finalize (mask/fact) failed - %s\n", path.c_str());
    }

    if (own && !own->Commit()) {
        NoteExportFailReason(DescribeWriteFailure(path, texts.createFail));
        return false;
    }
    return true;
}

// The body, timed for the export's log: writing up to the close, less the
// time a streamed source spends rendering; finishing after it.
static bool DwWrite(int kind, const std::string& path, const float* const* planes, const WavBlockFill* fill,
                    float streamPeak, int channels, int64_t frames, int rate, double start, const char* description,
                    const char* ixml, uint32_t mask, bool isAmbiX, bool extensible, const DwTakeForm& form = {})
{
    const double begin = DwNowMs();
    double fillMs = 0.0;
    WavBlockFill timedFill;
    if (fill)
        timedFill = [fill, &fillMs](int64_t first, int64_t count, float* const* out) {
            const double t0 = DwNowMs();
            const bool ok = (*fill)(first, count, out);
            fillMs += DwNowMs() - t0;
            return ok;
        };
    double closedAt = 0.0;
    const bool ok = DwWriteBody(kind, path, planes, fill ? &timedFill : nullptr, streamPeak, channels, frames, rate,
                                start, description, ixml, mask, isAmbiX, extensible, form, closedAt);
    const double end = DwNowMs();
    const double wroteUntil = closedAt > 0.0 ? closedAt : end;
    t_wavWriterTimes.writeMs += std::max(0.0, wroteUntil - begin - fillMs);
    t_wavWriterTimes.postWriteMs += end - wroteUntil;
    return ok;
}

bool WriteBWFStereo(const std::string& path, const float* left, const float* right, int64_t frames, int rate,
                    double start, const char* description, const char* ixml)
{
    if (frames <= 0 || !left || !right)
        return false;
    const float* planes[2] = {left, right};
    return DwWrite(0, path, planes, nullptr, 0.0f, 2, frames, rate, start, description, ixml, 0, false, false);
}

bool WriteBWFClipMono(const std::string& path, const float* samples, int frames, int rate, double start,
                      const char* description)
{
    return WriteBWFClipMonoWith(path, samples, frames, rate, start, description, g_exportClipEQ,
                                g_exportClipRecipeIXML);
}

bool WriteBWFClipMonoWith(const std::string& path, const float* samples, int frames, int rate, double start,
                          const char* description, const DeconEQ::Settings& eq, const char* ixml)
{
    if (frames < 1 || !samples)
        return false;
    std::vector<float> filtered;
    const float* plane = samples;
    if (eq.Active()) {
        filtered.assign(samples, samples + frames);
        DeconEQ::ProcessBuffer(eq, (double)rate, filtered.data(), frames);
        plane = filtered.data();
    }
    return DwWrite(1, path, &plane, nullptr, 0.0f, 1, frames, rate, start, description, ixml, 0, false, false);
}

bool WriteBWFMulti(const std::string& path, const std::vector<std::vector<float>>& channels, uint32_t mask,
                   int rate, double start, const char* description, bool isAmbiX, bool extensible,
                   const char* ixml)
{
    if (channels.empty() || channels[0].empty())
        return false;
    const int64_t frames = (int64_t)channels[0].size();
    std::vector<const float*> planes;
    for (const auto& ch : channels) {
        if ((int64_t)ch.size() < frames)
            return false;
        planes.push_back(ch.data());
    }
    return DwWrite(2, path, planes.data(), nullptr, 0.0f, (int)channels.size(), frames, rate, start, description, ixml, mask,
                   isAmbiX, extensible);
}

bool WriteBWFStereoStreamed(const std::string& path, int64_t frames, float peak, const WavBlockFill& fill, int rate,
                            double start, const char* description, const char* ixml)
{
    if (frames <= 0 || !fill)
        return false;
    return DwWrite(0, path, nullptr, &fill, peak, 2, frames, rate, start, description, ixml, 0, false, false);
}

bool WriteBWFMonoStreamed(const std::string& path, int64_t frames, float peak, const WavBlockFill& fill, int rate,
                          double start, const char* description, const char* ixml)
{
    if (frames <= 0 || frames > 0x7FFFFFFF || !fill)
        return false;
    return DwWrite(1, path, nullptr, &fill, peak, 1, frames, rate, start, description, ixml, 0, false, false);
}

bool WriteBWFMultiStreamed(const std::string& path, int channels, int64_t frames, float peak,
                           const WavBlockFill& fill, uint32_t mask, int rate, double start, const char* description,
                           bool isAmbiX, bool extensible, const char* ixml)
{
    if (frames <= 0 || channels <= 0 || !fill)
        return false;
    return DwWrite(2, path, nullptr, &fill, peak, channels, frames, rate, start, description, ixml, mask, isAmbiX,
                   extensible);
}

bool WriteBWFTake(const std::string& path, const std::vector<std::vector<float>>& channels, uint32_t mask,
                  bool extensible, int rate, const char* description, const char* ixml, int bits, int64_t loopFrames)
{
    if (channels.empty() || channels[0].empty())
        return false;
    const int64_t frames = (int64_t)channels[0].size();
    std::vector<const float*> planes;
    for (const auto& ch : channels) {
        if ((int64_t)ch.size() < frames)
            return false;
        planes.push_back(ch.data());
    }
    DwTakeForm form;
    form.bits = bits == 16 ? 16 : 24;
    form.loopFrames = loopFrames;
    return DwWrite(3, path, planes.data(), nullptr, 0.0f, (int)channels.size(), frames, rate, 0.0, description, ixml,
                   mask, false, extensible, form);
}
