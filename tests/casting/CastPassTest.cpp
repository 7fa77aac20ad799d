/*
 * Runs whole casting passes on small made-up sessions and checks the layers that come out. A test
 * builds library records, puts events on a fresh Engine, calls Render and reads the outcome from
 * e.results, mainly through LayersOf; the first test instead calls the two counting functions
 * directly. Where it matters whether a layer survived a pass, the test plants a hand-made block
 * beforehand and looks for its uid afterwards. Expected starts, gains and rows are worked out by
 * hand from the event's time, peak, spread and sync offset, so changing an input in a fixture
 * means redoing those numbers.
 */
#include "casting/CastPass.h"

#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "tests/casting/CastFixtures.h"
#include "tests/casting/SourceFixtures.h"
#include "tests/support/SeamPins.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <thread>

using CastFixtures::Event;
using CastFixtures::LayersOf;

namespace {

// Ten "door" files at weights 0..1 on every bus.
void DoorLibrary(LibraryState& lib, int count = 10)
{
    // Names run from door0 upwards and each record lasts 1 s. With the default ten files the
    // weights step by 1/9, so there are candidates on both sides of a sync weight of 0.5.
    SyntheticLibrary::Builder b("Doors");
    CastFixtures::AddFiles(b, "door", count, "door wood");
    lib.libraries.push_back(b.Build());
}

// An event index of -1 means every event and the two -1 times mean no time window. Tests that need
// a one-event pass, a window or the add mode call Render themselves.
void CastAll(Engine& e, const LibraryState& lib) { e.Render(lib, -1, -1.0f, -1.0f, false, false, 0); }

// Stands for a layer left by an earlier pass. Each block made here has a uid of its own that
// copying keeps, so a test can put a copy into e.results and still ask for it by the local's uid
// later.
ResultBlock Existing(int eventIdx, float start, float duration)
{
    ResultBlock r;
    r.eventIdx = eventIdx;
    r.startTime = start;
    r.duration = duration;
    r.name = "old";
    r.filepath = "/old/file.wav";
    return r;
}

// Identity goes by uid because a rebuilt layer can match the old one in event, start and count;
// only the uid tells kept from replaced.
bool HasUid(const Engine& e, int32_t uid)
{
    return std::any_of(e.results.begin(), e.results.end(), [uid](const ResultBlock& r) { return r.uid == uid; });
}

} // namespace

TEST(CastPass, LayerCountAndCap)
{
    struct Case {
        ShapeType shape;
        float spread, peak;
        bool hero;
        int fillLayers, cap, count;
    } cases[] = {
        {ShapeType::Spot, 0.0f, 0.5f, false, 0, 8, 3},
        {ShapeType::Spot, 1.0f, 0.9f, false, 0, 8, 7},  // 3 + 1 + 3
        {ShapeType::Spot, 1.0f, 0.9f, true, 0, 8, 8},   // 7 * 1.5 rounds to 11, capped
        {ShapeType::Spot, 0.0f, 0.5f, true, 0, 8, 5},   // 3 * 1.5 + 0.5
        {ShapeType::Spot, NAN, 0.5f, false, 0, 8, 3},
        {ShapeType::Bloom, 0.5f, 0.2f, false, 9, 8, 5}, // fillLayers only counts for Fill
        {ShapeType::Fill, 0.0f, 0.5f, false, 30, 24, 30},
        {ShapeType::Fill, 0.0f, 0.5f, false, 2, 2, 2},
    };
    for (const Case& c : cases) {
        // The intensity curve is flat, so the peak taken from it below is the row's peak value.
        SyncEvent ev = Event(c.shape, 0.0f, 1.0f, c.peak, 0.5f);
        ev.spread = c.spread;
        ev.hero = c.hero;
        ev.fillLayers = c.fillLayers;
        const int cap = CastLayerCap(ev);
        EXPECT_EQ(cap, c.cap) << (int)c.shape << " " << c.fillLayers;
        EXPECT_EQ(CastLayerCount(ev, CastPeakIntensity(ev), cap), c.count)
            << (int)c.shape << " spread " << c.spread << " peak " << c.peak << " hero " << c.hero;
    }
}

