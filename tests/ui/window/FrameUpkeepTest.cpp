/*
 * Checks the work the window does once a frame: landing requests and finished jobs, keeping
 * events, scenes and beds consistent, and looking after the library, clip weights, mixer cache and
 * dropped audio. A test typically writes the global ui, eng, mixer or sfxLib state by hand, calls
 * one upkeep step or the whole Run inside an ImGui frame, and reads the same globals back. Long
 * work turns into a busy job, which FinishBusyJobForTest has to end before its result can be
 * checked or another job started. Several steps compare a pass with the one before it, by time,
 * playhead or generation counter, so the order of calls within a test matters.
 */
#include "ui/window/FrameUpkeep.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/EventEQ.h"
#include "audio/generators/ScatterJobs.h"
#include "conform/ConformHistory.h"
#include "conform/ConformView.h"
#include "library/LibraryState.h"
#include "library/MissingSources.h"
#include "library/WeightMeasure.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/InspectorServices.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "platform/Seams.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/SeamPins.h"
#include "tests/support/SyntheticLibrary.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"
#include "ui/MainWindow.h"
#include "ui/events/EventContextMenu.h"
#include "ui/inspector/ToolColumn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <thread>

namespace {

// The state under test is global and outlives a test, so the fixture resets it on both sides:
// before the test to get a known start, and after it so that a test which stopped half way leaves
// nothing behind.
struct FrameUpkeepTest : testing::Test {
    // Held for the whole test. Tests that depend on elapsed time call Advance on it instead of
    // sleeping, then hand Seams::MonoSeconds to the upkeep step.
    SeamPins::Clocks clocks;
    void SetUp() override
    {
        ResetSessionForTest();
        FrameUpkeep::ResetForTests();
        WeightMeasure::ResetForTests();
        g_relinkPending.store(false);
        g_relinkHealed.store(0);
        g_scatterRetry.clear();
        sfxLib.mergedScans.clear();
        sfxLib.unreadableFiles.clear();
        sfxLib.scanMessage[0] = '\0';
        sfxLib.scanning.store(false);
        mixer.playing.store(false);
        mixer.focusedBus.store(-1);
        // Starts out as "no edit this frame". Steps that look at this flag do their full check
        // only when it is set, so a test that wants that check raises it itself.
        g_eventsMayHaveChanged = false;
    }
    void TearDown() override
    {
        // Has to come first: a failed ASSERT returns from the test body at once, possibly with a
        // job still working on the session, and resetting the session under that job would be a
        // race.
        FinishBusyJobForTest();
        WeightMeasure::ResetForTests();
        mixer.cacheReady.store(false);
        ResetSessionForTest();
    }
    // Appends straight to the engine's list, without going through an edit command. The returned
    // index is the event's identity in ui.selectedEvents, sceneLink's neighbours and
    // ResultBlock::eventIdx, and it holds until an event before it is removed.
    static int AddEvent(ShapeType shape, float time, float duration)
    {
        SyncEvent ev;
        ev.shape = shape;
        ev.time = time;
        ev.duration = duration;
        eng.events.push_back(ev);
        return (int)eng.events.size() - 1;
    }
    // Null when no note has that key. The pointer goes into ui.notes itself, so use it before the
    // next upkeep pass can change the list.
    static const UIState::Note* FindNote(const std::string& key)
    {
        for (const UIState::Note& n : ui.notes)
            if (n.key == key)
                return &n;
        return nullptr;
    }
};

// [SECTION] requests and landings

TEST_F(FrameUpkeepTest, RelinkLandingSaysWhatWasHealed)
{
    // The count decides both the text and whether audio has to be rebuilt: 0 healed files give a
    // message but no job, 1 gives the singular, 3 the plural. The pending flag is cleared in all
    // three cases, also when nothing was found.
    const struct {
        int healed;
        const char* status;
        bool job;
    } cases[] = {
        {0, "No matching files found", false},
        {1, "Relinked 1 file", true},
        {3, "Relinked 3 files", true},
    };
    for (const auto& c : cases) {
        g_relinkHealed.store(c.healed);
        g_relinkPending.store(true);
        FrameUpkeep::Landings();
        EXPECT_FALSE(g_relinkPending.load());
        EXPECT_EQ(ui.statusText, c.status);
        EXPECT_EQ(ui.statusSeconds, 4.0f);
        EXPECT_EQ(ui.busyRunning.load(), c.job) << c.healed;
        if (c.job)
            EXPECT_STREQ(ui.busyLabel, "Relinking audio\u2026");
        // Ends the job before the next case. Left running, the job of the one-file case would
        // satisfy the busyRunning check of the three-file case without a new job having started.
        // After the zero case there is no job to end.
        FinishBusyJobForTest();
    }
}

TEST_F(FrameUpkeepTest, RequestsWaitForBlockingWorkThenBecomeJobs)
{
    // Each request is consumed only once nothing else runs, and then by the
    // job it asks for.
    const struct {
        const char* what;
        // Closures, because the requests are stored in different ways: plain bools, an atomic and
        // an enum with None as its empty value. That lets one loop drive all four.
        std::function<void()> set;
        std::function<bool()> pending;
        const char* label;
    } cases[] = {
        {"needsAudioUpdate", [] { ui.needsAudioUpdate = true; }, [] { return ui.needsAudioUpdate; },
         "Updating audio\u2026"},
        {"pendingCacheRebuild", [] { ui.pendingCacheRebuild.store(true); },
         [] { return ui.pendingCacheRebuild.load(); }, "Updating audio\u2026"},
        {"pendingBuild", [] { ui.pendingBuild = BuildRequest::Build; },
         [] { return ui.pendingBuild != BuildRequest::None; }, "Building\u2026"},
        {"pendingRetune", [] { ui.pendingRetune = true; }, [] { return ui.pendingRetune; }, "Retuning\u2026"},
    };
    ImGuiHarness h;
    for (const auto& c : cases) {
        // The request is made once and must outlive two refused frames, one under an export and
        // one under a trace analysis, before the third frame takes it. The two flags are raised
        // one after the other, so each is shown to hold the request back by itself.
        c.set();
        ui.exportRunning = true;
        h.Frame([] { FrameUpkeep::Run(); });
        EXPECT_TRUE(c.pending()) << c.what << " taken during an export";
        EXPECT_FALSE(ui.busyRunning.load());
        ui.exportRunning = false;
        ui.traceRunning = true;
        h.Frame([] { FrameUpkeep::Run(); });
        EXPECT_TRUE(c.pending()) << c.what << " taken during a trace analysis";
        ui.traceRunning = false;
        h.Frame([] { FrameUpkeep::Run(); });
        EXPECT_FALSE(c.pending()) << c.what;
        EXPECT_TRUE(ui.busyRunning.load()) << c.what;
        EXPECT_STREQ(ui.busyLabel, c.label);
        FinishBusyJobForTest();
    }
}

// RebuildAll goes through the same request field as Build but shows its own label. Starting it
// also moves the window from tab 1 to tab 0.
TEST_F(FrameUpkeepTest, BuildStartLeavesTheTraceTab)
{
    AddEvent(ShapeType::Spot, 1.0f, 1.0f);
    ui.activeTab = 1;
    ui.pendingBuild = BuildRequest::RebuildAll;
    ImGuiHarness h;
    h.Frame([] { FrameUpkeep::Run(); });
    EXPECT_TRUE(ui.busyRunning.load());
    EXPECT_STREQ(ui.busyLabel, "Rebuilding\u2026");
    EXPECT_EQ(ui.activeTab, 0);
    FinishBusyJobForTest();
    ui.activeTab = 0;
}

TEST_F(FrameUpkeepTest, RetuneAskedForDuringAJobRunsOnceTheJobEnds)
{
    const int a = AddEvent(ShapeType::Spot, 1.0f, 1.0f);
    ResultBlock r;
    r.eventIdx = a;
    eng.results.push_back(r);
    ui.selectedEvents = {a};
    ui.selectionAnchor = a;
    ImGuiHarness h;
    // Only the flag is raised; there is no worker behind it. That is why it is lowered by hand
    // further down and not through FinishBusyJobForTest. With the session taken, the click can't
    // start its job and leaves pendingRetune behind for a later frame.
    ui.busyRunning = true; // another job holds the session
    ScaleTuneClick(a);
    ASSERT_TRUE(ui.pendingRetune);
    h.Frame([] { FrameUpkeep::Run(); });
    EXPECT_TRUE(ui.pendingRetune) << "kept while the job runs";
    ui.busyRunning = false;
    h.Frame([] { FrameUpkeep::Run(); });
    EXPECT_FALSE(ui.pendingRetune);
    ASSERT_TRUE(ui.busyRunning.load());
    EXPECT_STREQ(ui.busyLabel, "Retuning\u2026");
    FinishBusyJobForTest();

    // Asked for together with a full cache update, one rebuild serves both.
    ui.pendingRetune = true;
    // With both requests up, the frame starts the cache update and drops the retune along with it,
    // as the label and the cleared flag show.
    ui.pendingCacheRebuild.store(true);
    h.Frame([] { FrameUpkeep::Run(); });
    EXPECT_STREQ(ui.busyLabel, "Updating audio\u2026");
    EXPECT_FALSE(ui.pendingRetune);
    FinishBusyJobForTest();
    // One more frame after the job has ended. Had the retune merely been put off, it would start
    // its own job here.
    h.Frame([] { FrameUpkeep::Run(); });
    EXPECT_FALSE(ui.busyRunning.load()) << "no second rebuild";
}

// Index 5 points past the single event. The request must be dropped, set back to -1, and not kept
// or turned into a job, because indices can go out of date between the frame that asks and the
// frame that lands.
TEST_F(FrameUpkeepTest, RecacheRequestDropsAStaleIndex)
{
    AddEvent(ShapeType::Spot, 1.0f, 1.0f);
    ui.pendingRecacheEvent = 5; // the event went meanwhile
    FrameUpkeep::Landings();
    EXPECT_EQ(ui.pendingRecacheEvent, -1);
    EXPECT_FALSE(ui.busyRunning.load());
}

TEST_F(FrameUpkeepTest, AReturnedSessionIsReadAsTheBlockingJobAndLandedNextFrame)
{
    // A plain text file with a path that exists but no AAF content, so the read fails inside the
    // job and the test can follow the error from the job to the status line.
    const std::string path = TestEnv::MakeScratchDir("reconform") + "/notes.txt";
    TestEnv::WriteBytes(path, "Notes for the mix\n");
    ui.pendingReconformPath = path;
    FrameUpkeep::Landings();
    EXPECT_TRUE(ui.pendingReconformPath.empty());
    ASSERT_TRUE(ui.busyRunning.load());
    EXPECT_STREQ(ui.busyLabel, "Reading AAF\u2026");
    FinishBusyJobForTest();
    // Capturing starts only after the job has ended, so the printed line must come from the second
    // Landings call. The first call takes the path and starts the read; the second reports what
    // the job found.
    testing::internal::CaptureStdout();
    FrameUpkeep::Landings();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Reconform] could not open AAF: " + path + "\n");
    EXPECT_EQ(ui.statusText,
              "Reconform: nothing importable (no clips found in the file - could not open AAF: " + path + ")");
}

