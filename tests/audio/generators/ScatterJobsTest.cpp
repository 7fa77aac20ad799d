/*
 * Drives background re-simulation of Scatter events from the edit to the session.
 * ScatterAfterPhysicsEdit() either hands a job to the worker or, while the session is busy, leaves
 * an entry in g_scatterRetry. The worker simulates, renders the mix ahead and puts the result in
 * g_scatterJobs.done, and ScatterCollectJobs() later applies or drops it on the test's thread. The
 * tests play the frame loop themselves, so a result lands only after WaitIdle() and then a collect
 * step. The state in eng, ui and g_scatterJobs is global, which is why the fixture resets it
 * around each test.
 */
#include "audio/generators/ScatterJobs.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/GeneratorServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Worker.h"
#include "tests/support/ResultsHeld.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace {

std::string WriteTone(const std::string& name)
{
    // The scratch folder is made on the first call and shared by later ones, so each test passes
    // its own file name to keep from overwriting another test's tone.
    static const std::string dir = TestEnv::MakeScratchDir("scatterjobs");
    WavFixture::Spec s;
    s.frames = 48000;
    s.gen = WavFixture::Sine(500.0, 48000.0);
    return WavFixture::WriteChecked(dir + "/" + name + ".wav", s);
}

// A Scatter event with one layer over one source file; its slices are cut
// on the first re-simulation.
int AddScatter(const std::string& path, bool withHits)
{
    // Later checks rely on these values: the start time of 1.0 must come back in the collected
    // block, and the key test restores seed 99, duration 2.0 and the 0.5 fills by hand.
    SyncEvent ev;
    ev.shape = ShapeType::Scatter;
    ev.time = 1.0f;
    ev.duration = 2.0f;
    ev.intensity.fill(0.5f);
    ev.weight.fill(0.5f);
    ev.scatterSeed = 99;
    eng.events.push_back(ev);
    const int i = (int)eng.events.size() - 1;
    ResultBlock b;
    // Block and event are tied by index alone, so the event has to be in eng.events before its
    // index is taken here.
    b.eventIdx = i;
    b.procMode = ProcMode::Scatter;
    b.scatterParts.Edit().sources.push_back({path, "", "src"});
    b.srcW = 0.5f;
    // Three default hits stand for an existing take. Tests recognise it by its size of 3, so a
    // count that is still 3 means nothing was written over it.
    if (withHits)
        b.scatterParts.Edit().hits.resize(3);
    // The lock covers both the push and the new count, so no other holder of the mutex sees
    // resultCount disagree with the vector.
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    eng.results.push_back(b);
    eng.resultCount.store((int32_t)eng.results.size());
    return i;
}

// The hits a direct re-simulation of the event's current state gives.
std::vector<ScatterHit> Expected(int event)
{
    // Works on copies, so asking for the expected hits never changes the session. It reads the
    // event as it is at the moment of the call, so call it before changing the seed again.
    LayerList copies;
    for (const ResultBlock* r : ScatterLayersOf(event))
        copies.push_back(*r);
    // Pointers are taken in a second pass, after the list has stopped growing, so that no
    // push_back can move a block that is already pointed to.
    std::vector<ResultBlock*> ptrs;
    for (ResultBlock& c : copies)
        ptrs.push_back(&c);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(Engine::ReSimulateScatterBlocks(eng.events.View()[(size_t)event], ptrs));
    // Gives the first layer's hits, which is what the callers compare with results[0]; an event
    // without layers gives an empty list.
    return copies.empty() ? std::vector<ScatterHit>() : copies[0].scatterHits();
}

// Floats are compared exactly on purpose: the same seed and settings must give the same bits, not
// just nearby values.
bool SameHits(const std::vector<ScatterHit>& a, const std::vector<ScatterHit>& b)
{
    // The sizes must match before the loop, since it indexes b with a's range.
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); k++)
        if (a[k].time != b[k].time || a[k].source != b[k].source || a[k].sliceStart != b[k].sliceStart)
            return false;
    return true;
}