// The number of layers is the smaller of what the peak asks for and what the layer count allows.
// Full spread lifts the second to at least 6, above the 5 that a peak of 1.2 asks for, so the
// table shows the peak's part alone. A NaN peak still gives one layer.
TEST(CastPass, SpotLayersFollowPeakIntensityWithDistinctFiles)
{
    LibraryState lib;
    DoorLibrary(lib);
    const struct {
        float peak;
        size_t layers;
    } cases[] = {{0.2f, 1}, {0.6f, 3}, {0.8f, 4}, {1.2f, 5}, {NAN, 1}};
    for (const auto& c : cases) {
        Engine e;
        SyncEvent ev = Event(ShapeType::Spot, 2.0f, 1.0f, c.peak, 0.5f, "door");
        ev.spread = 1.0f; // a layer count of 6 or 7, so the peak decides
        e.events.push_back(ev);
        CastAll(e, lib);
        const auto layers = LayersOf(e, 0);
        ASSERT_EQ(layers.size(), c.layers) << c.peak;
        // A set folds equal paths together, so its size matches the number of layers only when no
        // file was used twice.
        std::set<std::string> paths;
        for (const ResultBlock* r : layers) {
            EXPECT_EQ(r->procMode, ProcMode::TransientAligned);
            EXPECT_TRUE(r->syncTransient);
            EXPECT_FALSE(r->sketch);
            EXPECT_GE(r->srcW, 0.0f);
            EXPECT_TRUE(r->hasIntGain);
            paths.insert(r->filepath);
        }
        EXPECT_EQ(paths.size(), layers.size()) << "a file used twice at peak " << c.peak;
        EXPECT_EQ(e.resultCount.load(), (int)e.results.size());
        EXPECT_TRUE(e.built);
        // The engine is new for each case, so one pass must raise the generation exactly once.
        EXPECT_EQ(e.resultsGen, 1);
    }
}

// Peak 0.6 gives three layers, and full spread sets them a quarter apart around the sync weight of
// 0.5. Gains follow 1 / (1 + 0.3 k) for rank k, so the third is 1 / 1.6 = 0.625.
TEST(CastPass, SpreadLayersAroundTheSyncWeightWithRankedGains)
{
    LibraryState lib;
    DoorLibrary(lib);
    Engine e;
    SyncEvent ev = Event(ShapeType::Spot, 2.0f, 1.0f, 0.6f, 0.5f, "door");
    ev.spread = 1.0f;
    e.events.push_back(ev);
    CastAll(e, lib);
    auto layers = LayersOf(e, 0);
    ASSERT_EQ(layers.size(), 3u);
    // Only the pointers are sorted, e.results keeps its order. After this, index k is the k-th
    // lightest layer, which the two tables below rely on.
    std::sort(layers.begin(), layers.end(), [](auto a, auto b) { return a->weight < b->weight; });
    const float weights[3] = {0.25f, 0.5f, 0.75f};
    const float gains[3] = {1.0f, 1.0f / 1.3f, 1.0f / 1.6f}; // layer k ranks k
    for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(layers[k]->weight, weights[k], 1e-6f);
        EXPECT_NEAR(layers[k]->layerGain, gains[k], 1e-6f);
    }
}

// With nothing to choose from, the pass still fills an event with its usual number of layers,
// marked as sketches and without a path. The label is not always the shape's name: Bloom layers
// read "Wash".
TEST(CastPass, EmptyPoolGivesPlaceholdersNamedAfterTheShape)
{
    LibraryState lib; // no libraries at all
    Engine e;
    e.events.push_back(Event(ShapeType::Spot, 1.0f, 1.0f, 0.6f, 0.5f, "door"));
    e.events.push_back(Event(ShapeType::Bloom, 3.0f, 2.0f, 0.6f, 0.5f));
    e.events.push_back(Event(ShapeType::Fill, 6.0f, 4.0f, 0.6f, 0.5f));
    CastAll(e, lib);
    const struct {
        int event;
        const char* name;
        size_t count;
    } cases[] = {{0, "[Sketch] Spot", 3}, {1, "[Sketch] Wash", 3 /* one per slot */}, {2, "[Sketch] Fill", 3}};
    for (const auto& c : cases) {
        const auto layers = LayersOf(e, c.event);
        ASSERT_EQ(layers.size(), c.count) << c.name;
        for (const ResultBlock* r : layers) {
            EXPECT_EQ(r->name, c.name);
            EXPECT_TRUE(r->sketch);
            EXPECT_TRUE(r->filepath.empty());
        }
    }
    EXPECT_TRUE(e.unmatchedEvents.empty()); // an empty pool is not a keyword miss
}

