#include "casting/SourceRegion.h"

#include "casting/AudioEvents.h"
#include "casting/CastRandom.h"
#include "casting/Candidates.h"
#include "casting/FilePool.h"
#include "casting/SourceAnalysis.h"
#include "library/AudioFileInfo.h"
#include "library/MultiMonoAssembly.h"
#include "tests/casting/SourceFixtures.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace SourceFixtures;

namespace {

AudioFileInfo Info(const std::string& path, float duration)
{
    AudioFileInfo f;
    f.path = path;
    f.duration = duration;
    f.channels = 1;
    return f;
}

double Click(double t, double at) { return std::fabs(t - at) < 0.5 / kRate ? 1.0 : 0.0; }

// The fades a region's ends suggest, as the region choice derives them.
void ExpectFadesOf(const SourceRegion& r, const std::string& path)
{
    EXPECT_FLOAT_EQ(r.fadeIn, AnalyzeOnset(path, r.offset, r.syncPoint > 0.01f ? r.syncPoint : r.length));
    EXPECT_FLOAT_EQ(r.fadeOut, AnalyzeDecay(path, r.offset, r.length, r.syncPoint));
}

} // namespace

TEST(SourceRegion, WholeFileFillAndSilence)
{
    const std::string click = Write("region_click", 1.0, [](double t, int) { return Click(t, 0.3) + 0.01 * Tone(t); });
    const AudioFileInfo file = Info(click, 1.0f);
    uint32_t seed = 7;
    // As long as the layer: the whole file, no draw.
    SourceRegion r = ChooseSourceRegion(file, 1.0f, ShapeType::Spot, 1.0f, seed, nullptr, 0.5f, nullptr, nullptr);
    EXPECT_EQ(seed, 7u);
    EXPECT_EQ(r.offset, 0.0f);
    EXPECT_EQ(r.length, 1.0f);
    EXPECT_NEAR(r.syncPoint, 0.3f, 0.002f);
    ExpectFadesOf(r, click);
    r = ChooseSourceRegion(file, 3.0f, ShapeType::Bloom, 1.0f, seed, nullptr, 0.5f, nullptr, nullptr);
    EXPECT_NEAR(r.syncPoint, 0.3f, 1.0f / kRate); // the loudest frame itself

    // A Fill: a random stretch of the layer's length, never a sync point, its
    // fade-out judged as if the peak were in the middle.
    const std::string tone = Write("region_tone", 4.0, [](double t, int) { return Tone(t); });
    uint32_t expectSeed = 99;
    const float r01 = CastRandom(expectSeed);
    seed = 99;
    r = ChooseSourceRegion(Info(tone, 4.0f), 1.5f, ShapeType::Fill, 1.0f, seed, nullptr, 0.5f, nullptr, nullptr);
    EXPECT_EQ(seed, expectSeed);
    EXPECT_FLOAT_EQ(r.offset, r01 * 2.5f);
    EXPECT_EQ(r.length, 1.5f);
    EXPECT_EQ(r.syncPoint, 0.0f);
    EXPECT_FLOAT_EQ(r.fadeIn, AnalyzeOnset(tone, r.offset, 1.5f));
    EXPECT_FLOAT_EQ(r.fadeOut, AnalyzeDecay(tone, r.offset, 1.5f, 0.75f));

    // Digital silence has no regions: a Spot layer starts at 0 and runs
    // C + min(0.4, 0.15 C), within the file.
    const std::string silence = Write("region_silence", 5.0, [](double, int) { return 0.0; });
    for (float C : {1.0f, 4.0f}) {
        r = ChooseSourceRegion(Info(silence, 5.0f), C, ShapeType::Spot, 1.0f, seed, nullptr, 0.5f, nullptr, nullptr);
        EXPECT_EQ(r.offset, 0.0f);
        EXPECT_FLOAT_EQ(r.length, std::min(C + std::min(0.4f, 0.15f * C), 5.0f)) << C;
        EXPECT_EQ(r.syncPoint, 0.0f);
    }
}

