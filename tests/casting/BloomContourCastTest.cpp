/*
 * Casts Bloom and Contour events against synthetic libraries and checks the resulting layers: how
 * many there are, which files they use, and their rows, fades and modes. A casting test fills a
 * LibraryState, pushes events into an Engine, calls CastAll, then reads the blocks back through
 * LayersOf, or ByStart where neighbours in time matter. The events are shaped by writing the
 * 256-sample intensity and weight curves directly. Libraries and engines are local to their test;
 * g_extendShortSources outlives them, so it is changed through ExtendSetting. The last test calls
 * LayerLoudnessProfile without casting.
 */
#include "casting/BloomContourCast.h"

#include "casting/CastPass.h"
#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/ShellServices.h"
#include "tests/casting/CastFixtures.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using CastFixtures::Event;
using CastFixtures::LayersOf;

namespace {

// Appends one library, so on a fresh LibraryState its files are at libraries[0], where the
// pinned-file test looks for them.
void WashLibrary(LibraryState& lib, int count, float seconds)
{
    SyntheticLibrary::Builder b("Washes");
    CastFixtures::AddFiles(b, "wash", count, "wind wash", seconds);
    lib.libraries.push_back(b.Build());
}

void CastAll(Engine& e, const LibraryState& lib) { e.Render(lib, -1, -1.0f, -1.0f, false, false, 0); }

// Layers in time order.
std::vector<const ResultBlock*> ByStart(const Engine& e, int ev)
{
    std::vector<const ResultBlock*> v = LayersOf(e, ev);
    // Stable, so layers that start together keep the order LayersOf gave them.
    std::stable_sort(v.begin(), v.end(), [](auto a, auto b) { return a->startTime < b->startTime; });
    return v;
}

// Weight plateaus of equal length over the event.
void Plateaus(SyncEvent& ev, std::initializer_list<float> values)
{
    const std::vector<float> w(values);
    // Integer division picks the plateau: with four values, samples 0 to 63 take the first and 255
    // takes 255 * 4 / 256 = 3, the last. The list must hold at least one value.
    for (int i = 0; i < 256; i++)
        ev.weight[(size_t)i] = w[(size_t)i * w.size() / 256];
}

// Sets the process-wide switch for one scope. The destructor stores true rather than the value it
// found, so true is what later tests start from, even when an assertion returns early.
struct ExtendSetting {
    explicit ExtendSetting(bool on) { g_extendShortSources.store(on); }
    ~ExtendSetting() { g_extendShortSources.store(true); }
};

} // namespace

TEST(BloomContourCast, LayersUseDistinctFilesWithFlooredGainsAndPackRows)
{
    LibraryState lib;
    WashLibrary(lib, 60, 10.0f);
    for (ShapeType shape : {ShapeType::Bloom, ShapeType::Contour}) {
        Engine e;
        SyncEvent ev = Event(shape, 2.0f, 8.0f, 0.0f, 0.5f, "wash");
        ev.spread = 1.0f;
        for (int i = 0; i < 256; i++) // a swell, silent at both ends
            ev.intensity[(size_t)i] = i < 128 ? (float)i / 100.0f : (float)(255 - i) / 100.0f;
        // Four plateaus over 8 s put a weight step every 2 s, on top of the swell that peaks at
        // 1.27 in the middle.
        Plateaus(ev, {0.1f, 0.9f, 0.1f, 0.5f});
        e.events.push_back(ev);
        CastAll(e, lib);
        const auto layers = LayersOf(e, 0);
        ASSERT_GE(layers.size(), 6u) << (int)shape;
        ASSERT_LE(layers.size(), 32u);
        std::set<std::string> paths;
        for (const ResultBlock* r : layers) {
            paths.insert(r->filepath);
            EXPECT_FALSE(r->sketch);
            EXPECT_FALSE(r->name.empty());
            EXPECT_TRUE(r->hasIntGain);
            // The intensity is 0 at both ends of the event, so this holds only if the gain curve
            // has a floor instead of following the intensity down to silence.
            EXPECT_GE(*std::min_element(r->intGain.begin(), r->intGain.end()), 0.03f);
            EXPECT_GE(r->packRow, 0);
            EXPECT_LT(r->packRow, 32);
            EXPECT_GE(r->startTime, 2.0f - 1e-4f);
            // The event covers 2 to 10 s; with the 0.8 s ring that makes 10.8.
            EXPECT_LE(r->startTime + r->duration, 10.8f + 1e-3f); // a last piece rings on up to 0.8 s
            EXPECT_TRUE(r->procMode == ProcMode::Plain || r->procMode == ProcMode::TransientAligned);
        }
        EXPECT_EQ(paths.size(), layers.size()) << "a file used twice";
        // The published count has to agree with the stored blocks after a cast.
        EXPECT_EQ(e.resultCount.load(), (int)e.results.size());
    }
}