// Spot ranks are covered above; here Fill falls off more gently, by 1 / (1 + 0.12 k), so its three
// layers get 1, about 0.893 and about 0.806. Ranks run on from the pinned layers into the searched
// one. A single alloy layer gets 1.41, about 3 dB up, and scatter layers are not ranked at all.
TEST(CastPass, LayerGainsByShapeAndRank)
{
    LibraryState lib;
    DoorLibrary(lib);
    Engine e;
    e.events.push_back(Event(ShapeType::Spot, 1.0f, 1.0f, 0.6f, 0.5f, "door"));
    SyncEvent fill = Event(ShapeType::Fill, 3.0f, 4.0f, 0.6f, 0.5f, "door");
    fill.pinnedFiles = {"/outside/a.wav", "/outside/b.wav"}; // two pinned layers, then the branch's
    e.events.push_back(fill);
    SyncEvent alloy = Event(ShapeType::Spot, 8.0f, 1.0f, 0.6f, 0.5f, "door");
    alloy.alloy = true;
    e.events.push_back(alloy);
    e.events.push_back(Event(ShapeType::Scatter, 10.0f, 2.0f, 0.6f, 0.5f, "door"));
    CastAll(e, lib);

    std::vector<float> fillGains;
    for (const ResultBlock* r : LayersOf(e, 1))
        fillGains.push_back(r->layerGain);
    // Sorting through reverse iterators puts the loudest first, so the index equals the rank.
    std::sort(fillGains.rbegin(), fillGains.rend());
    ASSERT_EQ(fillGains.size(), 3u);
    EXPECT_NEAR(fillGains[0], 1.0f, 1e-6f);
    EXPECT_NEAR(fillGains[1], 1.0f / 1.12f, 1e-6f);
    EXPECT_NEAR(fillGains[2], 1.0f / 1.24f, 1e-6f);
    ASSERT_EQ(LayersOf(e, 2).size(), 1u);
    EXPECT_FLOAT_EQ(LayersOf(e, 2)[0]->layerGain, 1.41f);
    ASSERT_EQ(LayersOf(e, 3).size(), 3u); // one scatter layer per source
    for (const ResultBlock* r : LayersOf(e, 3))
        EXPECT_FLOAT_EQ(r->layerGain, 1.0f);
}

// Locking protects the choice of file and its gain, but not the steps that run over all layers at
// the end: fade limits, pitch, routing, track numbers and sorting. The kept block therefore starts
// with values that each of these steps has to change.
TEST(CastPass, LockedEventsKeepLayersButGetTheTail)
{
    LibraryState lib;
    DoorLibrary(lib);
    Engine e;
    SyncEvent locked = Event(ShapeType::Spot, 9.0f, 1.0f, 0.6f, 0.5f, "door");
    locked.locked = true;
    e.events.push_back(locked);
    e.events.push_back(Event(ShapeType::Spot, 1.0f, 1.0f, 0.6f, 0.5f, "door"));
    ResultBlock kept = Existing(0, 9.0f, 1.0f);
    // Two fades of 0.6 s do not fit in a 1 s layer; the pass must bring them down to 0.45 s each,
    // 0.9 s together.
    kept.fadeIn = kept.fadeOut = 0.6f;
    kept.layerGain = 0.33f;
    kept.pitchVarShift = 2.0f;
    // The total shift of 5 is stale on purpose. It is worked out again from its parts, and here
    // only the variation of 2 is left.
    kept.pitchShift = 5.0f;
    kept.group = 7;
    kept.track = 40;
    const ResultBlock replaced = Existing(1, 1.0f, 1.0f);
    // The locked layer at 9 s is put before the one at 1 s, so the list is out of order until the
    // pass sorts it.
    e.results = {kept, replaced};

    CastAll(e, lib);
    EXPECT_FALSE(HasUid(e, replaced.uid));
    EXPECT_EQ(LayersOf(e, 1).size(), 3u);
    const auto lockedLayers = LayersOf(e, 0);
    ASSERT_EQ(lockedLayers.size(), 1u);
    // This refers to an element of e.results, so it must not be used after the next Render. The
    // local block kept is a copy and stays usable.
    const ResultBlock& r = *lockedLayers[0];
    EXPECT_EQ(r.uid, kept.uid);
    EXPECT_FLOAT_EQ(r.layerGain, 0.33f);
    EXPECT_FLOAT_EQ(r.fadeIn, 0.45f);
    EXPECT_FLOAT_EQ(r.fadeOut, 0.45f);
    EXPECT_FLOAT_EQ(r.pitchShift, 2.0f);
    EXPECT_EQ(r.group, 0);
    EXPECT_EQ(r.track, r.groupTrack); // bus 0 comes first
    EXPECT_TRUE(std::is_sorted(e.results.begin(), e.results.end(),
                               [](const ResultBlock& a, const ResultBlock& b) { return a.startTime < b.startTime; }));
    EXPECT_EQ(&e.results.back(), &r); // the latest start sorts last

    // A one-event pass casts the locked event anyway.
    e.Render(lib, 0, -1.0f, -1.0f, false, false, 0);
    EXPECT_FALSE(HasUid(e, kept.uid));
    EXPECT_EQ(LayersOf(e, 0).size(), 3u);
}

