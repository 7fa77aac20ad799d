/*
 * Renders scatter blocks of a single hit and checks where the sound ends up in space. The path is
 * followed in stages: a hit is shared out over a grid of stems, each stem gets a row of gains for
 * the speaker or ambisonic layout, and the two are combined into channel buffers that a cache
 * keeps. The grid has 5 columns and 3 rows per layer, so stems 0 to 14 are ear level and 15 to 29
 * the raised layer. The tests that render share the global scatter cache, which their fixture
 * empties around each one.
 */
#include "audio/cache/AudioMixerState.h"

#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr int kRate = 48000;

// The static path means the tone is written on the first call and reused by later tests. It is 2 s
// long, so the slice from 0.5 s to 0.8 s lies well inside it, and 0.05 radians per frame gives
// about 382 Hz at 48 kHz.
std::string ToneWav()
{
    static const std::string path = WavFixture::WriteChecked(
        TestEnv::MakeScratchDir("scatterspace") + "/tone.wav",
        WavFixture::FloatSpec(1, kRate, kRate * 2, [](int64_t f, int) { return 0.3f * (float)std::sin((double)f * 0.05); }));
    return path;
}

ResultBlock OneHit(const ScatterHit& h)
{
    ResultBlock b;
    b.procMode = ProcMode::Scatter;
    b.duration = 1.0f;
    b.scatterParts.Edit().sources = {{ToneWav(), "", ""}};
    // Attack 1 leaves each hit with a sharp start, so no fade alters the levels compared here.
    b.scatterParts.Edit().attack = 1;
    b.scatterParts.Edit().hits = {h};
    return b;
}

// Depth is left at its default, which gives a flat hit; tests that need one in the world set depth
// and height afterwards.
ScatterHit Hit(float pan)
{
    ScatterHit h;
    h.time = 0.1f;
    h.sliceStart = 0.5f;
    h.sliceLen = 0.3f;
    h.gain = 0.5f;
    h.pan = pan;
    return h;
}

double Energy(const std::vector<float>& v)
{
    double e = 0.0;
    for (float x : v)
        e += (double)x * x;
    return e;
}

// Stems that carry sound.
std::vector<int> Fed(const std::vector<std::vector<float>>& stems)
{
    // Indices come out in ascending order, so callers can compare the result with an exact list.
    // The small threshold ignores rounding residue.
    std::vector<int> out;
    for (size_t i = 0; i < stems.size(); i++)
        if (Energy(stems[i]) > 1e-9)
            out.push_back((int)i);
    return out;
}

// Clearing beforehand matters for the byte counts below, which must start from an empty cache.
struct ScatterSpace : ::testing::Test {
    void SetUp() override { g_scatterCache.Clear(); }
    void TearDown() override { g_scatterCache.Clear(); }
};

} // namespace

