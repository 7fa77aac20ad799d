#include "library/AudioTraceFile.h"

#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>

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
    const std::string path = TestEnv::MakeScratchDir("trace") + "/" + name;
    EXPECT_TRUE(WavFixture::Write(path, spec));
    return path;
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

TEST(AudioTraceFile, ManyChannelsMixedBlockByBlock)
{
    // Eight channels, longer than one read block.
    const std::string path = WriteFile("eight.wav", 8, 48000, 3.0, Burst(48000, 1.0, 2.0));
    const AudioTrace::Result r = AudioTrace::TraceFile(path, 0.0f, 3.0f);
    ASSERT_TRUE(r.valid);
    EXPECT_NEAR(r.start, 0.982f, 0.006f);
}

} // namespace