// Waits (without sleeping) until the worker has nothing queued or running.
void WaitIdle()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_scatterJobs.mutex);
            // Both conditions are needed. A job that was taken leaves the queue empty while
            // running still holds its event index; a negative value means no job is in hand. With
            // a worker held in a Gate this loop would spin forever, so open the gate first.
            if (g_scatterJobs.queue.empty() && g_scatterJobs.running < 0)
                return;
        }
        std::this_thread::yield();
    }
}

// The count is a snapshot: it is steady only while the worker is idle, so tests call WaitIdle()
// before relying on it.
size_t DoneCount()
{
    std::lock_guard<std::mutex> lock(g_scatterJobs.mutex);
    return g_scatterJobs.done.size();
}

// The frame's two scatter steps.
void Frame()
{
    // A retry submitted by the first step still has to pass through the worker, so tests that need
    // its result wait and then collect in a later step.
    ScatterRunRetries();
    ScatterCollectJobs();
}

// Holds the worker inside a seam until the test opens it.
struct Gate {
    // Pass() counts the arrival and then blocks; WaitEntered() lets the test know that the worker
    // really is inside. Both sides wait on the same condition variable, hence notify_all. The gate
    // never closes again, so a Pass() after Open() runs straight through.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m);
        entered++;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    void WaitEntered(int n)
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered >= n; });
    }
    void Open()
    {
        {
            // Set under the mutex, so that a thread between testing the condition and going to
            // sleep cannot miss the wake-up.
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

struct ScatterJobsTest : ::testing::Test {
    void SetUp() override { ResetSessionForTest(); }
    void TearDown() override
    {
        // The worker is joined before the seams are cleared, because it calls them from its own
        // thread. They must not outlive the test either: they capture locals of a test body that
        // has already returned.
        StopScatterJobs();
        g_scatterJobs.resimulate = nullptr;
        g_scatterJobs.beforeRender = nullptr;
        ResetSessionForTest();
    }
};

} // namespace

// One call mixes a block that lost its hits, one that still has them, one with an unreadable
// source, one whose event has another shape, and two indices outside the list. Just the first of
// these counts as restored.
TEST_F(ScatterJobsTest, RestoreTakesOnlyLostOnesWhoseFilesOpen)
{
    const std::string good = WriteTone("good");
    const int lost = AddScatter(good, false);
    const int kept = AddScatter(good, true);
    const int missing = AddScatter("/no/such/source.wav", false);
    const int notScatter = AddScatter(good, false);
    // The block keeps procMode Scatter and has no hits, so the event's shape alone is what rules
    // it out.
    eng.events[(size_t)notScatter].shape = ShapeType::Spot;
    const int gen = eng.resultsGen;

    EXPECT_EQ(RestoreScatterTakes({lost, kept, missing, notScatter, 99, -1}), 1);
    EXPECT_FALSE(eng.results[(size_t)lost].scatterHits().empty());
    EXPECT_FALSE(eng.results[(size_t)lost].scatterSlices().empty());
    EXPECT_EQ(eng.results[(size_t)kept].scatterHits().size(), 3u); // untouched
    EXPECT_TRUE(eng.results[(size_t)missing].scatterHits().empty());
    EXPECT_TRUE(eng.results[(size_t)notScatter].scatterHits().empty());
    // The generation rises by one for the call as a whole.
    EXPECT_EQ(eng.resultsGen, gen + 1);

    // A legacy seed is settled first, from sources alone.
    eng.results[(size_t)lost].scatterParts.Edit().hits.clear();
    eng.events[(size_t)lost].legacyScatterSeed = true;
    EXPECT_EQ(RestoreScatterTakes({lost}), 1);
    EXPECT_FALSE(eng.events[(size_t)lost].legacyScatterSeed);
}

TEST_F(ScatterJobsTest, EditIsSimulatedInTheBackgroundAndLandsInTheFrame)
{
    const int i = AddScatter(WriteTone("edit"), false);
    // Atomic because the worker thread increments it while the test thread reads it.
    std::atomic<int> renders{0};
    g_scatterJobs.beforeRender = [&renders](const ResultBlock&) { renders++; };
    ui.projectModified = false;
    // Puts the playhead inside the event, which runs from 1.0 to 3.0 s, so the new blocks concern
    // what is playing.
    ui.playhead = 2.0f;
    const int gen = eng.resultsGen;

    ScatterAfterPhysicsEdit(i);
    EXPECT_TRUE(ui.projectModified);
    // The session is written by the frame only, never by the worker.
    EXPECT_TRUE(eng.results.View()[0].scatterHits().empty());
    WaitIdle();
    EXPECT_EQ(renders.load(), 1) << "the worker renders the new mix ahead";
    EXPECT_EQ(DoneCount(), 1u);
    EXPECT_TRUE(eng.results.View()[0].scatterHits().empty());

    // Cleared just before the frame, so that finding it true below can only be the work of the
    // collect step.
    mixer.positionChanged.store(false);
    Frame();
    EXPECT_EQ(DoneCount(), 0u);
    const ResultBlock& r = eng.results.View()[0];
    EXPECT_TRUE(SameHits(r.scatterHits(), Expected(i)));
    EXPECT_FALSE(r.scatterSlices().empty());
    EXPECT_FLOAT_EQ(r.startTime, 1.0f);
    EXPECT_GT(r.duration, 0.0f);
    EXPECT_EQ(eng.resultsGen, gen + 1);
    EXPECT_TRUE(mixer.positionChanged.load()) << "playback picks up the new blocks";
    // The list of events to cache has its own mutex. The event must be on it after the new blocks
    // land.
    std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
    EXPECT_NE(std::find(g_pendingEventCache.begin(), g_pendingEventCache.end(), i), g_pendingEventCache.end());
}

// Seeds 99, 5 and 6 are edited in quick succession while the first simulation is held. Seed 99
// simulates but is overtaken before its render, seed 5 is replaced in the queue, and seed 6 runs
// in full: two simulations, one render.
TEST_F(ScatterJobsTest, QuickEditsApplyOnlyTheNewest)
{
    const int i = AddScatter(WriteTone("quick"), false);
    Gate gate;
    std::atomic<int> sims{0}, renders{0};
    g_scatterJobs.resimulate = [&](const SyncEvent& ev, std::vector<ResultBlock*>& layers) {
        // The post-increment makes the first simulation alone wait at the gate; later ones see 1
        // or more and go on.
        if (sims++ == 0)
            gate.Pass();
        return Engine::ReSimulateScatterBlocks(ev, layers);
    };
    g_scatterJobs.beforeRender = [&renders](const ResultBlock&) { renders++; };

    ScatterAfterPhysicsEdit(i); // seed 99: taken, held in the simulation
    // Without this wait the worker might not have taken the first job yet, and the next edit would
    // replace it in the queue instead of overtaking it.
    gate.WaitEntered(1);
    eng.events[(size_t)i].scatterSeed = 5;
    ScatterAfterPhysicsEdit(i); // queued
    eng.events[(size_t)i].scatterSeed = 6;
    ScatterAfterPhysicsEdit(i); // replaces the queued one
    {
        std::lock_guard<std::mutex> lock(g_scatterJobs.mutex);
        EXPECT_EQ(g_scatterJobs.queue.size(), 1u);
        EXPECT_EQ(g_scatterJobs.running, i);
    }
    gate.Open();
    WaitIdle();
    EXPECT_EQ(sims.load(), 2) << "the replaced job never ran";
    EXPECT_EQ(renders.load(), 1) << "the overtaken job stopped before rendering";
    Frame();
    EXPECT_TRUE(SameHits(eng.results.View()[0].scatterHits(), Expected(i)));
    EXPECT_EQ(eng.events.View()[(size_t)i].scatterSeed, 6u);

    // A delivered job overtaken before the frame collects it is dropped.
    eng.events[(size_t)i].scatterSeed = 7;
    ScatterAfterPhysicsEdit(i);
    WaitIdle();
    // Computed while the event still has seed 7, to have that job's hits at hand after the seed
    // moves on.
    const std::vector<ScatterHit> seven = Expected(i);
    // The seam is swapped while the worker is idle, so the worker is not calling it at the same
    // time.
    g_scatterJobs.resimulate = [](const SyncEvent&, std::vector<ResultBlock*>&) { return false; };
    eng.events[(size_t)i].scatterSeed = 8;
    ScatterAfterPhysicsEdit(i); // fails: delivers nothing, but is the newest
    WaitIdle();
    // The one entry is seed 7's job; the failed seed 8 job added none but still made it out of
    // date.
    EXPECT_EQ(DoneCount(), 1u);
    const std::vector<ScatterHit> before = eng.results.View()[0].scatterHits();
    Frame();
    EXPECT_TRUE(SameHits(eng.results.View()[0].scatterHits(), before));
    // Proves that seeds 6 and 7 give different hits. Were they equal, the check above would pass
    // even if the stale job had been applied.
    EXPECT_FALSE(SameHits(before, seven));
}

TEST_F(ScatterJobsTest, EditsDuringABuildOrExportRetryAfterIt)
{
    const std::string tone = WriteTone("retry");
    struct Case {
        const char* name;
        std::function<void(bool)> set;
    };
    const Case cases[] = {{"build", [](bool on) { ui.busyRunning.store(on); }},
                          {"export", [](bool on) { ui.exportRunning = on; }}};
    for (const Case& c : cases) {
        ResetSessionForTest();
        // Joins the worker of the previous case and drops its leftovers, so nextSeq can be read
        // without the lock and the done count starts from zero.
        StopScatterJobs();
        const int i = AddScatter(tone, false);
        const uint64_t seq = g_scatterJobs.nextSeq;
        c.set(true);
        ScatterAfterPhysicsEdit(i);
        ScatterAfterPhysicsEdit(i);
        ASSERT_EQ(g_scatterRetry.size(), 1u) << c.name << ": one entry per event";
        // The entry names the layer by uid, not by position, which is how a later frame can tell
        // that the layer is gone.
        EXPECT_EQ(g_scatterRetry[0].uid, eng.results.View()[0].uid);
        Frame(); // still running: nothing happens
        EXPECT_EQ(g_scatterRetry.size(), 1u) << c.name;
        {
            std::lock_guard<std::mutex> lock(g_scatterJobs.mutex);
            EXPECT_EQ(g_scatterJobs.nextSeq, seq) << c.name << ": nothing submitted";
        }
        c.set(false);
        // Runs the retry step alone. A full Frame() would also collect, and a fast worker could
        // have its job applied before the test looks at it.
        ScatterRunRetries(); // the first frame after it submits
        EXPECT_TRUE(g_scatterRetry.empty()) << c.name;
        WaitIdle();
        // A job finished while a build runs waits for the build too.
        c.set(true);
        Frame();
        EXPECT_EQ(DoneCount(), 1u) << c.name;
        EXPECT_TRUE(eng.results.View()[0].scatterHits().empty()) << c.name;
        c.set(false);
        Frame();
        EXPECT_TRUE(SameHits(eng.results.View()[0].scatterHits(), Expected(i))) << c.name;
    }

    // A retry whose layer was deleted meanwhile is dropped; the event is not
    // cast again either.
    ui.busyRunning.store(true);
    // Uses event 0 as left by the last loop case. The edit is held back by the build, and the
    // layers are then cleared before any frame can retry it.
    ScatterAfterPhysicsEdit(0);
    ui.busyRunning.store(false);
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        eng.results.clear();
        eng.resultCount.store(0);
    }
    const uint64_t seq = g_scatterJobs.nextSeq;
    Frame();
    EXPECT_TRUE(g_scatterRetry.empty());
    EXPECT_EQ(g_scatterJobs.nextSeq, seq);
    // Dropping a retry must not fall through to a cast, unlike a direct edit of an event without
    // layers, which asks for one below.
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);

    // An event without scatter layers is cast again instead.
    ScatterAfterPhysicsEdit(0);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
    EXPECT_EQ(ui.pendingBuildEvent, 0);
    EXPECT_EQ(g_scatterJobs.nextSeq, seq);
}