TEST_F(FrameUpkeepTest, HeldSessionIsRetriedNextFrameWithoutWaiting)
{
    const int ev = AddEvent(ShapeType::Scatter, 1.0f, 2.0f);
    // Queues an edit as one that could not get at the session earlier. Landings should try it
    // again and keep it in this list for as long as it fails.
    g_scatterRetry.push_back({ev, -1});

    // A caster holds the session on another thread.
    std::promise<void> held, release;
    // Two promises order the threads: held tells the test that the lock is really taken, and
    // release lets the thread go once Landings has returned. Without the wait on held, Landings
    // could run before the lock is taken and the test would prove nothing.
    std::thread caster([&] {
        // The mutex is recursive, so a lock taken on the test's own thread would let Landings
        // straight through. Only a lock owned by another thread stands in its way.
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    const auto t0 = std::chrono::steady_clock::now();
    FrameUpkeep::Landings();
    const auto waited = std::chrono::steady_clock::now() - t0;
    // Released and joined before the checks. A failing ASSERT leaves the function, and destroying
    // a std::thread that is still joinable ends the whole program.
    release.set_value();
    caster.join();
    // A plain blocking lock in Landings would hang here for good, since the release comes after
    // it. The 50 ms limit therefore catches the milder case, a try that waits for a while before
    // giving up.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 50);
    ASSERT_EQ(g_scatterRetry.size(), 1u) << "the edit is kept for the next frame";
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);

    // Next frame the session is free: the edit goes through (an event without
    // layers asks for its build).
    FrameUpkeep::Landings();
    EXPECT_TRUE(g_scatterRetry.empty());
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
    EXPECT_EQ(ui.pendingBuildEvent, ev);
}

// [SECTION] session upkeep

TEST_F(FrameUpkeepTest, FocusedBusFollowsTheFocusedEvent)
{
    TrackLayout& l = eng.trackLayout;
    l.busCount = 3;
    for (int b = 0; b < 3; b++) {
        // Id and index differ on purpose: bus 1 has id 11 and target -29, bus 2 has id 12 and
        // target -28. shapeHome and groupOverride hold ids, while busOrder and mixer.focusedBus
        // hold indices, so mixing them up fails the test.
        l.buses[b].busId = 10 + b;
        l.buses[b].targetLUFS = -30.0f + (float)b;
        l.busOrder[b] = 2 - b; // shown bottom up
    }
    for (int s = 0; s < kShapeCount; s++)
        l.shapeHome[s] = -1; // no home bus
    l.shapeHome[(int)ShapeType::Spot] = 11;
    // The order is {2, 1, 0}, so an event without a home goes to bus 0 at -30 if it is a Bed or a
    // Fill, and to bus 2 at -28 if it is a Clip. Override 99 matches no bus, so the Spot falls
    // back to its home id 11, which is bus 1.
    const struct {
        ShapeType shape;
        int32_t over;
        bool busTarget;
        int bus;
        float lufs;
    } cases[] = {
        {ShapeType::Spot, -1, true, 1, -29.0f},  // home bus of the shape
        {ShapeType::Spot, 12, true, 2, -28.0f},  // the override wins
        {ShapeType::Spot, 99, false, 1, -20.0f}, // an unknown override falls back
        {ShapeType::Bed, -1, true, 0, -30.0f},   // no home: beds go to the last of the order
        {ShapeType::Fill, -1, true, 0, -30.0f},
        {ShapeType::Clip, -1, true, 2, -28.0f},  // others to the first
    };
    for (const auto& c : cases) {
        eng.events.clear();
        const int e = AddEvent(c.shape, 0.0f, 1.0f);
        eng.events[(size_t)e].groupOverride = c.over;
        ui.selectionAnchor = e;
        // When this is off, the focused target must not come from the bus. The third case shows
        // it: bus 1 asks for -29 but the result is -20.
        mixer.focusedBusUsesBusTarget = c.busTarget;
        FrameUpkeep::FocusedBus();
        EXPECT_EQ(mixer.focusedBus.load(), c.bus) << (int)c.shape << " " << c.over;
        EXPECT_EQ(mixer.focusedBusTargetLUFS, c.lufs) << (int)c.shape << " " << c.over;
    }
    mixer.focusedBusUsesBusTarget = false;
}

TEST_F(FrameUpkeepTest, ScrubbingOutOfTheActiveSceneDropsIt)
{
    eng.fps = 25.0f; // half a frame: 0.02 s
    Scene sc;
    sc.inTime = 10.0f;
    sc.outTime = 20.0f;
    eng.scenes.push_back(sc);
    // At 25 fps a frame is 0.04 s, so the playhead may stray to 9.98 or 20.02. 9.99 and 20.015 lie
    // inside those limits, 9.97 and 20.03 outside. The last case is far out at 5.0 but playing,
    // which keeps the scene.
    const struct {
        float playhead;
        bool playing;
        bool kept;
    } cases[] = {
        {9.99f, false, true},  // within half a frame
        {20.015f, false, true},
        {9.97f, false, false}, // more than half a frame out
        {20.03f, false, false},
        {5.0f, true, true},    // playing through keeps it
    };
    for (const auto& c : cases) {
        ui.activeScene = 0;
        ui.activeSceneSpan[0] = 10.0f;
        ui.playhead = 15.0f;
        // A first pass with the playhead stopped at 15, well inside the scene, so that the second
        // pass sees it move from there to the case's position. The playing flag is lowered again
        // after each case for the same reason.
        FrameUpkeep::ActiveScene();
        mixer.playing.store(c.playing);
        ui.playhead = c.playhead;
        FrameUpkeep::ActiveScene();
        mixer.playing.store(false);
        EXPECT_EQ(ui.activeScene, c.kept ? 0 : -1) << c.playhead;
        // The scene index and its remembered span go together: dropping the scene sets both to -1,
        // keeping it leaves both alone.
        EXPECT_EQ(ui.activeSceneSpan[0], c.kept ? 10.0f : -1.0f) << c.playhead;
    }
}

TEST_F(FrameUpkeepTest, SceneLinkedEventsFollowTheirScene)
{
    Scene sc;
    sc.inTime = 4.0f;
    sc.outTime = 9.0f;
    eng.scenes.push_back(sc);
    const int linked = AddEvent(ShapeType::Bed, 1.0f, 1.0f);
    const int gone = AddEvent(ShapeType::Bed, 2.0f, 1.0f);
    const int free = AddEvent(ShapeType::Spot, 3.0f, 1.0f);
    eng.events[(size_t)linked].sceneLink = 0;
    eng.events[(size_t)linked].syncOffset = 0.3f;
    // There is one scene, at index 0, so link 1 points past the end. Such a link must be cut to
    // -1, leaving the event unlinked, and must not be used to read the scene list.
    eng.events[(size_t)gone].sceneLink = 1; // its scene was deleted

    g_eventsMayHaveChanged = false; // nothing changed this frame: nothing done
    FrameUpkeep::SceneLinkedEvents();
    EXPECT_EQ(eng.events[(size_t)linked].time, 1.0f);

    g_eventsMayHaveChanged = true;
    FrameUpkeep::SceneLinkedEvents();
    // The linked bed takes over the scene's whole range: it starts at 4, lasts 9 - 4 = 5 s, and
    // its sync offset of 0.3 is cleared so that its start falls exactly on the scene's start. The
    // unlinked Spot stays at 3.
    const SyncEvent& ev = eng.events.View()[(size_t)linked];
    EXPECT_EQ(ev.time, 4.0f);
    EXPECT_EQ(ev.duration, 5.0f);
    EXPECT_EQ(ev.syncOffset, 0.0f);
    EXPECT_EQ(eng.events.View()[(size_t)gone].sceneLink, -1);
    EXPECT_EQ(eng.events.View()[(size_t)free].time, 3.0f);
}

TEST_F(FrameUpkeepTest, BedSweepChecksHalfTheEventsPerSecond)
{
    for (int i = 0; i < 40; i++)
        AddEvent(ShapeType::Bed, (float)i, 1.0f);
    const double t0 = 100.0;
    FrameUpkeep::BedSweep(t0); // first pass sets the stamps
    // The window is 40 events x 0.5 per second x the gap, rounded up: 0.05 s gives 1 and 0.1 s
    // gives 2. The 0.5 s gap would give 10 but is cut to 0.1 s, so a stall doesn't cause a burst
    // of checks. No time passed means no bed is checked.
    const struct {
        double dt;
        int window;
    } cases[] = {
        {1.0 / 60.0, 1}, // 40 x 0.5 / 60, rounded up
        {0.05, 1},
        {0.1, 2},
        {0.5, 2}, // a long gap counts as 0.1 s
        {0.0, 0},
    };
    double t = t0;
    for (const auto& c : cases) {
        // BedSweep takes an absolute time and works out the gap since its last call, so the times
        // have to add up from case to case.
        t += c.dt;
        FrameUpkeep::BedSweep(t);
        EXPECT_EQ(FrameUpkeep::LastBedWindow(), c.window) << c.dt;
    }
}

TEST_F(FrameUpkeepTest, BedSweepSyncsABedWhoseFilesChanged)
{
    WavFixture::Spec spec;
    const std::string dir = TestEnv::MakeScratchDir("bed");
    ASSERT_TRUE(WavFixture::Write(dir + "/rain.wav", spec));
    const int bed = AddEvent(ShapeType::Bed, 0.0f, 4.0f);
    FrameUpkeep::BedSweep(10.0);
    // Read after the first sweep has stamped the still empty bed. The generation then serves as
    // the witness of a sync: it goes up by one when a sweep changes something and stays put when
    // it doesn't.
    const int32_t gen = g_eventsGen.load();

    // A layer added behind the sweep's back (no command told the cache).
    eng.events[(size_t)bed].pinnedFiles.push_back(dir + "/rain.wav");
    g_eventsMayHaveChanged = true;
    FrameUpkeep::BedSweep(10.016);
    EXPECT_EQ(g_eventsGen.load(), gen + 1);
    int layers = 0;
    // The comparison adds 0 or 1, so this counts the blocks that belong to the bed. One pinned
    // file must give exactly one layer.
    for (const ResultBlock& r : eng.results.View())
        layers += r.eventIdx == bed;
    EXPECT_EQ(layers, 1);

    // Unchanged: nothing more to sync.
    FrameUpkeep::BedSweep(10.032);
    // With a single bed even a 0.016 s gap rounds up to a window of one, so the bed was looked at
    // and found up to date; the sweep must not raise the generation for a mere check.
    EXPECT_EQ(g_eventsGen.load(), gen + 1);
}

TEST_F(FrameUpkeepTest, BedSweepRepairsAnUnchangedBedOnlyInItsWindow)
{
    WavFixture::Spec spec;
    const std::string dir = TestEnv::MakeScratchDir("beds");
    ASSERT_TRUE(WavFixture::Write(dir + "/air.wav", spec));
    const int n = 40;
    for (int i = 0; i < n; i++) {
        // Beds of 4 s every 5 s don't overlap, and each has one file, so there is one result block
        // per bed. That makes counting blocks the same as counting beds.
        const int e = AddEvent(ShapeType::Bed, (float)i * 5.0f, 4.0f);
        eng.events[(size_t)e].pinnedFiles.push_back(dir + "/air.wav");
    }
    // Twice: the first pass stamps each bed while the others' layers are
    // still being added.
    for (double at : {19.0, 20.0}) {
        g_eventsMayHaveChanged = true;
        FrameUpkeep::BedSweep(at);
    }
    g_eventsMayHaveChanged = false;
    ASSERT_EQ(eng.results.size(), (size_t)n);

    // Every layer block knocked out of shape without its event changing:
    // nothing in the beds' stamps says so, so only the rolling window finds them.
    auto knock = [&] {
        for (size_t j = 0; j < eng.results.size(); j++)
            eng.results[j].duration = 0.5f;
    };
    // Counts the beds brought back. The limit of 1 s lies between the 0.5 s that knock leaves and
    // the longer duration a sync gives a layer of a 4 s bed.
    auto repaired = [&] {
        int k = 0;
        for (const ResultBlock& r : eng.results.View())
            k += r.duration > 1.0f;
        return k;
    };
    knock();
    double t = 20.0;
    int32_t gen = g_eventsGen.load();
    t += 1.0 / 60.0;
    FrameUpkeep::BedSweep(t); // window of one
    // Lowered by hand after each sweep so that the next one runs with no edit announced. Then the
    // rolling window is the only thing that can find a damaged layer.
    g_eventsMayHaveChanged = false;
    EXPECT_EQ(repaired(), 1);
    EXPECT_EQ(g_eventsGen.load(), gen + 1);
    // A gap of 0.1 s gives a window of two, so the total goes from 1 to 3. The window must also
    // have moved on: checking the first bed again would leave the total at 2.
    t += 0.1;
    FrameUpkeep::BedSweep(t); // window of two
    g_eventsMayHaveChanged = false;
    EXPECT_EQ(repaired(), 3);

    // A bed an edit moved (the edit says so through the changed flag) is
    // brought up to date in the same frame, far from the window.
    int runStart = 0;
    // Finds where the run of repaired beds begins, treating the list as a ring: a repaired one
    // whose predecessor isn't. Adding n - 1 before the modulo gives bed 0 the predecessor 39. If
    // 39, 0 and 1 were repaired, the start is 39.
    for (int i = 0; i < n; i++) {
        const bool here = eng.results.View()[(size_t)i].duration > 1.0f;
        const bool before = eng.results.View()[(size_t)((i + n - 1) % n)].duration > 1.0f;
        if (here && !before)
            runStart = i;
    }
    // Half way round the ring from the repaired run, so the window can't reach this bed on the
    // next sweep; from a start of 39 it is (39 + 20) % 40 = 19. Result i is taken to belong to bed
    // i.
    const int moved = (runStart + n / 2) % n;
    eng.events[(size_t)moved].time += 1.0f;
    g_eventsMayHaveChanged = true;
    t += 1.0 / 60.0;
    FrameUpkeep::BedSweep(t);
    g_eventsMayHaveChanged = false;
    EXPECT_EQ(repaired(), 5) << "the moved bed and the one in the window";

    // The window passes over every bed in time (a frame with a job running
    // holds the sweep back, so allow for some).
    for (int f = 0; f < 3 * n && repaired() < n; f++) {
        // 35 beds are still damaged and a 1/60 s step checks one, so a full round takes about 40
        // sweeps. The limit of 120 leaves room for frames that are held back and ends the loop if
        // some bed is never reached.
        t += 1.0 / 60.0;
        FrameUpkeep::BedSweep(t);
        g_eventsMayHaveChanged = false;
    }
    EXPECT_EQ(repaired(), n);
}

TEST_F(FrameUpkeepTest, DeleteRequestWaitsForJobsThenDeletesWithUndo)
{
    AddEvent(ShapeType::Spot, 1.0f, 1.0f);
    AddEvent(ShapeType::Spot, 2.0f, 1.0f);
    ui.selectedEvents = {1};
    ui.pendingEventRemoval = 0;
    // The export must only delay the removal. The request stays in pendingEventRemoval and the
    // second call carries it out, taking event 0, so the selected event moves from index 1 to 0
    // and the selection has to move with it.
    ui.exportRunning = true;
    FrameUpkeep::DeleteRequest();
    EXPECT_EQ(eng.events.size(), 2u);
    ui.exportRunning = false;
    FrameUpkeep::DeleteRequest();
    ASSERT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(eng.events.View()[0].time, 2.0f);
    EXPECT_EQ(ui.pendingEventRemoval, -1);
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{0}) << "the selection follows the shift";
    EXPECT_TRUE(ui.projectModified);
    Undo();
    EXPECT_EQ(eng.events.size(), 2u);

    ui.pendingEventRemoval = 7; // no such event
    // An index past the end is used up without deleting anything. If it stayed, it would hit
    // whichever event later came to have that index.
    FrameUpkeep::DeleteRequest();
    EXPECT_EQ(eng.events.size(), 2u);
    EXPECT_EQ(ui.pendingEventRemoval, -1);
}

