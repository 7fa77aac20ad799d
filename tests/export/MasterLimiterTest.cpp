#include "export/MasterLimiter.h"

#include "audio/cache/AudioMixerState.h"
#include "dsp/Downmix.h"
#include "dsp/LUFSMeter.h"
#include "dsp/TruePeak.h"
#include "tests/support/TestSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using TestSignals::Pink;
using TestSignals::Tone;

constexpr int kRate = 48000;

// A stereo tone scaled so that it measures `lufs` on our meter.
std::vector<float> ToneAt(double lufs, double seconds = 2.0)
{
    std::vector<float> v = Tone(1000, -20, kRate, seconds);
    const float m = LUFSMeter::Measure(v.data(), v.data(), (int)v.size(), kRate);
    const float g = (float)std::pow(10.0, (lufs - m) / 20.0);
    for (float& s : v)
        s *= g;
    return v;
}

std::string Captured(const std::function<void()>& run)
{
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

float SoftClipOf(float y) { return std::copysign(0.84f + 0.051f * std::tanh((std::fabs(y) - 0.84f) * 10.0f), y); }

} // namespace

// The loudness correction: its gain, its clamp, silence and its log line.
TEST(LoudnessNormalise, GainTable)
{
    const std::vector<float> silent(96000, 0.0f);
    struct Case {
        const char* name;
        std::vector<float> mix;
        float target;
        float gain;
        const char* log; // expected line, or "" for none
    } cases[] = {
        {"+7 dB", ToneAt(-23.0), -16.0f, 2.2387f, "[ExportWAV] LUFS normalise: -23.0 \u2192 -16.0 LUFS (7.0 dB)\n"},
        {"clamped up", ToneAt(-60.0), -16.0f, 31.6228f, "[ExportWAV] LUFS normalise: -60.0 \u2192 -16.0 LUFS (30.0 dB)\n"},
        {"clamped down", ToneAt(-5.0), -50.0f, 0.0316228f,
         "[ExportWAV] LUFS normalise: -5.0 \u2192 -50.0 LUFS (-30.0 dB)\n"},
        {"silence", silent, -16.0f, 1.0f, ""},
        {"not a number", ToneAt(-23.0), std::numeric_limits<float>::quiet_NaN(), 0.0316228f,
         "[ExportWAV] LUFS normalise: -23.0 \u2192 nan LUFS (-30.0 dB)\n"},
    };
    for (const Case& c : cases) {
        float g = 0.0f;
        const std::string log = Captured([&] {
            g = LUFSNormalizeGain(c.mix.data(), c.mix.data(), (int64_t)c.mix.size(), kRate, c.target);
        });
        EXPECT_NEAR(g, c.gain, c.gain * 1e-4f) << c.name;
        EXPECT_EQ(log, c.log) << c.name;
    }
    EXPECT_EQ(LUFSNormalizeGain(silent.data(), silent.data(), 0, kRate, -16.0f), 1.0f);
}

