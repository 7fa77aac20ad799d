// Delivered mixes read back by independent meters: loudness after the
// correction, and the true peak after the limiter and the ceiling, by FFmpeg's
// ebur128 filter on the written file and by libebur128 on the samples.
#include "audio/cache/AudioMixerState.h"
#include "dsp/Downmix.h"
#include "dsp/LUFSMeter.h"
#include "dsp/Spatial.h"
#include "dsp/TruePeak.h"
#include "export/DeliveryWav.h"
#include "export/MasterLimiter.h"
#include "tests/export/delivery/LoudnessOracle.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestShell.h"
#include "tests/support/TestSignals.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using TestSignals::Pink;
using TestSignals::Tone;
using Channels = std::vector<std::vector<float>>;

constexpr int kRate = 48000;
constexpr double kSeconds = 3.0;
const float kNoTarget = std::nanf("");

struct Delivered {
    Channels ch;
    bool limited = false; // the limiter or the ceiling changed a sample
};

// The mixdown's last steps as the WAV delivery runs them: the correction
// (stereo: the gain applied by the caller), the limiter, the ceiling.
Delivered Process(Channels ch, const Downmix::TargetLayout& layout, float target)
{
    static AudioMixerState s_mixer;
    const int64_t frames = (int64_t)ch[0].size();
    const bool stereo = ch.size() == 2 && !layout.ambisonic;
    testing::internal::CaptureStdout();
    if (!std::isnan(target)) {
        if (stereo) {
            const float g = LUFSNormalizeGain(ch[0].data(), ch[1].data(), frames, kRate, target);
            if (std::fabs(g - 1.0f) >= kLoudnessGainEpsilon)
                for (auto& c : ch)
                    for (float& s : c)
                        s *= g;
        } else {
            ApplyLUFSNormalizeMulti(ch, frames, kRate, target, &layout);
        }
    }
    Delivered d;
    const Channels normalised = ch;
    if (stereo) {
        ApplyMasterLimiter(s_mixer, ch[0].data(), ch[1].data(), frames, kRate);
        ApplyTruePeakCeiling(ch[0].data(), ch[1].data(), frames);
    } else {
        ApplyMasterLimiterMulti(s_mixer, ch, frames, kRate);
        ApplyTruePeakCeilingMulti(ch, frames);
    }
    testing::internal::GetCapturedStdout();
    d.limited = ch != normalised;
    d.ch = std::move(ch);
    return d;
}

std::string Write(const Channels& ch, const Downmix::TargetLayout& layout, const std::string& name)
{
    static const std::string s_dir = TestEnv::MakeScratchDir("levels");
    const std::string path = s_dir + "/" + name + ".wav";
    bool ok;
    if (ch.size() == 2)
        ok = WriteBWFStereo(path, ch[0].data(), ch[1].data(), (int64_t)ch[0].size(), kRate, 0.0, "Levels", nullptr);
    else
        ok = WriteBWFMulti(path, ch, layout.channelMask, kRate, 0.0, "Levels", layout.ambisonic,
                           layout.stampChannelMask, nullptr);
    EXPECT_TRUE(ok) << path;
    return path;
}

