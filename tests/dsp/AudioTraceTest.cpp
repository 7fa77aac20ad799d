/*
 * Builds short signals in memory, a burst of noise or a low tone with silence around it, and
 * checks what AudioTrace::Analyze reports for them. Times come back in seconds: start counts from
 * the first sample, while peak counts from start. Level and brightness are curves read by index.
 * Each test makes its own samples and shares only the noise generator.
 */
#include "dsp/AudioTrace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Deterministic white noise in [-amp, amp].
std::vector<float> NoiseBurst(int rate, float before, float burst, float after, float amp = 0.5f)
{
    const int64_t a = (int64_t)(before * rate), b = (int64_t)(burst * rate), c = (int64_t)(after * rate);
    std::vector<float> s((size_t)(a + b + c), 0.0f);
    uint32_t x = 12345;
    for (int64_t i = a; i < a + b; i++) {
        // Unsigned arithmetic wraps, and the fixed seed gives the same samples on each call.
        x = x * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly: 0 maps to -amp and 16777215 to just under amp.
        s[(size_t)i] = amp * ((float)(x >> 8) / 8388608.0f - 1.0f);
    }
    return s;
}

TEST(AudioTrace, NoiseBurstInSilence)
{
    const std::vector<float> s = NoiseBurst(48000, 1.0f, 1.0f, 1.0f);
    const AudioTrace::Result r = AudioTrace::Analyze(s.data(), (int64_t)s.size(), 48000.0f);
    ASSERT_TRUE(r.valid);
    EXPECT_NEAR(r.start, 0.982f, 0.006f);
    EXPECT_NEAR(r.length, 1.073f, 0.012f);
    EXPECT_GE(r.peak, 0.0f);
    // Peak is an offset from start, so it may not exceed the length.
    EXPECT_LE(r.peak, r.length);
    // Inside the burst the level is near the top; brightness of white noise is high.
    for (int k = 20; k < 220; k++) {
        EXPECT_GT(r.level[k], 0.9f) << k;
        EXPECT_GE(r.brightness[k], 0.0f);
        EXPECT_LE(r.brightness[k], 1.0f);
    }
    EXPECT_GT(r.brightness[128], 0.6f);
}

TEST(AudioTrace, LowSoundIsDarkerThanNoise)
{
    std::vector<float> s(48000 * 2, 0.0f);
    for (size_t i = 24000; i < 72000; i++)
        s[i] = 0.5f * std::sin(2.0f * 3.14159265f * 100.0f * (float)i / 48000.0f);
    const AudioTrace::Result r = AudioTrace::Analyze(s.data(), (int64_t)s.size(), 48000.0f);
    ASSERT_TRUE(r.valid);
    EXPECT_LT(r.brightness[128], 0.2f);
}

TEST(AudioTrace, InvalidInputs)
{
    const std::vector<float> silence(48000, 0.0f);
    EXPECT_FALSE(AudioTrace::Analyze(silence.data(), (int64_t)silence.size(), 48000.0f).valid);
    // These samples are loud, so only their count can make the result invalid.
    const std::vector<float> few(63, 0.5f);
    EXPECT_FALSE(AudioTrace::Analyze(few.data(), (int64_t)few.size(), 48000.0f).valid);
    EXPECT_FALSE(AudioTrace::Analyze(nullptr, 1000, 48000.0f).valid);
    // An audible burst leaves the zero sample rate as the only reason to refuse.
    const std::vector<float> s = NoiseBurst(48000, 0.1f, 0.1f, 0.1f);
    EXPECT_FALSE(AudioTrace::Analyze(s.data(), (int64_t)s.size(), 0.0f).valid);
    // An invalid result must still read as zeros.
    const AudioTrace::Result r = AudioTrace::Analyze(silence.data(), (int64_t)silence.size(), 48000.0f);
    EXPECT_EQ(r.start, 0.0f);
    EXPECT_EQ(r.length, 0.0f);
    EXPECT_EQ(r.level[10], 0.0f);
}

TEST(AudioTrace, ShortSoundIsOneFrame)
{
    // 1500 samples: shorter than one FFT frame, still traced.
    const std::vector<float> s = NoiseBurst(48000, 0.0f, 1500.0f / 48000.0f, 0.0f);
    const AudioTrace::Result r = AudioTrace::Analyze(s.data(), (int64_t)s.size(), 48000.0f);
    ASSERT_TRUE(r.valid);
    // The one frame's centre less a hop and 10 ms, to the end of the samples.
    const float centre = 1024.0f / 48000.0f;
    // 0.02133 - 0.00533 - 0.01 gives a start of 0.006 s, so the length is 0.02525 s and the peak
    // lies at 0.01533 s.
    EXPECT_NEAR(r.start, centre - 256.0f / 48000.0f - 0.01f, 1e-5f);
    EXPECT_NEAR(r.length, 1500.0f / 48000.0f - r.start, 1e-5f);
    EXPECT_NEAR(r.peak, centre - r.start, 1e-5f);
}

} // namespace