TEST_F(ScatterJobsTest, BusySessionOrCasterHoldsEditsAndResultsWithoutWaiting)
{
    const int i = AddScatter(WriteTone("held"), false);
    // Another thread holds the session's results (a caster).
    {
        // The edit must return while the other thread still holds the lock. That thread lets go
        // only when this scope ends, so an edit that waited for the lock would hang here.
        ResultsHeldElsewhere held;
        ScatterAfterPhysicsEdit(i);
    }
    EXPECT_EQ(g_scatterRetry.size(), 1u);
    ScatterRunRetries(); // the frame's retry step; collection is tried below
    WaitIdle();
    EXPECT_EQ(DoneCount(), 1u);

    // The finished job meets a held session: it is put back for a later frame.
    {
        ResultsHeldElsewhere held;
        // Collecting must not block either; the job counted before the call is still there after
        // it.
        ScatterCollectJobs();
        EXPECT_EQ(DoneCount(), 1u);
    }
    EXPECT_TRUE(eng.results.View()[0].scatterHits().empty());
    ScatterCollectJobs();
    EXPECT_EQ(DoneCount(), 0u);
    EXPECT_TRUE(SameHits(eng.results.View()[0].scatterHits(), Expected(i)));
}

TEST_F(ScatterJobsTest, ChangedEventsAndFailedSimulationsChangeNothing)
{
    const std::string tone = WriteTone("changed");
    struct Case {
        const char* name;
        // Runs after the job is delivered and before the frame collects it, so each case makes a
        // finished job out of date in its own way.
        std::function<void(int)> meanwhile;
    };
    const Case cases[] = {
        {"undo", [](int) { ASSERT_TRUE(Undo()); }},
        {"layer added",
         [&tone](int i) {
             ResultBlock b;
             b.eventIdx = i;
             b.procMode = ProcMode::Scatter;
             b.scatterParts.Edit().sources.push_back({tone, "", "more"});
             std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
             eng.results.push_back(b);
         }},
        {"source swapped",
         [](int) {
             std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
             eng.results[0].scatterParts.Edit().sources[0].filepath += ".other";
         }},
    };
    for (const Case& c : cases) {
        ResetSessionForTest();
        StopScatterJobs();
        const int i = AddScatter(tone, true);
        // The inspector's edit: an undo step, then the new setting.
        PushUndo();
        // The undo step was taken with seed 99, so Undo() brings that seed back and a job
        // simulated with 4242 no longer fits the event.
        eng.events[(size_t)i].scatterSeed = 4242;
        ScatterAfterPhysicsEdit(i);
        WaitIdle();
        ASSERT_EQ(DoneCount(), 1u) << c.name;
        c.meanwhile(i);
        // Read after the change, so whatever that did to the generation is not blamed on the
        // frame.
        const int gen = eng.resultsGen;
        Frame();
        EXPECT_EQ(DoneCount(), 0u) << c.name << ": dropped";
        EXPECT_EQ(eng.results.View()[0].scatterHits().size(), 3u) << c.name << ": old hits kept";
        // AddScatter() sets no slices, so any found here would have come from the dropped job.
        EXPECT_TRUE(eng.results.View()[0].scatterSlices().empty()) << c.name;
        EXPECT_EQ(eng.resultsGen, gen) << c.name;
    }

    // A failed re-simulation (no slices: the source is gone) delivers nothing.
    ResetSessionForTest();
    StopScatterJobs();
    const int i = AddScatter(TestEnv::Home() + "/gone.wav", true);
    ScatterAfterPhysicsEdit(i);
    WaitIdle();
    EXPECT_EQ(DoneCount(), 0u);
    Frame();
    EXPECT_EQ(eng.results.View()[0].scatterHits().size(), 3u);
}

