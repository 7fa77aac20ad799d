// The layer jobs (history steps, dispatch order and refusals, failure
// messages) and the alloy part loader with a fake part reader.
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Worker.h"
#include "ui/inspector/LayerJobs.h"
#include "ui/inspector/LayerRows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace {

// No file is written at this path; the history tests compare names and positions only.
ResultBlock::LayerSnapshot Snap(const char* name)
{
    ResultBlock::LayerSnapshot s;
    s.name = name;
    s.filepath = std::string("/sounds/") + name + ".wav";
    return s;
}

// History stays empty and historyPos stays at -1, the state of a layer that shows its live sound.
ResultBlock Layer(const char* name)
{
    ResultBlock r;
    r.name = name;
    r.filepath = std::string("/sounds/") + name + ".wav";
    r.duration = 2.0f;
    return r;
}

// [SECTION] history steps

TEST(LayerHistorySteps, ThreeBackOverTwoEntriesThenForwardToTheLiveState)
{
    ResultBlock r = Layer("live");
    r.history = {Snap("a"), Snap("b")};
    // At -1 the layer shows its live state, which is not in the history yet. The first step back
    // has to save it, or stepping forward could never return to it.
    r.historyPos = -1;

    ASSERT_TRUE(StepLayerHistoryBack(r)); // saves "live" as the newest entry
    EXPECT_EQ(r.history.size(), 3u);
    EXPECT_EQ(r.history.back().name, "live");
    // With "live" saved at index 2, one step back lands on index 1, which is "b".
    EXPECT_EQ(r.historyPos, 1);
    EXPECT_EQ(r.name, "b");
    ASSERT_TRUE(StepLayerHistoryBack(r));
    EXPECT_EQ(r.historyPos, 0);
    EXPECT_EQ(r.name, "a");
    EXPECT_FALSE(StepLayerHistoryBack(r)) << "nothing before the oldest entry";
    EXPECT_EQ(r.historyPos, 0);

    ASSERT_TRUE(StepLayerHistoryForward(r));
    EXPECT_EQ(r.name, "b");
    ASSERT_TRUE(StepLayerHistoryForward(r));
    EXPECT_EQ(r.name, "live");
    EXPECT_EQ(r.historyPos, 2) << "the cursor never returns to -1";
    EXPECT_FALSE(StepLayerHistoryForward(r));
    EXPECT_EQ(r.history.size(), 3u) << "stepping does not add entries";
}

TEST(LayerHistorySteps, EmptyHistoryDoesNothing)
{
    ResultBlock r = Layer("live");
    EXPECT_FALSE(StepLayerHistoryBack(r));
    EXPECT_FALSE(StepLayerHistoryForward(r));
    EXPECT_TRUE(r.history.empty());
    EXPECT_EQ(r.historyPos, -1);
}

// A full history drops its oldest entry when the live state is saved; the
// step must still land on the entry before the live one, not on itself.
TEST(LayerHistorySteps, FirstStepBackFromAFullHistoryChangesTheSound)
{
    ResultBlock r = Layer("live");
    // Fills the history to its limit, from s0 up to s19 as the newest entry.
    for (int k = 0; k < ResultBlock::kMaxHistory; k++)
        r.history.push_back(Snap(("s" + std::to_string(k)).c_str()));
    ASSERT_TRUE(StepLayerHistoryBack(r));
    EXPECT_EQ((int)r.history.size(), ResultBlock::kMaxHistory);
    EXPECT_EQ(r.history.back().name, "live");
    // Saving "live" drops s0, so s19 moves from index 19 to 18 and "live" takes 19. A target
    // worked out from the size before the drop would be 19, the live sound itself.
    EXPECT_EQ(r.name, "s19");
    ASSERT_TRUE(StepLayerHistoryForward(r));
    EXPECT_EQ(r.name, "live");
}

// [SECTION] dispatch

struct LayerDispatchTest : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        SyncEvent ev;
        ev.time = 1.0f;
        ev.duration = 2.0f;
        eng.events.push_back(ev);
        // Result 0 is the alloy that swap and recast are aimed at; result 1 is the plain layer
        // whose two entries serve back and forward.
        ResultBlock alloy = Layer("low");
        alloy.procMode = ProcMode::Alloy;
        eng.results.push_back(alloy);
        ResultBlock plain = Layer("live");
        plain.history = {Snap("a"), Snap("b")};
        eng.results.push_back(plain);
        // The lowest int64 serves as the mark for no seek, so any other value shows that a job
        // moved the mixer.
        mixer.pendingSeek = std::numeric_limits<int64_t>::lowest();
    }
    void TearDown() override { ResetSessionForTest(); }
};