// [SECTION] library, weight and cache upkeep

TEST_F(FrameUpkeepTest, ScanNotes)
{
    const struct {
        const char* message;
        int skipped;
        NoteKind kind;
    } cases[] = {
        {"Scan cancelled - nothing was changed", 0, NoteKind::Information},
        {"Scan interrupted: out of resources - nothing was changed", 0, NoteKind::Attention},
        {"", 3, NoteKind::Information},
    };
    double t = 50.0;
    for (const auto& c : cases) {
        ui.notes.clear();
        // The notes hang on the scan ending, so a pass has to see scanning raised before it is
        // lowered. The same goes for the second scan at the end of the test.
        sfxLib.scanning.store(true);
        FrameUpkeep::LibraryUpkeep(t += 0.016);
        EXPECT_TRUE(ui.notes.empty()) << "nothing while the scan runs";
        snprintf(sfxLib.scanMessage, sizeof(sfxLib.scanMessage), "%s", c.message);
        // Only the number of entries matters for the note, so the same name is repeated.
        sfxLib.unreadableFiles.assign((size_t)c.skipped, "x.wav");
        sfxLib.scanning.store(false);
        FrameUpkeep::LibraryUpkeep(t += 0.016);
        if (c.message[0]) {
            ASSERT_EQ(ui.notes.size(), 1u) << c.message;
            EXPECT_EQ(ui.notes[0].kind, c.kind) << c.message;
        }
        if (c.skipped) {
            const UIState::Note* n = FindNote("libscanskipped");
            ASSERT_TRUE(n);
            EXPECT_EQ(n->title, "Files skipped");
            EXPECT_EQ(n->detail, "3, unsupported format");
            EXPECT_EQ(n->kind, NoteKind::Information);
        }
        const size_t count = ui.notes.size();
        // A further pass with the scan still stopped. The message and the skipped list are still
        // filled, so a step that looked at them alone would post the notes again every frame.
        FrameUpkeep::LibraryUpkeep(t += 0.016);
        EXPECT_EQ(ui.notes.size(), count) << "posted once";
    }
    // A second scan with skips replaces the note.
    sfxLib.scanning.store(true);
    FrameUpkeep::LibraryUpkeep(t += 0.016);
    // Five skips after the earlier three. The notes aren't cleared in between, so the key must
    // find the old note and replace it: still one note, now reading 5.
    sfxLib.unreadableFiles.assign(5, "y.wav");
    sfxLib.scanning.store(false);
    FrameUpkeep::LibraryUpkeep(t += 0.016);
    int skippedNotes = 0;
    for (const UIState::Note& n : ui.notes)
        skippedNotes += n.key == "libscanskipped";
    EXPECT_EQ(skippedNotes, 1);
    EXPECT_EQ(FindNote("libscanskipped")->detail, "5, unsupported format");
}

