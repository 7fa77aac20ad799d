/*
 * Checks the editing commands on events, layers and scenes, chiefly that stored event indices stay
 * right when events are deleted and that layers end up on the right bus and track. Each test
 * resets the global session, fills eng and ui directly, runs a command and compares the state it
 * leaves. RepackAllTracks is tested on small layouts worked out by hand and against a slower
 * reference on generated data. Its layout hash and generation counter are checked to change only
 * when the layout does.
 */
#include "audio/cache/AudioMixerState.h"
#include "model/CastingServices.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"

#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Sets just the fields the packing tests depend on and leaves the others at their defaults. The
// group is where the layer starts out, and a repack may route it elsewhere.
ResultBlock Layer(int ev, float start, float dur, int group = 0)
{
    ResultBlock r;
    r.eventIdx = ev;
    r.startTime = start;
    r.duration = dur;
    r.group = group;
    return r;
}

TEST(EditCommands, GuardRefusesWhileExportRuns)
{
    ResetSessionForTest();
    ui.exportRunning = true;
    // This path would add no event even without the guard, so it is the status text that proves
    // the edit was refused because of the export.
    ui.openFileDialog = [](const char*, const char*) { return std::string("/nonexistent.wav"); };
    PlaceClipAtPlayhead();
    EXPECT_TRUE(eng.events.empty());
    EXPECT_EQ(ui.statusText, "Export in progress - edits wait until it finishes");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 3.0f);
    ui.exportRunning = false;
    ui.openFileDialog = nullptr;
}

TEST(EditCommands, AddAndDeleteEventKeepLayerIndices)
{
    ResetSessionForTest();
    for (int i = 0; i < 3; i++) {
        EventsPushGuard guard;
        EXPECT_EQ(eng.AddEvent((float)i, ShapeType::Spot, 0.5f), i);
    }
    EXPECT_FLOAT_EQ(eng.events[2].time, 2.0f);
    // Event 1 owns the second and the fourth layer, which are not next to each other. Deleting it
    // must remove both and turn index 2 of the remaining layer into 1; its start of 2.0 identifies
    // it.
    eng.results = {Layer(0, 0, 1), Layer(1, 1, 1), Layer(2, 2, 1), Layer(1, 1.5f, 1)};
    eng.DeleteEvent(1);
    ASSERT_EQ(eng.events.size(), 2u);
    ASSERT_EQ(eng.results.size(), 2u);
    EXPECT_EQ(eng.results[0].eventIdx, 0);
    EXPECT_EQ(eng.results[1].eventIdx, 1);
    EXPECT_FLOAT_EQ(eng.results[1].startTime, 2.0f);

    // Indices outside the list are ignored, and neither events nor layers change.
    eng.DeleteEvent(5);
    eng.DeleteEvent(-1);
    EXPECT_EQ(eng.events.size(), 2u);
    EXPECT_EQ(eng.results.size(), 2u);
}

TEST(EditCommands, OnEventDeletedShiftsSelectionAndRequests)
{
    ResetSessionForTest();
    ui.selectedEvents = {1, 3, 4};
    ui.selectionAnchor = 4;
    ui.secondaryEvent = 3;
    ui.pendingBuild = BuildRequest::OneEvent;
    ui.pendingBuildEvent = 3;
    // Event 3 is dropped wherever it was named, and 4 moves down to 3: {1, 3, 4} becomes {1, 3}.
    // The pending build named only the deleted event, so the whole request is cancelled.
    ui.OnEventDeleted(3);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{1, 3}));
    EXPECT_EQ(ui.selectionAnchor, 3);
    EXPECT_EQ(ui.secondaryEvent, -1);
    EXPECT_EQ(ui.pendingBuildEvent, -1);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);

    ui.pendingBuild = BuildRequest::EventList;
    ui.pendingBuildEvents = {2, 5};
    // Deleting 2 removes it from the list and turns 5 into 4. One event is still waiting, so the
    // request stays until the list runs empty.
    ui.OnEventDeleted(2);
    EXPECT_EQ(ui.pendingBuildEvents, (std::vector<int32_t>{4}));
    EXPECT_EQ(ui.pendingBuild, BuildRequest::EventList);
    ui.OnEventDeleted(4);
    EXPECT_TRUE(ui.pendingBuildEvents.empty());
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
}

