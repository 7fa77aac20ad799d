/*
 * Exercises CastFill, which lays several library files as weighted layers under a Fill event. Most
 * tests build a synthetic library, put one event in an Engine, run the branch alone through
 * CastFillOnly and read the layers it leaves in the engine's results. The pool handed over holds
 * pointers into the library's file list, so the library has to outlive the cast. The tests go from
 * target weights and layer counts through fades, file order, gain curves and empty or unmatched
 * pools to random draws and pitch. The last one runs the whole pass through Engine::Render.
 */
#include "casting/CastPass.h"

#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "tests/casting/CastFixtures.h"
#include "tests/support/SeamPins.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

using CastFixtures::Event;

namespace {

using Pool = std::vector<const AudioFileInfo*>;

// count "bed" records at weights spread over 0..1, each 60 s long.
SFXLibrary Beds(int count)
{
    SyntheticLibrary::Builder b("Beds");
    CastFixtures::AddFiles(b, "bed", count, "bed room tone", 60.0f);
    return b.Build();
}

// The pool points into lib.files and owns nothing: lib must outlive it, and adding or removing
// files afterwards would leave it dangling. Editing a record in place is fine.
Pool PoolOf(const SFXLibrary& lib)
{
    Pool p;
    for (const AudioFileInfo& f : lib.files)
        p.push_back(&f);
    return p;
}

// Runs the Fill branch alone on event 0 of e, after pinnedCount pinned layers,
// the way the pass's preamble would hand it over.
LayerList CastFillOnly(Engine& e, const Pool& pool, int pinnedCount = 0, const char* keywords = nullptr)
{
    // Needs at least one event. The CastEvent keeps a pointer to this one, so e.events must not
    // grow or shrink before the cast is done.
    SyncEvent& ev = e.events[0];
    CastPass pass;
    // The same seed on each call, so differences between two runs must come from elsewhere, such
    // as the pinned run value.
    pass.seed = 12345u;
    CastEvent ce;
    ce.index = 0;
    ce.event = &ev;
    ce.start = ev.time - ev.syncOffset;
    ce.tokens = TokenizeKeywords(keywords ? keywords : ev.keywords);
    // The cap comes first because the layer count below is worked out from it and from the peak
    // intensity.
    ce.layerCap = CastLayerCap(ev);
    ce.pool = &pool;
    ce.peak = CastPeakIntensity(ev);
    ce.layerCount = CastLayerCount(ev, ce.peak, ce.layerCap);
    ce.pinnedCount = pinnedCount;
    // Some tests cast twice or more on one engine; without this the layers of an earlier call
    // would be returned again.
    e.results.clear();
    CastFill(e, pass, ce);
    return e.results;
}

SyncEvent RampEvent(float from, float to)
{
    SyncEvent ev = Event(ShapeType::Fill, 2.0f, 8.0f, 0.6f, 0.5f, "bed");
    // Point 0 holds from and point 255 reaches to. On a ramp from 0 to 1, point 51 reads 51 / 255
    // = 0.2.
    for (int i = 0; i < kCurvePoints; i++)
        ev.weight[(size_t)i] = from + (to - from) * (float)i / 255.0f;
    return ev;
}

} // namespace