TEST(BloomContourCast, PiecesOfASlotAlternateLanesAndKeepTheirRowsAfterPacking)
{
    LibraryState lib;
    WashLibrary(lib, 30, 10.0f);
    Engine e;
    // Peak 0.2 allows one layer: one slot over the whole event, cut where the
    // weight steps.
    SyncEvent ev = Event(ShapeType::Bloom, 0.0f, 12.0f, 0.2f, 0.1f, "wash");
    Plateaus(ev, {0.1f, 0.9f, 0.1f, 0.9f});
    e.events.push_back(ev);
    CastAll(e, lib);
    const auto layers = ByStart(e, 0);
    ASSERT_GE(layers.size(), 4u);
    std::map<int, std::set<int>> rowsOf; // packRow -> rows after packing
    for (size_t j = 0; j < layers.size(); j++) {
        const ResultBlock& r = *layers[j];
        rowsOf[r.packRow].insert(r.groupTrack);
        // A pack row is lane * 16 + depth: 0 and 16 are the two lanes of depth 0, while the
        // stacked slots of the next test get 0, 1 and 2.
        EXPECT_EQ(r.packRow % 16, 0) << "one slot, depth 0";
        if (j > 0) {
            // Overlapping neighbours need different lanes, or their crossfade would put two blocks
            // on one row.
            EXPECT_NE(r.packRow, layers[j - 1]->packRow) << j;
            // Neighbours overlap by their crossfade, which both ends carry.
            const ResultBlock& p = *layers[j - 1];
            EXPECT_TRUE(p.xfadeOut);
            EXPECT_NEAR(p.startTime + p.duration - r.startTime, p.fadeOut, 1e-3f) << j;
            EXPECT_NEAR(r.fadeIn, p.fadeOut, 1e-4f) << j;
        }
    }
    EXPECT_FALSE(layers.back()->xfadeOut);
    ASSERT_EQ(rowsOf.size(), 2u);
    // Packing may renumber the rows, but all pieces of one lane must land on a single track, and
    // the two lanes on different ones.
    EXPECT_EQ(rowsOf[0].size(), 1u);
    EXPECT_EQ(rowsOf[16].size(), 1u);
    EXPECT_NE(*rowsOf[0].begin(), *rowsOf[16].begin());
}

TEST(BloomContourCast, FirstTwoSlotsPlayPlainLaterOnesAligned)
{
    LibraryState lib;
    WashLibrary(lib, 20, 10.0f);
    Engine e;
    // Three layers at a flat 0.6: three slots over the whole event.
    e.events.push_back(Event(ShapeType::Contour, 1.0f, 3.0f, 0.6f, 0.5f, "wash"));
    CastAll(e, lib);
    std::multiset<ProcMode> modes;
    std::set<int> rows;
    for (const ResultBlock* r : LayersOf(e, 0)) {
        modes.insert(r->procMode);
        rows.insert(r->packRow);
    }
    // A multiset compares how many layers use each mode, whatever order LayersOf returns them in.
    EXPECT_EQ(modes, (std::multiset<ProcMode>{ProcMode::Plain, ProcMode::Plain, ProcMode::TransientAligned}));
    EXPECT_EQ(rows, (std::set<int>{0, 1, 2})); // stacked slots, one depth each
}