TEST(EditCommands, DeletingEventsFixesEveryStoredIndex)
{
    // Events 0..5; 1 and 3 are deleted. Each stored index either names a
    // deleted event (dropped) or moves down past the deleted ones.
    ResetSessionForTest();
    for (int i = 0; i < 6; i++)
        eng.AddEvent((float)i, ShapeType::Spot, 0.5f);
    ui.pendingRecacheEvent = 4;
    ui.fillRepick.eventIdx = 5;
    ui.fillRepick.filepath = "/n/fill.wav";
    // The queue is global and not part of ui, so it is emptied before the test fills it, and again
    // at the end for the tests that follow.
    CancelPendingEventCache();
    // Queued out of numeric order on purpose: after the deletion 5 has become 3, the deleted 3 is
    // gone and 0 stays, still in the order of the calls.
    IncrementalCacheEvent(5);
    IncrementalCacheEvent(3);
    IncrementalCacheEvent(0);
    g_clipLiveEi = 3;
    g_clipFinishEi = 2;
    DeleteEventsAndSync({1, 3});
    // Two deleted events lie below 4, so it moves down by two. An index between them, like the 2
    // in g_clipFinishEi, moves down by one only.
    EXPECT_EQ(ui.pendingRecacheEvent, 2);
    EXPECT_EQ(ui.fillRepick.eventIdx, 3);
    EXPECT_EQ(ui.fillRepick.filepath, "/n/fill.wav");
    EXPECT_EQ(g_pendingEventCache, (std::vector<int>{3, 0}));
    EXPECT_EQ(g_clipLiveEi, -1);
    EXPECT_EQ(g_clipFinishEi, 1);

    // Deleting the events they name drops them.
    ui.fillRepick.triedStarts = {4, 8};
    // These are the new numbers, so 2 and 3 are the events that began as 4 and 5. Dropping the
    // fill's event also clears its file and tried starts, which mean nothing without it.
    DeleteEventsAndSync({2, 3});
    EXPECT_EQ(ui.pendingRecacheEvent, -1);
    EXPECT_EQ(ui.fillRepick.eventIdx, -1);
    EXPECT_TRUE(ui.fillRepick.filepath.empty());
    EXPECT_TRUE(ui.fillRepick.triedStarts.empty());
    EXPECT_EQ(g_pendingEventCache, (std::vector<int>{0}));
    EXPECT_EQ(g_clipFinishEi, 1);
    CancelPendingEventCache();
}

TEST(EditCommands, DeleteSeveralEventsAndSync)
{
    ResetSessionForTest();
    for (int i = 0; i < 5; i++)
        eng.AddEvent((float)i, ShapeType::Spot, 0.5f);
    for (int i = 0; i < 5; i++)
        eng.results.push_back(Layer(i, (float)i, 1));
    ui.selectedEvents = {0, 2, 4};
    // Unsorted, with a duplicate and an index out of range: events 1, 3 and 4 go, each once.
    // Events 0 and 2 remain, and 2 becomes 1 in the layers and in the selection.
    DeleteEventsAndSync({4, 1, 1, 3, 99});
    ASSERT_EQ(eng.events.size(), 2u);
    ASSERT_EQ(eng.results.size(), 2u);
    EXPECT_FLOAT_EQ(eng.events[1].time, 2.0f);
    EXPECT_EQ(eng.results[1].eventIdx, 1);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0, 1}));
}

