// Fold comp audio: the members' cached blocks mixed into one comp block, with
// the edge fades moved to the comp, the headroom used, the shared level curve
// carried, and members without audio shipped unfolded.
#include "audio/cache/AudioMixerState.h"
#include "export/BlockEnvelope.h"
#include "export/FoldComp.h"
#include "export/OfflineRender.h"
#include "tests/export/DeliveryFitFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;

struct MemberSpec {
    double start = 1.0;
    double seconds = 2.0;
    float value = 0.2f; // constant, or the amplitude of a sine when sine is set
    float fadeIn = 0.05f;
    float fadeOut = 0.05f;
    bool sine = false;
    bool cached = true;
    float panX = -1.0f; // hard left: the stereo pair's left is the member itself
};

// A plan of members 0..n-1 folded into comp result n, with a private mixer
// holding the members' blocks.
struct CompRig {
    FitPlan plan;
    std::unique_ptr<AudioMixerState> m = std::make_unique<AudioMixerState>();

    CompRig(const std::vector<MemberSpec>& specs, int32_t fmt = 1)
    {
        m->sampleRate = kRate;
        m->cacheReady = true;
        const int32_t n = (int32_t)specs.size();
        FoldGroup g;
        for (int32_t i = 0; i < n; i++) {
            const MemberSpec& s = specs[(size_t)i];
            ResultBlock r = FitFixture::Layer((float)s.start, (float)s.seconds, i);
            r.fitRole = 1;
            r.fitComp = n;
            plan.results.push_back(r);
            g.members.push_back(i);
            if (!s.cached)
                continue;
            CachedAudio b;
            b.start = b.nominalStart = (float)s.start;
            b.frames = (int32_t)std::lround(s.seconds * kRate);
            b.duration = (float)s.seconds;
            b.left.resize((size_t)b.frames);
            for (int32_t k = 0; k < b.frames; k++)
                b.left[(size_t)k] = s.sine ? s.value * (float)std::sin(0.01 * k + i) : s.value;
            b.panX = s.panX;
            b.resultIndex = i;
            b.eventIndex = i;
            m->blocks.push_back(std::move(b));
            m->blockFadeIn.push_back(s.fadeIn);
            m->blockFadeOut.push_back(s.fadeOut);
        }
        ResultBlock c = FitFixture::Layer(0, 1, 0, 0, fmt, "comp");
        c.fitRole = 2;
        plan.results.push_back(c);
        g.compIndex = n;
        plan.foldGroups.push_back(g);
        plan.layerCount = n;
    }
    const CachedAudio* Comp() const { return plan.comps.empty() ? nullptr : &plan.comps[0]; }
    const ResultBlock& CompResult() const { return plan.results[plan.foldGroups[0].compIndex]; }
    void Render(bool clipGain = false, int rate = kRate) { RenderFoldComps(plan, *m, rate, clipGain); }
};

// The fades the offline render gives cache position i.
float UsedFadeIn(const AudioMixerState& m, int i)
{
    return PrepareBlockEnvelope(m.blocks[(size_t)i], i, m, 1.0f, kRate, 0.0).fadeIn;
}

float Peak(const CachedAudio& c)
{
    float p = 0.0f;
    for (float s : c.left)
        p = std::max(p, std::fabs(s));
    for (float s : c.right)
        p = std::max(p, std::fabs(s));
    for (const std::vector<float>& ch : c.nativeChannels)
        for (float s : ch)
            p = std::max(p, std::fabs(s));
    return p;
}

} // namespace

TEST(FoldComp, EdgeFadesMoveToTheComp)
{
    // Two members at the comp's start: the comp takes the larger fade, the
    // mix starts at full level. A member 10 ms in keeps its own fade.
    CompRig rig({{1.0, 2.0, 0.1f, 0.05f}, {1.0, 2.0, 0.2f, 0.12f}, {1.01, 2.0, 0.3f, 0.5f}});
    rig.Render();
    const CachedAudio* c = rig.Comp();
    ASSERT_NE(c, nullptr);
    const float expectIn = std::max(UsedFadeIn(*rig.m, 0), UsedFadeIn(*rig.m, 1));
    EXPECT_GT(expectIn, 0.1f);
    EXPECT_FLOAT_EQ(rig.CompResult().fadeIn, expectIn);
    EXPECT_NE(rig.CompResult().fadeIn, UsedFadeIn(*rig.m, 2));
    EXPECT_FLOAT_EQ(rig.CompResult().startTime, 1.0f);
    EXPECT_NEAR(rig.CompResult().duration, 2.01f, 1e-6f);
    EXPECT_EQ(c->frames, (int32_t)std::lround(2.01 * kRate));
    // Frame 0 holds the first two at full level; 0.5 ms into the third
    // member, its own fade still holds it near silence.
    EXPECT_NEAR(c->left[0] * c->gain, 0.3f, 1e-5f);
    EXPECT_NEAR(c->left[(size_t)(0.0105 * kRate)] * c->gain, 0.3f, 1e-4f);
    EXPECT_NEAR(c->left[(size_t)(0.6 * kRate)] * c->gain, 0.6f, 1e-5f);
    // Its end: the last member ends the comp alone and hands over its fade.
    EXPECT_GT(rig.CompResult().fadeOut, 0.0f);
}