// The written file read back as planar floats (empty on failure).
Channels ReadBack(const std::string& path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return {};
    std::vector<float> inter((size_t)(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(f, inter.data(), info.frames);
    sf_close(f);
    Channels ch((size_t)info.channels, std::vector<float>((size_t)got));
    for (sf_count_t i = 0; i < got; i++)
        for (int c = 0; c < info.channels; c++)
            ch[(size_t)c][(size_t)i] = inter[(size_t)(i * info.channels + c)];
    return ch;
}

float OurLoudness(const Channels& ch, const Downmix::TargetLayout& layout)
{
    std::vector<const float*> p;
    std::vector<float> w;
    for (size_t c = 0; c < ch.size(); c++) {
        p.push_back(ch[c].data());
        w.push_back(LUFSMeter::ChannelWeight(layout.roles[c]));
    }
    return LUFSMeter::MeasureWeighted(p.data(), w.data(), (int)p.size(), (int64_t)ch[0].size(), kRate);
}

float OurTruePeak(const Channels& ch)
{
    std::vector<const float*> p;
    for (const auto& c : ch)
        p.push_back(c.data());
    return TruePeak::Measure(p.data(), (int)p.size(), (int64_t)ch[0].size());
}

// Each seat that `carries` gets its own pink noise, the others silence.
Channels Seats(const Downmix::TargetLayout& t, bool (*carries)(Downmix::Role), double gain)
{
    Channels ch;
    for (size_t k = 0; k < t.roles.size(); k++)
        ch.push_back(carries(t.roles[k]) ? Pink(kRate, kSeconds, gain, 300 + (uint32_t)k)
                                         : std::vector<float>((size_t)(kRate * kSeconds)));
    return ch;
}

bool HaveFfmpeg()
{
    return TestShell::HaveTool("ffmpeg");
}

} // namespace

// Stereo at each target: FFmpeg reads the target where the limiter left the
// mix alone, and our own reading of the written samples where it did not.
TEST(DeliveredLoudness, StereoAgainstFfmpeg)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const Downmix::TargetLayout stereo = Downmix::GetTarget(0);
    struct Case {
        const char* name;
        Channels mix;
        float target;
        bool limited; // whether the limiter is expected to act
    };
    const Channels pink = {Pink(kRate, kSeconds, 0.1), Pink(kRate, kSeconds, 0.1, 999)};
    const Channels tone = {Tone(997, -20, kRate, kSeconds), Tone(440, -26, kRate, kSeconds)};
    const Case cases[] = {
        {"pink-14", pink, -14.0f, false}, {"pink-16", pink, -16.0f, false}, {"pink-18", pink, -18.0f, false},
        {"pink-23", pink, -23.0f, false}, {"tone-14", tone, -14.0f, false}, {"tone-16", tone, -16.0f, false},
        {"tone-18", tone, -18.0f, false}, {"tone-23", tone, -23.0f, false}, {"pink-8", pink, -8.0f, true},
        {"tone-3", tone, -3.0f, true},
    };
    std::vector<std::string> paths;
    std::vector<float> expected;
    for (const Case& c : cases) {
        const Delivered d = Process(c.mix, stereo, c.target);
        EXPECT_EQ(d.limited, c.limited) << c.name;
        paths.push_back(Write(d.ch, stereo, c.name));
        const Channels written = ReadBack(paths.back());
        ASSERT_EQ(written.size(), 2u) << c.name;
        expected.push_back(c.limited ? OurLoudness(written, stereo) : c.target);
    }
    const std::vector<LoudnessOracle::FfmpegReading> readings = LoudnessOracle::Ffmpeg(paths);
    for (size_t i = 0; i < readings.size(); i++) {
        const LoudnessOracle::FfmpegReading& r = readings[i];
        ASSERT_TRUE(r.ok) << cases[i].name << "\n" << r.output;
        EXPECT_NEAR(r.integrated, expected[i], 0.1) << cases[i].name;
        EXPECT_LE(r.truePeak, 0.891) << cases[i].name;
    }
}

// 5.1 and 7.1 from their channel masks: content only in the centre, only in
// the surrounds and everywhere all land on the target.
TEST(DeliveredLoudness, SurroundAgainstFfmpeg)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    using namespace Downmix;
    struct Case {
        const char* name;
        int layout;
        bool (*carries)(Role);
        float target;
    };
    const Case cases[] = {
        {"5.1-centre", 1, [](Role r) { return r == C; }, -23.0f},
        {"5.1-surrounds", 1, [](Role r) { return r == Ls || r == Rs; }, -16.0f},
        {"5.1-all", 1, [](Role) { return true; }, -18.0f},
        {"7.1-centre", 4, [](Role r) { return r == C; }, -16.0f},
        {"7.1-surrounds", 4, [](Role r) { return r >= Ls && r <= Rrs; }, -23.0f},
        {"7.1-all", 4, [](Role) { return true; }, -14.0f},
    };
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        const TargetLayout t = GetTarget(c.layout);
        const Delivered d = Process(Seats(t, c.carries, 0.05), t, c.target);
        EXPECT_FALSE(d.limited) << c.name;
        paths.push_back(Write(d.ch, t, c.name));
    }
    const std::vector<LoudnessOracle::FfmpegReading> readings = LoudnessOracle::Ffmpeg(paths);
    for (size_t i = 0; i < readings.size(); i++) {
        ASSERT_TRUE(readings[i].ok) << cases[i].name << "\n" << readings[i].output;
        EXPECT_NEAR(readings[i].integrated, cases[i].target, 0.1) << cases[i].name;
    }
}

// 7.1.4 is written without a mask FFmpeg could read: libebur128 measures it
// with each channel labelled to carry the same weight.
TEST(DeliveredLoudness, HeightsAgainstLibebur128)
{
    using namespace Downmix;
    const TargetLayout t = GetTarget(2);
    struct Case {
        const char* name;
        bool (*carries)(Role);
        float target;
        bool byCount; // no layout given: the count of 12 picks it
    };
    const Case cases[] = {
        {"heights only", [](Role r) { return r >= Ltf; }, -23.0f, false},
        {"rear heights only", [](Role r) { return r == Ltr || r == Rtr; }, -18.0f, false},
        {"everywhere", [](Role) { return true; }, -16.0f, true},
    };
    for (const Case& c : cases) {
        Channels ch = Seats(t, c.carries, 0.05);
        testing::internal::CaptureStdout();
        ApplyLUFSNormalizeMulti(ch, (int64_t)ch[0].size(), kRate, c.target, c.byCount ? nullptr : &t);
        testing::internal::GetCapturedStdout();
        EXPECT_NEAR(LoudnessOracle::EburIntegrated(ch, t.roles, kRate), c.target, 0.1) << c.name;
    }
}