// An event is in the window when it starts before t1 and ends after t0, both strictly. For the
// window 2 to 5, the event from 1 to 3 is recast, the one starting at 5 is not, and neither is the
// one ending at 2.
TEST(CastPass, WindowEdges)
{
    LibraryState lib;
    DoorLibrary(lib);
    Engine e;
    e.events.push_back(Event(ShapeType::Spot, 1.0f, 2.0f, 0.2f, 0.5f, "door")); // starts before, ends inside
    e.events.push_back(Event(ShapeType::Spot, 5.0f, 1.0f, 0.2f, 0.5f, "door")); // starts on t1
    e.events.push_back(Event(ShapeType::Spot, 0.0f, 2.0f, 0.2f, 0.5f, "door")); // ends on t0
    // At peak 0.2 each event has one layer before and after, so the counts alone would not show a
    // recast; the uids do.
    const ResultBlock a = Existing(0, 1.0f, 2.0f), b = Existing(1, 5.0f, 1.0f), c = Existing(2, 0.0f, 2.0f);
    e.results = {c, a, b};
    e.Render(lib, -1, 2.0f, 5.0f, false, false, 0);
    EXPECT_FALSE(HasUid(e, a.uid));
    EXPECT_EQ(LayersOf(e, 0).size(), 1u);
    EXPECT_TRUE(HasUid(e, b.uid));
    EXPECT_EQ(LayersOf(e, 1).size(), 1u);
    EXPECT_TRUE(HasUid(e, c.uid));
    EXPECT_EQ(LayersOf(e, 2).size(), 1u);
}

// A pass over event 1 must leave the layer of event 0 alone, yet it also looks at Clip events and
// builds the ones that have no layer.
TEST(CastPass, OneEventPassRebuildsOnlyItsEventAndClipsWithoutLayers)
{
    LibraryState lib;
    DoorLibrary(lib);
    const std::string clipPath =
        SourceFixtures::Write("cast_clip", 2.0, [](double t, int) { return SourceFixtures::Tone(t); });
    Engine e;
    e.events.push_back(Event(ShapeType::Spot, 1.0f, 1.0f, 0.2f, 0.5f, "door"));
    e.events.push_back(Event(ShapeType::Spot, 3.0f, 1.0f, 0.2f, 0.5f, "door"));
    for (int i = 0; i < 2; i++) {
        SyncEvent clip = Event(ShapeType::Clip, 6.0f + 3.0f * (float)i, 2.0f, 1.0f, 0.5f);
        // A clip names its source twice, by path and by the resolver's id for that path, and both
        // are filled in here. The two clips share one file.
        CopyText(clip.pinnedFile, clipPath.c_str());
        clip.pinnedFileId = GetFileResolver().Acquire(clipPath).id;
        e.events.push_back(clip);
    }
    const ResultBlock other = Existing(0, 1.0f, 1.0f), own = Existing(1, 3.0f, 1.0f), clipKept = Existing(2, 6.0f, 2.0f);
    // Event 3, the second clip, gets no block here; that is what makes the pass build it.
    e.results = {other, own, clipKept};

    e.Render(lib, 1, -1.0f, -1.0f, false, false, 0);
    EXPECT_TRUE(HasUid(e, other.uid));
    EXPECT_EQ(LayersOf(e, 0).size(), 1u);
    EXPECT_FALSE(HasUid(e, own.uid));
    ASSERT_EQ(LayersOf(e, 1).size(), 1u);
    EXPECT_NE(LayersOf(e, 1)[0]->filepath, own.filepath);
    EXPECT_TRUE(HasUid(e, clipKept.uid)); // a clip that has its layer is left alone
    ASSERT_EQ(LayersOf(e, 3).size(), 1u);  // one without is built
    EXPECT_EQ(LayersOf(e, 3)[0]->filepath, clipPath);
    EXPECT_TRUE(e.recastAvoid.empty());
    EXPECT_FALSE(e.usageTable.empty());
}

