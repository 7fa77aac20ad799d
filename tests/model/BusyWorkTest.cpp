/*
 * Drives background jobs by hand, in place of the window's frame loop: start a job, clear the
 * snapshot request, step, wait for the worker, then step again until the job is torn down. The
 * clock is pinned, so holds and fades are tested by advancing it, while the worker itself runs on
 * a real thread. All state sits in the global ui and eng, so the fixture clears what a test leaves
 * behind. The last two tests need no job and check the list of notes and the status line.
 */
#include "model/BusyWork.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"

#include "platform/Seams.h"
#include "tests/support/SeamPins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

namespace {

// The window's frame drives the job here, on a pinned clock.
struct BusyWorkTest : testing::Test {
    SeamPins::Clocks clocks;
    // The tests read notes[0] and statusText from the global ui, so text left by an earlier test
    // must not be there to match.
    void SetUp() override
    {
        ui.busyFrameDriven = true;
        ui.notes.clear();
        ui.statusText.clear();
    }
    void TearDown() override
    {
        // A test may end with its job unfinished, so the job is stopped before anything it could
        // still use is reset. The completion is dropped too, since it holds references to locals
        // of a test body that has already returned.
        ui.StopBusyWork();
        ui.busyFrameDriven = false;
        ui.buildCachingShown = false;
        ui.buildCastingShown = false;
        ui.lockAllAfterBuild = false;
        ui.busyCompletion = nullptr;
        eng.events.clear();
    }
    // Reads the clock that the Clocks member pins, so time moves between two steps only when a
    // test calls Advance.
    static double Now() { return Seams::MonoSeconds(); }
    // The frame loop copies the stored frame's image.
    static void TakeSnapshot() { ui.busySnapshotWanted = false; }
    // Spins in real time and has no time limit. Call it only after a step has started the thread,
    // as otherwise nothing would set busyFinished.
    static void WaitForJob()
    {
        while (!ui.busyFinished.load())
            std::this_thread::yield();
    }
};

TEST_F(BusyWorkTest, ThreadStartsAfterTheSnapshotAndIsJoinedBeforeTheCompletion)
{
    int written = 0; // plain: only the join makes it visible to the completion
    std::atomic<bool> ran{false};
    // The third argument says whether the job can be cancelled. The fourth is the starting
    // progress, where a negative value means the job has none to show.
    StartBusyWork("Making the alloy\u2026", [&]() {
        ran = true;
        written = 42;
        ui.busyProgress = 0.5f;
    }, false, 0.0f);
    ASSERT_TRUE(ui.busyRunning.load());
    bool joinedFirst = false;
    int seen = 0;
    ui.busyCompletion = [&]() {
        // A worker that is no longer joinable here has been joined before the completion was
        // called, which is also what makes the plain read of written defined.
        joinedFirst = !ui.busyWorker.Joinable();
        seen = written;
    };

    // The frame that stored the job is drawn in full: no thread yet.
    EXPECT_FALSE(BusyWorkStep(Now(), false));
    EXPECT_FALSE(ui.busyThreadStarted);
    EXPECT_TRUE(ui.busyInputHeld);
    TakeSnapshot();
    EXPECT_TRUE(BusyWorkStep(Now(), false)); // frozen from now on
    EXPECT_TRUE(ui.busyThreadStarted);
    WaitForJob();
    EXPECT_TRUE(ran.load());

    // Progress was shown: the full ring holds for 0.8 s.
    const double t0 = Now();
    // The step that finds the job done lifts the progress from 0.5 to 1 and begins the hold. The
    // completion has not run yet, so seen is still 0.
    EXPECT_TRUE(BusyWorkStep(t0, false));
    EXPECT_EQ(ui.busyProgress.load(), 1.0f);
    EXPECT_EQ(seen, 0);
    // 0.79 s after t0 is still inside the hold; the further 0.02 s makes 0.81 s, and that step
    // ends the job.
    clocks.Advance(0.79);
    EXPECT_TRUE(BusyWorkStep(Now(), false));
    EXPECT_TRUE(ui.busyRunning.load());
    clocks.Advance(0.02);
    EXPECT_FALSE(BusyWorkStep(Now(), false));
    EXPECT_FALSE(ui.busyRunning.load());
    EXPECT_TRUE(joinedFirst);
    EXPECT_EQ(seen, 42);
    EXPECT_FALSE(ui.busyInputHeld);
}

// With a negative progress there is no ring to fill and so no hold: the same step that finds the
// job done also runs the completion, once.
TEST_F(BusyWorkTest, IndeterminateJobEndsInTheFirstFrameThatSeesItDone)
{
    int completions = 0;
    StartBusyWork("Loading audio\u2026", []() {}, false, -1.0f);
    ui.busyCompletion = [&]() { completions++; };
    TakeSnapshot();
    BusyWorkStep(Now(), false);
    WaitForJob();
    EXPECT_FALSE(BusyWorkStep(Now(), false));
    EXPECT_EQ(completions, 1);
    // A second start while one runs changes nothing, the first label stays.
    StartBusyWork("first", []() {}, false, -1.0f);
    // This call passes the opposite cancel flag, so a start that overwrote only part of the
    // running job would show as well. The first job is left for TearDown to stop.
    StartBusyWork("second", []() {}, true, 0.0f);
    EXPECT_STREQ(ui.busyLabel, "first");
    EXPECT_FALSE(ui.busyCancellable);
}

TEST_F(BusyWorkTest, CardFadesInAfterHalfASecond)
{
    // The card stays hidden for 0.5 s and then fades in evenly over 0.15 s: at 0.575 s it is 0.075
    // / 0.15 = 0.5. A clock reading before the start gives 0, not a negative alpha.
    const struct { double elapsed; float alpha; } cases[] = {
        {0.0, 0.0f}, {0.49, 0.0f}, {0.5, 0.0f}, {0.575, 0.5f}, {0.65, 1.0f}, {5.0, 1.0f}, {-3.0, 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(BusyCardAlpha(100.0 + c.elapsed, 100.0), c.alpha, 1e-5) << c.elapsed;
    EXPECT_EQ(BusyCardAlpha(std::numeric_limits<double>::quiet_NaN(), 0.0), 0.0f);
}

TEST_F(BusyWorkTest, FailuresGiveTheirMessageForTwelveSecondsAndTheConsoleLine)
{
    struct Case {
        void (*job)();
        const char* status;
        const char* console;
    };
    // One case for each kind of throw: memory failure has its own status text, other standard
    // exceptions put their what() on the console, and a thrown int has no text, so a fixed one is
    // used.
    const Case cases[] = {
        {[]() { throw std::bad_alloc(); }, "Out of memory - your project is still open; save it before retrying",
         "[Busy] worker failed: std::bad_alloc\n"},
        {[]() { throw std::runtime_error("disk gone"); },
         "That didn't finish - your project is still open; save it before retrying",
         "[Busy] worker failed: disk gone\n"},
        {[]() { throw 7; }, "That didn't finish - your project is still open; save it before retrying",
         "[Busy] worker failed: unexpected internal error\n"},
    };
    for (const Case& c : cases) {
        bool completed = false;
        StartBusyWork("Building\u2026", c.job, false, 0.0f);
        ui.busyCompletion = [&]() { completed = true; };
        TakeSnapshot();
        BusyWorkStep(Now(), false);
        WaitForJob();
        // Capture begins after the worker has finished, because the console line is expected from
        // the step that discovers the failure.
        testing::internal::CaptureStdout();
        BusyWorkStep(Now(), false);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
        EXPECT_EQ(ui.statusText, c.status);
        EXPECT_EQ(ui.statusSeconds, 12.0f);
        ASSERT_FALSE(ui.notes.empty());
        // The newest note is at the front of the list, so index 0 is the one this failure posted.
        EXPECT_EQ(ui.notes[0].kind, NoteKind::Attention);
        // The project stays open: the job still ends through its completion.
        clocks.Advance(1.0);
        // The second just advanced is longer than the 0.8 s hold of a job with progress, so by
        // this step the job must be over.
        BusyWorkStep(Now(), false);
        EXPECT_TRUE(completed);
        EXPECT_FALSE(ui.busyRunning.load());
    }
    // An empty job counts as a failure too.
    StartBusyWork("nothing", BusyJob(), false, -1.0f);
    TakeSnapshot();
    BusyWorkStep(Now(), false);
    WaitForJob();
    testing::internal::CaptureStdout();
    // Started without progress, this job ends in the step that reports it and the clock need not
    // move. Only the start of the console line is compared, not the reason after it.
    BusyWorkStep(Now(), false);
    fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Busy] worker failed: "), std::string::npos);
    EXPECT_FALSE(ui.busyRunning.load());
}

TEST_F(BusyWorkTest, EscapeCancelsOnlyACancellableJob)
{
    // Returns only once busyCancel is set, so a cancel that got lost would make the test hang
    // instead of failing an expectation.
    auto endless = []() {
        while (!ui.busyCancel.load())
            std::this_thread::yield();
    };
    StartBusyWork("Bouncing\u2026", endless, false, -1.0f);
    TakeSnapshot();
    // The second argument is the Escape key. This job was started as not cancellable, so the key
    // must leave the flag alone and input stays held.
    BusyWorkStep(Now(), true);
    EXPECT_FALSE(ui.busyCancel.load());
    EXPECT_TRUE(ui.busyInputHeld);
    // Escape cannot end this job, so it is stopped directly. It has to be gone before the next
    // start, which would be ignored while a job runs.
    ui.StopBusyWork();

    StartBusyWork("Preparing multichannel\u2026", endless, true, 0.0f);
    TakeSnapshot();
    BusyWorkStep(Now(), false);
    EXPECT_FALSE(ui.busyInputHeld); // its Cancel button must be clickable
    BusyWorkStep(Now(), true);
    EXPECT_TRUE(ui.busyCancel.load());
    WaitForJob();
    BusyWorkStep(Now(), false);
    clocks.Advance(1.0);
    BusyWorkStep(Now(), false);
    EXPECT_FALSE(ui.busyRunning.load());
    // The flag must be down again after the teardown, or the next job that polls it would stop at
    // once.
    EXPECT_FALSE(ui.busyCancel.load());
}

TEST_F(BusyWorkTest, LiveBuildStartsAtOnceEndsAtOnceAndLocksEveryEvent)
{
    eng.events.resize(3);
    int reported = 0;
    GetMainWindowHooks().busyTornDown = [&]() { reported++; };
    StartBusyWork("Building\u2026", []() { ui.busyProgress = 0.7f; }, true, -1.0f);
    ui.buildCachingShown = true;
    ui.lockAllAfterBuild = true;
    // The snapshot request is not cleared here, unlike in the other tests. A live build freezes no
    // frame, so its thread starts in the very first step and the step returns false.
    EXPECT_FALSE(BusyWorkStep(Now(), false)); // the live window keeps drawing
    EXPECT_TRUE(ui.busyThreadStarted);
    WaitForJob();
    // The job left its progress at 0.7, yet there is no hold: a live build is torn down in the
    // step that finds it done.
    BusyWorkStep(Now(), false);
    EXPECT_FALSE(ui.busyRunning.load());
    EXPECT_FALSE(ui.buildCachingShown);
    EXPECT_EQ(reported, 1);
    for (const SyncEvent& ev : eng.events)
        EXPECT_TRUE(ev.locked);
    // The hook refers to the local counter and TearDown does not clear it, so it must be removed
    // before the test returns. An ASSERT above would skip this line.
    GetMainWindowHooks().busyTornDown = nullptr;
}

TEST(Notes, KeysLinksAndMessages)
{
    ui.notes.clear();
    // The list holds 30 notes. The 31st pushes out the oldest, note 0, which leaves note 1 at the
    // back.
    for (int i = 0; i < 31; i++)
        PostNote("note " + std::to_string(i), NoteKind::Information);
    ASSERT_EQ(ui.notes.size(), 30u);
    EXPECT_EQ(ui.notes.back().title, "note 1");

    ui.notes.clear();
    PostNote("Files offline", NoteKind::Attention, "empty:offline", "3");
    PostNote("Other", NoteKind::Information);
    // Same key as the first note: it takes that note's place instead of adding a third, and comes
    // to the front with the new detail.
    PostNote("Files offline", NoteKind::Attention, "empty:offline", "4");
    ASSERT_EQ(ui.notes.size(), 2u);
    EXPECT_EQ(ui.notes[0].detail, "4");

    std::vector<UIState::Note::Link> links(5);
    for (int i = 0; i < 5; i++)
        links[i].label = std::to_string(i);
    // Of the five links the first three are kept. The key is empty, so the title serves as the
    // key, which the next post relies on to replace this note.
    UIState::Note& n = PostNote("Linked", NoteKind::Information, links, "");
    ASSERT_EQ(n.links.size(), 3u);
    EXPECT_EQ(n.links[2].label, "2");
    EXPECT_EQ(n.key, "Linked");
    PostNote("Replaced", NoteKind::Information, std::vector<UIState::Note::Link>(), "Linked");
    EXPECT_EQ(ui.notes[0].title, "Replaced");
    EXPECT_EQ(ui.notes.size(), 3u);

    // The text is split at a dash with spaces around it, so the hyphen in "Auto-save" does not
    // count. Without such a dash the whole message is the title, and the key is the full message
    // in each case.
    const struct { const char* message; const char* title; const char* detail; } messages[] = {
        {"Auto-save failed - check free space and folder access, then Save", "Auto-save failed",
         "check free space and folder access, then Save"},
        {" - starts with a dash", "", "starts with a dash"},
        {"No dash here", "No dash here", ""},
    };
    for (const auto& m : messages) {
        PostMessageNote(m.message, NoteKind::Attention);
        EXPECT_EQ(ui.notes[0].title, m.title);
        EXPECT_EQ(ui.notes[0].detail, m.detail);
        EXPECT_EQ(ui.notes[0].key, m.message);
    }
    const size_t before = ui.notes.size();
    // One key exists and the other does not, so exactly one note goes and the unknown key is
    // ignored.
    RemoveNote("empty:offline");
    RemoveNote("no such key");
    EXPECT_EQ(ui.notes.size(), before - 1);
}

TEST(StatusLine, DoneHighlightRestartsAndAttentionKeepsTheTime)
{
    SeamPins::Clocks clocks;
    StatusDone("Saved");
    const double first = ui.doneFlashUntil;
    EXPECT_NEAR(first, Seams::MonoSeconds() + 1.4, 1e-9);
    clocks.Advance(1.0);
    // One second into the first highlight, the new one runs its own 1.4 s from now. The end
    // therefore moves by 1.0 s and the rest of the old time is not added.
    StatusDone("Bounced to a.wav");
    EXPECT_NEAR(ui.doneFlashUntil, first + 1.0, 1e-9);
    EXPECT_EQ(ui.doneText, "Bounced to a.wav");
    // 2.5 is a marker value: if StatusAttention set a time of its own, it would be overwritten.
    ui.statusSeconds = 2.5f;
    StatusAttention("Can't place x.wav - not a readable audio file");
    EXPECT_EQ(ui.statusSeconds, 2.5f);
    EXPECT_EQ(ui.statusText, "Can't place x.wav - not a readable audio file");
}

} // namespace
