#include "dsp/BinauralFolder.h"
#include "platform/Denormals.h"
#include "tests/support/AllocCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr float kTwoPi = 6.2831853f;
float Coef(float hz, float fs) { return 1.0f - std::exp(-kTwoPi * hz / fs); }

const Downmix::TargetLayout& Layout(int targetIndex) { return Downmix::TargetRef(targetIndex); }

std::unique_ptr<Spatial::BinauralFolder> Folder(int targetIndex, int rate)
{
    auto f = std::make_unique<Spatial::BinauralFolder>();
    f->configure(Layout(targetIndex), rate);
    f->reset();
    return f;
}

// Ear responses to an impulse on one channel of the layout.
void ImpulseResponse(Spatial::BinauralFolder& f, int channels, int channel, int frames,
                     std::vector<float>& left, std::vector<float>& right)
{
    std::vector<float> in((size_t)channels * frames, 0.0f);
    in[channel] = 1.0f;
    left.assign(frames, 0.0f);
    right.assign(frames, 0.0f);
    f.reset();
    f.process(in.data(), channels, frames, left.data(), right.data());
}

// Lag of the peak of the cross-correlation sum l[n] r[n + lag] within +-maxLag.
int CrossCorrelationLag(const std::vector<float>& l, const std::vector<float>& r, int maxLag)
{
    int best = 0;
    double bestValue = -1e30;
    const int n = (int)l.size();
    for (int lag = -maxLag; lag <= maxLag; lag++) {
        double acc = 0;
        for (int i = 0; i < n; i++) {
            int j = i + lag;
            if (j >= 0 && j < n) acc += (double)l[i] * r[j];
        }
        if (acc > bestValue) {
            bestValue = acc;
            best = lag;
        }
    }
    return best;
}

// The interaural delay is carried by the band below 1200 Hz only; look there.
void LowPass(std::vector<float>& x, float hz, float fs)
{
    const float c = Coef(hz, fs);
    for (int pass = 0; pass < 2; pass++) {
        float s = 0;
        for (float& v : x) v = (s += c * (v - s));
    }
}

} // namespace

TEST(BinauralFolder, SlotSetupPerRole)
{
    struct Case {
        int target, rate, slot;
        bool omni, nearLeft, heightEQ;
        int delay;
        float nearGain, farGain, nearHz, farHz;
    };
    const float s110 = 0.9396926f, s135 = 0.70710677f;
    const float shadow110 = (1 - s110) * (1 - s110) * 9000 + 550;
    const float rear135 = (1 - s135) * 7000 + 2000;
    const Case cases[] = {
        // Stereo L and R at +-30 degrees: 18 samples at 48 kHz, far gain 0.74.
        {Downmix::kTargetStereo, 48000, 0, false, true, false, 18, 1.0f, 0.74f, 16000, 2800},
        {Downmix::kTargetStereo, 48000, 1, false, false, false, 18, 1.0f, 0.74f, 16000, 2800},
        // Centre: no delay, counts as a left speaker, far corner 9550 Hz.
        {Downmix::kTarget51, 48000, 2, false, true, false, 0, 1.0f, 1.0f, 16000, 9550},
        // LFE: fed equally to both ears, unfiltered.
        {Downmix::kTarget51, 48000, 3, true, true, false, 0, 0.5f, 0.5f, -1, -1},
        // Ls at 110 degrees, behind: 35 samples, rear corner 6606 Hz, shadow ~583 Hz.
        {Downmix::kTarget51, 48000, 4, false, true, false, 35, 0.92f, 0.92f * (1 - 0.52f * s110), 6606.0f,
         shadow110},
        {Downmix::kTarget51, 48000, 5, false, false, false, 35, 0.92f, 0.92f * (1 - 0.52f * s110), 6606.0f,
         shadow110},
        // 192 kHz: 138 samples for 110 degrees, limited to 126.
        {Downmix::kTarget51, 192000, 4, false, true, false, 126, 0.92f, 0.92f * (1 - 0.52f * s110), 6606.0f,
         shadow110},
        {Downmix::kTargetStereo, 192000, 0, false, true, false, 73, 1.0f, 0.74f, 16000, 2800},
        // Height: Rtr at -135 degrees, gains lifted by 1.03 with the colouring on.
        {Downmix::kTarget714, 48000, 11, false, false, true, 26, 0.92f * 1.03f,
         0.92f * (1 - 0.52f * s135) * 1.03f, rear135, std::min(rear135, (1 - s135) * (1 - s135) * 9000 + 550)},
        {Downmix::kTarget714, 48000, 8, false, true, true, 26, 1.03f, (1 - 0.52f * s135) * 1.03f, 16000,
         (1 - s135) * (1 - s135) * 9000 + 550},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << Layout(c.target).name << " @" << c.rate << " slot " << c.slot);
        auto f = Folder(c.target, c.rate);
        const Spatial::SpeakerSlot& s = f->slots[c.slot];
        EXPECT_TRUE(s.active);
        EXPECT_EQ(s.omni, c.omni);
        EXPECT_EQ(s.nearLeft, c.nearLeft);
        EXPECT_EQ(s.heightEQ, c.heightEQ);
        EXPECT_EQ(s.delay, c.delay);
        EXPECT_NEAR(s.nearGain, c.nearGain, 1e-5f);
        EXPECT_NEAR(s.farGain, c.farGain, 1e-5f);
        EXPECT_NEAR(s.nearCoef, c.nearHz < 0 ? 1.0f : Coef(c.nearHz, (float)c.rate), 1e-4f);
        EXPECT_NEAR(s.farCoef, c.farHz < 0 ? 1.0f : Coef(c.farHz, (float)c.rate), 1e-4f);
        EXPECT_NEAR(f->splitCoef, Coef(1200, (float)c.rate), 1e-6f);
    }
}