TEST(SourceRegion, UnreadableFileGivesDefaults)
{
    const std::string gone = TestEnv::MakeScratchDir("region_gone") + "/gone.wav";
    uint32_t seed = 1;
    for (ShapeType shape : {ShapeType::Spot, ShapeType::Scatter, ShapeType::Bloom, ShapeType::Fill}) {
        SourceRegion r = ChooseSourceRegion(Info(gone, 10.0f), 2.0f, shape, 1.0f, seed, nullptr, 0.5f, nullptr, nullptr);
        EXPECT_EQ(r.syncPoint, 0.0f) << (int)shape;
        EXPECT_EQ(r.fadeIn, 0.02f) << (int)shape;
        EXPECT_EQ(r.fadeOut, 0.05f) << (int)shape;
        EXPECT_GE(r.offset, 0.0f);
        EXPECT_LE(r.offset + r.length, 10.0f + 1e-5f);
    }
}

TEST(SourceRegion, SpotSyncsOnTheBlockHoldingAClick)
{
    // A click in silence: the detector falls back to the whole file, the layer
    // starts 0.4 of its length before the click, and the sync point is the
    // 2 ms block that holds the click.
    const double at = 1.2345;
    const std::string path = Write("spot_click", 2.0, [at](double t, int) { return Click(t, at); });
    uint32_t seed = 3;
    SourceRegion r = ChooseSourceRegion(Info(path, 2.0f), 0.5f, ShapeType::Spot, 1.0f, seed, nullptr, 0.5f, nullptr, nullptr);
    EXPECT_NEAR(r.offset, at - 0.2, 1e-4);
    EXPECT_FLOAT_EQ(r.length, 0.575f);
    EXPECT_LE(r.offset + r.syncPoint, at + 0.5 / kRate);
    EXPECT_GT(r.offset + r.syncPoint, at - 0.002);
    ExpectFadesOf(r, path);
    // Other region shapes sync on the loudest frame.
    r = ChooseSourceRegion(Info(path, 2.0f), 0.5f, ShapeType::Clip, 1.0f, seed, nullptr, 0.5f, nullptr, nullptr);
    EXPECT_NEAR(r.offset + r.syncPoint, at, 1.5 / kRate);
}

TEST(SourceRegion, UsedRegionsAreRarelyDrawnAgain)
{
    // Two equal bursts; the first partly used already.
    const std::string path = Write("two_bursts", 3.0, [](double t, int) {
        return Within(t, 0.5, 1.0) || Within(t, 2.0, 2.5) ? Tone(t) : 0.0;
    });
    const AudioFileInfo file = Info(path, 3.0f);
    const std::string id = MultiMonoAssembly::SetIdentity(path);
    struct Case { const char* what; std::vector<UsedSegment> used; int minFirst, maxFirst; } cases[] = {
        {"unused", {}, 35, 65},
        {"overlap 0.1 s", {{id, 0.9f, 0.3f, 0.0f, 0}}, 0, 6},
        {"overlap 0.02 s", {{id, 0.98f, 0.3f, 0.0f, 0}}, 35, 65},
        {"another sound", {{"/elsewhere.wav", 0.5f, 0.5f, 0.0f, 0}}, 35, 65},
    };
    for (const Case& c : cases) {
        int first = 0;
        for (uint32_t s = 1; s <= 100; s++) {
            uint32_t seed = s * 2654435761u;
            SourceRegion r = ChooseSourceRegion(file, 0.3f, ShapeType::Spot, 1.0f, seed, nullptr, 0.5f, &c.used, nullptr);
            const bool inFirst = r.offset >= 0.45f && r.offset + r.length <= 1.05f;
            const bool inSecond = r.offset >= 1.95f && r.offset + r.length <= 2.55f;
            ASSERT_TRUE(inFirst || inSecond) << c.what << " " << r.offset << " " << r.length;
            first += inFirst;
        }
        EXPECT_GE(first, c.minFirst) << c.what;
        EXPECT_LE(first, c.maxFirst) << c.what;
    }
}