// Pins use up the event's layers before the search does: of three layers two are pinned and one is
// searched. With exactLayers the pins are all there is. The file door4 is both pinned and in the
// pool, so a search that took it again would bring the searched count down to 0.
TEST(CastPass, PinnedFilesComeFirstAndStayOutOfTheSearch)
{
    LibraryState lib;
    DoorLibrary(lib);
    const std::string inPool = lib.libraries[0].files[4].path;
    for (bool exact : {false, true}) {
        Engine e;
        SyncEvent ev = Event(ShapeType::Spot, 2.0f, 1.5f, 0.6f, 0.5f, "door"); // three layers
        ev.syncOffset = 0.5f;
        ev.exactLayers = exact;
        ev.pinnedFiles = {inPool, "/elsewhere/outside.wav"};
        e.events.push_back(ev);
        CastAll(e, lib);
        const auto layers = LayersOf(e, 0);
        ASSERT_EQ(layers.size(), exact ? 2u : 3u);
        int searched = 0;
        for (const ResultBlock* r : layers) {
            EXPECT_EQ(r->procMode, ProcMode::TransientAligned);
            if (r->filepath == inPool) {
                EXPECT_EQ(r->name, "door4");
                EXPECT_GE(r->srcW, 0.0f);
            } else if (r->filepath == "/elsewhere/outside.wav") {
                // Without a library record the name comes from the path, extension included, and
                // the source length is unknown, so it is 0. The layer then covers the event
                // itself: from 2.0 - 0.5 = 1.5 for 1.5 s.
                EXPECT_EQ(r->name, "outside.wav");
                EXPECT_FLOAT_EQ(r->sourceDuration, 0.0f);
                EXPECT_FLOAT_EQ(r->startTime, 1.5f);
                EXPECT_FLOAT_EQ(r->duration, 1.5f);
            } else {
                searched++;
            }
        }
        EXPECT_EQ(searched, exact ? 0 : 1);
    }

    // The older single pin joins the list.
    Engine e;
    // Peak 0.2 gives a single layer, which the pin takes, leaving nothing to search. The pass also
    // writes the pin into the event's list, so Render changes the session as well as the results.
    SyncEvent ev = Event(ShapeType::Spot, 2.0f, 1.0f, 0.2f, 0.5f, "door");
    ev.pinned = true;
    CopyText(ev.pinnedFile, inPool.c_str());
    e.events.push_back(ev);
    CastAll(e, lib);
    EXPECT_EQ(e.events[0].pinnedFiles, std::vector<std::string>{inPool});
    ASSERT_EQ(LayersOf(e, 0).size(), 1u);
    EXPECT_EQ(LayersOf(e, 0)[0]->filepath, inPool);
}

TEST(CastPass, PinnedLayersArePlacedByShape)
{
    // A 1 s record for a 4 s event: Fill spans the event without fades; Bloom
    // and Contour place the region from the event time, at most 0.12 s before
    // the event, with longer fades in at most three quarters of the layer.
    LibraryState lib;
    DoorLibrary(lib);
    const AudioFileInfo& pin = lib.libraries[0].files[3];
    for (ShapeType shape : {ShapeType::Fill, ShapeType::Bloom, ShapeType::Contour}) {
        Engine e;
        SyncEvent ev = Event(shape, 3.0f, 4.0f, 0.6f, 0.5f, "door");
        // Moves the event's start to 2 s while its time stays at 3 s, so a layer placed from the
        // start can be told from one placed from the time.
        ev.syncOffset = 1.0f;
        ev.pinnedFiles = {pin.path};
        e.events.push_back(ev);
        CastAll(e, lib);
        const ResultBlock* r = nullptr;
        // The event also has searched layers, so the pinned one is picked out by its path and
        // mode.
        for (const ResultBlock* l : LayersOf(e, 0))
            if (l->filepath == pin.path && l->procMode == ProcMode::TransientAligned)
                r = l;
        ASSERT_NE(r, nullptr) << ShapeName(shape);
        if (shape == ShapeType::Fill) {
            EXPECT_FLOAT_EQ(r->startTime, 2.0f);
            EXPECT_FLOAT_EQ(r->duration, 4.0f);
            EXPECT_FLOAT_EQ(r->fadeIn, 0.0f);
            EXPECT_FLOAT_EQ(r->fadeOut, 0.0f);
            continue;
        }
        // No audio behind the record: the sync point is the region's start,
        // so the layer starts on the event time and runs the file's length.
        EXPECT_FLOAT_EQ(r->startTime, 3.0f) << ShapeName(shape);
        EXPECT_FLOAT_EQ(r->duration, 1.0f) << ShapeName(shape);
        EXPECT_GE(r->fadeIn, 0.02f) << ShapeName(shape);
        EXPECT_GE(r->fadeOut, 0.04f) << ShapeName(shape);
        // The limit is three quarters of the 1 s layer, with a little slack for float rounding.
        EXPECT_LE(r->fadeIn + r->fadeOut, 0.75f + 1e-6f) << ShapeName(shape);
    }
}