TEST(BinauralFolder, CountFollowsTheLayout)
{
    Spatial::BinauralFolder fresh;
    EXPECT_EQ(fresh.count, 0);
    EXPECT_EQ(fresh.splitCoef, 0.1f);
    EXPECT_FALSE(fresh.slots[0].active);

    EXPECT_EQ(Folder(Downmix::kTarget714, 48000)->count, 12);
    EXPECT_EQ(Folder(Downmix::kTarget51, 48000)->count, 6);
    auto f = Folder(Downmix::kTarget714, 48000);
    f->configure(Layout(Downmix::kTargetStereo), 48000);
    EXPECT_EQ(f->count, 2);
    EXPECT_FALSE(f->slots[2].active);

    Downmix::TargetLayout wide;
    wide.roles.assign(14, Downmix::L);
    f->configure(wide, 48000);
    EXPECT_EQ(f->count, 12);

    // AmbiX components have no angle: every slot is omni.
    f->configure(Layout(Downmix::kTargetAmbiX), 48000);
    for (int k = 0; k < 4; k++) EXPECT_TRUE(f->slots[k].omni);
}

TEST(BinauralFolder, UnconfiguredOrEmptyGivesSilence)
{
    auto f = std::make_unique<Spatial::BinauralFolder>();
    std::vector<float> in(64 * 6, 1.0f), l(64, 7.0f), r(64, 7.0f);
    f->process(in.data(), 6, 64, l.data(), r.data());
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(l[i], 0.0f);
        EXPECT_EQ(r[i], 0.0f);
    }
    f->configure(Layout(Downmix::kTarget51), 48000);
    std::fill(l.begin(), l.end(), 7.0f);
    f->process(nullptr, 6, 64, l.data(), r.data());
    EXPECT_EQ(l[10], 0.0f);
}

TEST(BinauralFolder, LfeSplitsEqually)
{
    auto f = Folder(Downmix::kTarget51, 48000);
    std::vector<float> l, r;
    ImpulseResponse(*f, 6, 3, 32, l, r);
    EXPECT_EQ(l[0], 0.5f);
    EXPECT_EQ(r[0], 0.5f);
    for (int i = 1; i < 32; i++) {
        EXPECT_EQ(l[i], 0.0f);
        EXPECT_EQ(r[i], 0.0f);
    }
}

