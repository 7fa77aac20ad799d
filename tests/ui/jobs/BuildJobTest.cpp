/*
 * Runs whole builds against a small library of door sounds: a test fills eng.events, sets
 * ui.pendingBuild and perhaps a work area or event list, starts the job and polls it to its
 * tear-down. Blocks planted by AddOld carry the name "old", which is how Count tells them from
 * newly cast ones. The session, the window hooks and the after-event callback are globals, so the
 * fixture resets them around each test. BuildRange is checked apart, with no session at all.
 */
#include "ui/jobs/BuildJob.h"

#include "audio/cache/AudioMixerState.h"
#include "library/LibraryState.h"
#include "model/BusyWork.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "tests/casting/CastFixtures.h"
#include "tests/support/SyntheticLibrary.h"
#include "tests/support/TestSession.h"
#include "ui/jobs/BuildReport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using CastFixtures::Event;

namespace {

struct BuildJobTest : testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        ResetBuildReport();
        SyntheticLibrary::Builder b("Doors");
        CastFixtures::AddFiles(b, "door", 10, "door wood");
        sfxLib.libraries.push_back(b.Build());
        // Reporting hangs on the tear-down hook, so without it the notes and status text read by
        // the failing-events test would not be posted.
        GetMainWindowHooks().busyTornDown = []() { ReportBuildNotes(); };
    }
    void TearDown() override
    {
        // Cleared here as well as in the cancel test, because a failed ASSERT there would skip its
        // own clearing and leave the callback set for the next test.
        g_afterBuildEventForTests = nullptr;
        GetMainWindowHooks().busyTornDown = nullptr;
        ResetSessionForTest();
    }
    static void AddEvent(float time, float duration, const char* keywords = "door", bool locked = false)
    {
        SyncEvent ev = Event(ShapeType::Spot, time, duration, 0.5f, 0.5f, keywords);
        ev.locked = locked;
        eng.events.push_back(ev);
    }
    // A result from an earlier build.
    static void AddOld(int eventIdx)
    {
        // The event must be added first: its time is read here by index, and an index is simply
        // the order of the AddEvent calls.
        ResultBlock r;
        r.eventIdx = eventIdx;
        r.startTime = eng.events[(size_t)eventIdx].time;
        r.duration = 0.5f;
        r.name = "old";
        eng.results.push_back(r);
    }
    static int Count(int eventIdx, bool old)
    {
        return (int)std::count_if(eng.results.begin(), eng.results.end(), [&](const ResultBlock& r) {
            return r.eventIdx == eventIdx && (r.name == "old") == old;
        });
    }
    // The frames the main window runs until the build's tear-down.
    static void RunPendingBuild()
    {
        // A failed ASSERT returns only from this helper; the calling test carries on.
        ASSERT_TRUE(StartPendingBuild());
        // The worker raises busyFinished, but the tear-down happens in PollBusyWork on this
        // thread. Waiting first makes a single poll enough.
        while (!ui.busyFinished.load())
            std::this_thread::yield();
        ui.PollBusyWork();
        ASSERT_FALSE(ui.busyRunning.load());
    }
};

TEST(BuildRangeTable, WorkAreaElseSceneElseNone)
{
    Scene scene;
    scene.inTime = 30.0f;
    scene.outTime = 45.0f;
    const struct {
        float in, out;
        const Scene* scene;
        float start, end;
    } cases[] = {
        {10.0f, 20.0f, &scene, 10.0f, 20.0f}, // the work area wins
        {0.0f, 20.0f, nullptr, 0.0f, 20.0f},  // In at 0 counts
        {20.0f, 20.0f, &scene, 30.0f, 45.0f}, // empty work area: the scene
        {25.0f, 10.0f, &scene, 30.0f, 45.0f}, // reversed: the scene
        {-1.0f, 20.0f, &scene, 30.0f, 45.0f}, // no In
        {-1.0f, -1.0f, nullptr, -1.0f, -1.0f}, // the whole session
    };
    for (const auto& c : cases) {
        // Both start at 0, so the last row, which expects -1 and -1, also proves that the outputs
        // are written when there is no range.
        float s = 0.0f, e = 0.0f;
        BuildRange(c.in, c.out, c.scene, s, e);
        EXPECT_EQ(s, c.start) << c.in << ".." << c.out;
        EXPECT_EQ(e, c.end) << c.in << ".." << c.out;
    }
}

TEST_F(BuildJobTest, WorkAreaCastsOverlappingEventsAndKeepsTheRest)
{
    AddEvent(5.0f, 7.0f);  // 5..12 overlaps 10..20
    AddEvent(2.0f, 8.0f);  // 2..10 ends at the range start
    AddEvent(14.0f, 2.0f, "door", true); // locked
    for (int i = 0; i < 3; i++)
        AddOld(i);
    // Event 1 ends at exactly 10, and touching the start is not overlapping. Event 2 lies inside
    // at 14..16 but is locked. That leaves event 0 as the only one to cast, hence a total of 1.
    ui.workAreaIn = 10.0f;
    ui.workAreaOut = 20.0f;
    ui.pendingBuild = BuildRequest::Build;
    RunPendingBuild();
    EXPECT_EQ(Count(0, true), 0);
    EXPECT_GT(Count(0, false), 0);
    EXPECT_EQ(Count(1, true), 1);
    EXPECT_EQ(Count(1, false), 0);
    EXPECT_EQ(Count(2, true), 1);
    EXPECT_EQ(ui.busyEventsTotal.load(), 1);
    // This includes event 1, which was outside the range and never cast: a build leaves the whole
    // session locked.
    for (const SyncEvent& ev : eng.events)
        EXPECT_TRUE(ev.locked);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
    EXPECT_GT(mixer.blockCount, 0); // the cache was rebuilt
}