// The multichannel correction reaches every channel, past frames too, and
// leaves the buffers untouched when the gain is within 0.0001 of 1.
TEST(LoudnessNormalise, MultiAppliesOrLeavesAlone)
{
    const Downmix::TargetLayout five1 = Downmix::GetTarget(1);
    std::vector<std::vector<float>> mix(6);
    for (int c = 0; c < 6; c++)
        mix[c] = Pink(kRate, 2.0, 0.02, 40 + c);
    mix[5].push_back(0.25f); // one sample past frames
    std::vector<const float*> p;
    std::vector<float> w;
    for (int c = 0; c < 6; c++)
        p.push_back(mix[c].data()), w.push_back(LUFSMeter::ChannelWeight(five1.roles[c]));
    const float measured = LUFSMeter::MeasureWeighted(p.data(), w.data(), 6, 96000, kRate);

    // 0.0005 dB (gain 1.0000576): nothing changes.
    std::vector<std::vector<float>> same = mix;
    testing::internal::CaptureStdout();
    ApplyLUFSNormalizeMulti(same, 96000, kRate, measured + 0.0005f, &five1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(same, mix);

    // +6 dB reaches all six channels and the extra sample.
    std::vector<std::vector<float>> up = mix;
    testing::internal::CaptureStdout();
    ApplyLUFSNormalizeMulti(up, 96000, kRate, measured + 6.0f, &five1);
    testing::internal::GetCapturedStdout();
    const float g = std::pow(10.0f, 6.0f / 20.0f);
    for (int c = 0; c < 6; c++)
        for (size_t i = 0; i < mix[c].size(); i += 997)
            ASSERT_NEAR(up[c][i], mix[c][i] * g, 1e-6f) << c;
    EXPECT_NEAR(up[5].back(), 0.25f * g, 1e-6f);

    // Without a layout the count picks 5.1: the same result.
    std::vector<std::vector<float>> byCount = mix;
    testing::internal::CaptureStdout();
    ApplyLUFSNormalizeMulti(byCount, 96000, kRate, measured + 6.0f);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(byCount, up);

    // No channels, no frames, silence: nothing and no crash.
    std::vector<std::vector<float>> none;
    ApplyLUFSNormalizeMulti(none, 100, kRate, -16.0f);
    std::vector<std::vector<float>> quiet(2, std::vector<float>(4800, 0.0f));
    ApplyLUFSNormalizeMulti(quiet, 4800, kRate, -16.0f);
    EXPECT_EQ(quiet[0][0], 0.0f);
}

// Content only in the centre or only in the surrounds is measured, not taken
// for silence (and raised by 30 dB).
TEST(LoudnessNormalise, ContentOutsideTheFrontPairIsMeasured)
{
    const Downmix::TargetLayout five1 = Downmix::GetTarget(1);
    for (int seat : {2, 4}) {
        std::vector<std::vector<float>> mix(6, std::vector<float>(96000, 0.0f));
        mix[seat] = Pink(kRate, 2.0, 0.05);
        const std::vector<float> before = mix[seat];
        testing::internal::CaptureStdout();
        ApplyLUFSNormalizeMulti(mix, 96000, kRate, -23.0f, &five1);
        testing::internal::GetCapturedStdout();
        const float weight = LUFSMeter::ChannelWeight(five1.roles[seat]);
        const float* one = mix[seat].data();
        EXPECT_NEAR(LUFSMeter::MeasureWeighted(&one, &weight, 1, 96000, kRate), -23.0f, 0.01f) << seat;
        EXPECT_LT(std::fabs(mix[seat][5000]), 30.0f * std::fabs(before[5000]) + 1e-6f) << seat;
    }
}

// The limiter's reference numbers, for the stereo and the linked form.
TEST(MasterLimiter, NumericCases)
{
    AudioMixerState mixer;
    struct Case {
        const char* name;
        std::vector<float> in;
        float expectLast;
    };
    std::vector<float> settle(kRate, 1.0f);
    std::vector<float> spike(kRate / 10, 0.0f);
    spike.back() = 2.0f;
    std::vector<float> dip(kRate / 10, 0.0f);
    dip.back() = -0.9f;
    const Case cases[] = {
        {"constant 1.0 settles at 0.85, soft clipped to 0.8451", settle, 0.84f + 0.051f * std::tanh(0.1f)},
        {"2.0 after silence passes the gain stage and clips to 0.891", spike, 0.84f + 0.051f * std::tanh(11.6f)},
        {"-0.9 under a low envelope clips to -0.8674", dip, -(0.84f + 0.051f * std::tanh(0.6f))},
    };
    for (const Case& c : cases) {
        std::vector<float> l = c.in, r = c.in;
        ApplyMasterLimiter(mixer, l.data(), r.data(), (int64_t)l.size(), kRate);
        EXPECT_NEAR(l.back(), c.expectLast, 1e-5f) << c.name;
        EXPECT_EQ(l, r) << c.name;
        std::vector<std::vector<float>> multi(6, c.in);
        ApplyMasterLimiterMulti(mixer, multi, (int64_t)c.in.size(), kRate);
        for (const auto& ch : multi)
            EXPECT_EQ(ch, l) << c.name;
    }
    EXPECT_NEAR(0.84f + 0.051f * std::tanh(0.1f), 0.8451f, 1e-4f);
    EXPECT_NEAR(0.84f + 0.051f * std::tanh(0.6f), 0.8674f, 1e-4f);

    // The spike moves the envelope only to about 0.0207 at 48 kHz.
    MasterLimiterState s = MasterLimiterFor(0.85f, kRate);
    float one[1] = {2.0f};
    float* ch[1] = {one};
    LimitChannels(s, ch, 1, 1);
    EXPECT_NEAR(s.env, 0.0207f, 1e-4f);

    // Linked: a loud channel lowers the quiet ones by the same gain.
    std::vector<std::vector<float>> linked = {std::vector<float>(kRate, 1.0f), std::vector<float>(kRate, 0.5f)};
    ApplyMasterLimiterMulti(mixer, linked, kRate, kRate);
    EXPECT_NEAR(linked[1].back(), 0.5f * 0.85f, 1e-4f);
}

// Random buffers up to +-8 and both limiters: no sample above 0.891; NaN and
// infinity are silenced and leave the rest limited as without them.
TEST(MasterLimiter, NeverAboveCeilingAndNonFiniteHarmless)
{
    AudioMixerState mixer;
    for (uint32_t seed = 1; seed <= 40; seed++) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> level(0.0f, 8.0f);
        const float scale = level(rng);
        std::uniform_real_distribution<float> sample(-scale, scale);
        const int frames = 200 + (int)(rng() % 5000);
        const int channels = 1 + (int)(rng() % 12);
        std::vector<std::vector<float>> multi(channels, std::vector<float>(frames));
        for (auto& ch : multi)
            for (float& s : ch)
                s = rng() % 7 == 0 ? (rng() % 2 ? scale : -scale) : sample(rng);
        std::vector<float> l = multi[0], r = multi[channels > 1 ? 1 : 0];
        ApplyMasterLimiter(mixer, l.data(), r.data(), frames, 44100 + (int)(seed % 3) * 24000);
        ApplyMasterLimiterMulti(mixer, multi, frames, 96000);
        for (const auto* buf : {&l, &r})
            for (float s : *buf)
                ASSERT_LE(std::fabs(s), 0.891f) << seed;
        for (const auto& ch : multi)
            for (float s : ch)
                ASSERT_LE(std::fabs(s), 0.891f) << seed;
    }

    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> clean = Pink(kRate, 0.5, 1.5), dirtyL = clean, dirtyR = clean;
    for (size_t i : {0u, 100u, 5000u, 20000u}) {
        clean[i] = 0.0f;
        dirtyL[i] = i % 200 ? inf : nan;
        dirtyR[i] = -inf;
    }
    std::vector<float> cleanR = clean;
    ApplyMasterLimiter(mixer, clean.data(), cleanR.data(), (int64_t)clean.size(), kRate);
    ApplyMasterLimiter(mixer, dirtyL.data(), dirtyR.data(), (int64_t)dirtyL.size(), kRate);
    EXPECT_EQ(dirtyL, clean);
    EXPECT_EQ(dirtyR, clean);
}

