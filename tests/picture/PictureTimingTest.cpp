#include "picture/AudioClockEstimator.h"
#include "picture/FramePicker.h"
#include "picture/FrameRate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using picture::AudioClockEstimator;
using picture::FramePicker;
using picture::FrameRate;

TEST(FrameRateTest, FromFpsSnapsToStandardRatesOrThousandths)
{
    const double ntsc = 24000.0 / 1001.0;
    struct Case {
        double fps;
        int64_t num, den;
    } cases[] = {
        {23.976, 24000, 1001},
        {ntsc * 1.00049, 24000, 1001},   // inside 0.05 %
        {ntsc * 0.99951, 24000, 1001},
        {23.99, 24, 1},                  // 0.01 below 24: outside 24000/1001, inside 24
        {24.0 * 1.001, 24024, 1000},     // 0.1 % above 24 matches no row
        {30000.0 / 1001.0 * 1.0004, 30000, 1001},
        {59.94, 60000, 1001},
        {12.5, 12500, 1000},
        {7.0005, 7001, 1000},            // halves round away from zero
        {0.0, 24, 1},
        {-5.0, 24, 1},
        {std::numeric_limits<double>::quiet_NaN(), 24, 1},
        {std::numeric_limits<double>::infinity(), 24, 1},
    };
    for (const Case& c : cases) {
        const FrameRate r = FrameRate::FromFps(c.fps);
        EXPECT_EQ(r.num, c.num) << c.fps;
        EXPECT_EQ(r.den, c.den) << c.fps;
    }
}

namespace {

constexpr double kHz60 = 1.0 / 60.0;
constexpr FrameRate k24 = {24, 1};
constexpr FrameRate k30 = {30, 1};

} // namespace

TEST(FramePickerTest, TwentyFourOnSixtyShowsEveryIndexOnceNeverBackward)
{
    FramePicker p;
    std::vector<int64_t> seen;
    for (int k = 0; k < 600; ++k) {
        const int64_t i = p.Pick(k * kHz60 + 0.003, kHz60, k24, 0, false);
        ASSERT_GE(i, 0);
        if (seen.empty() || seen.back() != i)
            seen.push_back(i);
    }
    for (size_t n = 1; n < seen.size(); ++n)
        ASSERT_EQ(seen[n], seen[n - 1] + 1) << "at " << n;
    EXPECT_GE(seen.back(), 238);
}

TEST(FramePickerTest, ThirtyOnSixtyLocksMidSlotAndRephasesOnceUnderDrift)
{
    FramePicker p;
    // The media clock slips 0.4 of a refresh against the display over the run:
    // one re-phase (at a quarter), after which the boundary is mid-slot again.
    const int kCalls = 400;
    const double drift = 0.4 * kHz60 / kCalls;
    int rephases = 0;
    double lastPhase = 0.0;
    std::vector<int> showings(300, 0);
    for (int k = 0; k < kCalls; ++k) {
        const double t = 0.2 + k * (kHz60 + drift);
        const int64_t i = p.Pick(t, kHz60, k30, 0, false);
        ASSERT_TRUE(p.phaseValid);
        if (k == 0) {
            // Frame boundary mid-slot: the position inside the slot is one half.
            const double g = (t * 30 + p.phase) - std::floor(t * 30 + p.phase);
            EXPECT_NEAR(std::fmod(g / 0.5, 1.0), 0.5, 1e-6);
        } else if (p.phase != lastPhase) {
            ++rephases;
        }
        lastPhase = p.phase;
        ASSERT_GE(i, 0);
        ++showings[(size_t)i];
    }
    EXPECT_EQ(rephases, 1);
    int notTwice = 0;
    for (size_t i = 7; i < 200; ++i) // whole frames inside the run
        notTwice += showings[i] != 2;
    EXPECT_LE(notTwice, 2);
}

TEST(FramePickerTest, HoldsSmallBackwardJitterAndCatchesUpOneFramePerRefresh)
{
    auto runTo10 = [](FramePicker& p) {
        for (int k = 0; k <= 25; ++k)
            p.Pick(k * kHz60, kHz60, k24, 0, false);
        EXPECT_EQ(p.last, 10); // 25/60 s at 24 fps
    };
    struct Case {
        const char* name;
        double framesFromLast; // media time relative to the last index, frames
        int64_t expect;
    } cases[] = {
        {"0.4 behind holds", -0.4, 10},
        {"1.2 behind steps back", -1.2, 8},
        {"5 ahead jumps at once", 5.0, 15},
        {"2.5 ahead advances one", 2.5, 11},
    };
    for (const Case& c : cases) {
        FramePicker p;
        runTo10(p);
        EXPECT_EQ(p.Pick((10.0 + c.framesFromLast) / 24.0, kHz60, k24, 0, false), c.expect) << c.name;
    }
}