// Only the event whose wanted word finds nothing is a miss. The query "-door" rules out every file
// here but asks for no word, so it is not listed. The second pass shows that the list is made anew
// each time, not added to.
TEST(CastPass, UnmatchedKeywordsAreListedOnceAndStillCast)
{
    LibraryState lib;
    DoorLibrary(lib);
    Engine e;
    e.events.push_back(Event(ShapeType::Spot, 1.0f, 1.0f, 0.6f, 0.5f, "door"));
    e.events.push_back(Event(ShapeType::Spot, 3.0f, 1.0f, 0.6f, 0.5f, "zebra"));
    e.events.push_back(Event(ShapeType::Spot, 5.0f, 1.0f, 0.6f, 0.5f, "-door"));
    CastAll(e, lib);
    CastAll(e, lib);
    EXPECT_EQ(e.unmatchedEvents, std::vector<int32_t>{1});
    // Cast without the keyword. Support layers are a draw of their own, so
    // only the event's main layers have a fixed count.
    const auto layers = LayersOf(e, 1);
    EXPECT_EQ(std::count_if(layers.begin(), layers.end(), [](const ResultBlock* r) { return !r->support; }), 3);
}

TEST(CastPass, AlternatingKeywordsEachFindTheirOwnFiles)
{
    // Masks of earlier events come back for later ones with the same words:
    // each event must still see the values of its own query and pool.
    LibraryState lib;
    SyntheticLibrary::Builder b("Mixed");
    CastFixtures::AddFiles(b, "door", 8, "door");
    CastFixtures::AddFiles(b, "glass", 8, "glass");
    lib.libraries.push_back(b.Build());
    SyntheticLibrary::Builder only("Bus2Doors");
    CastFixtures::AddFiles(only, "bus2door", 4, "door");
    // This library serves bus 2 only, so the last event sees a different pool from the earlier
    // ones that use the same word.
    lib.libraries.push_back(only.Bus(2).Build());
    Engine e;
    const char* words[6] = {"door", "glass", "door", "glass", "door", "door"};
    for (int i = 0; i < 6; i++) {
        SyncEvent ev = Event(ShapeType::Spot, 2.0f * (float)i, 1.0f, 0.6f, 0.5f, words[i]);
        ev.groupOverride = i == 5 ? 2 : -1; // the last on another bus, whose pool differs
        e.events.push_back(ev);
    }
    // Two passes, so the second also runs on an engine that has already met these words and pools.
    CastAll(e, lib);
    CastAll(e, lib);
    for (int i = 0; i < 6; i++) {
        const auto layers = LayersOf(e, i);
        ASSERT_EQ(layers.size(), 3u) << i;
        // The file names contain their keyword, bus2door included, so a name without the event's
        // word means that values from another query were used.
        for (const ResultBlock* r : layers)
            EXPECT_NE(r->name.find(words[i]), std::string::npos) << i << " " << r->name;
    }
    EXPECT_TRUE(e.unmatchedEvents.empty());
}