TEST_F(FrameUpkeepTest, FinishedScansPostANoteEach)
{
    // Each merged scan gets a note with the library's name in its key, so two libraries finishing
    // in one frame don't overwrite each other. There is a single doneText, and the last entry wins
    // it. The list is emptied so that the next frame doesn't announce the scans again.
    sfxLib.mergedScans = {{"Rain", 1}, {"Doors", 12}};
    FrameUpkeep::LibraryUpkeep(10.0);
    ASSERT_TRUE(FindNote("libscan:Rain"));
    EXPECT_EQ(FindNote("libscan:Rain")->detail, "Rain, 1 file");
    EXPECT_EQ(FindNote("libscan:Doors")->detail, "Doors, 12 files");
    EXPECT_EQ(FindNote("libscan:Doors")->title, "Library scanned");
    EXPECT_EQ(ui.doneText, "Scanned Doors, 12 files");
    EXPECT_TRUE(sfxLib.mergedScans.empty());
}

TEST_F(FrameUpkeepTest, WeightLandingSetsClipResultAndModified)
{
    const int e = AddEvent(ShapeType::Clip, 0.0f, 1.0f);
    snprintf(eng.events[(size_t)e].pinnedFile, sizeof(SyncEvent::pinnedFile), "%s", "/sounds/door.wav");
    // A negative weight marks a clip as not measured yet; zero is a valid result.
    eng.events[(size_t)e].clipWeight = -1.0f;
    ResultBlock r;
    r.eventIdx = e;
    r.weight = 0.0f;
    eng.results.push_back(r);
    // Puts a finished measurement into the queue by hand, as the worker would. It carries only the
    // file path, so the landing has to find the event by its pinned file and then the result
    // blocks by their event index.
    g_weightMeasure.done.Push({"/sounds/door.wav", 0.75f});
    FrameUpkeep::LibraryUpkeep(10.0);
    EXPECT_EQ(eng.events.View()[(size_t)e].clipWeight, 0.75f);
    EXPECT_EQ(eng.results.View()[0].weight, 0.75f);
    EXPECT_TRUE(ui.projectModified);
}

