/*
 * Exercises the EQ's spectrum analyser without real audio: a fake ring buffer of stereo samples is
 * filled with sines and handed over as a view. The order of calls matters: Prepare sizes the FFT
 * for a rate, Claim ties the analyser to an event and a starting frame count, and Analyse then
 * turns frames written since into one level per band. Ballistics, which smooths such levels for
 * display over time, and WeightOfHz are tested on their own with plain numbers.
 */
#include "ui/inspector/EQAnalyser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Must stay a power of two: the writer wraps with count & (kRing - 1), so frame 32768 lands in
// slot 0 again.
constexpr int kRing = 32768;

struct FakeTap
{
    std::vector<float> left = std::vector<float>(kRing, 0.0f);
    std::vector<float> right = std::vector<float>(kRing, 0.0f);
    // Total frames ever written, not a position in the ring. It never wraps, so a reader can tell
    // how much is new since an earlier count.
    int64_t count = 0;

    // The phase comes from the running count, so back-to-back calls at the same frequency and rate
    // join into one unbroken sine. With rightToo false the right channel is overwritten with
    // zeros, not left as it was.
    void WriteSine(double hz, double rate, int frames, float amp, bool rightToo = true)
    {
        for (int i = 0; i < frames; i++, count++) {
            const float v = amp * (float)std::sin(2.0 * M_PI * hz * (double)count / rate);
            left[(size_t)(count & (kRing - 1))] = v;
            right[(size_t)(count & (kRing - 1))] = rightToo ? v : 0.0f;
        }
    }
    EQAnalyser::TapView View() const { return {count, left.data(), right.data(), kRing}; }
};

TEST(EQAnalyser, FftSizeFollowsTheRate)
{
    struct Case
    {
        int rate, n;
    };
    for (const Case c : {Case{48000, 4096}, Case{64000, 4096}, Case{96000, 8192}, Case{44100, 4096},
                         Case{7999, 0}, Case{0, 0}})
        EXPECT_EQ(EQAnalyser::SizeForRate(c.rate), c.n) << c.rate;
    EQAnalyser::Analyzer a;
    EXPECT_FALSE(EQAnalyser::Prepare(a, 4000));
    EXPECT_EQ(a.plan, nullptr);
    // Rebuilds free the old plan (checked under AddressSanitizer).
    ASSERT_TRUE(EQAnalyser::Prepare(a, 48000));
    ASSERT_TRUE(EQAnalyser::Prepare(a, 96000));
    EXPECT_EQ(a.n, 8192);
    // A real FFT of 8192 samples has 8192 / 2 + 1 = 4097 bins, counting both DC and Nyquist.
    EXPECT_EQ((int)a.power.size(), 4097);
    ASSERT_TRUE(EQAnalyser::Prepare(a, 48000));
    EXPECT_EQ(a.n, 4096);
}

TEST(EQAnalyser, BandsAboveNyquistStayEmpty)
{
    EQAnalyser::Analyzer a;
    ASSERT_TRUE(EQAnalyser::Prepare(a, 22050));
    // Band 30 (19.95 kHz) and band 29 (15.8 kHz, lower edge 14.1 kHz) vs Nyquist 11.025 kHz.
    EXPECT_TRUE(a.bandBins[30].empty());
    EXPECT_TRUE(a.bandBins[29].empty());
    EXPECT_FALSE(a.bandBins[0].empty());
    FakeTap tap;
    tap.WriteSine(1000.0, 22050.0, 8192, 0.5f);
    EQAnalyser::Claim(a, 3, 0);
    float measured[EQAnalyser::kBands];
    ASSERT_TRUE(EQAnalyser::Analyse(a, tap.View(), 1.0, measured));
    // Analyse still fills in bands that have no bins, with -200, so the caller gets no stale or
    // uninitialised value there.
    EXPECT_EQ(measured[30], -200.0f);
    EXPECT_EQ(measured[29], -200.0f);
}

TEST(EQAnalyser, SinePeaksInItsBandAndSilentChannelsSkipTheFft)
{
    EQAnalyser::Analyzer a;
    ASSERT_TRUE(EQAnalyser::Prepare(a, 48000));
    FakeTap tap;
    EQAnalyser::Claim(a, 0, tap.count);
    tap.WriteSine(1000.0, 48000.0, 4000, 0.5f);
    float measured[EQAnalyser::kBands];
    EXPECT_FALSE(EQAnalyser::Analyse(a, tap.View(), 1.0, measured)); // under one window written
    tap.WriteSine(1000.0, 48000.0, 4000, 0.5f);
    // 8000 frames since the claim now cover the 4096-frame window, where the first 4000 did not.
    ASSERT_TRUE(EQAnalyser::Analyse(a, tap.View(), 1.0, measured));
    // One FFT per channel with signal. The count is for the latest analysis alone: after the
    // silent right channel below it reads 1, not 3.
    EXPECT_EQ(a.fftRuns, 2);
    int peak = 0;
    for (int j = 1; j < EQAnalyser::kBands; j++)
        if (measured[j] > measured[peak])
            peak = j;
    // Bands are a third of an octave apart. Band 30 at 19.95 kHz is 13 steps above 1 kHz, which
    // puts 1 kHz in band 17.
    EXPECT_EQ(peak, 17);
    EXPECT_EQ(a.lastSignal, 1.0);
    // Nothing new: no analysis.
    EXPECT_FALSE(EQAnalyser::Analyse(a, tap.View(), 2.0, measured));

    // A full window of 4096 frames, so no right-channel sample from the earlier writes remains
    // inside it.
    tap.WriteSine(1000.0, 48000.0, 4096, 0.5f, false);
    ASSERT_TRUE(EQAnalyser::Analyse(a, tap.View(), 3.0, measured));
    EXPECT_EQ(a.fftRuns, 1);
}