TEST(BloomContourCast, NothingForSilenceOrPinnedFilesFillingTheAllowance)
{
    LibraryState lib;
    WashLibrary(lib, 10, 10.0f);
    Engine e;
    e.events.push_back(Event(ShapeType::Bloom, 1.0f, 3.0f, 0.0f, 0.5f, "wash"));
    SyncEvent pinned = Event(ShapeType::Bloom, 6.0f, 3.0f, 0.2f, 0.5f, "wash"); // allows one layer
    // The pinned file takes the only layer that peak 0.2 allows, so nothing else may be cast
    // beside it.
    pinned.pinnedFiles = {lib.libraries[0].files[3].path};
    e.events.push_back(pinned);
    CastAll(e, lib);
    EXPECT_TRUE(LayersOf(e, 0).empty());
    ASSERT_EQ(LayersOf(e, 1).size(), 1u);
    EXPECT_EQ(LayersOf(e, 1)[0]->filepath, lib.libraries[0].files[3].path);
    EXPECT_EQ(e.resultCount.load(), (int)e.results.size());
}

TEST(BloomContourCast, AtMost32LayersWithOrWithoutFiles)
{
    // Forty loud stretches over a minute with the weight stepping between
    // them: 32 slots, most cut into several pieces.
    auto event = [] {
        SyncEvent ev = Event(ShapeType::Bloom, 0.0f, 60.0f, 0.0f, 0.5f, "wash");
        ev.spread = 1.0f;
        for (int i = 0; i < 256; i++) {
            // Loud runs are three samples long, about 0.7 s of the 60. The weight flips every 16
            // samples, or 3.75 s, so a flip can fall inside a loud run: sample 16 lies in the run
            // 15 to 17.
            ev.intensity[(size_t)i] = (i / 3) % 2 ? 1.0f : 0.3f;
            ev.weight[(size_t)i] = (i / 16) % 2 ? 0.9f : 0.1f;
        }
        return ev;
    };
    {
        // With no library at all the layers become sketches without a file, and the cap of 32
        // still applies.
        LibraryState empty;
        Engine e;
        e.events.push_back(event());
        CastAll(e, empty);
        const auto layers = LayersOf(e, 0);
        EXPECT_EQ(layers.size(), 32u);
        for (const ResultBlock* r : layers) {
            EXPECT_EQ(r->name, "[Sketch] Wash");
            EXPECT_TRUE(r->sketch);
            EXPECT_TRUE(r->filepath.empty());
            EXPECT_GE(r->fadeIn, 0.04f - 1e-6f);
        }
    }
    LibraryState lib;
    // 120 files are far more than 32 layers need, so the count below is set by the cap and not by
    // running out of files.
    WashLibrary(lib, 120, 20.0f);
    Engine e;
    e.events.push_back(event());
    CastAll(e, lib);
    const auto layers = LayersOf(e, 0);
    EXPECT_EQ(layers.size(), 32u);
    std::set<std::string> paths;
    for (const ResultBlock* r : layers)
        paths.insert(r->filepath);
    EXPECT_EQ(paths.size(), layers.size());
}

TEST(BloomContourCast, WeightAnyCastsOneLevel)
{
    LibraryState lib;
    WashLibrary(lib, 20, 10.0f);
    Engine e;
    SyncEvent ev = Event(ShapeType::Bloom, 0.0f, 8.0f, 1.0f, 0.2f, "wash");
    ev.spread = 1.0f;
    // Intensity is flat, so both halves count equally: (0.2 + 0.6) / 2 = 0.4.
    Plateaus(ev, {0.2f, 0.6f});
    ev.weightAny = true;
    e.events.push_back(ev);
    CastAll(e, lib);
    const auto layers = LayersOf(e, 0);
    ASSERT_GE(layers.size(), 2u);
    for (const ResultBlock* r : layers) {
        EXPECT_NEAR(r->weight, 0.4f, 1e-4f); // the intensity-weighted mean
        EXPECT_FALSE(r->xfadeOut) << "one run: no crossfades";
    }
}