TEST(FoldComp, LevelUsesTheHeadroom)
{
    struct Case {
        float value;
        float scale; // expected sample factor
    } cases[] = {
        {0.5f, 0.8913f / 0.5f},
        {0.89125f, 1.0f}, // g within 1e-4 of 1: left alone
        {1e-3f, 15.85f},  // capped at +24 dB
    };
    for (const Case& k : cases) {
        CompRig rig({{1.0, 1.0, k.value}, {1.0, 1.0, 0.0f}});
        rig.Render();
        const CachedAudio* c = rig.Comp();
        ASSERT_NE(c, nullptr) << k.value;
        EXPECT_NEAR(Peak(*c), k.value * k.scale, 1e-5f) << k.value;
        EXPECT_NEAR(c->gain, 1.0f / k.scale, 1e-6f) << k.value;
        EXPECT_EQ(c->levelGain, 1.0f);
        EXPECT_EQ(c->eventGain, 1.0f);
        EXPECT_FALSE(c->hasIntensity || c->hasFillGain || c->hasDeconGain);
        EXPECT_EQ(c->automation, nullptr);
        EXPECT_EQ(c->resultIndex, 2);
    }
}

TEST(FoldComp, ClipGainCarriesASharedContour)
{
    const std::vector<float> contour = {0.0f, 1.0f}; // the event's intensity, rising
    for (double offset : {0.0, 0.001}) {
        CompRig rig({{1.0, 2.0, 0.2f}, {1.0 + offset, 2.0, 0.2f}});
        for (CachedAudio& b : rig.m->blocks) {
            b.eventIndex = 4;
            b.automation = contour.data();
            b.automationCount = 2;
        }
        rig.Render(true);
        const CachedAudio* c = rig.Comp();
        ASSERT_NE(c, nullptr);
        const ResultBlock& r = rig.CompResult();
        const size_t mid = (size_t)kRate; // one second in: contour 0.5
        if (offset == 0.0) {
            ASSERT_TRUE(r.hasIntGain);
            for (int i : {0, 128, 255})
                EXPECT_NEAR(r.intGain[i], 0.3f + 0.7f * (float)i / 255.0f, 1e-6f) << i;
            EXPECT_NEAR(c->left[mid] * c->gain, 0.4f, 1e-5f) << "the mix has no automation";
        } else {
            EXPECT_FALSE(r.hasIntGain);
            EXPECT_NEAR(c->left[mid] * c->gain, 0.4f * 0.65f, 1e-3f) << "baked in";
        }
    }
}

TEST(FoldComp, SurroundCompFeedsTheLfeForASubFirstMember)
{
    for (bool sub : {true, false}) {
        CompRig rig({{1.0, 1.0, 0.3f, 0.05f, 0.05f, true}, {1.0, 1.0, 0.1f}}, 2);
        if (sub)
            FitFixture::Bands(rig.plan.results[0], {1, 0, 0, 0, 0});
        rig.Render();
        const CachedAudio* c = rig.Comp();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->nativeChannels.size(), 6u);
        ASSERT_EQ(c->nativeRoles.size(), 6u);
        EXPECT_EQ(c->nativeRoles[3], Downmix::LFE);
        EXPECT_TRUE(c->stereo);
        // The bed pass of the same members with the LFE amount the comp should use.
        auto m = std::make_unique<AudioMixerState>();
        std::vector<std::vector<float>> bed(6, std::vector<float>((size_t)c->frames, 0.0f));
        float* out[6];
        for (int k = 0; k < 6; k++)
            out[k] = bed[(size_t)k].data();
        for (int i = 0; i < 2; i++)
            RenderBlockToBufferN(rig.m->blocks[(size_t)i], i, *rig.m, out, 6, c->frames, kRate, 1.0f, 1.0, sub ? 0.31622779f : 0.0f,
                                 0, 0.0f, true, true, nullptr, nullptr, false);
        const size_t f = (size_t)kRate / 2;
        EXPECT_NEAR(c->nativeChannels[3][f] * c->gain, bed[3][f], 1e-5f) << sub;
        if (sub)
            EXPECT_NE(bed[3][f], 0.0f);
        else
            EXPECT_EQ(bed[3][f], 0.0f);
    }
}