TEST(EditCommands, RepackRoutesStaleLayers)
{
    ResetSessionForTest();
    eng.AddEvent(0, ShapeType::Spot, 0.5f);  // home bus id 0
    eng.AddEvent(0, ShapeType::Fill, 0.5f);  // home bus id 2
    eng.AddEvent(0, ShapeType::Spot, 0.5f);
    eng.events[2].groupOverride = 9; // no such bus
    // The layers were made for bus 0, but Spot now lives on bus 1. Event 2 asks for a bus that
    // does not exist and falls back to the same home, so all three layers have to move.
    eng.trackLayout.shapeHome[(int)ShapeType::Spot] = 1;
    eng.results = {Layer(0, 0, 1, 0), Layer(1, 0, 1, 0), Layer(2, 0, 1, 0)};
    testing::internal::CaptureStdout();
    eng.RepackAllTracks();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[Layout] re-routed 3 block(s) whose bus had gone stale\n");
    EXPECT_EQ(eng.results[0].group, 1);
    EXPECT_EQ(eng.results[1].group, 2);
    EXPECT_EQ(eng.results[2].group, 1);
    // Both Spot layers play from 0 to 1 s, so they cannot share a track and bus 1 needs two.
    EXPECT_EQ(eng.trackLayout.buses[1].tracks, 2);
    EXPECT_EQ(eng.trackLayout.buses[0].tracks, 0);
    // Bus 0 delivers no tracks, so bus 1 starts at track 0.
    EXPECT_EQ(eng.results[0].track, 0);
    EXPECT_EQ(eng.results[2].track, 1);
    // Bus 2 comes after the two tracks of bus 1, so its first track is number 2.
    EXPECT_EQ(eng.results[1].track, 2);

    // Homes gone too: first bus in display order, Fill to the last.
    ResetSessionForTest();
    eng.AddEvent(0, ShapeType::Spot, 0.5f);
    eng.AddEvent(0, ShapeType::Fill, 0.5f);
    // Neither 7 nor -1 is a valid bus, so the shape's home cannot be used and the display order
    // decides.
    eng.trackLayout.shapeHome[(int)ShapeType::Spot] = 7;
    eng.trackLayout.shapeHome[(int)ShapeType::Fill] = -1;
    eng.trackLayout.busOrder[0] = 2;
    eng.trackLayout.busOrder[1] = 0;
    eng.trackLayout.busOrder[2] = 1;
    // Both layers start on a bus that is not their fallback. With the order 2, 0, 1, Spot goes to
    // bus 2 and Fill to bus 1.
    eng.results = {Layer(0, 0, 1, 1), Layer(1, 0, 1, 0)};
    testing::internal::CaptureStdout();
    eng.RepackAllTracks();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[Layout] re-routed 2 block(s) whose bus had gone stale\n");
    EXPECT_EQ(eng.results[0].group, 2);
    EXPECT_EQ(eng.results[1].group, 1);
}