TEST_F(FrameUpkeepTest, WeightMissIsNotRetriedUntilTheLibrariesChange)
{
    const std::string dir = TestEnv::MakeScratchDir("weights");
    const std::string path = dir + "/late.wav";
    const int e = AddEvent(ShapeType::Clip, 0.0f, 1.0f);
    snprintf(eng.events[(size_t)e].pinnedFile, sizeof(SyncEvent::pinnedFile), "%s", path.c_str());
    eng.events[(size_t)e].clipWeight = -1.0f;

    // The file doesn't exist yet. A miss is remembered but not entered in attempted, which holds
    // what was really queued.
    FrameUpkeep::LibraryUpkeep(Seams::MonoSeconds()); // not there: a miss
    EXPECT_EQ(g_weightMeasure.attempted.count(path), 0u);
    ASSERT_TRUE(WavFixture::Write(path, WavFixture::Spec()));
    clocks.Advance(2.1);
    FrameUpkeep::LibraryUpkeep(Seams::MonoSeconds());
    // The file is there by now, but the miss still stands. Both waits are 2.1 s, so the added
    // library is the only thing that sets the next pass apart from this one and must be what lets
    // the retry through.
    EXPECT_EQ(g_weightMeasure.attempted.count(path), 0u) << "a recent miss waits";

    SyntheticLibrary::Builder b("Other");
    b.Add("other.wav");
    sfxLib.libraries.push_back(b.Build());
    clocks.Advance(2.1);
    FrameUpkeep::LibraryUpkeep(Seams::MonoSeconds());
    EXPECT_EQ(g_weightMeasure.attempted.count(path), 1u) << "queued after the libraries changed";
    // Waits for the worker to finish. The weight reaches the event only in the following upkeep
    // pass, which takes it from the queue on this thread.
    WeightMeasure::JoinForTests();
    FrameUpkeep::LibraryUpkeep(Seams::MonoSeconds());
    EXPECT_GE(eng.events.View()[(size_t)e].clipWeight, 0.0f);
}

TEST_F(FrameUpkeepTest, ScrubbingLastsAFractionOfASecondAfterTheLastMove)
{
    mixer.cacheReady.store(true);
    ui.playhead = 1.0f;
    // The first pass only takes note of the playhead. A move is a difference from the pass before,
    // so without this one the first case would have nothing to compare with.
    FrameUpkeep::CacheUpkeep(10.0);
    EXPECT_FALSE(FrameUpkeep::Scrubbing());
    // The last move while stopped is at 10.02, so 10.16 is 0.14 s later and still scrubbing, while
    // 10.18 is 0.16 s later and no longer is. At 10.20 the playhead moves because of playback,
    // which doesn't count.
    const struct {
        double at;
        float playhead;
        bool playing;
        bool scrubbing;
    } cases[] = {
        {10.02, 1.5f, false, true}, // moved while stopped
        {10.10, 1.5f, false, true}, // 0.08 s after
        {10.16, 1.5f, false, true}, // 0.14 s after
        {10.18, 1.5f, false, false},
        {10.20, 2.0f, true, false}, // playing is not scrubbing
        {10.22, 2.5f, false, true},
    };
    for (const auto& c : cases) {
        mixer.playing.store(c.playing);
        ui.playhead = c.playhead;
        FrameUpkeep::CacheUpkeep(c.at);
        EXPECT_EQ(FrameUpkeep::Scrubbing(), c.scrubbing) << c.at;
    }
    mixer.playing.store(false);
}

TEST_F(FrameUpkeepTest, EventEQFollowsTheEventWithoutACommand)
{
    const int e = AddEvent(ShapeType::Spot, 0.0f, 1.0f);
    mixer.cacheReady.store(true);
    {
        // Held in a scope of its own so that it is free again before the upkeep runs: a std::mutex
        // can't be taken twice by the same thread.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.emplace_back();
        mixer.blocks.back().eventIndex = e;
    }
    FrameUpkeep::CacheUpkeep(10.0);
    SyncEvent::EventEQ& eq = eng.events[(size_t)e].eq;
    eq.bypass = false;
    eq.lowCut = 200.0f;
    // The EQ fields are plain values that tell nobody when they change. Whoever edits them raises
    // this generation, and that is what makes the next pass copy them to the block.
    g_eventEQGen.fetch_add(1);
    FrameUpkeep::CacheUpkeep(10.016);
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    EXPECT_EQ(mixer.blocks[0].eqSettings, EventEQSettings(eq));
    mixer.blocks.clear();
}

// The sync is skipped while nothing it depends on moved; each of its
// inputs alone must bring the next frame's sync, and so must the 0.25 s
// refresh. The event's EQ is changed before every step without a bump, so a
// block that takes it proves the sync ran.
TEST_F(FrameUpkeepTest, EventEQSyncRunsOnEachInputChangeAndEveryQuarterSecond)
{
    const int e = AddEvent(ShapeType::Spot, 0.0f, 1.0f);
    mixer.cacheReady.store(true);
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.emplace_back();
        mixer.blocks.back().eventIndex = e;
    }
    double now = 10.0;
    // The first sync, at 10.0. It gives the pass its remembered inputs and starts the quarter
    // second, so the first "nothing" step really has nothing new to see.
    FrameUpkeep::CacheUpkeep(now);
    // The last input change is the event count. 0.24 s later is too early for the refresh; 0.026 s
    // more makes 0.266 s and brings it. The two export steps belong together: the bump made during
    // the export is not acted on but not lost either, and the first pass after it catches up.
    const struct {
        const char* what;
        double after; // seconds since the previous step
        std::function<void()> change;
        bool synced;
    } cases[] = {
        {"nothing", 0.016, [] {}, false},
        {"EQ generation", 0.016, [] { g_eventEQGen.fetch_add(1); }, true},
        {"nothing again", 0.016, [] {}, false},
        {"cache version", 0.016, [] { mixer.cacheGen++; }, true},
        {"results generation", 0.016, [] { eng.resultsGen++; }, true},
        {"block count",
         0.016,
         [] {
             std::lock_guard<std::mutex> lock(mixer.cacheMutex);
             mixer.blocks.emplace_back(); // a block of no event
         },
         true},
        {"event count", 0.016, [] { AddEvent(ShapeType::Spot, 5.0f, 1.0f); }, true},
        {"0.24 s later", 0.24, [] {}, false},
        {"0.25 s after the last sync", 0.026, [] {}, true},
        {"export running", 0.016, [] { g_eventEQGen.fetch_add(1); ui.exportRunning = true; }, false},
        {"export ended", 0.016, [] { ui.exportRunning = false; }, true},
    };
    float lowCut = 100.0f;
    for (const auto& c : cases) {
        // Fetched anew in each round, and again by index for the check, because the event count
        // step appends to the list and a reference from before could be left dangling.
        SyncEvent::EventEQ& eq = eng.events[(size_t)e].eq;
        eq.bypass = false;
        // 110, 120, 130 and so on: a value no earlier step has used, so a block that still holds
        // an older setting can't match by chance.
        eq.lowCut = lowCut += 10.0f;
        c.change();
        FrameUpkeep::CacheUpkeep(now += c.after);
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        EXPECT_EQ(mixer.blocks[0].eqSettings == EventEQSettings(eng.events[(size_t)e].eq), c.synced) << c.what;
    }
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    mixer.blocks.clear();
}