TEST_F(LayerDispatchTest, RefusedWhileBusyExportOrTraceWithoutUndo)
{
    struct Case {
        bool exportRuns, traceRuns;
        const char* text;
    } cases[] = {
        {true, false, "Export in progress - edits wait until it finishes"},
        {false, true, "Busy - try again in a moment"},
    };
    for (const Case& c : cases) {
        ui.exportRunning = c.exportRuns;
        ui.traceRunning = c.traceRuns;
        ui.statusText.clear();
        // Taken before the dispatch, because a refusal has to come before an undo entry is pushed.
        const size_t undo = g_undoStack.size();
        LayerRequests req;
        req.back = 1;
        req.next = 1;
        DispatchLayerRequests(req);
        EXPECT_FALSE(ui.busyRunning.load());
        EXPECT_EQ(g_undoStack.size(), undo);
        EXPECT_EQ(ui.statusText, c.text);
        EXPECT_FLOAT_EQ(ui.statusSeconds, 3.0f);
        EXPECT_EQ(eng.results.View()[1].historyPos, -1);
    }
    ui.exportRunning = ui.traceRunning = false;
    // A job already running refuses the same way.
    ui.busyRunning = true;
    LayerRequests req;
    req.back = 1;
    DispatchLayerRequests(req);
    EXPECT_EQ(ui.statusText, "Busy - try again in a moment");
    ui.busyRunning = false;
    // No request: nothing at all.
    ui.statusText.clear();
    DispatchLayerRequests(LayerRequests());
    EXPECT_TRUE(ui.statusText.empty());
}

TEST_F(LayerDispatchTest, OneJobPerFrameInPriorityOrder)
{
    LayerRequests req;
    req.back = 1;
    req.next = 1;
    // Assigned last but run first: the order follows the kind of request, not the order in which
    // the fields were set.
    req.swap = 0;
    const size_t undo = g_undoStack.size();
    DispatchLayerRequests(req);
    ASSERT_TRUE(ui.busyRunning.load());
    EXPECT_STREQ(ui.busyLabel, "Swapping\u2026");
    // The undo entry is pushed at dispatch, before the outcome is known, so it is there even
    // though this swap goes on to fail.
    EXPECT_EQ(g_undoStack.size(), undo + 1);
    FinishBusyJobForTest();
    // The swap failed (one part only) and the lower requests were dropped.
    EXPECT_EQ(ui.statusText, "Nothing to swap with");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 4.0f);
    EXPECT_EQ(mixer.pendingSeek.load(), std::numeric_limits<int64_t>::lowest()) << "no re-cache or re-seek";
    EXPECT_EQ(eng.results.View()[1].historyPos, -1);
    EXPECT_TRUE(ui.busyFinished.load());

    req = LayerRequests();
    req.recast = 0;
    req.recastPart = 2;
    // Recast wins over back, so layer 1 must still be at its live state afterwards.
    req.back = 1;
    DispatchLayerRequests(req);
    EXPECT_STREQ(ui.busyLabel, "Changing the alloy\u2026");
    FinishBusyJobForTest();
    EXPECT_EQ(ui.statusText, "No other sound fits this drawer");
    EXPECT_EQ(eng.results.View()[1].historyPos, -1);

    // Each row asks for one thing less than the row before, so the label shows which of the
    // remaining requests wins; -1 means not asked for. The first two rows share a label, which
    // therefore does not tell them apart.
    struct Case {
        LayerRequests req;
        const char* label;
    } cases[] = {
        {{-1, -1, -1, 1, 1, 1}, "Switching layer\u2026"},
        {{-1, -1, -1, -1, 1, 1}, "Switching layer\u2026"},
        {{-1, -1, -1, -1, -1, 1}, "Loading next sound\u2026"},
    };
    for (const Case& c : cases) {
        DispatchLayerRequests(c.req);
        EXPECT_STREQ(ui.busyLabel, c.label);
        FinishBusyJobForTest();
        EXPECT_FALSE(ui.busyRunning.load());
    }
}

TEST_F(LayerDispatchTest, HistoryJobsStepAndReseatTheMixer)
{
    ui.playhead = 2.0f;
    // Called directly instead of through the dispatch, so the step is complete when the call
    // returns.
    EXPECT_TRUE(LayerHistoryBackJob(1, ui.playhead));
    EXPECT_EQ(eng.results.View()[1].name, "b");
    // The seek is in frames at 48000 Hz: 2.0 s is 96000, and the 3.0 s below is 144000.
    EXPECT_EQ(mixer.pendingSeek.load(), 96000);
    EXPECT_TRUE(LayerHistoryForwardJob(1, 3.0f));
    EXPECT_EQ(eng.results.View()[1].name, "live");
    EXPECT_EQ(mixer.pendingSeek.load(), 144000);
    // Set back to the mark so the two refused calls can be seen to leave the seek alone. Only
    // layers 0 and 1 exist, so 7 is out of range.
    mixer.pendingSeek = std::numeric_limits<int64_t>::lowest();
    EXPECT_FALSE(LayerHistoryForwardJob(1, 1.0f)) << "at the newest entry";
    EXPECT_FALSE(LayerHistoryBackJob(7, 1.0f)) << "no such layer";
    EXPECT_EQ(mixer.pendingSeek.load(), std::numeric_limits<int64_t>::lowest());
}