TEST_F(ScatterJobsTest, EditKeyFollowsWhatTheSimulationReads)
{
    const int i = AddScatter(WriteTone("key"), false);
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        ResultBlock second = eng.results[0];
        // Copying the block copied its uid as well; two layers must not share one.
        second.uid = g_nextResultUid.fetch_add(1);
        second.scatterParts.Edit().lane = 1;
        eng.results.push_back(second);
    }
    // Collects the layers afresh on each call, so edits to the event, the project or a layer all
    // reach the key.
    auto key = [&] { return ScatterEditKey(eng.events.View()[(size_t)i], ScatterLayersOf(i)); };
    const uint64_t base = key();
    EXPECT_EQ(base, key());
    struct Case {
        const char* name;
        // True if the edit must give a new key. Event time and layer gain must not, since a new
        // key for them would mean simulating again for nothing.
        bool changes;
        std::function<void()> edit, undo;
    };
    // The reference stays valid because no event is added or removed while the cases run.
    SyncEvent& ev = eng.events[(size_t)i];
    const Case cases[] = {
        {"seed", true, [&] { ev.scatterSeed = 1; }, [&] { ev.scatterSeed = 99; }},
        {"slice length", true, [&] { ev.scatterLength = 0.25f; }, [&] { ev.scatterLength = 0.5f; }},
        {"attack", true, [&] { ev.scatterAttack = 2; }, [&] { ev.scatterAttack = 0; }},
        {"tuning", true, [&] { ev.scaleTuneOverride = 2; }, [&] { ev.scaleTuneOverride = 0; }},
        {"density", true, [&] { ev.intensity[40] = 0.9f; }, [&] { ev.intensity[40] = 0.5f; }},
        {"weight", true, [&] { ev.weight.fill(0.9f); }, [&] { ev.weight.fill(0.5f); }},
        {"length", true, [&] { ev.duration = 3.0f; }, [&] { ev.duration = 2.0f; }},
        {"project scale", true, [&] { eng.scaleType = 1; }, [&] { eng.scaleType = 0; }},
        {"project rate", true, [&] { ui.projectSampleRate = 44100; }, [&] { ui.projectSampleRate = 48000; }},
        {"layer lane", true, [&] { eng.results[1].scatterParts.Edit().lane = 5; },
         [&] { eng.results[1].scatterParts.Edit().lane = 1; }},
        {"layer source", true, [&] { eng.results[1].scatterParts.Edit().sources[0].filepath = "/x.wav"; },
         [&] {
             // The second layer began as a copy of the first, so the first still holds the path to
             // restore.
             eng.results[1].scatterParts.Edit().sources[0].filepath =
                 eng.results.View()[0].scatterSources()[0].filepath;
         }},
        {"event time", false, [&] { ev.time = 9.0f; }, [&] { ev.time = 1.0f; }},
        {"layer gain", false, [&] { eng.results[1].userVolume = 0.1f; }, [&] { eng.results[1].userVolume = 1.0f; }},
    };
    for (const Case& c : cases) {
        c.edit();
        EXPECT_EQ(key() != base, c.changes) << c.name;
        c.undo();
        // Undoing must bring back the very same key. This also catches a restore value that does
        // not match the starting state, which would spoil the cases after it.
        EXPECT_EQ(key(), base) << c.name;
    }
    // Swaps pointers in a local list, so the order changes while the session and both layers stay
    // as they were.
    std::vector<const ResultBlock*> swapped = ScatterLayersOf(i);
    std::swap(swapped[0], swapped[1]);
    EXPECT_NE(ScatterEditKey(eng.events.View()[(size_t)i], swapped), base) << "layer order";
}