TEST(CastPass, NoFileOrSetSiblingTwiceInOneSpotEvent)
{
    // Two files share a multichannel-set key; with one plain file the pool
    // offers two sounds, however many layers the event asks for.
    LibraryState lib;
    SyntheticLibrary::Builder b("Set");
    CastFixtures::AddFiles(b, "boom", 3, "boom");
    // The keys are set before Build so that the library added to lib carries them. Files 0 and 1
    // now count as one sound and file 2 as another.
    b.lib.files[0].mmGroup = b.lib.files[1].mmGroup = 0xABCDu;
    lib.libraries.push_back(b.Build());
    Engine e;
    e.events.push_back(Event(ShapeType::Spot, 1.0f, 1.0f, 1.2f, 0.5f, "boom")); // five layers wanted
    // This event overlaps the first and must still get two layers from the same two sounds: the
    // rule holds within an event, not between events.
    e.events.push_back(Event(ShapeType::Spot, 1.5f, 1.0f, 1.2f, 0.5f, "boom"));
    CastAll(e, lib);
    for (int ev = 0; ev < 2; ev++) {
        const auto layers = LayersOf(e, ev);
        ASSERT_EQ(layers.size(), 2u);
        int inSet = 0;
        // Counts the layers that are not the plain file. One means that exactly one of the two
        // siblings was taken.
        for (const ResultBlock* r : layers)
            inSet += r->filepath != lib.libraries[0].files[2].path;
        EXPECT_EQ(inSet, 1);
    }
}

// Each position in busOrder holds the bus shown there, so the order from the top is 2, 0, 1. A
// layer's track is the number of rows in the buses above its own plus its row within the bus.
TEST(CastPass, RoutedAndNumberedByBusOrder)
{
    LibraryState lib;
    DoorLibrary(lib);
    Engine e;
    e.trackLayout.busOrder[0] = 2;
    e.trackLayout.busOrder[1] = 0;
    e.trackLayout.busOrder[2] = 1;
    e.events.push_back(Event(ShapeType::Spot, 3.0f, 1.0f, 0.6f, 0.5f, "door")); // home bus 0
    e.events.push_back(Event(ShapeType::Fill, 1.0f, 4.0f, 0.6f, 0.5f, "door")); // home bus 2
    SyncEvent over = Event(ShapeType::Spot, 2.0f, 1.0f, 0.6f, 0.5f, "door");
    over.groupOverride = 1;
    e.events.push_back(over);
    CastAll(e, lib);

    const TrackLayout& tl = e.trackLayout;
    // Worked out after the pass, so it uses the same row counts the layers were numbered with. Bus
    // 2 starts at 0, bus 0 after the rows of bus 2, and bus 1 after both.
    const int first[3] = {tl.BusTracks(2), tl.BusTracks(2) + tl.BusTracks(0), 0};
    const int bus[3] = {0, 2, 1};
    for (int ev = 0; ev < 3; ev++)
        for (const ResultBlock* r : LayersOf(e, ev)) {
            EXPECT_EQ(r->group, bus[ev]);
            EXPECT_EQ(r->track, first[r->group] + r->groupTrack);
        }
    EXPECT_EQ(tl.buses[0].tracks, 3); // three overlapping layers, three rows
    EXPECT_TRUE(std::is_sorted(e.results.begin(), e.results.end(),
                               [](const ResultBlock& a, const ResultBlock& b) { return a.startTime < b.startTime; }));
}

// The random choices come from a seed that repeats when the clock, the session and the pass count
// are the same. Two engines with equal sessions must agree on their first pass.
TEST(CastPass, PinnedSeedsRepeatAndRepeatedPassesDiffer)
{
    LibraryState lib;
    SyntheticLibrary::Builder b("Gen");
    lib.libraries.push_back(b.Generate(400, 5).Build());
    auto session = [](Engine& e) {
        for (int i = 0; i < 20; i++) {
            SyncEvent ev = Event(ShapeType::Spot, 0.5f * (float)i, 1.0f, 0.9f, (float)(i % 5) / 4.0f,
                                 i % 2 ? "door" : "metal heavy");
            ev.pitchVariation = 0.5f;
            ev.spread = 0.5f;
            e.events.push_back(ev);
        }
    };
    // Lines are sorted, so only what was cast counts and not its order in the list. Numbers are
    // printed with six decimals, and smaller differences do not show.
    auto signature = [](const Engine& e) {
        std::vector<std::string> s;
        for (const ResultBlock& r : e.results)
            s.push_back(r.filepath + " " + std::to_string(r.sourceOffset) + " " + std::to_string(r.pitchVarShift) +
                        " " + std::to_string(r.startTime) + " " + std::to_string(r.weight));
        std::sort(s.begin(), s.end());
        return s;
    };
    // Holds the clocks still and must outlive all three passes; if time moved on between them, the
    // seeds could differ for that reason alone.
    SeamPins::Clocks clocks;
    Engine a, c;
    session(a);
    session(c);
    CastAll(a, lib);
    CastAll(c, lib);
    const auto first = signature(a);
    EXPECT_EQ(first, signature(c));
    // Same second, same session: the pass count enters the seed.
    CastAll(a, lib);
    EXPECT_NE(first, signature(a));
}

