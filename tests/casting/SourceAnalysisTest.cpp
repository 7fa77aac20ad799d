#include "casting/AudioEvents.h"
#include "casting/FilePool.h"
#include "casting/SourceAnalysis.h"

#include "tests/casting/SourceFixtures.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

using namespace SourceFixtures;

namespace {

// One full-scale sample at `at` seconds, silence elsewhere.
std::function<double(double, int)> Click(double at)
{
    return [at](double t, int) { return std::fabs(t - at) < 0.5 / kRate ? 1.0 : 0.0; };
}

const std::string& Missing()
{
    static const std::string p = TestEnv::MakeScratchDir("gone") + "/missing.wav";
    return p;
}

} // namespace

TEST(SourceAnalysis, TransientOnsetAndLoudestPoint)
{
    // A click at 0.3 s + 50 frames lies in the 2 ms block (96 frames) that
    // starts at frame 14400, i.e. 0.3 s.
    const std::string click = Write("click_03", 1.0, Click(0.3 + 50.0 / kRate));
    EXPECT_FLOAT_EQ(FindTransientOnset(click, 0.0f, 1.0f), 0.3f);
    EXPECT_NEAR(FindTransientOnset(click, 0.1f, 0.5f), 0.2f, 1e-6);
    EXPECT_NEAR(FindLoudestPoint(click, 0.0f, 1.0f), 0.3 + 50.0 / kRate, 1e-6);
    EXPECT_NEAR(FindLoudestPoint(click, 0.2f, 0.5f), 0.1 + 50.0 / kRate, 1e-6);
    // Outside the stretch the click is not seen; silence gives 0.
    EXPECT_EQ(FindTransientOnset(click, 0.5f, 0.4f), 0.0f);
    EXPECT_EQ(FindLoudestPoint(click, 0.5f, 0.4f), 0.0f);
    // Under two blocks the loudest frame answers.
    EXPECT_NEAR(FindTransientOnset(click, 0.3f, 150.0f / kRate), 50.0 / kRate, 1e-6);

    // A hit in a quiet bed: the onset is where it reaches a fifth of the
    // loudest block, before its loudest frame.
    const std::string hit = Write("ramp_hit", 1.0, [](double t, int) {
        return 0.001 + (Within(t, 0.4, 0.6) ? (t - 0.4) * 4.0 : 0.0);
    });
    const float onset = FindTransientOnset(hit, 0.0f, 1.0f);
    EXPECT_NEAR(onset, 0.44f, 0.003f);
    EXPECT_NEAR(FindLoudestPoint(hit, 0.0f, 1.0f), 0.6f, 0.001f);

    for (const std::string& p : {Missing(), std::string()}) {
        EXPECT_EQ(FindTransientOnset(p, 0.0f, 1.0f), 0.0f);
        EXPECT_EQ(FindLoudestPoint(p, 0.0f, 1.0f), 0.0f);
    }
    // Over a detected region the answer is remembered until the region
    // cache is emptied; a file that cannot be read is not remembered.
    ClearAnalysisCaches();
    const std::string moving = Write("peak_moves", 1.0, Click(0.2));
    EXPECT_NEAR(RegionLoudestPoint(moving, 0.0f, 1.0f), 0.2, 1e-6);
    Write("peak_moves", 1.0, Click(0.7));
    EXPECT_NEAR(RegionLoudestPoint(moving, 0.0f, 1.0f), 0.2, 1e-6);
    EXPECT_NEAR(RegionLoudestPoint(moving, 0.1f, 0.9f), 0.6, 1e-6);
    EXPECT_EQ(RegionLoudestPoint(Missing(), 0.0f, 1.0f), 0.0f);
    {
        std::lock_guard<std::mutex> lock(g_detectCacheMtx);
        EXPECT_EQ(g_regionPeakCache.size(), 2u);
    }
    ClearAnalysisCaches();
    EXPECT_NEAR(RegionLoudestPoint(moving, 0.0f, 1.0f), 0.7, 1e-6);

    // Bad stretches read nothing rather than failing.
    EXPECT_EQ(FindTransientOnset(click, NAN, NAN), 0.0f);
    EXPECT_EQ(FindLoudestPoint(click, 5.0f, 1.0f), 0.0f);
}

