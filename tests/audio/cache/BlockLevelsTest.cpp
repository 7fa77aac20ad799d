#include "audio/cache/AudioMixerState.h"
#include "dsp/LUFSMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

namespace {

// A block whose loudness and peak are already measured.
CachedAudio Measured(float loudness, float peak, int bus = 1)
{
    CachedAudio b;
    b.frames = 48000;
    b.loudness = loudness;
    b.peak = peak;
    b.bus = bus;
    return b;
}

} // namespace

TEST(BlockLevels, GainTowardTheBusTarget)
{
    auto m = std::make_unique<AudioMixerState>();
    m->busTargetLUFS[1] = -24.0f;
    m->busTargetLUFS[3] = -16.0f;
    m->busTargetLUFS[15] = -30.0f;
    struct Case {
        float loudness, peak;
        int bus;
        float gain;
    } cases[] = {
        {-20.0f, 0.1f, 1, 0.63095734f},   // -4 dB
        {-60.0f, 0.05f, 3, 7.9432823f},   // +44 dB limited to +18
        {-60.0f, 0.5f, 3, 0.891f / 0.5f}, // and further by the peak
        {-95.0f, 0.01f, 1, 1.0f},         // too quiet to level
        {-90.0f, 0.01f, 1, 1.0f},
        {20.0f, 0.5f, 1, 0.031622777f},   // -44 dB limited to -30
        {-30.0f, 0.0f, 20, 1.0f},         // bus 20 uses bus 15's target
        {-20.0f, 0.1f, -1, std::pow(10.0f, -28.0f / 20.0f)}, // bus -1 uses bus 0 (-48)
    };
    for (const Case& c : cases) {
        CachedAudio b = Measured(c.loudness, c.peak, c.bus);
        float norm = -5.0f;
        m->RelevelBlock(b, 48000, &norm);
        EXPECT_NEAR(b.levelGain, c.gain, c.gain * 1e-5) << c.loudness << " bus " << c.bus;
        EXPECT_EQ(norm, b.levelGain);
    }

    // Off: gain 1 and nothing measured.
    m->normalizeLUFS = false;
    CachedAudio b;
    b.frames = 4800;
    b.left.assign(4800, 0.5f);
    b.levelGain = 3.0f;
    m->RelevelBlock(b, 48000, nullptr);
    EXPECT_EQ(b.levelGain, 1.0f);
    EXPECT_EQ(b.loudness, -1000.0f);
}

TEST(BlockLevels, RelevelMeasuresOnceFromHeldSamples)
{
    auto m = std::make_unique<AudioMixerState>();
    CachedAudio b;
    b.bus = 1;
    b.frames = 48000;
    b.stereo = true;
    for (int i = 0; i < 48000; i++) {
        b.left.push_back(0.25f * (float)std::sin(2.0 * M_PI * 997.0 * i / 48000.0));
        b.right.push_back(0.5f * (float)std::sin(2.0 * M_PI * 997.0 * i / 48000.0));
    }
    m->RelevelBlock(b, 48000, nullptr);
    EXPECT_NEAR(b.loudness, LUFSMeter::Measure(b.left.data(), b.right.data(), 48000, 48000), 1e-6);
    EXPECT_NEAR(b.peak, 0.5f, 1e-4);
    // The measurement is kept: a target change only recomputes the gain.
    b.left.assign(48000, 0.0f);
    const float loud = b.loudness;
    m->busTargetLUFS[1] = loud + 3.0f;
    m->RelevelBlock(b, 48000, nullptr);
    EXPECT_EQ(b.loudness, loud);
    EXPECT_NEAR(b.levelGain, std::min(std::pow(10.0f, 3.0f / 20.0f), 0.891f / b.peak), 1e-5);

    // An evicted or short block is not measured and plays at unity.
    CachedAudio gone;
    gone.frames = 48000;
    gone.evicted = true;
    m->RelevelBlock(gone, 48000, nullptr);
    EXPECT_EQ(gone.loudness, -1000.0f);
    EXPECT_EQ(gone.levelGain, 1.0f);
    CachedAudio shortRight;
    shortRight.frames = 100;
    shortRight.left.assign(100, 0.1f);
    shortRight.right.assign(50, 0.1f);
    shortRight.stereo = true;
    m->RelevelBlock(shortRight, 48000, nullptr);
    EXPECT_EQ(shortRight.loudness, -1000.0f);

    float loudness = 0.0f, peak = 5.0f;
    AudioMixerState::MeasureBlockLevel(nullptr, nullptr, 0, 48000, loudness, peak);
    EXPECT_EQ(peak, 0.0f);
}