TEST_F(ScatterJobsTest, WorkerReportsAnErrorAndKeepsServing)
{
    const int i = AddScatter(WriteTone("error"), false);
    int calls = 0;
    g_scatterJobs.resimulate = [&calls](const SyncEvent& ev, std::vector<ResultBlock*>& layers) -> bool {
        calls++;
        if (calls == 1)
            throw std::runtime_error("out of slices");
        // An int is not a std::exception, so this takes the worker's other error path, the one
        // without a message to print.
        if (calls == 2)
            throw 42;
        return Engine::ReSimulateScatterBlocks(ev, layers);
    };
    testing::internal::CaptureStdout();
    ScatterAfterPhysicsEdit(i);
    // Waits for the first failure before the next edit; otherwise that edit could replace the job
    // in the queue and one of the two errors would never happen.
    WaitIdle();
    eng.events[(size_t)i].scatterSeed = 3;
    ScatterAfterPhysicsEdit(i);
    WaitIdle();
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Thread] Scatter worker failed: out of slices"), std::string::npos) << out;
    EXPECT_NE(out.find("[Thread] Scatter worker failed (unknown exception)"), std::string::npos) << out;
    EXPECT_EQ(DoneCount(), 0u);

    eng.events[(size_t)i].scatterSeed = 4;
    ScatterAfterPhysicsEdit(i);
    WaitIdle();
    // Three edits, three calls: a job that failed is not tried again by itself.
    EXPECT_EQ(calls, 3);
    Frame();
    EXPECT_TRUE(SameHits(eng.results.View()[0].scatterHits(), Expected(i)));
}