// The repack reads every layer once for all buses; it must place, route and
// hash exactly as healing first and then packing each bus in turn from the
// blocks would. Stale buses, events out of range, stored rows and a damaged
// time or two all go through the one pass.
TEST(EditCommands, RepackMatchesHealingThenPackingEachBus)
{
    // The fixed seed makes each run use the same layouts, so a failure can be repeated.
    uint32_t seed = 7;
    auto next = [&seed](uint32_t n) {
        // The low bits of such a generator repeat after short cycles, so they are shifted out
        // before the remainder is taken.
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 6; round++) {
        ResetSessionForTest();
        std::vector<SyncEvent> events;
        LayerList results;
        const int eventCount = 50 + (int)next(400);
        float t = 0.0f;
        for (int e = 0; e < eventCount; e++) {
            SyncEvent ev;
            ev.shape = (ShapeType)next(kShapeCount);
            ev.hero = next(15) == 0;
            // Overrides run from -1 to 3 while there are only two or three buses, so some of them
            // name a bus that does not exist.
            ev.groupOverride = next(4) == 0 ? (int32_t)next(5) - 1 : -1;
            ev.time = t;
            if (round % 2 == 1 && next(60) == 0)
                ev.time = NAN;
            events.push_back(ev);
            t += 0.001f * (float)next(900);
            const int layers = 1 + (int)next(6);
            const bool stored = next(4) == 0;
            for (int k = 0; k < layers; k++) {
                ResultBlock r = Layer(next(50) == 0 ? (next(2) ? -1 : eventCount + 3) : e,
                                      t + 0.01f * (float)next(30), 0.3f + 0.001f * (float)next(3000),
                                      (int)next(5) - 1);
                r.layerGain = 1.0f - 0.1f * (float)next(8);
                r.packRow = (int16_t)(stored ? next(3) : -1);
                // Random rows and tracks go in as rubbish: a repack that forgot to write one of
                // them would not match the reference.
                r.groupTrack = (int32_t)next(4);
                r.track = (int32_t)next(9);
                // Times are damaged in odd rounds only, so the even ones test routing and packing
                // on clean input.
                if (round % 2 == 1 && next(80) == 0)
                    (next(2) ? r.startTime : r.duration) = next(2) ? NAN : INFINITY;
                results.push_back(r);
            }
        }
        eng.trackLayout.busCount = 2 + round % 2;

        // The reference: heal, route each layer by its event, pack bus by bus.
        eng.events = events;
        eng.results = results;
        testing::internal::CaptureStdout();
        eng.SanitizeResultTimes();
        testing::internal::GetCapturedStdout();
        LayerList want = eng.results.View();
        const std::vector<SyncEvent>& healed = eng.events.View();
        const int n = eng.trackLayout.busCount;
        // Layers whose event is out of range keep the group they came with, even one that is not a
        // valid bus.
        for (ResultBlock& r : want)
            if (r.eventIdx >= 0 && r.eventIdx < (int)healed.size())
                r.group = eng.BusForEvent(healed[(size_t)r.eventIdx]);
        std::vector<int> tracks(n);
        std::vector<PackedLayer> placed;
        for (int b = 0; b < n; b++) {
            // Returns the number of tracks the bus needs and fills placed with the row for each of
            // its layers, by index into want.
            tracks[b] = PackBusRows(healed, want, b, placed);
            for (const PackedLayer& p : placed)
                want[(size_t)p.index].groupTrack = p.row;
        }
        int first[TrackLayout::kMaxBuses];
        for (int b = 0; b < n; b++)
            eng.trackLayout.buses[b].tracks = tracks[b];
        // FirstTracks works from the track counts of the buses, so these have to be stored before
        // it is called. A layer's track is then the first one of its bus plus its own row.
        eng.trackLayout.FirstTracks(first);
        for (ResultBlock& r : want)
            r.track = r.group >= 0 && r.group < n ? first[r.group] + r.groupTrack : -1;

        eng.events = events;
        eng.results = results;
        // Wipes the counts the reference has just stored, so the comparison below cannot pass on
        // leftovers.
        for (int b = 0; b < n; b++)
            eng.trackLayout.buses[b].tracks = -1;
        testing::internal::CaptureStdout();
        eng.RepackAllTracks();
        testing::internal::GetCapturedStdout();
        const uint64_t hash = eng.layoutHash;
        for (int b = 0; b < n; b++)
            EXPECT_EQ(eng.trackLayout.buses[b].tracks, tracks[b]) << "round " << round << " bus " << b;
        ASSERT_EQ(eng.results.size(), want.size());
        int wrong = 0;
        // Stops after five wrong layers, since one early mistake can shift hundreds of others and
        // flood the log.
        for (size_t i = 0; i < want.size() && wrong < 5; i++) {
            const ResultBlock& got = eng.results.View()[i];
            // The times are compared bit by bit, because == would reject equal NaNs and accept 0.0
            // for -0.0.
            const bool same = got.group == want[i].group && got.groupTrack == want[i].groupTrack &&
                              got.track == want[i].track &&
                              std::memcmp(&got.startTime, &want[i].startTime, sizeof(float)) == 0 &&
                              std::memcmp(&got.duration, &want[i].duration, sizeof(float)) == 0;
            EXPECT_TRUE(same) << "round " << round << " layer " << i;
            wrong += !same;
        }
        // The hash is that of the final layout: repacking the reference's
        // state (already packed, so unchanged) gives the same one.
        eng.results = want;
        eng.RepackAllTracks();
        EXPECT_EQ(eng.layoutHash, hash) << "round " << round;
    }
}

TEST(EditCommands, RepackTwiceKeepsLayoutGen)
{
    ResetSessionForTest();
    eng.AddEvent(0, ShapeType::Spot, 0.5f);
    // The layers overlap and one starts before zero, so the first repack has real work to do and
    // the second must find nothing left.
    eng.results = {Layer(0, 0, 1), Layer(0, 0.5f, 1), Layer(0, -2.0f, 1)};
    eng.RepackAllTracks();
    const int gen = eng.layoutGen;
    const uint64_t hash = eng.layoutHash;
    testing::internal::CaptureStdout();
    // A second pass over a finished layout must print nothing and leave the generation as it is,
    // so whoever watches the counter sees no false change.
    eng.RepackAllTracks();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(eng.layoutGen, gen);
    EXPECT_EQ(eng.layoutHash, hash);
    // One moved start changes the layout and therefore the hash, and the generation goes up by
    // one.
    eng.results[1].startTime = 3.0f;
    eng.RepackAllTracks();
    EXPECT_EQ(eng.layoutGen, gen + 1);
}