// AmbiX is measured by its stereo decode: the decode of the normalised mix,
// written as a stereo file, reads the target on FFmpeg.
TEST(DeliveredLoudness, AmbiXByItsStereoDecode)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const Downmix::TargetLayout ambix = Downmix::GetTarget(3), stereo = Downmix::GetTarget(0);
    std::vector<float> decode;
    Spatial::DecodeFOA(stereo, decode);
    struct Case {
        const char* name;
        std::vector<float> azimuths; // one pink source at each (radians, left positive)
        float target;
    } cases[] = {{"ambix-front-left", {0.5f}, -23.0f}, {"ambix-around", {0.0f, 1.6f, -2.5f}, -16.0f}};
    for (const Case& c : cases) {
        Channels wyzx(4, std::vector<float>((size_t)(kRate * kSeconds)));
        for (size_t s = 0; s < c.azimuths.size(); s++) {
            const std::vector<float> src = Pink(kRate, kSeconds, 0.05, 70 + (uint32_t)s);
            const float az = c.azimuths[s];
            for (size_t i = 0; i < src.size(); i++) {
                wyzx[0][i] += src[i];
                wyzx[1][i] += src[i] * std::sin(az);
                wyzx[3][i] += src[i] * std::cos(az);
            }
        }
        const Delivered d = Process(wyzx, ambix, c.target);
        EXPECT_FALSE(d.limited) << c.name;
        Channels lr(2, std::vector<float>(d.ch[0].size()));
        for (size_t i = 0; i < lr[0].size(); i++)
            for (int k = 0; k < 4; k++) {
                lr[0][i] += decode[(size_t)k] * d.ch[(size_t)k][i];
                lr[1][i] += decode[(size_t)4 + k] * d.ch[(size_t)k][i];
            }
        const LoudnessOracle::FfmpegReading r = LoudnessOracle::Ffmpeg(Write(lr, stereo, c.name));
        ASSERT_TRUE(r.ok) << c.name << "\n" << r.output;
        EXPECT_NEAR(r.integrated, c.target, 0.1) << c.name;
    }
}

// After the limiter and the ceiling no meter reads above -1 dBTP, on signals
// whose peaks fall between the samples; ours reads as libebur128 does (from
// silence before the start, as libebur128 reads it). On broadband noise
// libebur128's shorter interpolator reads up to 0.12 dB under ours while
// FFmpeg's reads up to 0.06 dB over it.
TEST(DeliveredTruePeak, AtMostMinusOneDbtp)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const Downmix::TargetLayout stereo = Downmix::GetTarget(0), five1 = Downmix::GetTarget(1);
    std::vector<float> impulses((size_t)(kRate * kSeconds));
    for (size_t i = 50; i < impulses.size(); i += 2400)
        impulses[i] = (i / 2400) % 2 ? 1.0f : -1.0f;
    Channels hot51 = Seats(five1, [](Downmix::Role) { return true; }, 0.05);
    testing::internal::CaptureStdout();
    ApplyLUFSNormalizeMulti(hot51, (int64_t)hot51[0].size(), kRate, -6.0f, &five1);
    testing::internal::GetCapturedStdout();
    struct Case {
        const char* name;
        Channels mix;
        const Downmix::TargetLayout* layout;
        float target;
        double agreement; // dB between ours and libebur128
    };
    const std::vector<float> quarter = Tone(12000, 0.0, kRate, kSeconds, TestSignals::kPi / 4);
    const Case cases[] = {
        {"tp-quarter-rate", {quarter, quarter}, &stereo, kNoTarget, 0.1},
        // Pink noise at -14 LUFS, driven 12 dB into the limiter.
        {"tp-pink-driven", {Pink(kRate, kSeconds, 0.1), Pink(kRate, kSeconds, 0.1, 5)}, &stereo, -2.0f, 0.1},
        {"tp-impulses", {impulses, impulses}, &stereo, kNoTarget, 0.1},
        {"tp-5.1", hot51, &five1, kNoTarget, 0.15},
    };
    std::vector<Channels> delivered;
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        delivered.push_back(Process(c.mix, *c.layout, c.target).ch);
        paths.push_back(Write(delivered.back(), *c.layout, c.name));
    }
    const std::vector<LoudnessOracle::FfmpegReading> readings = LoudnessOracle::Ffmpeg(paths);
    for (size_t i = 0; i < readings.size(); i++) {
        const Case& c = cases[i];
        const Channels& d = delivered[i];
        const LoudnessOracle::FfmpegReading& r = readings[i];
        ASSERT_TRUE(r.ok) << c.name << "\n" << r.output;
        const double ebur = LoudnessOracle::EburTruePeak(d, kRate);
        EXPECT_LE(r.truePeak, 0.891) << c.name;
        EXPECT_LE(LoudnessOracle::Db(ebur), -1.0) << c.name;
        EXPECT_NEAR(LoudnessOracle::Db(OurTruePeak(d)), LoudnessOracle::Db(ebur), c.agreement) << c.name;
    }
}