// [SECTION] alloy part loader

// A fake part reader: part p gives p + 1 samples of value p; each part can
// be held back until released; parts in `fail` read nothing.
struct FakeParts {
    // Atomic because the test thread changes these while loader threads read them.
    std::atomic<bool> hold[4] = {};
    std::atomic<bool> fail[4] = {};
    std::atomic<int> reads{0};
};
// FakeReadPart has no parameter for the test's state and finds it here. The pointer must stay set
// for as long as a loader can run.
FakeParts* g_fake = nullptr;

bool FakeReadPart(const ResultBlock&, int, int part, std::vector<float>& out)
{
    // Counted before the hold, so a test can tell that a held read has begun.
    g_fake->reads++;
    // At most 2000 sleeps of 1 ms, so a part that is never released delays the read by a few
    // seconds instead of hanging the run.
    for (int k = 0; k < 2000 && g_fake->hold[part]; k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g_fake->fail[part])
        return false;
    // Part 2 gives three samples of 2.0, for example, so even part 0 delivers a sample.
    out.assign((size_t)part + 1, (float)part);
    return true;
}

// Puts the fake in place of the real part reader and makes result 0 an alloy, so a click runs the
// real loader threads without needing sound files.
struct AlloyLoaderTest : ::testing::Test {
    FakeParts fake;
    void SetUp() override
    {
        ResetSessionForTest();
        // Loaders are stopped first so that none can deliver once the buffer is emptied. The take
        // then empties it, which may start a preview; setting previewEnd to 0 ends that, and the
        // second take finds nothing playing.
        StopPartLoaders();
        TakeFinishedPartLoad();
        mixer.previewEnd = 0;
        TakeFinishedPartLoad(); // forgets a heard part of an earlier test
        g_fake = &fake;
        g_alloyPartReader = FakeReadPart;
        SyncEvent ev;
        eng.events.push_back(ev);
        ResultBlock r = Layer("low");
        r.procMode = ProcMode::Alloy;
        eng.results.push_back(r);
    }
    void TearDown() override
    {
        // Stopping waits for the loaders, and one that is still held would stretch that wait to
        // the limit of the hold.
        for (auto& h : fake.hold)
            h = false;
        // Has to come before g_fake is cleared, since a running reader dereferences it.
        StopPartLoaders();
        g_alloyPartReader = ReadAlloyPartMono;
        g_fake = nullptr;
        mixer.previewEnd = 0;
        TakeFinishedPartLoad();
        ResetSessionForTest();
    }
    // Returns when a part is ready, when no loader runs or after 2000 rounds. The loop may take
    // the part itself or leave it in the buffer, so callers take once more afterwards.
    static void WaitLoaders()
    {
        for (int k = 0; k < 2000 && RunningPartLoaders() > 0; k++) {
            TakeFinishedPartLoad();
            if (ReadyKey() < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            else
                break;
        }
    }
    // Reads the key under the buffer's mutex because a loader may be delivering. It is -1 when
    // nothing waits, and for layer 0 it equals the part number.
    static int ReadyKey()
    {
        std::lock_guard<std::mutex> lock(PartAuditionBuffer().mutex);
        return PartAuditionBuffer().readyKey;
    }
};

TEST_F(AlloyLoaderTest, TwoQuickClicksPlayOnlyTheSecondEvenWhenTheFirstEndsLast)
{
    fake.hold[1] = true;
    ClickAlloyPart(0, 1); // held back
    ClickAlloyPart(0, 2); // finishes first
    // Looks at the buffer without taking from it, so part 2 is still there when part 1 arrives
    // late.
    for (int k = 0; k < 2000 && ReadyKey() < 0; k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ReadyKey(), 2);
    fake.hold[1] = false; // the first load now finishes, late
    // Joins the first loader, so its chance to deliver is over before the key is checked again.
    StopPartLoaders();
    EXPECT_EQ(ReadyKey(), 2) << "the stale load must not replace the newer part";
    TakeFinishedPartLoad();
    EXPECT_EQ(AlloyHeardKey(), 2);
    EXPECT_TRUE(mixer.PreviewActive());
    // Taking the part handed it to the preview and emptied the buffer.
    EXPECT_EQ(ReadyKey(), -1);
    EXPECT_TRUE(PartAuditionBuffer().samples.empty());
}

TEST_F(AlloyLoaderTest, ClickOnTheHeardPartStopsItAndLoadsNothing)
{
    ClickAlloyPart(0, 3);
    WaitLoaders();
    TakeFinishedPartLoad();
    ASSERT_EQ(AlloyHeardKey(), 3);
    const int reads = fake.reads;
    ClickAlloyPart(0, 3);
    EXPECT_EQ(AlloyHeardKey(), -1);
    EXPECT_FALSE(mixer.PreviewActive());
    StopPartLoaders();
    // Compared only after the loaders are joined, so an unchanged count proves that the second
    // click read nothing.
    EXPECT_EQ(fake.reads.load(), reads);
    EXPECT_EQ(ReadyKey(), -1);
}

TEST_F(AlloyLoaderTest, UnreadablePartPlaysNothing)
{
    fake.fail[0] = true;
    ClickAlloyPart(0, 0);
    StopPartLoaders();
    // The reader was reached, so the silence comes from its failure and not from a load that never
    // began.
    EXPECT_EQ(fake.reads.load(), 1);
    TakeFinishedPartLoad();
    EXPECT_EQ(AlloyHeardKey(), -1);
    EXPECT_FALSE(mixer.PreviewActive());
}

TEST_F(AlloyLoaderTest, HeardPartIsForgottenWhenThePreviewEnds)
{
    ClickAlloyPart(0, 1);
    WaitLoaders();
    TakeFinishedPartLoad();
    ASSERT_EQ(AlloyHeardKey(), 1);
    // Puts the play position at the end by hand, as if the preview had played out; the next take
    // notices this.
    mixer.previewPos = mixer.previewEnd.load();
    TakeFinishedPartLoad();
    EXPECT_EQ(AlloyHeardKey(), -1);
}

TEST_F(AlloyLoaderTest, CleanExitJoinsARunningLoader)
{
    fake.hold[2] = true;
    ClickAlloyPart(0, 2);
    // Waits until the loader is inside the reader, so that the exit meets a load in progress.
    for (int k = 0; k < 2000 && fake.reads == 0; k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(RunningPartLoaders(), 0);
    // Released before the workers are stopped, as the join would otherwise wait out the hold.
    fake.hold[2] = false;
    StopAllWorkers();
    EXPECT_EQ(RunningPartLoaders(), 0);
    for (const std::string& name : JoinableWorkers())
        EXPECT_NE(name, "alloy part loader");
    EXPECT_EQ(ReadyKey(), -1) << "a cancelled loader delivers nothing";
}

// The rows' live writes and the loader beside a stand-in audio thread that
// reads the cached blocks under the cache mutex's try-lock, as the render
// does; run under ThreadSanitizer to check the writes hold the lock.
TEST_F(AlloyLoaderTest, LiveWritesAndLoadsBesideAnAudioThread)
{
    // These go in at indices 1 to 3, behind the alloy at 0, and are the layers that 1 + k % 3
    // picks below.
    for (int k = 0; k < 3; k++) {
        ResultBlock r = Layer("plain");
        r.filepath = "/sounds/p" + std::to_string(k) + ".wav";
        eng.results.push_back(r);
    }
    // One cached block for each of the four results, so the writes to a layer have a block that
    // the audio thread also reads.
    for (int ri = 0; ri < 4; ri++) {
        CachedAudio b;
        b.resultIndex = ri;
        b.eventIndex = 0;
        mixer.blocks.push_back(b);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread audio([&] {
        // The sum is checked at the end, which keeps the reads from being optimised away.
        float sink = 0.0f;
        while (!stop) {
            std::unique_lock<std::mutex> lock(mixer.cacheMutex, std::try_to_lock);
            if (lock.owns_lock()) {
                for (const CachedAudio& b : mixer.blocks)
                    sink += b.muted ? 0.0f : b.gain * b.baseGain;
                sink += mixer.soloBlock >= 0 ? 0.0f : 1.0f;
            }
            // Counts each pass, including those where the lock was held elsewhere and nothing was
            // read.
            reads++;
            std::this_thread::yield();
        }
        EXPECT_TRUE(sink >= 0.0f);
    });
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    for (int k = 0; k < 50; k++) {
        ToggleLayerMute(1 + k % 3);
        // The volume falls by half a decibel each round, from 0 to -24.5 dB at k = 49.
        SetLayerVolumeDb(1 + k % 3, -0.5f * (float)k);
        ToggleLayerBan(2);
        ClickAlloyPart(0, k % 4);
        TakeFinishedPartLoad();
        StartLayerAudition(1 + k % 3);
        StopLayerAudition();
    }
    // The loaders end while the audio thread still runs, so their last writes are covered too.
    // That thread must then be joined before stop and reads go out of scope.
    StopPartLoaders();
    stop = true;
    audio.join();
    EXPECT_GT(reads.load(), 0);
}

} // namespace