// An edit that moved many blocks leaves the render walking every block; the
// next frame's upkeep gives it its index again, though not while a job or an
// export may be changing the blocks.
TEST_F(FrameUpkeepTest, TheRenderGetsItsBlockIndexBackAfterAnEditDroppedIt)
{
    mixer.cacheReady.store(true);
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        // Blocks of 1 s starting every 0.5 s, so neighbours overlap and several can sound at one
        // time.
        for (int i = 0; i < 1500; i++) {
            CachedAudio b;
            b.overviewPeak = std::vector<float>();
            b.overviewRms = std::vector<float>();
            b.start = b.nominalStart = 0.5f * (float)i;
            b.duration = 1.0f;
            mixer.blocks.push_back(std::move(b));
        }
    }
    // Takes the cache lock itself, so it must not be called while the test holds that lock.
    auto indexed = [] {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        return mixer.blockIndex != nullptr;
    };
    FrameUpkeep::CacheUpkeep(10.0);
    ASSERT_TRUE(indexed()) << "a cache without an index gets one";
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.DropBlockIndexLocked();
    }
    ui.exportRunning = true;
    FrameUpkeep::CacheUpkeep(10.016);
    EXPECT_FALSE(indexed()) << "not while an export runs";
    ui.exportRunning = false;
    // Nothing has touched the blocks since the export ended, so the index that comes back is due
    // to this call alone. It also has to free the dropped index, which was kept in retiredIndex
    // until then.
    FrameUpkeep::TimerAudioUpkeep();
    EXPECT_TRUE(indexed()) << "the idle timer's upkeep too";
    EXPECT_FALSE(mixer.retiredIndex) << "the dropped one is freed";

    // Every block dragged ten minutes on: noted one by one until the index is
    // crowded, and then built anew.
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        // Both start times move together, so the blocks are dragged and not trimmed. Each move is
        // reported under the cache lock, right after the block has changed.
        for (size_t i = 0; i < mixer.blocks.size(); i++) {
            mixer.blocks[i].start += 600.0f;
            mixer.blocks[i].nominalStart += 600.0f;
            mixer.NoteBlockMovedLocked(i);
        }
    }
    FrameUpkeep::CacheUpkeep(10.032);
    ASSERT_TRUE(indexed());
    // An empty list of moved blocks tells a freshly built index from the old one with 1500
    // corrections hanging on it.
    EXPECT_TRUE(mixer.blockIndex->moved.empty());
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    mixer.blocks.clear();
}

TEST_F(FrameUpkeepTest, CacheUpkeepKeepsBlocksResidentAroundThePlayhead)
{
    WavFixture::Spec spec;
    spec.frames = 4800;
    spec.gen = WavFixture::Sine(440.0, 48000.0);
    const std::string path = TestEnv::MakeScratchDir("residency-frame") + "/tone.wav";
    ASSERT_TRUE(WavFixture::Write(path, spec));
    const int e = AddEvent(ShapeType::Spot, 100.0f, 0.1f);
    ResultBlock r;
    r.filepath = path;
    r.sourceDuration = 0.1f;
    r.duration = 0.1f;
    r.startTime = 100.0f;
    r.eventIdx = e;
    r.uid = 77;
    eng.results.push_back(r);
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.sampleRate = 48000;
        CachedAudio b;
        b.start = 100.0f;
        b.duration = 0.1f;
        b.frames = 4800;
        b.left.assign(4800, 0.5f);
        b.resultIndex = 0;
        b.uid = 77;
        b.eventIndex = e;
        mixer.blocks.push_back(std::move(b));
        mixer.blockCount = 1;
    }
    mixer.cacheReady.store(true);
    // The block starts at 100 s, so a playhead at 0 is far enough away for its samples to be
    // dropped.
    mixer.playhead = 0;
    auto evicted = [] {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        return mixer.blocks[0].evicted;
    };

    // An export holds the pass back; the frame after it evicts the far block.
    ui.exportRunning = true;
    FrameUpkeep::CacheUpkeep(10.0);
    EXPECT_FALSE(evicted());
    ui.exportRunning = false;
    FrameUpkeep::CacheUpkeep(10.016);
    EXPECT_TRUE(evicted());

    // A seek next to it brings its samples back through the restore worker.
    ReseatMixerPlayhead(99.0f);
    // Real time, unlike the pinned clock advanced in the loop, because the restore runs on a
    // worker thread that needs real time to finish. If the samples never come back, the test fails
    // after 20 s instead of hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    double now = 10.032;
    // evicted takes the cache lock and gives it back on each round, which leaves the worker a
    // chance to put the samples in. The upkeep has to keep running too, with its time moving on.
    while (evicted() && std::chrono::steady_clock::now() < until) {
        clocks.Advance(0.3);
        FrameUpkeep::CacheUpkeep(now += 0.3);
        std::this_thread::yield();
    }
    EXPECT_FALSE(evicted());
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        EXPECT_EQ(mixer.blocks[0].left.size(), 4800u);
        mixer.blocks.clear();
        mixer.blockCount = 0;
    }
    // The seek changed the global mixer, which outlives this test, so its position is put back by
    // hand.
    mixer.pendingSeek = std::numeric_limits<int64_t>::lowest();
    mixer.playhead = 0;
}

// [SECTION] dropped audio

struct DropTest : FrameUpkeepTest {
    // The playhead is at 3 and the scene starts at 10, so the start time of a new event tells
    // which way a drop went: 10 for the scene, 3 for the playhead.
    std::vector<std::string> files;
    void SetUp() override
    {
        FrameUpkeepTest::SetUp();
        const std::string dir = TestEnv::MakeScratchDir("drop");
        double freq = 220.0;
        for (const char* name : {"wind.wav", "hum.wav"}) {
            WavFixture::Spec spec;
            spec.channels = 2;
            spec.gen = WavFixture::Sine(freq *= 2.0, 48000.0); // distinct files, not one file twice
            ASSERT_TRUE(WavFixture::Write(dir + "/" + name, spec));
            files.push_back(dir + "/" + name);
        }
        Scene sc;
        sc.inTime = 10.0f;
        sc.outTime = 20.0f;
        eng.scenes.push_back(sc);
        ui.playhead = 3.0f;
    }
    // Fills in what a drop from outside leaves in ui: the paths, whether the modifier was held,
    // and the scene under the pointer, with -1 for none. Hover flags for the bed panel and the
    // library tab are set by the tests that need them.
    void Drop(bool alt, int scene = -1)
    {
        ui.droppedAudioPaths = files;
        ui.dropOptionHeld = alt;
        ui.externalDragScene = scene;
    }
    static int Beds()
    {
        int n = 0;
        for (const SyncEvent& ev : eng.events.View())
            n += ev.shape == ShapeType::Bed;
        return n;
    }
};