TEST(SourceAnalysis, OnsetFades)
{
    // Window levels at 48 kHz: 5 ms hops, 10 ms windows.
    const double h = 240.0 / kRate;
    // Above 15 % of the top in the first window, 80 % two windows later:
    // 0.7 x 10 ms is raised to the 8 ms floor.
    const std::string sharp = Write("sharp", 0.5, [h](double t, int) { return t < 1.5 * h ? 0.5 : 1.0; });
    // A slow rise over 0.5 s: 15 % at 75 ms, 80 % at 400 ms.
    const std::string slow = Write("slow", 2.0, [](double t, int) { return std::min(1.0, t / 0.5); });
    // The first 50 ms silent, then a sharp attack: the delay counts.
    const std::string late = Write("late", 1.0, [](double t, int) { return t < 0.05 ? 0.0 : 1.0; });
    const std::string silent = Write("quiet0", 1.0, [](double, int) { return 0.0; });
    struct Case { std::string path; float start, span, want, tol; } cases[] = {
        {sharp, 0.0f, 0.5f, 0.008f, 1e-6f},
        {slow, 0.0f, 2.0f, 0.4f * 0.325f + 0.075f, 0.006f},
        {late, 0.0f, 1.0f, 0.05f, 0.006f},
        // A short span limits the fade to 45 % of it, but never under 30 ms.
        {late, 0.0f, 0.1f, 0.045f, 1e-5f},
        {late, 0.0f, 0.06f, 0.03f, 1e-6f},
        {sharp, 0.0f, 0.01f, 0.005f, 0.0f},
        {sharp, 0.0f, NAN, 0.005f, 0.0f},
        {silent, 0.0f, 1.0f, 0.02f, 0.0f},
        {Missing(), 0.0f, 1.0f, 0.02f, 0.0f},
        {sharp, 0.6f, 1.0f, 0.02f, 0.0f}, // nothing to read past the end
    };
    for (const Case& c : cases)
        EXPECT_NEAR(AnalyzeOnset(c.path, c.start, c.span), c.want, c.tol) << c.path << " " << c.start << " " << c.span;
}

TEST(SourceAnalysis, DecayFades)
{
    // Loud for 0.2 s, then silent for 0.8 s: the stretch dies away, and the
    // fade covers most of the silence after the last loud window (41 hops).
    const std::string dies = Write("dies", 1.0, [](double t, int) { return t < 0.2 ? 1.0 : 0.0; });
    const std::string steady = Write("steady", 2.0, [](double t, int) { return Tone(t); });
    // Ends at a tenth of its level: between the two.
    const std::string settles = Write("settles", 1.0, [](double t, int) { return t < 0.5 ? Tone(t) : Tone(t, 440.0, 0.05); });
    struct Case { std::string path; float start, length, peak, want, tol; } cases[] = {
        {dies, 0.0f, 1.0f, 0.0f, 0.7f * (1.0f - 41.0f * 0.005f) + 0.02f, 1e-5f},
        {steady, 0.0f, 1.0f, 0.0f, 0.7f, 1e-5f},
        {steady, 0.0f, 2.0f, 0.0f, 1.4f, 1e-5f},
        {steady, 0.0f, 0.1f, 0.0f, 0.085f, 1e-5f},  // 0.1 floor capped by 85 % of the tail
        {settles, 0.0f, 1.0f, 0.0f, 0.5f, 1e-5f},
        {settles, 0.0f, 1.0f, 0.2f, 0.4f, 1e-5f},   // the tail is after the peak
        {steady, 0.0f, 1.0f, 0.99f, 0.01f, 0.0f},  // peak at the very end
        {steady, 0.0f, 1.0f, NAN, 0.01f, 0.0f},
        {Write("silent_d", 1.0, [](double, int) { return 0.0; }), 0.0f, 1.0f, 0.0f, 0.01f, 0.0f},
        {Missing(), 0.0f, 1.0f, 0.99f, 0.05f, 0.0f},
        {steady, 3.0f, 1.0f, 0.0f, 0.05f, 0.0f}, // nothing to read
    };
    for (const Case& c : cases)
        EXPECT_NEAR(AnalyzeDecay(c.path, c.start, c.length, c.peak), c.want, c.tol)
            << c.path << " " << c.start << " " << c.length << " " << c.peak;
    // Never above 3 s, however long the tail.
    const std::string longTone = Write("long_tone", 12.0, [](double t, int) { return Tone(t); }, 1, 8000);
    EXPECT_FLOAT_EQ(AnalyzeDecay(longTone, 0.0f, 12.0f, 0.0f), 3.0f);
}