TEST(FillCast, TargetsSpreadOverTheWeightRange)
{
    // More files than the 24 layers of the largest case, so that each layer can get a file of its
    // own.
    const SFXLibrary lib = Beds(40);
    const Pool pool = PoolOf(lib);
    struct Case {
        const char* what;
        SyncEvent ev;
        int pinned;
        std::vector<float> targets;
    };
    SyncEvent flat = Event(ShapeType::Fill, 2.0f, 8.0f, 0.6f, 0.5f, "bed");
    // Six layers are asked for, yet three are expected: a flat 0.5 widens only to 0.45..0.55,
    // which holds three targets 0.05 apart.
    flat.spread = 1.0f; // layer count 6
    SyncEvent ramp = RampEvent(0.0f, 1.0f);
    ramp.spread = 1.0f;
    SyncEvent many = ramp;
    many.fillLayers = 30;
    SyncEvent pinned = ramp;
    // The two pins use up two of the five layers. The three left share the whole range again, at
    // 0, 0.5 and 1, instead of keeping the last three of five targets.
    pinned.fillLayers = 5;
    SyncEvent narrow = RampEvent(0.3f, 0.36f); // widened by 0.05 each way
    std::vector<float> ramp24;
    // Dividing by 23, not 24, puts a target on both ends of the range.
    for (int k = 0; k < 24; k++)
        ramp24.push_back((float)k / 23.0f);
    const Case cases[] = {
        {"flat weight, widened", flat, 0, {0.45f, 0.5f, 0.55f}},
        {"ramp, six layers", ramp, 0, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}},
        {"fillLayers 30 capped at 24", many, 0, ramp24},
        {"fillLayers 5 after two pins", pinned, 2, {0.0f, 0.5f, 1.0f}},
        {"narrow ramp", narrow, 0, {0.25f, 0.33f, 0.41f}},
    };
    for (const Case& c : cases) {
        Engine e;
        e.events.push_back(c.ev);
        const LayerList r = CastFillOnly(e, pool, c.pinned);
        // Stops the test on a wrong count, because the loop below indexes the targets by layer.
        ASSERT_EQ(r.size(), c.targets.size()) << c.what;
        std::set<std::string> files;
        for (size_t k = 0; k < r.size(); k++) {
            EXPECT_NEAR(r[k].weight, c.targets[k], 1e-5f) << c.what << " layer " << k;
            // Tracks go on after the pinned layers: with two pins the fill layers sit on tracks 2,
            // 3 and 4.
            EXPECT_EQ(r[k].track, c.pinned + (int)k) << c.what;
            EXPECT_EQ(r[k].procMode, ProcMode::Fill);
            EXPECT_TRUE(r[k].hasFillGain);
            EXPECT_FALSE(r[k].hasIntGain) << "fill layers carry no intensity gain";
            EXPECT_FALSE(r[k].filepath.empty()) << c.what;
            EXPECT_FLOAT_EQ(r[k].sourceOffset, 0.0f);
            EXPECT_FLOAT_EQ(r[k].sourceDuration, 60.0f) << "the whole file";
            files.insert(r[k].filepath);
        }
        EXPECT_EQ(files.size(), r.size()) << c.what << ": a file plays once per event";
    }
}

// Pinned layers count against the event's layer count: three pins out of three leave nothing to
// cast, two leave one layer.
TEST(FillCast, PinnedFilesThatUseUpTheCountLeaveNoFillLayer)
{
    const SFXLibrary lib = Beds(10);
    Engine e;
    e.events.push_back(Event(ShapeType::Fill, 2.0f, 8.0f, 0.6f, 0.5f, "bed")); // layer count 3
    EXPECT_TRUE(CastFillOnly(e, PoolOf(lib), 3).empty());
    EXPECT_EQ(CastFillOnly(e, PoolOf(lib), 2).size(), 1u) << "only what the pins left over";
}

TEST(FillCast, SceneCrossfadeLengthensAndFadesEveryLayer)
{
    const SFXLibrary lib = Beds(10);
    // The extra seconds are frames / fps, so 12 frames at 24 give 0.5. A negative count acts as no
    // crossfade, and a frame rate of 0 is expected to count as 1, which turns 3 frames into 3
    // seconds.
    const struct {
        int frames;
        float fps, extra;
    } cases[] = {{12, 24.0f, 0.5f}, {0, 24.0f, 0.0f}, {-6, 24.0f, 0.0f}, {3, 0.0f, 3.0f}};
    for (const auto& c : cases) {
        Engine e;
        e.fps = c.fps;
        SyncEvent ev = Event(ShapeType::Fill, 2.0f, 8.0f, 0.6f, 0.5f, "bed");
        ev.syncOffset = 0.5f;
        ev.sceneCrossfade = c.frames;
        e.events.push_back(ev);
        for (const ResultBlock& r : CastFillOnly(e, PoolOf(lib))) {
            // The start is the event time less its sync offset, 2.0 - 0.5, and the crossfade does
            // not move it. The length grows by one crossfade although both fades are that long.
            EXPECT_FLOAT_EQ(r.startTime, 1.5f);
            EXPECT_FLOAT_EQ(r.duration, 8.0f + c.extra) << c.frames << " frames at " << c.fps;
            EXPECT_FLOAT_EQ(r.fadeIn, c.extra);
            EXPECT_FLOAT_EQ(r.fadeOut, c.extra);
        }
    }
}