TEST_F(BuildJobTest, CancelAfterThreeOfTenKeepsWhatFinished)
{
    for (int i = 0; i < 10; i++)
        AddEvent(2.0f * (float)i, 1.0f);
    for (int i = 0; i < 10; i++)
        AddOld(i);
    // Called with the number of events done so far, so at 3 events 0, 1 and 2 are finished and the
    // cancel takes hold before event 3.
    g_afterBuildEventForTests = [](int done) {
        if (done == 3)
            ui.busyCancel.store(true);
    };
    ui.pendingBuild = BuildRequest::Build;
    RunPendingBuild();
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(Count(i, true), 0) << i; // old results went when the build began
        if (i < 3)
            EXPECT_GT(Count(i, false), 0) << i;
        else
            EXPECT_EQ(Count(i, false), 0) << i;
        // The seven events that were never reached are locked too, although they now have no
        // results.
        EXPECT_TRUE(eng.events[(size_t)i].locked) << i;
    }
    EXPECT_EQ(ui.busyEventsDone.load(), 3);
    // The flag is down again after the tear-down, so a cancel does not carry over into the next
    // build.
    EXPECT_FALSE(ui.busyCancel.load());
    // Must go before the rebuild below, which casts all ten events and would otherwise be
    // cancelled at the third again.
    g_afterBuildEventForTests = nullptr;

    // Every event is locked now: the next build casts nothing and keeps all.
    const size_t before = eng.results.size();
    ui.pendingBuild = BuildRequest::Build;
    RunPendingBuild();
    EXPECT_EQ(eng.results.size(), before);
    EXPECT_EQ(ui.busyEventsTotal.load(), 0);

    // Rebuild all unlocks first.
    ui.pendingBuild = BuildRequest::RebuildAll;
    RunPendingBuild();
    for (int i = 0; i < 10; i++)
        EXPECT_GT(Count(i, false), 0) << i;
}

TEST_F(BuildJobTest, FailingEventsAreReportedAndTheOthersBuild)
{
    AddEvent(0.0f, 1.0f);
    AddEvent(2.0f, 1.0f, "zebra stampede"); // matches nothing in the library
    AddEvent(4.0f, 1.0f);
    ui.pendingBuild = BuildRequest::Build;
    RunPendingBuild();
    EXPECT_GT(Count(0, false), 0);
    EXPECT_GT(Count(2, false), 0);
    // The library's records have no files on disk: every layer is offline.
    auto find = [](const char* key) -> const UIState::Note* {
        for (const UIState::Note& n : ui.notes)
            if (n.key == key)
                return &n;
        return nullptr;
    };
    const UIState::Note* kw = find("kw");
    ASSERT_NE(kw, nullptr);
    ASSERT_EQ(kw->eventMembers.size(), 1u);
    EXPECT_EQ(kw->eventMembers[0].eventIndex, 1);
    EXPECT_EQ(kw->eventMembers[0].keywords, "zebra stampede");
    const UIState::Note* offline = find("empty:offline");
    ASSERT_NE(offline, nullptr);
    // The detail is the number of offline layers as text, here equal to the number of all results.
    EXPECT_EQ(offline->detail, std::to_string(eng.results.size()));
    EXPECT_NE(ui.statusText.find("was built from Weight alone - its keywords match nothing"), std::string::npos);
    EXPECT_EQ(ui.statusSeconds, 8.0f);

    // The same outcome again does not move the offline note to the front.
    ui.notes.insert(ui.notes.begin(), UIState::Note());
    ui.notes[0].key = "newer";
    // With every event locked the second build casts nothing, so the results and the offline count
    // stay as they were.
    for (SyncEvent& ev : eng.events)
        ev.locked = true;
    ui.pendingBuild = BuildRequest::Build;
    RunPendingBuild();
    EXPECT_EQ(ui.notes[0].key, "newer");
}

TEST_F(BuildJobTest, EventListSkipsIndicesPastTheEnd)
{
    AddEvent(0.0f, 1.0f, "door", true);
    AddEvent(2.0f, 1.0f, "door", true);
    AddOld(0);
    AddOld(1);
    ui.pendingBuild = BuildRequest::EventList;
    // Index 7 is past the two events and is dropped without being counted, so one event is done.
    // Event 1 is locked, yet naming it in the list recasts it; event 0 is not named and keeps its
    // old result.
    ui.pendingBuildEvents = {1, 7};
    // Started by hand instead of through RunPendingBuild, because the two flags below are read
    // between the start and the tear-down.
    ASSERT_TRUE(StartPendingBuild());
    EXPECT_TRUE(ui.buildCachingShown);
    EXPECT_TRUE(ui.buildCastingShown);
    while (!ui.busyFinished.load())
        std::this_thread::yield();
    ui.PollBusyWork();
    EXPECT_EQ(Count(0, true), 1);
    EXPECT_EQ(Count(1, true), 0);
    EXPECT_GT(Count(1, false), 0);
    EXPECT_EQ(ui.busyEventsDone.load(), 1);
    EXPECT_TRUE(eng.events[1].locked);
}

} // namespace