TEST(SourceAnalysis, EnergyEnvelopeAndProfiles)
{
    ClearAnalysisCaches();
    // Half a second at 0.5 then silence, 20 values per second.
    const std::string path = Write("energy", 2.0, [](double t, int c) { return t < 0.5 ? (c ? -0.5 : 0.5) : 0.0; }, 2);
    std::vector<float> env = ComputeFileEnergy(path);
    ASSERT_EQ(env.size(), 40u);
    for (size_t k = 0; k < env.size(); k++)
        EXPECT_NEAR(env[k], k < 10 ? 0.5f : 0.0f, 1e-6) << k;
    {
        std::lock_guard<std::mutex> lock(g_detectCacheMtx);
        EXPECT_EQ(g_energyCache.count(path), 1u);
    }
    // Cached: a changed file is not read again.
    Write("energy", 1.0, [](double, int) { return 0.1; }, 2);
    EXPECT_EQ(ComputeFileEnergy(path).size(), 40u);

    // Only the first 300 s are read.
    const std::string longFile = Write("energy_long", 301.0, [](double t, int) { return t < 300.0 ? 0.25 : 1.0; }, 1, 200);
    env = ComputeFileEnergy(longFile);
    ASSERT_EQ(env.size(), 6000u);
    EXPECT_NEAR(env.back(), 0.25f, 1e-6);

    EXPECT_TRUE(ComputeFileEnergy(Missing()).empty());
    {
        std::lock_guard<std::mutex> lock(g_detectCacheMtx);
        EXPECT_EQ(g_energyCache.count(Missing()), 0u);
    }

    // Profiles: 16 slice means normalised to the largest.
    std::vector<float> ramp(100);
    for (size_t i = 0; i < ramp.size(); i++)
        ramp[i] = (float)i;
    float out[16];
    ExtractProfile(ramp, 10.0f, 0.0f, 10.0f, out, 16);
    // Slice i spans indices int(6.25 i) .. int(6.25 (i + 1)).
    EXPECT_NEAR(out[0], 2.5f / 96.0f, 1e-6);
    EXPECT_FLOAT_EQ(out[15], 1.0f);
    // A stretch narrower than the envelope's resolution still takes one value per slice.
    ExtractProfile(ramp, 10.0f, 5.0f, 0.05f, out, 16);
    for (float v : out)
        EXPECT_FLOAT_EQ(v, 1.0f);
    // Past the end: the last value.
    ExtractProfile(ramp, 10.0f, 20.0f, 1.0f, out, 16);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    for (float span : {0.0f, -1.0f, NAN}) {
        ExtractProfile(ramp, span, 0.0f, 1.0f, out, 16);
        for (float v : out)
            EXPECT_EQ(v, 0.0f);
    }
    ExtractProfile({}, 10.0f, 0.0f, 1.0f, out, 16);
    EXPECT_EQ(out[7], 0.0f);
    // All zeros stay zeros (no division).
    ExtractProfile(std::vector<float>(50, 0.0f), 10.0f, 0.0f, 10.0f, out, 16);
    EXPECT_EQ(out[3], 0.0f);
}

TEST(SourceAnalysis, ChannelCount)
{
    const std::string dir = TestEnv::MakeScratchDir("channels");
    const std::string path = dir + "/later.wav";
    EXPECT_EQ(SourceChannelCount(""), 0);
    EXPECT_EQ(SourceChannelCount(path), 0);
    // The file appears (restored or relinked to this path): it is counted.
    const std::string made = Write("six_ch", 0.1, [](double, int) { return 0.0; }, 6);
    ASSERT_EQ(std::rename(made.c_str(), path.c_str()), 0);
    EXPECT_EQ(SourceChannelCount(path), 6);
    // Cached for the process: a replaced file keeps its first count.
    const std::string stereo = Write("two_ch", 0.1, [](double, int) { return 0.0; }, 2);
    ASSERT_EQ(std::rename(stereo.c_str(), path.c_str()), 0);
    EXPECT_EQ(SourceChannelCount(path), 6);
}