TEST(EditCommands, LayoutHashOfKnownLayout)
{
    // FNV-1a over count, group+1, groupTrack+1, ms start, ms duration; a
    // negative start goes in as its two's complement (through 64 bits, never
    // an undefined float-to-unsigned cast).
    struct Case { float start, dur; uint32_t ms, msDur; };
    const Case cases[] = {{1.5f, 2.25f, 1500u, 2250u}, {-2.0f, 1.0f, 0xFFFFF830u, 1000u}};
    for (const Case& c : cases) {
        ResetSessionForTest();
        eng.AddEvent(0, ShapeType::Spot, 0.5f);
        eng.results = {Layer(0, c.start, c.dur)};
        eng.RepackAllTracks();
        uint64_t h = 0x14650fb0739d0383ULL;
        // Each value goes in whole, as one 32-bit word and not byte by byte. The first 1 is the
        // layer count; the next two are group 0 and groupTrack 0, each plus 1.
        for (uint32_t v : {1u, 1u, 1u, c.ms, c.msDur})
            h = (h ^ v) * 0x100000001b3ULL;
        EXPECT_EQ(eng.layoutHash, h) << c.start;
    }
}

TEST(EditCommands, Scenes)
{
    ResetSessionForTest();
    eng.totalDuration = 60.0f;
    Scene a;
    CopyText(a.name, "Scene 7");
    a.inTime = 0;
    a.outTime = 20;
    CopyText(a.keywords, "rain night");
    Scene b;
    CopyText(b.name, "Scene 7b");
    b.inTime = 30;
    b.outTime = 40;
    eng.scenes = {a, b};
    eng.AddEvent(0, ShapeType::Fill, 0.5f);
    eng.events[0].sceneFill = true;
    eng.events[0].sceneLink = 1;

    // Three refused cuts, each leaving the scenes alone: before zero, 0.2 s after the end of the
    // first scene, and 0.2 s before the end of the 60 s timeline. The last two are closer than the
    // 0.5 s minimum.
    EXPECT_EQ(eng.CutSceneAt(-1.0f, 0.5f), -1);
    EXPECT_EQ(eng.CutSceneAt(20.2f, 0.5f), -1);
    EXPECT_EQ(eng.CutSceneAt(59.8f, 0.5f), -1);

    // The cut falls inside the first scene, so 0 to 20 becomes 0 to 10 and 10 to 20, and the
    // return value is the index of the new second part. It keeps the keywords of the scene it came
    // from.
    EXPECT_EQ(eng.CutSceneAt(10.0f, 0.5f), 1);
    ASSERT_EQ(eng.scenes.size(), 3u);
    EXPECT_FLOAT_EQ(eng.scenes[0].outTime, 10.0f);
    EXPECT_FLOAT_EQ(eng.scenes[1].inTime, 10.0f);
    EXPECT_FLOAT_EQ(eng.scenes[1].outTime, 20.0f);
    EXPECT_STREQ(eng.scenes[1].keywords, "rain night");
    // Names of the form "Scene" plus a number follow the position in the list, so "Scene 7"
    // becomes "Scene 1". "Scene 7b" does not fit that form and is left as the user typed it.
    EXPECT_STREQ(eng.scenes[0].name, "Scene 1");
    EXPECT_STREQ(eng.scenes[1].name, "Scene 2");
    EXPECT_STREQ(eng.scenes[2].name, "Scene 7b");
    // A scene was inserted before the linked one, so the link moves from 1 to 2 and still means
    // the same scene.
    EXPECT_EQ(eng.events[0].sceneLink, 2);

    // Gap cut: ends at the next scene's start, no keywords.
    EXPECT_EQ(eng.CutSceneAt(25.0f, 0.5f), 2);
    EXPECT_FLOAT_EQ(eng.scenes[2].outTime, 30.0f);
    EXPECT_STREQ(eng.scenes[2].keywords, "");
    EXPECT_EQ(eng.events[0].sceneLink, 3);

    // The event linked to scene 3 carries the scene's name as its folder, so both must change
    // together.
    eng.RenameScene(3, "Storm");
    EXPECT_STREQ(eng.scenes[3].name, "Storm");
    EXPECT_STREQ(eng.events[0].folder, "Storm");
    // An index out of range and a null name are both ignored, and the old name stays.
    eng.RenameScene(9, "x");
    eng.RenameScene(0, nullptr);
    EXPECT_STREQ(eng.scenes[0].name, "Scene 1");

    CopyText(eng.scenes[3].name, "Scene 12");
    // "Scene 12" counts as a default name, so as the fourth scene it becomes "Scene 4", and the
    // folder of the linked event follows.
    eng.RenumberDefaultScenes();
    EXPECT_STREQ(eng.scenes[3].name, "Scene 4");
    EXPECT_STREQ(eng.events[0].folder, "Scene 4");
}

} // namespace