// The time constants come from the rate of the audio limited: a mixer that
// never built (its fields 0) limits as one that built at that rate, and the
// playback limiter's fields stay as they were.
TEST(MasterLimiter, CoefficientsFromTheRate)
{
    const MasterLimiterState at48 = MasterLimiterFor(0.85f, 48000);
    EXPECT_NEAR(at48.attack, 0.0103626f, 1e-7f);
    EXPECT_NEAR(at48.release, 0.000104161f, 1e-9f);
    const MasterLimiterState at96 = MasterLimiterFor(0.85f, 96000);
    EXPECT_NEAR(at96.attack, 0.00519480f, 1e-7f);
    EXPECT_NEAR(at96.release, 0.0000520820f, 1e-10f);

    AudioMixerState never, built96;
    built96.limiterAttack = at96.attack;
    built96.limiterRelease = at96.release;
    built96.limiterEnv = 0.3f;
    const std::vector<float> burst = Pink(96000, 0.5, 2.0);
    std::vector<float> a = burst, b = burst, c = burst, d = burst;
    ApplyMasterLimiter(never, a.data(), b.data(), (int64_t)a.size(), 96000);
    ApplyMasterLimiter(built96, c.data(), d.data(), (int64_t)c.size(), 96000);
    EXPECT_EQ(a, c);
    EXPECT_EQ(never.limiterAttack.load(), 0.0f);
    EXPECT_EQ(built96.limiterEnv.load(), 0.3f);

    // 96 kHz audio gets the 96 kHz constants: a 1.0 step takes 2 ms (192
    // frames) to bring the envelope to 1 - 1/e, so the gain stage first acts
    // near frame 192 * ln(1 / 0.15) = 364; at the 48 kHz constants it would
    // act at half that.
    std::vector<float> step(1000, 1.0f), stepR = step;
    MasterLimiterState s = MasterLimiterFor(0.85f, 96000);
    float* ch[2] = {step.data(), stepR.data()};
    LimitChannels(s, ch, 2, 1000);
    int first = -1;
    for (int i = 0; i < 1000 && first < 0; i++)
        if (step[i] < SoftClipOf(1.0f) - 1e-6f)
            first = i;
    EXPECT_NEAR(first, 364, 2);
}