// Everything speaks for the selected bed here, the modifier and the selection, except the scene.
// The scene must win: the old bed stays as it was and a new one starts at 10. The scene is then
// reset to -1 so that it can't claim the next drop.
TEST_F(DropTest, SceneWinsEvenWithAlt)
{
    const int bed = AddEvent(ShapeType::Bed, 0.0f, 2.0f);
    ui.selectedEvents = {bed};
    Drop(true, 0);
    FrameUpkeep::DroppedAudio();
    ASSERT_EQ(eng.events.size(), 2u);
    const SyncEvent& made = eng.events.View()[1];
    EXPECT_EQ(made.shape, ShapeType::Bed);
    EXPECT_EQ(made.time, 10.0f);
    EXPECT_EQ(made.pinnedFiles.size(), 2u);
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{1});
    EXPECT_EQ(ui.pendingRecacheEvent, 1);
    EXPECT_TRUE(ui.droppedAudioPaths.empty());
    EXPECT_EQ(ui.externalDragScene, -1);
    EXPECT_TRUE(Undo());
}

// The modifier adds to a bed only when that bed is the whole selection. With a Spot selected as
// well the target is no longer clear, so a new locked bed is made at the playhead and becomes the
// selection.
TEST_F(DropTest, AltAddsToTheOneSelectedBedElseMakesALockedBed)
{
    const int bed = AddEvent(ShapeType::Bed, 0.0f, 2.0f);
    const int spot = AddEvent(ShapeType::Spot, 1.0f, 2.0f);
    ui.selectedEvents = {bed};
    Drop(true);
    FrameUpkeep::DroppedAudio();
    EXPECT_EQ(eng.events.size(), 2u);
    EXPECT_EQ(eng.events.View()[(size_t)bed].pinnedFiles.size(), 2u);

    ui.selectedEvents = {bed, spot}; // two selected: a new bed, even with a bed among them
    Drop(true);
    FrameUpkeep::DroppedAudio();
    ASSERT_EQ(Beds(), 2);
    const int made = (int)eng.events.size() - 1;
    EXPECT_EQ(eng.events.View()[(size_t)made].time, 3.0f);
    EXPECT_TRUE(eng.events.View()[(size_t)made].locked);
    EXPECT_EQ(eng.events.View()[(size_t)made].pinnedFiles.size(), 2u);
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{made});
    EXPECT_EQ(ui.selectionAnchor, made);
}

// Without the modifier and with nothing selected, the panel's hover flag and the focused event
// decide. The files go to the existing bed, which then asks for its own recache instead of a full
// update.
TEST_F(DropTest, BedPanelDropAddsToTheFocusedBed)
{
    const int bed = AddEvent(ShapeType::Bed, 0.0f, 2.0f);
    ui.selectionAnchor = bed;
    ui.bedDropHover = true;
    Drop(false);
    FrameUpkeep::DroppedAudio();
    EXPECT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(eng.events.View()[(size_t)bed].pinnedFiles.size(), 2u);
    EXPECT_EQ(ui.pendingRecacheEvent, bed);
}

// A palette changes the library and not the session: no event is made and Undo has nothing to take
// back. The files are read in a job, so the new library is there only once that job has ended.
TEST_F(DropTest, LibraryTabMakesAPaletteWithoutUndo)
{
    const size_t before = sfxLib.libraries.size();
    ui.libraryDropHover = true;
    Drop(false);
    FrameUpkeep::DroppedAudio();
    EXPECT_TRUE(ui.busyRunning.load());
    EXPECT_STREQ(ui.busyLabel, "Analysing the files\u2026");
    FinishBusyJobForTest();
    ASSERT_EQ(sfxLib.libraries.size(), before + 1);
    EXPECT_EQ(sfxLib.libraries.back().files.size(), 2u);
    EXPECT_FALSE(Undo());
    EXPECT_TRUE(eng.events.empty());
    EXPECT_EQ(ui.activeTab, 2);
    ui.activeTab = 0;
    sfxLib.libraries.resize(before);
}

TEST_F(DropTest, PlainDropDuringAnExportWaitsThenAddsClips)
{
    ui.exportRunning = true;
    Drop(false);
    FrameUpkeep::DroppedAudio();
    EXPECT_EQ(ui.droppedAudioPaths.size(), 2u) << "held while the export runs";
    EXPECT_FALSE(ui.busyRunning.load());

    ui.exportRunning = false;
    // The same drop, untouched since the first call, now goes through. The job makes one clip per
    // file, both at 3.0, selects them and leaves needsAudioUpdate for a later frame to pick up.
    FrameUpkeep::DroppedAudio();
    EXPECT_TRUE(ui.droppedAudioPaths.empty());
    EXPECT_STREQ(ui.busyLabel, "Adding the files\u2026");
    FinishBusyJobForTest();
    ASSERT_EQ(eng.events.size(), 2u);
    for (const SyncEvent& ev : eng.events.View())
        EXPECT_EQ(ev.shape, ShapeType::Clip);
    EXPECT_EQ(eng.events.View()[0].time, 3.0f);
    EXPECT_EQ(eng.events.View()[1].time, 3.0f) << "all at the playhead, each on its own track";
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0, 1}));
    EXPECT_TRUE(ui.needsAudioUpdate);
    EXPECT_TRUE(Undo());
}

TEST_F(DropTest, DropRefusedByATraceAnalysisStaysQueued)
{
    ui.traceRunning = true;
    Drop(false);
    FrameUpkeep::DroppedAudio();
    EXPECT_EQ(ui.droppedAudioPaths.size(), 2u);
    // A refused drop stays queued to be tried again, so it must not record an undo step; otherwise
    // each further try would add another empty one.
    EXPECT_FALSE(Undo());
    ui.traceRunning = false;
}

} // namespace

namespace {

TEST_F(FrameUpkeepTest, MonoFilesOfOneTakeBecomeOneMultichannelClip)
{
    const std::string dir = TestEnv::MakeScratchDir("take");
    std::vector<std::string> files;
    int k = 0;
    // Six mono files that share the name "take" and differ in the channel part. The tones run from
    // 100 to 600 Hz, so no two files have the same content.
    for (const char* role : {"L", "R", "C", "LFE", "Ls", "Rs"}) {
        WavFixture::Spec spec;
        spec.gen = WavFixture::Sine(100.0 * ++k, 48000.0);
        files.push_back(dir + "/take." + role + ".wav");
        ASSERT_TRUE(WavFixture::Write(files.back(), spec));
    }
    ui.droppedAudioPaths = files;
    // The drop takes two rounds. This call sees the files as one take and starts the job that
    // joins them; its completion queues the joined file as a new drop, which the second call then
    // adds like any single file.
    FrameUpkeep::DroppedAudio();
    EXPECT_STREQ(ui.busyLabel, "Preparing multichannel\u2026");
    EXPECT_TRUE(ui.droppedAudioPaths.empty()) << "the job has the drop";
    FinishBusyJobForTest(); // the completion puts the landed file back, held
    ASSERT_EQ(ui.droppedAudioPaths.size(), 1u);
    // A find result of 0 means that the path begins with the test's home directory.
    EXPECT_EQ(ui.droppedAudioPaths[0].find(TestEnv::Home()), 0u) << ui.droppedAudioPaths[0];

    FrameUpkeep::DroppedAudio();
    EXPECT_STREQ(ui.busyLabel, "Adding the files\u2026");
    FinishBusyJobForTest();
    ASSERT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(eng.events.View()[0].shape, ShapeType::Clip);
    Engine::ClipHeader header;
    ASSERT_TRUE(Engine::ReadClipHeaderCached(eng.events.View()[0].pinnedFile, header));
    // One channel for each of the six mono files, read from the header of the file the clip points
    // to.
    EXPECT_EQ(header.channels, 6);
}

} // namespace