// Only the far ear's low band is delayed, and it also passes the 1200 Hz split
// filter, which adds a few samples of its own. The lag that filter adds is
// measured with the slot's delay set to 0; the configured delay accounts for
// the rest exactly with the undelayed high band muted. Mixed in, that band
// pulls the peak a little (under 10 %) but never to the wrong ear.
TEST(BinauralFolder, CrossCorrelationLagIsTheInterauralDelay)
{
    for (int rate : {48000, 192000}) {
        for (int target : {Downmix::kTargetStereo, Downmix::kTarget51, Downmix::kTarget714}) {
            const int channels = (int)Layout(target).roles.size();
            for (int k = 0; k < channels; k++) {
                for (bool muteHigh : {true, false}) {
                    auto f = Folder(target, rate);
                    if (f->slots[k].omni) continue;
                    SCOPED_TRACE(testing::Message() << Layout(target).name << " @" << rate << " channel " << k
                                                    << (muteHigh ? " low band only" : " full"));
                    if (muteHigh) f->slots[k].farCoef = 0.0f;
                    auto lagOf = [&](Spatial::BinauralFolder& folder) {
                        std::vector<float> l, r;
                        ImpulseResponse(folder, channels, k, 4096, l, r);
                        LowPass(l, 300.0f, (float)rate);
                        LowPass(r, 300.0f, (float)rate);
                        return CrossCorrelationLag(l, r, 200);
                    };
                    const int lag = lagOf(*f);
                    const int delay = f->slots[k].delay;
                    f->slots[k].delay = 0;
                    const int filterLag = lagOf(*f);
                    // Positive lag: the right ear lags the left.
                    const int expected = f->slots[k].nearLeft ? delay : -delay;
                    if (muteHigh)
                        EXPECT_EQ(lag - filterLag, expected);
                    else
                        EXPECT_NEAR(lag - filterLag, expected, 1 + 0.1 * delay);
                    EXPECT_LE(std::abs(filterLag), rate / 48000 * 8);
                }
            }
        }
    }
}

TEST(BinauralFolder, ResetClearsStateNotSetup)
{
    auto f = Folder(Downmix::kTarget714, 48000);
    std::vector<float> in(12 * 256), l(256), r(256);
    for (size_t i = 0; i < in.size(); i++) in[i] = std::sin(0.01f * i);
    f->process(in.data(), 12, 256, l.data(), r.data());
    f->reset();
    for (const Spatial::SpeakerSlot& s : f->slots) {
        EXPECT_EQ(s.writePos, 0);
        EXPECT_EQ(s.nearState, 0.0f);
        EXPECT_EQ(s.eq[0].s1, 0.0f);
        for (float h : s.history) ASSERT_EQ(h, 0.0f);
    }
    EXPECT_TRUE(f->slots[9].heightEQ);
    EXPECT_EQ(f->count, 12);
    // Same input after a reset gives the same output.
    std::vector<float> l2(256), r2(256);
    f->process(in.data(), 12, 256, l2.data(), r2.data());
    EXPECT_EQ(l, l2);
    EXPECT_EQ(r, r2);
}

TEST(BinauralFolder, HeightColouringAndBadSamples)
{
    auto f = Folder(Downmix::kTarget714, 48000);
    // The colouring filters have unity gain at DC: a step settles at the gains.
    const int n = 4096;
    std::vector<float> in(12 * n, 0.0f), l(n), r(n);
    for (int i = 0; i < n; i++) in[i * 12 + 8] = 1.0f; // Ltf
    f->process(in.data(), 12, n, l.data(), r.data());
    const Spatial::SpeakerSlot& s = f->slots[8];
    EXPECT_NEAR(l[n - 1], s.nearGain, 1e-4f);
    EXPECT_NEAR(r[n - 1], s.farGain, 1e-4f);
    // NaN and infinity count as silence and do not poison the state.
    f->reset();
    for (int i = 0; i < n; i++) in[i * 12 + 8] = (i % 3) ? std::numeric_limits<float>::quiet_NaN()
                                                          : std::numeric_limits<float>::infinity();
    f->process(in.data(), 12, n, l.data(), r.data());
    for (int i = 0; i < n; i++) ASSERT_EQ(l[i], 0.0f);
    // A stride narrower than the slot count reads only the channels present.
    std::vector<float> two(2 * 8, 1.0f);
    f->process(two.data(), 2, 8, l.data(), r.data());
    EXPECT_TRUE(std::isfinite(l[7]));
}