// When the filtered pool fits under the layer cap, its files are all played without a keyword
// search. The layer count drops from six to the three files, and the targets run over the full
// 0..1 although the event's weight is a flat 0.5.
TEST(FillCast, SmallFilteredLibraryPlaysDarkToBright)
{
    // Three files whose brightness order is not their pool order, the
    // brightest first; the keywords match none of them.
    SyntheticLibrary::Builder b("Rooms");
    CastFixtures::AddFiles(b, "room", 3, "room", 30.0f);
    SFXLibrary lib = b.Build();
    lib.files[0].centroid = 0.9f;
    lib.files[1].centroid = 0.1f;
    lib.files[2].centroid = 0.5f;
    const Pool pool = PoolOf(lib);
    Engine e;
    SyncEvent ev = Event(ShapeType::Fill, 0.0f, 10.0f, 0.6f, 0.5f, "thunder");
    ev.spread = 1.0f; // layer count 6, more than the library holds
    std::snprintf(ev.libFilter, sizeof ev.libFilter, "Rooms");
    e.events.push_back(ev);
    const LayerList r = CastFillOnly(e, pool);
    ASSERT_EQ(r.size(), 3u);
    const char* order[] = {"room1", "room2", "room0"};
    const float targets[] = {0.0f, 0.5f, 1.0f};
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(r[(size_t)k].name, order[k]);
        EXPECT_FLOAT_EQ(r[(size_t)k].weight, targets[k]);
    }

    // NaN brightness sorts last; a pool larger than the cap is searched.
    lib.files[1].centroid = NAN;
    // NaN compares false with everything, so a plain less-than would give it no fixed place in the
    // sort. The file that came first, room1, must now come last.
    const LayerList r2 = CastFillOnly(e, PoolOf(lib));
    ASSERT_EQ(r2.size(), 3u);
    EXPECT_EQ(r2[2].name, "room1");
    // Set on the engine's own event, since ev was copied into it. The files no longer fit under
    // the cap, which leads to the keyword search.
    e.events[0].fillLayers = 2; // cap 2 < 3 files
    for (const ResultBlock& x : CastFillOnly(e, PoolOf(lib)))
        EXPECT_EQ(x.name, "(no match)") << "searched with keywords that match nothing";
}