TEST(SourceRegion, ContourSearchStarts)
{
    // Coarse starts: 20 per second of free span within 12..240, evenly from
    // 0 to the free span; six refinements when the step exceeds 10 ms.
    struct Case { float free; int coarse; bool refined; } cases[] = {
        {0.5f, 12, true}, {30.0f, 240, true}, {3.0f, 60, true}, {100.0f, 240, true}, {0.1f, 12, false},
    };
    for (const Case& c : cases) {
        std::vector<float> starts;
        SearchContourStart(c.free, [&](float t) {
            starts.push_back(t);
            return 0.0;
        });
        ASSERT_EQ(starts.size(), (size_t)c.coarse + (c.refined ? 6 : 0)) << c.free;
        EXPECT_EQ(starts[0], 0.0f);
        EXPECT_NEAR(starts[(size_t)c.coarse - 1], c.free, 1e-4f * c.free) << c.free;
        for (float t : starts) {
            EXPECT_GE(t, 0.0f);
            EXPECT_LE(t, c.free);
        }
    }
    // The first best wins; a refinement moves it only when strictly better.
    const float best = SearchContourStart(30.0f, [](float t) { return -std::fabs(t - 12.34f); });
    EXPECT_NEAR(best, 12.34f, 30.0f / 239.0f / 4.0f + 1e-4f);
    EXPECT_EQ(SearchContourStart(30.0f, [](float) { return 1.0; }), 0.0f);
}

TEST(SourceRegion, ContourFollowsTheEnergy)
{
    ClearAnalysisCaches();
    // A swell centred at 6 s of a 10 s file over a quiet bed that grows
    // slowly, so no stretch of it is flat.
    const std::string path = Write("swell6", 10.0, [](double t, int) {
        return (0.01 * (1.0 + t) + std::exp(-std::pow((t - 6.0) / 0.3, 2.0))) * Tone(t, 220.0, 0.8);
    }, 1, 16000);
    const AudioFileInfo file = Info(path, 10.0f);
    Curve peakMid;
    RaisedCosineCurve(0.5f, peakMid);
    uint32_t seed = 5;
    // The event's intensity peaks halfway: the layer centres the swell.
    SourceRegion r = ChooseSourceRegion(file, 2.0f, ShapeType::Contour, 1.0f, seed, &peakMid, 0.5f, nullptr, nullptr);
    EXPECT_EQ(seed, 5u); // a fit draws nothing
    EXPECT_NEAR(r.offset, 5.0f, 0.15f);
    EXPECT_FLOAT_EQ(r.length, 2.0f + 0.24f);
    EXPECT_NEAR(r.offset + r.syncPoint, 6.0f, 0.05f);
    ExpectFadesOf(r, path);
    // A profile peaking in slice 12 puts the swell there (about 1.56 s in).
    float late[16] = {};
    late[11] = 0.5f;
    late[12] = 1.0f;
    late[13] = 0.5f;
    r = ChooseSourceRegion(file, 2.0f, ShapeType::Bloom, 1.0f, seed, nullptr, 0.5f, nullptr, late);
    EXPECT_NEAR(6.0f - r.offset, 1.5625f, 0.15f);
    // A curve of zeros is a flat target: correlation says nothing, so the
    // peak position decides: the first slice, where only the swell can put
    // the loudest part of a stretch of the growing bed.
    Curve zeros{};
    r = ChooseSourceRegion(file, 2.0f, ShapeType::Bloom, 1.0f, seed, &zeros, 0.5f, nullptr, nullptr);
    EXPECT_GT(r.offset, 5.8f);
    EXPECT_LE(r.offset, 6.0f);
    // Neither curve nor profile: a random stretch.
    uint32_t expectSeed = seed;
    const float r01 = CastRandom(expectSeed);
    r = ChooseSourceRegion(file, 2.0f, ShapeType::Bloom, 1.0f, seed, nullptr, 0.5f, nullptr, nullptr);
    EXPECT_EQ(seed, expectSeed);
    EXPECT_FLOAT_EQ(r.offset, r01 * 8.0f);
    EXPECT_FLOAT_EQ(r.length, std::min(2.24f, 10.0f - r.offset));
}