TEST(EarlyReflections, ConstructedAndConfigured)
{
    auto e = std::make_unique<Spatial::EarlyReflections>();
    EXPECT_EQ(e->cross, 0.15f);
    EXPECT_EQ(e->lowpassCoef, 0.4f);
    EXPECT_EQ(e->wet, 0.24f);
    EXPECT_EQ(e->taps[0], 0);
    e->configure(48000);
    EXPECT_EQ(e->taps[0], 379);   // 0.0079 s
    EXPECT_EQ(e->taps[5], 1953);  // 0.0407 s
    EXPECT_EQ(e->taps[6], 446);   // 0.0093 s
    EXPECT_EQ(e->taps[11], 1819); // 0.0379 s
    EXPECT_EQ(e->gains[0], 0.34f);
    EXPECT_EQ(e->gains[5], 0.11f);
    EXPECT_NEAR(e->lowpassCoef, Coef(4500, 48000), 1e-6f);
    e->configure(400000);
    EXPECT_EQ(e->taps[5], 8190);  // 16280 samples capped
}

TEST(EarlyReflections, ImpulseGivesTheTapPattern)
{
    auto e = std::make_unique<Spatial::EarlyReflections>();
    e->configure(48000);
    const float lp = e->lowpassCoef;
    e->lowpassCoef = 1.0f; // look at positions and gains without the smoothing
    const int n = 2500;
    std::vector<float> l(n, 0.0f), r(n, 0.0f);
    l[0] = 1.0f;
    e->process(l.data(), r.data(), n);
    std::vector<float> expectL(n, 0.0f), expectR(n, 0.0f);
    expectL[0] = 1.0f;
    for (int k = 0; k < 6; k++) {
        expectL[e->taps[k]] += 0.24f * e->gains[k];
        expectR[e->taps[k]] += 0.24f * 0.15f * e->gains[k];
    }
    for (int i = 0; i < n; i++) {
        ASSERT_NEAR(l[i], expectL[i], 1e-7f) << i;
        ASSERT_NEAR(r[i], expectR[i], 1e-7f) << i;
    }
    // With the 4500 Hz low-pass, each echo starts at its tap with lp times its
    // weight and decays geometrically; the total weight is kept.
    e->configure(48000);
    EXPECT_EQ(e->lowpassCoef, lp);
    std::fill(l.begin(), l.end(), 0.0f);
    std::fill(r.begin(), r.end(), 0.0f);
    r[0] = 1.0f;
    e->process(l.data(), r.data(), n);
    EXPECT_EQ(r[e->taps[6] - 1], 0.0f);
    EXPECT_NEAR(r[e->taps[6]], 0.24f * 0.34f * lp, 1e-7f);
    EXPECT_NEAR(l[e->taps[6]], 0.24f * 0.15f * 0.34f * lp, 1e-7f);
    double sumR = 0;
    for (int i = 1; i < n; i++) sumR += r[i];
    EXPECT_NEAR(sumR, 0.24 * (0.34 + 0.27 + 0.22 + 0.18 + 0.14 + 0.11), 1e-3);
}

TEST(BinauralFolder, ProcessAllocatesNothing)
{
    Platform::ScopedFlushDenormals ftz;
    auto f = Folder(Downmix::kTarget714, 48000);
    auto e = std::make_unique<Spatial::EarlyReflections>();
    e->configure(48000);
    std::vector<float> in(12 * 512, 0.1f), l(512), r(512);
    AllocCounter::Scope count;
    for (int b = 0; b < 50; b++) {
        f->process(in.data(), 12, 512, l.data(), r.data());
        e->process(l.data(), r.data(), 512);
    }
    EXPECT_EQ(count.Count(), 0);
}