TEST(EQAnalyser, NewPrimaryResetsAndIgnoresOlderSamples)
{
    EQAnalyser::Analyzer a;
    ASSERT_TRUE(EQAnalyser::Prepare(a, 48000));
    FakeTap tap;
    tap.WriteSine(1000.0, 48000.0, 8192, 0.5f);
    // The claim starts at frame 8192, so everything written above counts as old for this event.
    EQAnalyser::Claim(a, 1, tap.count);
    // A value other than the floor, so that the reset by the next claim shows.
    for (float& l : a.levels)
        l = -20.0f;
    EQAnalyser::Claim(a, 2, tap.count);
    for (float l : a.levels)
        EXPECT_EQ(l, -100.0f);
    EXPECT_EQ(a.lastSignal, -1e9);
    float measured[EQAnalyser::kBands];
    EXPECT_FALSE(EQAnalyser::Analyse(a, tap.View(), 1.0, measured));
    // The same event claimed again keeps its state.
    a.levels[0] = -50.0f;
    EQAnalyser::Claim(a, 2, tap.count + 100);
    EXPECT_EQ(a.levels[0], -50.0f);
}

TEST(EQAnalyser, BallisticsHoldFallAndStop)
{
    float levels[EQAnalyser::kBands], measured[EQAnalyser::kBands];
    for (int j = 0; j < EQAnalyser::kBands; j++) {
        levels[j] = -100.0f;
        measured[j] = -300.0f;
    }
    measured[17] = -10.0f;
    const double dt = 1.0 / 60.0;
    double now = 5.0;
    // Rises fast.
    for (int i = 0; i < 30; i++, now += dt)
        EQAnalyser::Ballistics(levels, measured, true, now, dt, now);
    EXPECT_NEAR(levels[17], -10.0f, 0.1f);
    EXPECT_EQ(levels[0], -100.0f); // -300 measured counts as the floor
    // The loop has already advanced now past its last frame, so one dt is taken off to get the
    // time of the last signal.
    const double stopped = now - dt;
    const float top = levels[17];
    // Holds for 0.3 s after the last signal.
    int frames = 0;
    while (now - stopped < 0.29) {
        EXPECT_TRUE(EQAnalyser::Ballistics(levels, measured, false, stopped, dt, now));
        now += dt;
        frames++;
    }
    EXPECT_EQ(levels[17], top);
    // Then falls at 36 dB/s and stops asking for frames at the floor.
    while (now - stopped < 0.31) {
        EQAnalyser::Ballistics(levels, measured, false, stopped, dt, now);
        now += dt;
    }
    const float before = levels[17];
    EQAnalyser::Ballistics(levels, measured, false, stopped, 0.1, now);
    EXPECT_NEAR(before - levels[17], 3.6f, 1e-4f);
    // At 60 frames per second the fall is 36 / 60 = 0.6 dB a frame. From -14 dB, for example, 86 /
    // 0.6 = 143.3, so 144 frames reach the floor and 143 of them ask for another.
    const int expected = (int)std::ceil((levels[17] + 100.0f) / (36.0f * (float)dt));
    frames = 0;
    // The limit of 1000 only keeps the test finite should the level never reach the floor.
    while (EQAnalyser::Ballistics(levels, measured, false, stopped, dt, now) && frames < 1000) {
        now += dt;
        frames++;
    }
    // The last frame lands on the floor and no longer asks for frames.
    EXPECT_NEAR(frames, expected - 1, 1);
    EXPECT_EQ(levels[17], -100.0f);
    // dt is clamped to 0.1 s.
    levels[3] = 0.0f;
    // A last signal at -1e9 means the hold is long over. Five seconds would be a fall of 180 dB,
    // but the clamped step gives 36 * 0.1 = 3.6 dB.
    EQAnalyser::Ballistics(levels, measured, false, -1e9, 5.0, now);
    EXPECT_NEAR(levels[3], -3.6f, 1e-4f);
}

TEST(EQAnalyser, WeightOfHz)
{
    struct Case
    {
        float hz, w;
    };
    for (const Case c : {Case{20, 0.1f}, Case{150, 0.3f}, Case{750, 0.5f}, Case{2000, 0.7f}, Case{6000, 0.9f},
                         Case{1, 0.0f}, Case{20000, 1.0f}})
        EXPECT_NEAR(EQAnalyser::WeightOfHz(c.hz), c.w, 1e-5f) << c.hz;
    // NaN compares false with everything, so it needs a defined result of its own rather than
    // falling through range checks.
    EXPECT_EQ(EQAnalyser::WeightOfHz(NAN), 0.0f);
    EXPECT_GT(EQAnalyser::WeightOfHz(400), 0.3f);
    EXPECT_LT(EQAnalyser::WeightOfHz(400), 0.5f);
}

} // namespace