TEST(BloomContourCast, ShortSourcesLoopOrAlignOnThePeak)
{
    LibraryState lib;
    WashLibrary(lib, 10, 1.0f);
    for (bool extend : {true, false}) {
        ExtendSetting setting(extend);
        Engine e;
        // One layer over 4 s, sync point 3 s in; every file lasts 1 s.
        SyncEvent ev = Event(ShapeType::Bloom, 10.0f, 4.0f, 0.2f, 0.5f, "wash");
        // The event's time, 10 s, is its sync point; an offset of 3 s makes the body run from 7 to
        // 11 s.
        ev.syncOffset = 3.0f;
        e.events.push_back(ev);
        CastAll(e, lib);
        const auto layers = LayersOf(e, 0);
        ASSERT_EQ(layers.size(), 1u) << extend;
        const ResultBlock& r = *layers[0];
        if (extend) {
            // Extended: the whole 1 s file repeats until it covers the 4 s body.
            EXPECT_EQ(r.procMode, ProcMode::Fill);
            EXPECT_TRUE(r.fillLoop);
            EXPECT_EQ(r.sourceOffset, 0.0f);
            EXPECT_EQ(r.sourceDuration, 1.0f);
            EXPECT_FLOAT_EQ(r.startTime, 7.0f);
            EXPECT_FLOAT_EQ(r.duration, 4.0f);
        } else {
            EXPECT_EQ(r.procMode, ProcMode::Plain);
            EXPECT_LE(r.duration, 1.0f + 1e-6f);
            // The sound's loudest point lands on the event's sync point.
            EXPECT_NEAR(r.startTime + r.audioSyncOffset, 10.0f, 1e-4f);
        }
    }
}

TEST(BloomContourCast, AnInnerPieceWhoseRegionEndsEarlyFadesOutOnItsOwn)
{
    struct Case {
        float fileSeconds;
        // Two plateaus cut 8 s into pieces of about 4 s. A 20 s file can fill one and overlap the
        // next; a 1 s file cannot reach it.
        bool crossfades;
    } cases[] = {{20.0f, true}, {1.0f, false}};
    for (const Case& c : cases) {
        // Extension has to be off, since a short source could otherwise be looped to fill its
        // piece and there would be no gap to test.
        ExtendSetting setting(false);
        LibraryState lib;
        WashLibrary(lib, 10, c.fileSeconds);
        Engine e;
        SyncEvent ev = Event(ShapeType::Contour, 0.0f, 8.0f, 0.2f, 0.1f, "wash");
        Plateaus(ev, {0.1f, 0.9f});
        e.events.push_back(ev);
        CastAll(e, lib);
        const auto layers = ByStart(e, 0);
        ASSERT_GE(layers.size(), 2u) << c.fileSeconds;
        const ResultBlock& first = *layers[0];
        EXPECT_EQ(first.xfadeOut, c.crossfades) << c.fileSeconds;
        if (!c.crossfades) {
            EXPECT_LT(first.startTime + first.duration, layers[1]->startTime) << "ends before the next piece";
        }
    }
}

TEST(BloomContourCast, LoudnessProfileFollowsIntensityWhereTheWeightMatches)
{
    SyncEvent ev = Event(ShapeType::Bloom, 0.0f, 4.0f, 0.5f, 0.2f);
    Plateaus(ev, {0.2f, 0.8f});
    float p[16];
    LayerLoudnessProfile(ev, 0.2f, 0.0f, 1.0f, p);
    EXPECT_FLOAT_EQ(p[0], 1.0f);
    // The last point lies on the 0.8 plateau, 0.6 from the layer's weight: exp(-5 * 0.6 * 0.6) =
    // exp(-1.8), about 0.165. The event's flat intensity of 0.5 drops out because the profile is
    // scaled to a peak of 1.
    EXPECT_NEAR(p[15], std::exp(-5.0f * 0.36f), 1e-4f); // heard less where the weight is elsewhere
    LayerLoudnessProfile(ev, 0.2f, 0.6f, 0.9f, p);     // only the far plateau: still scaled to 1
    EXPECT_FLOAT_EQ(*std::max_element(p, p + 16), 1.0f);
    SyncEvent silent = Event(ShapeType::Bloom, 0.0f, 4.0f, 0.0f, 0.2f);
    LayerLoudnessProfile(silent, 0.2f, 0.0f, 1.0f, p);
    // A silent event has no peak to scale by; the profile must stay at 0 and not be raised to 1.
    EXPECT_EQ(*std::max_element(p, p + 16), 0.0f);
}