TEST_F(ScatterJobsTest, StoppingJoinsARenderingWorkerAndDropsItsWork)
{
    const int i = AddScatter(WriteTone("stop"), false);
    Gate gate;
    // Holds the worker after its simulation and before its render, so there is a job in hand and
    // room for another in the queue.
    g_scatterJobs.beforeRender = [&gate](const ResultBlock&) { gate.Pass(); };
    ScatterAfterPhysicsEdit(i);
    gate.WaitEntered(1);
    eng.events[(size_t)i].scatterSeed = 5;
    ScatterAfterPhysicsEdit(i); // queued behind the render

    // The clean-exit step waits for the render in hand, then nothing is left.
    std::thread exitStep([] { StopScatterJobs(); });
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_scatterJobs.mutex);
            // The gate may open only once the stop flag is up. Earlier, the worker could finish
            // the render and take the queued job before it learned of the stop. StopScatterJobs()
            // runs on a second thread because here it would block and the gate would never open.
            if (g_scatterJobs.stop)
                break;
        }
        std::this_thread::yield();
    }
    gate.Open();
    exitStep.join();
    EXPECT_FALSE(g_scatterJobs.worker.Joinable());
    const std::vector<std::string> left = JoinableWorkers();
    EXPECT_EQ(std::find(left.begin(), left.end(), std::string("Scatter worker")), left.end());
    EXPECT_EQ(DoneCount(), 0u);
    Frame();
    EXPECT_TRUE(eng.results.View()[0].scatterHits().empty()) << "nothing finished after the stop is applied";

    // A later edit starts the worker again.
    g_scatterJobs.beforeRender = nullptr;
    // The event still has seed 5, whose queued job was dropped at the stop, so the result below
    // must come from this new submission.
    ScatterAfterPhysicsEdit(i);
    WaitIdle();
    Frame();
    EXPECT_TRUE(SameHits(eng.results.View()[0].scatterHits(), Expected(i)));
}