TEST(FillCast, GainCurvesFollowTheWeightWithBoostsAndCap)
{
    const SFXLibrary lib = Beds(40);
    const Pool pool = PoolOf(lib);
    // Flat curves: the layer aimed at the curve's own value is flat at its
    // boost (1 + (0.3 - 0.1) * 1.5 at 0.1, 1 + 0.2 * 0.8 at 1.0); one a
    // spacing (0.05) away is down to exp(-1.8).
    const struct {
        // The layer index depends on where the range lies: around 0.1 or 0.5 the curve's own value
        // is the middle target, but at 1.0 there is no room above and it is the last. At 0.5
        // neither boost applies, so the gain there is exactly 1.
        float weight;
        size_t layer;
        float target, gain;
    } flat[] = {{0.1f, 1, 0.1f, 1.3f}, {1.0f, 2, 1.0f, 1.16f}, {0.5f, 1, 0.5f, 1.0f}, {0.5f, 0, 0.45f, 0.16530f}};
    for (const auto& c : flat) {
        Engine e;
        e.events.push_back(Event(ShapeType::Fill, 0.0f, 10.0f, 0.6f, c.weight, "bed"));
        const LayerList r = CastFillOnly(e, pool);
        ASSERT_GT(r.size(), c.layer);
        EXPECT_NEAR(r[c.layer].weight, c.target, 1e-6f);
        for (float g : r[c.layer].fillGain)
            EXPECT_NEAR(g, c.gain, 1e-5f) << "weight " << c.weight;
        // The bounds hold for the neighbouring layers too, and a NaN gain would fail both
        // comparisons.
        for (const ResultBlock& x : r)
            for (float g : x.fillGain)
                EXPECT_TRUE(g >= 0.0f && g <= 2.8f);
    }

    // A ramp hands the bed from layer to layer: each layer peaks where the
    // weight passes its target and is quiet a few spacings away.
    Engine e;
    e.events.push_back(RampEvent(0.0f, 1.0f));
    e.events[0].spread = 1.0f;
    const LayerList r = CastFillOnly(e, pool);
    ASSERT_EQ(r.size(), 6u);
    for (size_t k = 0; k < r.size(); k++) {
        const float* g = r[k].fillGain;
        // The gain curve has 128 points over the event, so on this ramp a target w is passed near
        // point w * 127: 0.4 falls at about 51. The tolerance of 6 points leaves room for boosts
        // and smoothing to move the peak.
        const int peak = (int)(std::max_element(g, g + 128) - g);
        EXPECT_NEAR(peak, r[k].weight * 127.0f, 6.0f) << "layer " << k;
        // Looks at the end of the curve farther from the peak. The layer at 0.4 peaks near point
        // 51, so it is measured at point 127, three spacings of 0.2 away.
        EXPECT_LT(g[peak > 64 ? 0 : 127], 0.05f * g[peak]) << "layer " << k;
    }
    // Smoothing never steps: neighbours differ by little.
    for (const ResultBlock& x : r)
        for (int j = 1; j < 128; j++)
            EXPECT_LT(std::fabs(x.fillGain[j] - x.fillGain[j - 1]), 0.15f);

    // A NaN weight curve reads as 0 and a NaN duration smooths at the floor:
    // every gain is still a number.
    Engine n;
    SyncEvent bad = Event(ShapeType::Fill, 0.0f, NAN, 0.6f, NAN, "bed");
    n.events.push_back(bad);
    for (const ResultBlock& x : CastFillOnly(n, pool))
        for (float g : x.fillGain)
            EXPECT_FALSE(std::isnan(g));
}

TEST(FillCast, EmptyPoolAndNoMatchKeepTheirLayers)
{
    Engine e;
    e.events.push_back(Event(ShapeType::Fill, 1.0f, 5.0f, 0.6f, 0.5f, "bed"));
    // With no pool at all the event still gets its three layers, as sketches. There is no file to
    // take a length from, so their source lasts as long as the event.
    const LayerList sketch = CastFillOnly(e, Pool{});
    ASSERT_EQ(sketch.size(), 3u);
    for (const ResultBlock& r : sketch) {
        EXPECT_EQ(r.name, "[Sketch] Fill");
        EXPECT_TRUE(r.sketch);
        EXPECT_FLOAT_EQ(r.sourceDuration, 5.0f);
        EXPECT_TRUE(r.hasFillGain);
    }

    // Every file banned by the event's own use: the second and third layers
    // find nothing once the only file is taken.
    const SFXLibrary one = Beds(1);
    const LayerList r = CastFillOnly(e, PoolOf(one));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].name, "bed0");
    // A layer whose search fails keeps its place, so the count stays at three. The sketch flag
    // tells the two cases apart: it is set for an empty pool and clear for a search without a
    // match.
    for (size_t k = 1; k < 3; k++) {
        EXPECT_EQ(r[k].name, "(no match)");
        EXPECT_FALSE(r[k].sketch);
        EXPECT_TRUE(r[k].filepath.empty());
        EXPECT_FLOAT_EQ(r[k].sourceDuration, 5.0f);
    }
}