TEST_F(ScatterSpace, StemsShareEachHitOutOverTheGrid)
{
    std::vector<std::vector<float>> stems;
    // Flat hits stay on the middle row of the ear-level layer.
    ASSERT_TRUE(AudioMixerState::LoadAudioScatterStems(OneHit(Hit(-1.0f)), kRate, true, ScaleType::Off, 0, stems));
    EXPECT_EQ(stems.size(), 30u);
    // The middle row is stems 5 to 9, so pan -1 is its column 0, stem 5, and pan 0 is its column
    // 2, stem 7.
    EXPECT_EQ(Fed(stems), std::vector<int>{5});
    ASSERT_TRUE(AudioMixerState::LoadAudioScatterStems(OneHit(Hit(0.0f)), kRate, false, ScaleType::Off, 0, stems));
    EXPECT_EQ(stems.size(), 15u);
    EXPECT_EQ(Fed(stems), std::vector<int>{7});

    // Between columns the weights sum to 1: the stems add up to the mono mix.
    const ResultBlock between = OneHit(Hit(0.3f));
    ASSERT_TRUE(AudioMixerState::LoadAudioScatterStems(between, kRate, false, ScaleType::Off, 0, stems));
    EXPECT_EQ(Fed(stems), (std::vector<int>{7, 8}));
    CachedAudio mono;
    ASSERT_TRUE(AudioMixerState::LoadAudioScatter(between, kRate, false, mono, ScaleType::Off, 0));
    // Adding two stems is enough because the check above found the others silent. A stride of 97
    // frames samples the whole second cheaply and at varying points of the wave.
    for (size_t f = 0; f < mono.left.size(); f += 97)
        ASSERT_NEAR(stems[7][f] + stems[8][f], mono.left[f], 1e-5f) << f;

    // In the world with height: far above the ear only the raised layer,
    // below it only ear level.
    ScatterHit up = Hit(0.0f);
    up.depth = 1.0f;
    up.height = 10.0f;
    ASSERT_TRUE(AudioMixerState::LoadAudioScatterStems(OneHit(up), kRate, true, ScaleType::Off, 0, stems));
    for (int i : Fed(stems))
        EXPECT_GE(i, 15);
    // The loop above would also pass with no fed stems at all, so this proves that something was
    // rendered.
    EXPECT_FALSE(Fed(stems).empty());
    up.height = 0.0f;
    ASSERT_TRUE(AudioMixerState::LoadAudioScatterStems(OneHit(up), kRate, true, ScaleType::Off, 0, stems));
    for (int i : Fed(stems))
        EXPECT_LT(i, 15);
    EXPECT_FALSE(Fed(stems).empty());

    // Nothing to render: false and no stems.
    ResultBlock none = OneHit(Hit(0.0f));
    // The vector still holds stems from the previous call, so the empty check shows that a failed
    // load clears its output.
    none.scatterParts.Edit().sources.clear();
    EXPECT_FALSE(AudioMixerState::LoadAudioScatterStems(none, kRate, false, ScaleType::Off, 0, stems));
    EXPECT_TRUE(stems.empty());
}

TEST(ScatterStemRoute, LayoutsAndPlacements)
{
    // One row per stem with a fixed stride of 12, the widest layout used, so stem i feeds channel
    // j through rows[i * 12 + j] even when only 2 or 6 channels are filled.
    std::vector<float> rows(30 * 12), scratch;
    CachedAudio onListener;
    // A zero extent collapses the whole grid onto its centre, where the listener is.
    onListener.scatterHalfWidth = 0.0f;
    onListener.scatterHalfDepth = 0.0f;

    // Every grid point on the listener: spread equally over the ear level.
    const Downmix::TargetLayout five = Downmix::GetTarget(Downmix::kTarget51);
    AudioMixerState::ScatterStemRouteN(onListener, five, 6, 15, rows.data(), 12, scratch);
    for (int i = 0; i < 15; i++)
        for (int j = 0; j < 6; j++) {
            const bool lfe = five.roles[(size_t)j] == Downmix::LFE;
            // Five channels at about 0.447 each have squares that sum to 1, so the power is kept;
            // the LFE gets nothing.
            EXPECT_NEAR(rows[(size_t)(i * 12 + j)], lfe ? 0.0f : 1.0f / std::sqrt(5.0f), 1e-6f) << i << "," << j;
        }

    // Stereo: panned by azimuth, the diffuse share to both.
    const Downmix::TargetLayout stereo = Downmix::GetTarget(Downmix::kTargetStereo);
    AudioMixerState::ScatterStemRouteN(onListener, stereo, 2, 15, rows.data(), 12, scratch);
    EXPECT_NEAR(rows[0], std::sqrt(0.5f), 1e-6f);
    EXPECT_NEAR(rows[1], std::sqrt(0.5f), 1e-6f);
    CachedAudio wide; // centre (0, 0), extent (1, 1)
    AudioMixerState::ScatterStemRouteN(wide, stereo, 2, 15, rows.data(), 12, scratch);
    EXPECT_GT(rows[5 * 12 + 0], 0.99f); // column 0 of the middle row: hard left
    EXPECT_LT(rows[5 * 12 + 1], 0.01f);
    EXPECT_GT(rows[9 * 12 + 1], 0.99f); // column 4: hard right

    // AmbiX: W = 1 whatever the distance.
    const Downmix::TargetLayout ambix = Downmix::GetTarget(Downmix::kTargetAmbiX);
    AudioMixerState::ScatterStemRouteN(wide, ambix, 4, 30, rows.data(), 12, scratch);
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(rows[(size_t)(i * 12)], 1.0f) << i;

    // 7.1.4: raised stems lifted 0.8 rad, shared between the rings by cos
    // and sin of the lift (for a grid point far enough to be panned).
    const Downmix::TargetLayout full = Downmix::GetTarget(Downmix::kTarget714);
    AudioMixerState::ScatterStemRouteN(wide, full, 12, 30, rows.data(), 12, scratch);
    // These are the four corners of the grid, the points farthest from the listener.
    for (int i : {0, 4, 10, 14}) {
        double ear = 0.0, top = 0.0, earRaised = 0.0, topRaised = 0.0;
        for (int j = 0; j < 12; j++) {
            // The range test relies on the height roles being contiguous in the enum, from Ltf to
            // Rtr.
            const bool h = full.roles[(size_t)j] >= Downmix::Ltf && full.roles[(size_t)j] <= Downmix::Rtr;
            const double g = rows[(size_t)(i * 12 + j)], gr = rows[(size_t)((i + 15) * 12 + j)];
            (h ? top : ear) += g * g;
            (h ? topRaised : earRaised) += gr * gr;
        }
        EXPECT_NEAR(ear, 1.0, 1e-5) << i;
        EXPECT_NEAR(top, 0.0, 1e-9) << i;
        // The raised power splits into about 0.485 for the ear ring and 0.515 for the top ring,
        // which again sum to 1.
        EXPECT_NEAR(earRaised, std::cos(0.8) * std::cos(0.8), 1e-5) << i;
        EXPECT_NEAR(topRaised, std::sin(0.8) * std::sin(0.8), 1e-5) << i;
    }
}