TEST(FoldComp, MembersWithoutAudioShipUnfolded)
{
    CompRig rig({{1.0, 1.0, 0.2f}, {1.5, 1.0, 0.2f, 0.05f, 0.05f, false, false}});
    testing::internal::CaptureStdout();
    rig.Render();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[Delivery] fold member 1 had no cached audio - shipping it unfolded\n"), std::string::npos);
    ASSERT_NE(rig.Comp(), nullptr);
    EXPECT_EQ(rig.plan.results[1].fitRole, 0);
    EXPECT_EQ(rig.plan.results[1].fitComp, -1);
    EXPECT_EQ(rig.plan.results[0].fitRole, 1);
    EXPECT_EQ(rig.CompResult().fitRole, 2);
    EXPECT_FLOAT_EQ(rig.CompResult().duration, 1.0f);
    EXPECT_EQ(rig.plan.foldGroups[0].members.size(), 2u) << "it stays listed";

    // Rate 0: the comp is not placed and every folded member ships unfolded.
    CompRig none({{1.0, 1.0, 0.2f}, {1.5, 1.0, 0.2f}});
    testing::internal::CaptureStdout();
    none.Render(false, 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Delivery] fold comp 2 had no audio - 2 member(s) reverted to unfolded\n"),
              std::string::npos);
    EXPECT_TRUE(none.plan.comps.empty());
    EXPECT_EQ(none.CompResult().fitRole, 3);
    EXPECT_EQ(none.plan.results[0].fitRole, 0);
    EXPECT_EQ(none.plan.results[1].fitRole, 0);
}

// A stereo comp of members with equal edge fades, played at its block gain
// with the fades it took over, sounds as its members played alone.
TEST(FoldComp, CompEqualsItsMembersRenderedAlone)
{
    CompRig rig({{1.0, 2.0, 0.3f, 0.08f, 0.1f, true, true, -0.4f}, {1.0, 2.0, 0.25f, 0.08f, 0.1f, true, true, 0.7f},
                 {1.5, 0.5, 0.2f, 0.02f, 0.02f, true, true, 0.0f}});
    rig.Render();
    ASSERT_NE(rig.Comp(), nullptr);
    const int64_t n = (int64_t)(3.5 * kRate);
    std::vector<float> ml((size_t)n, 0.0f), mr((size_t)n, 0.0f);
    float* mo[2] = {ml.data(), mr.data()};
    for (int i = 0; i < 3; i++)
        RenderBlockToBufferN(rig.m->blocks[(size_t)i], i, *rig.m, mo, 2, n, kRate, 1.0f, 0.0, 0.0f, 0, 0.0f, false,
                             false, nullptr, nullptr, false);

    AudioMixerState cm;
    cm.sampleRate = kRate;
    cm.blocks.push_back(*rig.Comp());
    cm.blocks[0].panX = 0.0f; // a stereo block plays straight through at the centre
    cm.blockFadeIn.push_back(rig.CompResult().fadeIn);
    cm.blockFadeOut.push_back(rig.CompResult().fadeOut);
    std::vector<float> cl((size_t)n, 0.0f), cr((size_t)n, 0.0f);
    float* co[2] = {cl.data(), cr.data()};
    RenderBlockToBufferN(cm.blocks[0], 0, cm, co, 2, n, kRate, 1.0f, 0.0, 0.0f, 0, 0.0f, false, false, nullptr,
                         nullptr, false);
    float worst = 0.0f;
    for (int64_t j = 0; j < n; j++)
        worst = std::max({worst, std::fabs(cl[(size_t)j] - ml[(size_t)j]), std::fabs(cr[(size_t)j] - mr[(size_t)j])});
    EXPECT_LT(worst, 1e-5f);
}