TEST(FillCast, DrawAmongCandidatesRepeatsUnderPinnedClocksAndVariesOtherwise)
{
    const SFXLibrary lib = Beds(40);
    const Pool pool = PoolOf(lib);
    auto names = [&](uint32_t runValue, uint32_t& renderCount) {
        // Pinned before the engine exists and held until the cast is over. The pass seed is fixed
        // in CastFillOnly, so runValue is the only input that differs between calls.
        SeamPins::Clocks clocks(1700000000.0, 1000.0, runValue);
        Engine e;
        e.events.push_back(RampEvent(0.0f, 1.0f));
        e.events[0].spread = 1.0f;
        std::vector<std::string> out;
        for (const ResultBlock& r : CastFillOnly(e, pool))
            out.push_back(r.name);
        renderCount = e.renderCount;
        return out;
    };
    uint32_t count = 0, again = 0;
    const std::vector<std::string> first = names(7u, count);
    EXPECT_EQ(names(7u, again), first);
    EXPECT_GT(count, 0u) << "each draw among several candidates counts a cast";
    EXPECT_EQ(again, count);
    // One other run value might draw the same files by chance, so up to 32 are tried and a single
    // difference is enough.
    bool varied = false;
    for (uint32_t v = 8; v < 40 && !varied; v++)
        varied = names(v, again) != first;
    EXPECT_TRUE(varied);
}

TEST(FillCast, PitchVariationStretchesTheSourceSpan)
{
    const SFXLibrary lib = Beds(10);
    Engine e;
    SyncEvent ev = Event(ShapeType::Fill, 0.0f, 10.0f, 0.6f, 0.5f, "bed");
    ev.pitchVariation = 0.5f;
    e.events.push_back(ev);
    const LayerList r = CastFillOnly(e, PoolOf(lib));
    ASSERT_EQ(r.size(), 3u);
    std::set<float> shifts;
    for (const ResultBlock& x : r) {
        EXPECT_LE(std::fabs(x.pitchVarShift), 12.0f);
        EXPECT_FLOAT_EQ(x.pitchShift, x.pitchVarShift);
        // The shift is in semitones, and a layer played higher uses up its source faster: +12
        // needs 60 * 2 = 120 s of source, -12 only 30 s.
        EXPECT_NEAR(x.sourceDuration, 60.0f * std::pow(2.0f, x.pitchVarShift / 12.0f), 1e-3f);
        EXPECT_FLOAT_EQ(x.sourceOffset, 0.0f);
        EXPECT_FLOAT_EQ(x.startTime, 0.0f);
        shifts.insert(x.pitchVarShift);
    }
    EXPECT_EQ(shifts.size(), 3u) << "each layer draws its own shift from the pass seed";
}

TEST(FillCast, ThroughThePassLayersGetTheirGainsAndCountCasts)
{
    LibraryState lib;
    lib.libraries.push_back(Beds(20));
    Engine e;
    e.events.push_back(RampEvent(0.0f, 1.0f));
    e.events[0].spread = 1.0f;
    const uint32_t before = e.renderCount;
    e.Render(lib, -1, -1.0f, -1.0f, false, false, 0);
    std::vector<float> gains;
    for (const ResultBlock& r : e.results)
        if (r.eventIdx == 0)
            gains.push_back(r.layerGain);
    // Sorting through reverse iterators puts the largest gain first. The k-th gain is then 1 / (1
    // + 0.12 * k), from 1.0 down to 0.625 for the sixth; which layer holds which gain is not
    // checked.
    std::sort(gains.rbegin(), gains.rend());
    ASSERT_EQ(gains.size(), 6u);
    for (size_t k = 0; k < gains.size(); k++)
        EXPECT_NEAR(gains[k], 1.0f / (1.0f + 0.12f * (float)k), 1e-6f);
    EXPECT_GT(e.renderCount, before + 1) << "the pass's own count plus the fill draws";
    // The separately kept atomic count has to agree with the list once Render returns.
    EXPECT_EQ(e.resultCount.load(), (int32_t)e.results.size());
}