// The ceiling: lowered to -1.1 dBTP by one gain when above it, else untouched.
TEST(TruePeakCeiling, LowersWholeFileOnlyWhenAbove)
{
    // Full scale at a quarter of the rate, sampled at +-45 degrees: samples
    // at 0.63 after a 0.891 soft clip would never trip a sample-peak check.
    std::vector<float> l = Tone(12000, -1.0, kRate, 0.5, TestSignals::kPi / 4), r = l;
    const std::vector<float> before = l;
    float g = 0.0f;
    const std::string log = Captured([&] { g = ApplyTruePeakCeiling(l.data(), r.data(), (int64_t)l.size()); });
    EXPECT_LT(g, 1.0f);
    EXPECT_NE(log.find("[ExportWAV] True-peak ceiling:"), std::string::npos) << log;
    for (size_t i = 0; i < l.size(); i += 101)
        ASSERT_EQ(l[i], before[i] * g);
    const float* ch[2] = {l.data(), r.data()};
    EXPECT_NEAR(TruePeak::Measure(ch, 2, (int64_t)l.size(), true), kTruePeakCeilingTarget, 1e-5f);

    // Already under: untouched, no line.
    std::vector<float> quiet = Tone(1000, -3.0, kRate, 0.5), q2 = quiet;
    const std::vector<float> quietBefore = quiet;
    const std::string none = Captured([&] { g = ApplyTruePeakCeiling(quiet.data(), q2.data(), (int64_t)quiet.size()); });
    EXPECT_EQ(g, 1.0f);
    EXPECT_EQ(none, "");
    EXPECT_EQ(quiet, quietBefore);

    // Multichannel: one gain for all, decided by the loudest channel.
    std::vector<std::vector<float>> multi = {Tone(12000, 0.0, kRate, 0.2, 0.7), Tone(500, -12.0, kRate, 0.2)};
    const std::vector<std::vector<float>> multiBefore = multi;
    testing::internal::CaptureStdout();
    g = ApplyTruePeakCeilingMulti(multi, (int64_t)multi[0].size());
    testing::internal::GetCapturedStdout();
    EXPECT_LT(g, 1.0f);
    EXPECT_EQ(multi[1][777], multiBefore[1][777] * g);
    std::vector<std::vector<float>> empty;
    EXPECT_EQ(ApplyTruePeakCeilingMulti(empty, 100), 1.0f);
}