TEST(BlockLevels, OverviewBuckets)
{
    // 1000 frames: buckets cover trunc(1000/2048 * i), so about half are empty.
    CachedAudio b;
    b.frames = 1000;
    b.left.assign(1000, 0.0f);
    for (int i = 0; i < 1000; i++)
        b.left[(size_t)i] = (i % 2 ? -1.0f : 1.0f) * (float)(i + 1) / 1000.0f;
    const int gen = CachedAudio::NextWaveformGen.load();
    b.BuildWaveformOverview();
    EXPECT_GT(b.waveformGen, gen);
    int filled = 0;
    for (int i = 0; i < CachedAudio::kOverviewBuckets; i++) {
        const float s = 1000.0f / 2048.0f;
        const int a = (int)(s * (float)i), e = std::min(1000, (int)(s * (float)(i + 1)));
        if (a >= e) {
            EXPECT_EQ(b.overviewPeak[(size_t)i], 0.0f);
            continue;
        }
        filled++;
        EXPECT_EQ(b.overviewPeak[(size_t)i], (float)e / 1000.0f) << i; // the last frame is the largest
    }
    EXPECT_EQ(filled, 1000);
    EXPECT_EQ(b.overviewMax, 1.0f); // kept for the gain

    // Stereo with a shorter right channel: right counts only where it reaches;
    // NaN and infinity count as silence.
    CachedAudio s;
    s.frames = 4096;
    s.stereo = true;
    s.left.assign(4096, 0.25f);
    s.right.assign(2048, 0.5f);
    s.left[4000] = std::numeric_limits<float>::quiet_NaN();
    s.left[4001] = std::numeric_limits<float>::infinity();
    s.BuildWaveformOverview();
    EXPECT_EQ(s.overviewPeak[0], 0.5f);
    EXPECT_FLOAT_EQ(s.overviewRms[0], 0.5f);
    EXPECT_EQ(s.overviewPeak[1023], 0.5f);
    EXPECT_EQ(s.overviewPeak[1024], 0.25f);
    EXPECT_EQ(s.overviewPeak[1999], 0.25f);
    EXPECT_FLOAT_EQ(s.overviewRms[1999], 0.25f);
    EXPECT_EQ(s.overviewPeak[2000], 0.0f); // frames 4000 and 4001
    EXPECT_EQ(s.overviewRms[2000], 0.0f);
    EXPECT_EQ(s.overviewMax, 0.5f);

    // A block without its samples gets an empty overview, freshly stamped,
    // and its kept peak goes with the old overview.
    CachedAudio none = s;
    none.left.clear();
    none.right.clear();
    none.frames = 500;
    none.BuildWaveformOverview();
    EXPECT_EQ(none.overviewPeak.size(), 2048u);
    EXPECT_EQ(none.overviewPeak[0], 0.0f);
    EXPECT_NE(none.waveformGen, s.waveformGen);
    EXPECT_EQ(none.overviewMax, 0.0f);
}

// Where overview buckets fall on fine slices, the overview from the fine
// envelope equals the one from the samples; elsewhere it never reads low.
TEST(BlockLevels, FineEnvelopeOverviewMatchesTheSamples)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (bool stereo : {false, true}) {
        CachedAudio b;
        b.frames = CachedAudio::kOverviewBuckets * CachedAudio::kFineFrames;
        b.stereo = stereo;
        for (int i = 0; i < b.frames; i++) {
            const float env = (float)(i / 3000 % 7) / 7.0f;
            b.left.push_back(u(rng) * env);
            if (stereo)
                b.right.push_back(u(rng) * env * 0.5f);
        }
        b.left[777] = std::numeric_limits<float>::infinity();
        b.BuildWaveformOverview();
        const std::vector<float> peak = b.overviewPeak, rms = b.overviewRms;
        b.BuildFineEnvelope();
        ASSERT_EQ(b.finePeak.size(), (size_t)CachedAudio::kOverviewBuckets);
        const float kept = b.overviewMax;
        b.frames = 1000; // a short overview first, so the next one must raise the kept peak
        b.BuildWaveformOverview();
        b.frames = CachedAudio::kOverviewBuckets * CachedAudio::kFineFrames;
        b.WaveformFromFineEnv(b.frames);
        EXPECT_EQ(b.overviewPeak, peak);
        EXPECT_EQ(b.overviewMax, kept);
        for (int i = 0; i < CachedAudio::kOverviewBuckets; i++)
            EXPECT_NEAR(b.overviewRms[(size_t)i], rms[(size_t)i], 1e-5f) << i;

        // A played length that does not fall on the slices.
        const int played = 300001;
        b.frames = played;
        b.BuildWaveformOverview();
        const std::vector<float> exact = b.overviewPeak;
        b.WaveformFromFineEnv(played);
        for (int i = 0; i < CachedAudio::kOverviewBuckets; i++)
            EXPECT_GE(b.overviewPeak[(size_t)i], exact[(size_t)i]) << i;
        EXPECT_TRUE(b.OverviewMaxCurrent()) << b.overviewMax;
    }

    // The last slice may be shorter; its mean square is over its own frames.
    CachedAudio tail;
    tail.left.assign(300, 0.5f);
    tail.left[299] = 1.0f;
    tail.BuildFineEnvelope();
    ASSERT_EQ(tail.finePeak.size(), 2u);
    EXPECT_EQ(tail.finePeak[1], 1.0f);
    EXPECT_FLOAT_EQ(tail.fineMs[1], (43 * 0.25f + 1.0f) / 44.0f);
    // A streamed block holding no samples has no envelope to make.
    CachedAudio streamed;
    streamed.streamed = true;
    streamed.planFrames = 100000;
    streamed.BuildFineEnvelope();
    EXPECT_TRUE(streamed.finePeak.empty());
    streamed.overviewMax = 0.5f; // as an earlier overview left it
    streamed.WaveformFromFineEnv(100000);
    EXPECT_EQ(streamed.overviewPeak[100], 0.0f);
    EXPECT_EQ(streamed.overviewMax, 0.0f);
}