TEST(FramePickerTest, StillAndOutOfRangeInputs)
{
    FramePicker p;
    EXPECT_EQ(p.Pick((1.0 - 1e-10) / 24.0, kHz60, k24, 0, true), 1);
    EXPECT_EQ(p.Pick(0.5 / 24.0, 0.0, k24, 0, false), 0); // no refresh period: still
    EXPECT_EQ(p.Pick(100.5 / 24.0, kHz60, k24, 100, true), -1);
    EXPECT_EQ(p.last, -1);
    EXPECT_EQ(p.Pick(101.0 / 24.0, kHz60, k24, 100, false), -1);
    EXPECT_EQ(p.Pick(99.5 / 24.0, kHz60, k24, 100, true), 99);
    EXPECT_EQ(p.Pick(-0.01, kHz60, k24, 0, false), -1);
    EXPECT_EQ(p.Pick(std::nan(""), kHz60, k24, 0, false), -1);
    EXPECT_EQ(p.Pick(1.0, kHz60, FrameRate{0, 1}, 0, false), -1);
    EXPECT_EQ(p.Pick(1.0, kHz60, FrameRate{24, 0}, 0, false), -1);
    p.Reset();
    EXPECT_FALSE(p.phaseValid);
    EXPECT_EQ(p.last, -1);
}

TEST(AudioClockEstimatorTest, RepeatedCounterValuesTeachNothing)
{
    AudioClockEstimator e;
    e.Reset(0.0);
    EXPECT_EQ(e.rate, 48000.0);
    e.Observe(1.0, 0);
    e.Observe(1.01, 0);
    EXPECT_TRUE(e.seen);
    EXPECT_FALSE(e.started);
    e.Observe(1.02, 480);
    EXPECT_TRUE(e.started);
    e.Observe(1.5, 480);
    e.Observe(2.0, 480);
    EXPECT_DOUBLE_EQ(e.lastTime, 1.02);
    EXPECT_NEAR(e.Age(2.0), 0.98, 1e-12);
    EXPECT_EQ(e.minWindow.size(), 1u);
    EXPECT_FALSE(e.Settled(1.1));
    EXPECT_TRUE(e.Settled(1.3));
}

TEST(AudioClockEstimatorTest, BurstyCounterGivesTheSmallestLagNotTheAverage)
{
    // The device advances 512 samples at a time; sample 0 plays at host 10.0.
    // Readings every 0.7 ms see each burst at a different delay (up to 10.7 ms).
    AudioClockEstimator e;
    e.Reset(48000.0);
    const double t0 = 10.0, period = 512.0 / 48000.0;
    double smallest = 1e9;
    for (int k = 0; k < 5000; ++k) {
        const double t = t0 + 0.0003 + k * 0.0007;
        const int64_t c = (int64_t)std::floor((t - t0) / period) * 512;
        e.Observe(t, c);
        if (k > 1)
            smallest = std::min(smallest, t - c / 48000.0);
    }
    const double t = t0 + 3.5;
    EXPECT_LT(smallest - t0, 0.0008);
    EXPECT_NEAR(e.offset, t0, 0.0008);
    // An average of the lags would sit about half a burst (5 ms, 256 samples) late.
    EXPECT_NEAR(e.SamplesAt(t), (t - t0) * 48000.0, 40.0);
}

TEST(AudioClockEstimatorTest, DriftFitNeedsEightBlocksAndIsClamped)
{
    struct Case {
        double ppm;
        double slope; // expected after the fit
        bool tracks;  // within the clamp, so the estimate follows the counter
    } cases[] = {{100.0, -1e-4, true}, {-100.0, 1e-4, true}, {1000.0, -5e-4, false}};
    for (const Case& c : cases) {
        AudioClockEstimator e;
        e.Reset(48000.0);
        const double t0 = 5.0;
        double slopeAt7 = -1.0;
        for (int k = 0; k <= 2000; ++k) {
            const double t = t0 + k * 0.005;
            e.Observe(t, (int64_t)std::floor((t - t0) * 48000.0 * (1.0 + c.ppm * 1e-6)));
            if (k == 1400)
                slopeAt7 = e.slope;
        }
        EXPECT_EQ(slopeAt7, 0.0) << c.ppm; // seven blocks so far
        EXPECT_GE(e.blocks.size(), 8u);
        EXPECT_NEAR(e.slope, c.slope, 2e-5) << c.ppm;
        EXPECT_LE(std::fabs(e.slope), 5e-4);
        EXPECT_NEAR(e.RateEstimate(), 48000.0 * (1.0 - c.slope), 2.0);
        // The estimate still tracks the counter where it ends.
        const double tEnd = t0 + 10.0;
        if (c.tracks)
            EXPECT_NEAR(e.SamplesAt(tEnd), e.lastSamples, 60.0) << c.ppm;
    }
}