namespace {

// A blocking job owns the session: the frame reads none of it meanwhile
// (run under ThreadSanitizer, a read of the events here is a race).
TEST_F(FrameUpkeepTest, NothingReadsTheSessionWhileAJobAddsEvents)
{
    // A scene, a bed, a focused event and an active scene, so that the frame's session steps would
    // all have something to read if they ran during the job.
    Scene sc;
    sc.inTime = 0.0f;
    sc.outTime = 100.0f;
    eng.scenes.push_back(sc);
    AddEvent(ShapeType::Bed, 1.0f, 1.0f);
    ui.selectionAnchor = 0;
    ui.activeScene = 0;
    // Holds the job back until the test has checked that it runs and has set up its frames.
    // Without it the job could be over before the first frame, and the two threads would never
    // overlap.
    std::atomic<bool> go{false};
    StartBusyWork(
        "Adding the files\u2026",
        [&go] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 2000; i++) {
                EventsPushGuard guard;
                eng.AddEvent((float)i, ShapeType::Spot, 0.5f);
            }
        },
        false, -1.0f);
    ASSERT_TRUE(ui.busyRunning.load());
    ImGuiHarness h;
    g_eventsMayHaveChanged = true;
    go.store(true);
    while (!ui.busyFinished.load()) {
        // Moves the playhead each frame, which would give the scene and scrubbing checks a reason
        // to look at the session. The changed flag raised above does the same for the event
        // checks.
        ui.playhead += 0.01f;
        h.Frame([] { FrameUpkeep::Run(); });
    }
    FinishBusyJobForTest();
    // The bed made at the start and the 2000 events of the job: none lost and none added by the
    // frames in between.
    EXPECT_EQ(eng.events.size(), 2001u);
}

} // namespace

// The event menu's Fit to Cut is carried out by the frame's landings, from
// the newest conform of the session's history.
TEST_F(FrameUpkeepTest, TheEventMenusFitToCutIsCarriedOutByTheLandings)
{
    // Old A, B, C of 48 frames at 24 fps; the new cut is A, C, B.
    PictureConform::ConformMap map;
    map.fps = PictureConform::Rational{24, 1};
    map.oldMovie.frames = map.newMovie.frames = 144;
    map.oldMovie.file = "old.mov";
    map.newMovie.file = "new.mov";
    // A stays at 0, C moves from 96 to 48 and B from 48 to 96, so the offsets are 0, -48 and +48
    // frames.
    const int32_t places[3][2] = {{0, 0}, {96, 48}, {48, 96}}; // old start, new start
    for (const auto& p : places) {
        PictureConform::Region r;
        r.oldStart = p[0];
        r.oldEnd = p[0] + 48;
        r.newStart = p[1];
        r.newEnd = p[1] + 48;
        r.offset = p[1] - p[0];
        map.regions.push_back(r);
    }
    std::sort(map.regions.begin(), map.regions.end(),
              [](const PictureConform::Region& a, const PictureConform::Region& b) { return a.newStart < b.newStart; });
    eng.conformHistory = {ConformHistoryText(map, 0.0, 0.0, "2026-01-01 10:00")};
    video = VideoPlayer();
    video.loaded = true;
    ui.videoPath = "/movies/new.mov";
    // A Spot over old frames 40..56, its sync point in A.
    const int i = AddEvent(ShapeType::Spot, 44.0f / 24.0f, 16.0f / 24.0f);
    // The event's time is its sync point, frame 44, and the offset of 4 puts its start at 40. With
    // 16 frames it ends at 56, so the old cut at 48 splits it into 8 frames of A and 8 of B.
    eng.events[(size_t)i].syncOffset = 4.0f / 24.0f;
    eng.events[(size_t)i].conformFlags = 1;
    ui.selectedEvents = {i};

    // Only leaves a request behind; the Landings call after it does the work and clears the
    // request.
    EventMenu::FitToCut();
    FrameUpkeep::Landings();
    EXPECT_FALSE(g_conformFitRequest);
    EXPECT_EQ(ui.statusText, "Fit to the cut: 1 event, now 2");
    ASSERT_EQ(eng.events.size(), 2u);
    // The second part begins at old frame 48, the start of B, which the new cut shows at 48 + 48 =
    // 96, or 4 s at 24 fps.
    EXPECT_NEAR(eng.events.View()[1].time, 96.0 / 24.0, 1e-5);
    video = VideoPlayer();
}

// Mark OK after a conform: one undo step, and the review's counts follow
// within the flag poll's 15 frames, also back on undo.
TEST_F(FrameUpkeepTest, MarkOKClearsTheFlagsAndTheReviewCountsFollow)
{
    const int moved = AddEvent(ShapeType::Spot, 2.0f, 0.5f);
    const int crossing = AddEvent(ShapeType::Spot, 4.0f, 0.5f);
    const int parked = AddEvent(ShapeType::Spot, 60.0f, 0.5f);
    eng.events[(size_t)moved].conformFlags = PictureConform::Retimed;
    eng.events[(size_t)crossing].conformFlags = PictureConform::CrossesEdit;
    // This flag isn't one of those that need checking, so toCheck is 2 and not 3. The event is
    // counted in removedEvents instead.
    eng.events[(size_t)parked].conformFlags = 0x080;
    g_conformView.valid = true;
    g_conformView.changes = 3;
    ConformRefreshCounts();
    ASSERT_EQ(g_conformView.toCheck, 2);
    // The flags are looked at once in 15 frames, so 15 calls are sure to include a look, whichever
    // frame the count stands at.
    const auto frames = [] {
        for (int k = 0; k < 15; ++k)
            FrameUpkeep::Landings();
    };
    frames(); // the flagged events take their signatures

    ui.selectedEvents = {moved, crossing};
    const size_t steps = g_undoStack.size();
    EventMenu::MarkOK();
    // Two events are cleared, but they share one step, so a single undo brings both flags back.
    // The parked event isn't selected and keeps its flag.
    EXPECT_EQ(g_undoStack.size(), steps + 1);
    frames();
    EXPECT_EQ(eng.events.View()[(size_t)moved].conformFlags, 0);
    EXPECT_EQ(eng.events.View()[(size_t)crossing].conformFlags, 0);
    EXPECT_EQ(eng.events.View()[(size_t)parked].conformFlags, 0x080);
    EXPECT_EQ(g_conformView.toCheck, 0);
    EXPECT_EQ(g_conformView.removedEvents, 1);
    EXPECT_EQ(g_conformView.summary.find("to check"), std::string::npos) << g_conformView.summary;

    // The last flagged event marked OK: nothing is left to count.
    ui.selectedEvents = {parked};
    EventMenu::MarkOK();
    frames();
    EXPECT_EQ(g_conformView.removedEvents, 0);
    EXPECT_EQ(g_conformView.summary.find("removed"), std::string::npos) << g_conformView.summary;

    // Two undos for the two MarkOK calls, the parked event first and then the pair. The counts
    // aren't part of this check until the poll has run again, so the frames have to pass before
    // they read 2 and 1.
    ASSERT_TRUE(Undo());
    ASSERT_TRUE(Undo());
    frames();
    EXPECT_EQ(eng.events.View()[(size_t)crossing].conformFlags, PictureConform::CrossesEdit);
    EXPECT_EQ(g_conformView.toCheck, 2);
    EXPECT_EQ(g_conformView.removedEvents, 1);
    EXPECT_NE(g_conformView.summary.find(", 2 to check"), std::string::npos) << g_conformView.summary;
}