TEST_F(ScatterSpace, RendersAreKeptByPlacementAndLayout)
{
    const ResultBlock b = OneHit(Hit(0.5f));
    const Downmix::TargetLayout five = Downmix::GetTarget(Downmix::kTarget51);
    std::vector<std::vector<float>> out, again;
    // Starts as true so that the check below proves the call writes the flag.
    bool ambi = true;
    ASSERT_TRUE(AudioMixerState::LoadAudioScatterSpace(b, kRate, five, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, ScaleType::Off,
                                                       0, out, ambi));
    EXPECT_FALSE(ambi);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0].size(), (size_t)kRate);
    const int64_t held = g_scatterCache.SpaceBytes();
    EXPECT_GT(held, 0);
    EXPECT_GT(Energy(out[0]) + Energy(out[1]), 0.0);

    // The same placement: the kept render.
    ASSERT_TRUE(AudioMixerState::LoadAudioScatterSpace(b, kRate, five, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, ScaleType::Off,
                                                       0, again, ambi));
    EXPECT_EQ(again, out);
    // Equal samples alone could come from a second render; an unchanged byte count shows that no
    // new entry was stored.
    EXPECT_EQ(g_scatterCache.SpaceBytes(), held);

    // Moved: rendered anew.
    ASSERT_TRUE(AudioMixerState::LoadAudioScatterSpace(b, kRate, five, 0.0f, 0.5f, 1.0f, 1.0f, 0.0f, ScaleType::Off,
                                                       0, again, ambi));
    EXPECT_NE(again, out);
    // The new render has the same size and the first one stays in the cache, so the total is
    // exactly double.
    EXPECT_EQ(g_scatterCache.SpaceBytes(), 2 * held);

    // A layout with no roles: false, out empty.
    Downmix::TargetLayout empty;
    EXPECT_FALSE(AudioMixerState::LoadAudioScatterSpace(b, kRate, empty, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f,
                                                        ScaleType::Off, 0, again, ambi));
    EXPECT_TRUE(again.empty());
    const Downmix::TargetLayout ambix = Downmix::GetTarget(Downmix::kTargetAmbiX);
    ASSERT_TRUE(AudioMixerState::LoadAudioScatterSpace(b, kRate, ambix, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, ScaleType::Off,
                                                       0, again, ambi));
    EXPECT_TRUE(ambi);
}
