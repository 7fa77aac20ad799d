#include "library/AudioTraceFile.h"

#include "tests/support/AllocCounter.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <fstream>

namespace {

// Noise between a and b seconds, silence elsewhere, the same on every channel
// unless `cancel` makes the second channel the negative of the first.
std::function<float(int64_t, int)> Burst(int rate, double a, double b, bool cancel = false)
{
    return [=](int64_t f, int c) {
        const double t = (double)f / rate;
        if (t < a || t >= b)
            return 0.0f;
        uint32_t x = (uint32_t)f * 2654435761u;
        x ^= x >> 13;
        x *= 0x5bd1e995u;
        const float v = 0.5f * ((float)(x >> 8) / 8388608.0f - 1.0f);
        return (cancel && c == 1) ? -v : v;
    };
}

std::string WriteFile(const char* name, int channels, int rate, double seconds, std::function<float(int64_t, int)> gen)
{
    WavFixture::Spec spec;
    spec.channels = channels;
    spec.rate = rate;
    spec.frames = (int64_t)(seconds * rate);
    spec.bits = 16;
    spec.gen = std::move(gen);
    return WavFixture::WriteChecked(TestEnv::MakeScratchDir("trace") + "/" + name, spec);
}

TEST(AudioTraceFile, BurstInRegion)
{
    const std::string path = WriteFile("burst.wav", 2, 48000, 3.0, Burst(48000, 1.0, 2.0));
    const AudioTrace::Result r = AudioTrace::TraceFile(path, 0.0f, 3.0f);
    ASSERT_TRUE(r.valid);
    EXPECT_NEAR(r.start, 0.982f, 0.006f);
    EXPECT_NEAR(r.length, 1.073f, 0.012f);
    // The same sound traced from 0.5 s starts 0.5 s earlier in the region.
    const AudioTrace::Result r2 = AudioTrace::TraceFile(path, 0.5f, 2.5f);
    ASSERT_TRUE(r2.valid);
    EXPECT_NEAR(r2.start, r.start - 0.5f, 0.006f);
}

TEST(AudioTraceFile, InvalidRegionsAndFiles)
{
    const std::string path = WriteFile("b.wav", 1, 48000, 3.0, Burst(48000, 1.0, 2.0));
    EXPECT_FALSE(AudioTrace::TraceFile(path, 0.0f, 0.0f).valid);   // empty region
    EXPECT_FALSE(AudioTrace::TraceFile(path, 5.0f, 1.0f).valid);   // past the end
    EXPECT_FALSE(AudioTrace::TraceFile(path, 0.0f, NAN).valid);
    EXPECT_FALSE(AudioTrace::TraceFile(path, 2.5f, 0.5f).valid);   // silence only
    EXPECT_FALSE(AudioTrace::TraceFile(path + ".none", 0.0f, 3.0f).valid);
    const std::string dir = TestEnv::MakeScratchDir("dir");
    EXPECT_FALSE(AudioTrace::TraceFile(dir, 0.0f, 3.0f).valid);
    const std::string junk = dir + "/junk.wav";
    ASSERT_TRUE(TestEnv::WriteBytes(junk, "RIFF\x10\0\0\0WAVEjunk"));
    EXPECT_FALSE(AudioTrace::TraceFile(junk, 0.0f, 3.0f).valid);
}

TEST(AudioTraceFile, CancellingStereoIsSilent)
{
    const std::string path = WriteFile("cancel.wav", 2, 48000, 2.0, Burst(48000, 0.5, 1.5, true));
    EXPECT_FALSE(AudioTrace::TraceFile(path, 0.0f, 2.0f).valid);
}

TEST(AudioTraceFile, RegionLimitedToSixtySeconds)
{
    // A sound at 65 s is outside the first 60 s of a 100 s region from 0.
    const int rate = 2000;
    const std::string path = WriteFile("long.wav", 1, rate, 70.0, Burst(rate, 65.0, 66.0));
    EXPECT_FALSE(AudioTrace::TraceFile(path, 0.0f, 100.0f).valid);
    const AudioTrace::Result r = AudioTrace::TraceFile(path, 10.0f, 100.0f);
    ASSERT_TRUE(r.valid);
    EXPECT_NEAR(r.start, 55.0f, 0.05f);
}

// A FLAC file of `seconds` whose STREAMINFO claims `claimedFrames` frames:
// libsndfile takes a FLAC's length from that field, unlike a WAV's data size,
// which it checks against the file.
std::string LyingFlac(const char* name, int channels, int rate, double seconds, int64_t claimedFrames,
                      std::function<float(int64_t, int)> gen)
{
    const std::string path = TestEnv::MakeScratchDir("trace") + "/" + name;
    SF_INFO info = {};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f)
        return path;
    const int64_t frames = (int64_t)(seconds * rate);
    std::vector<float> frame((size_t)channels);
    for (int64_t i = 0; i < frames; i++) {
        for (int c = 0; c < channels; c++)
            frame[(size_t)c] = gen(i, c);
        sf_writef_float(f, frame.data(), 1);
    }
    sf_close(f);
    // "fLaC", the block header, then STREAMINFO: the 36-bit total sample
    // count is the low part of the 8 big-endian bytes at offset 18.
    std::string bytes = TestEnv::ReadBytes(path);
    EXPECT_EQ(bytes.compare(0, 4, "fLaC"), 0);
    uint64_t v = 0;
    for (int k = 0; k < 8; k++)
        v = (v << 8) | (uint8_t)bytes[18 + k];
    v = (v & ~((1ull << 36) - 1)) | ((uint64_t)claimedFrames & ((1ull << 36) - 1));
    for (int k = 7; k >= 0; k--, v >>= 8)
        bytes[(size_t)(18 + k)] = (char)(v & 0xff);
    EXPECT_TRUE(TestEnv::WriteBytes(path, bytes));
    return path;
}

TEST(AudioTraceFile, ManyChannelsReadBlockByBlockInBoundedMemory)
{
    // Eight channels, 1 s of sound, a header claiming a minute: the whole
    // minute is inside the region, so a reader that sized its buffers from
    // the header (or read the region at once) would ask for 15 MB or more.
    const int rate = 48000;
    const std::string path = LyingFlac("eight.flac", 8, rate, 1.0, 60 * rate, Burst(rate, 0.3, 0.6));
    SF_INFO info = {};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    ASSERT_EQ(info.frames, 60 * rate) << "libsndfile no longer believes the header; pick another lie";

    AllocCounter::Scope count;
    const AudioTrace::Result r = AudioTrace::TraceFile(path, 0.0f, 60.0f);
    count.Count();
    ASSERT_TRUE(r.valid);
    EXPECT_NEAR(r.start, 0.282f, 0.006f);
    // One block of 8192 eight-channel frames (256 KiB) and a mono buffer
    // growing to the frames actually read (1 s, 188 KiB), plus the analysis.
    EXPECT_LT(AllocCounter::Bytes(), 4 << 20) << "bytes allocated while tracing";
}

} // namespace