TEST(CastPass, TransientLandsOnTheEventTime)
{
    // A click 2 s into a 3 s file, cast for an event at 5 s starting at 4.5 s:
    // the layer may start at most 0.12 s early, so the source skips ahead.
    const std::string path = SourceFixtures::Write("cast_late_click", 3.0, [](double t, int) {
        // True for half a sample on either side of 2 s, so a single sample is at full level and
        // the rest is silence.
        return std::fabs(t - 2.0) < 0.5 / SourceFixtures::kRate ? 1.0 : 0.0;
    });
    LibraryState lib;
    SyntheticLibrary::Builder b("Click");
    AudioFileInfo& f = b.Add("click", "click");
    // Points the made-up record at the written file, whose length the duration below must match.
    f.path = path;
    f.duration = 3.0f;
    SyntheticLibrary::SetWeight(f, 0.5f);
    lib.libraries.push_back(b.Build());
    Engine e;
    SyncEvent ev = Event(ShapeType::Spot, 5.0f, 3.0f, 0.2f, 0.5f, "click");
    ev.syncOffset = 0.5f;
    e.events.push_back(ev);
    CastAll(e, lib);
    ASSERT_EQ(e.results.size(), 1u);
    const ResultBlock& r = e.results[0];
    EXPECT_NEAR(r.audioSyncOffset, 2.0f, 0.003f);
    // Putting the click on 5 s would need a start at 3 s, but the earliest allowed is 4.5 - 0.12 =
    // 4.38. The source skips the 1.38 s between them, leaving 3 - 1.38 = 1.62 s, and the click
    // still lands on 4.38 + (2 - 1.38) = 5 s. The start depends only on the event's times, so it
    // has no tolerance for the click's detection.
    EXPECT_FLOAT_EQ(r.startTime, 4.38f);
    EXPECT_NEAR(r.sourceOffset, 1.38f, 0.003f);
    EXPECT_NEAR(r.duration, 1.62f, 0.003f);
    EXPECT_FLOAT_EQ(r.pitchShift, 0.0f);
    EXPECT_FLOAT_EQ(r.pitchVarShift, 0.0f);
}

// A reader thread checks the list while sixty one-event passes add to it. Whenever the reader
// holds resultsMutex, the count must equal the list's size and no half-filled layer may be
// visible.
TEST(CastPass, AddModeKeepsResultsConsistentForReaders)
{
    LibraryState lib;
    SyntheticLibrary::Builder b("Gen");
    lib.libraries.push_back(b.Generate(500, 9).Build());
    Engine e;
    for (int i = 0; i < 60; i++)
        e.events.push_back(Event(ShapeType::Spot, 0.25f * (float)i, 1.0f, 1.0f, 0.5f, i % 3 ? "door" : "glass"));
    for (int i = 0; i < 600; i++) // enough layers already that the pass must reserve room
        e.results.push_back(Existing(-1, 0.01f * (float)i, 0.5f));
    // The blocks were pushed straight into the list, so the count is set by hand; otherwise the
    // reader would report a mismatch before any pass had run.
    e.resultCount = (int)e.results.size();

    std::atomic<bool> done{false};
    std::atomic<int> checks{0}, bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::lock_guard<std::recursive_mutex> lock(e.resultsMutex);
            if (e.resultCount.load() != (int)e.results.size())
                bad++;
            // The planted blocks pass these checks too: their event index is -1 and they have a
            // path and a length. Writing the length test as a negation also catches NaN.
            for (const ResultBlock& r : e.results)
                if (r.eventIdx >= 60 || r.filepath.empty() || !(r.duration > 0.0f))
                    bad++;
            checks++;
        }
    });
    for (int i = 0; i < 60; i++)
        e.Render(lib, i, -1.0f, -1.0f, true, true, 0);
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    // Without a single completed check, a bad count of zero would prove nothing.
    EXPECT_GT(checks.load(), 0);
    for (int i = 0; i < 60; i++)
        EXPECT_EQ(LayersOf(e, i).size(), 4u) << i; // peak 1 asks 5, the layer count allows 4
}
