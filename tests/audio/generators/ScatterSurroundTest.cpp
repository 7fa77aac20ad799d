// The surround worker and the UI frame's surround step, on the process-wide
// mixer and session with a stand-in render (and one real render at the end).
#include "audio/generators/ScatterSurround.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

namespace {

constexpr int kRate = 48000;
constexpr int kFrames = 480;

// What the stand-in render saw, in order.
struct Seen {
    int32_t uid;
    int32_t kind;
    uint64_t key;
    float centreX;
};

// Written on the worker thread and read by the test thread, so both the job list and failUid are
// accessed under the mutex once a render may be running.
struct Log {
    std::mutex mutex;
    std::vector<Seen> jobs;
    int32_t failUid = -1; // renders of this block throw

    std::vector<Seen> Jobs()
    {
        // Returns a copy, so the caller can walk the list after the lock is gone while the worker
        // may still append.
        std::lock_guard<std::mutex> lock(mutex);
        return jobs;
    }
};

// Stems: 15 or 30 short buffers; a field: one per layout channel. Every
// sample holds the placement's centreX so a test can tell renders apart.
bool FakeRender(Log& log, const ScatterSurround::Job& job, std::vector<std::vector<float>>& ch, bool& ambisonic)
{
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        // Logged before the throw below, so a failed render counts as a render too; the retry test
        // relies on that.
        log.jobs.push_back({job.uid, job.kind, job.key, job.centreX});
        if (job.uid == log.failUid)
            throw std::runtime_error("source vanished");
    }
    const Downmix::TargetLayout& layout = Downmix::TargetRef(job.layout);
    const int n = job.kind == ScatterSurround::kStems ? (job.height ? 30 : 15) : (int)layout.roles.size();
    // 100 samples are fewer than the 480 of a block, so the tests can see that attaching pads the
    // channels to the block's length.
    ch.assign((size_t)n, std::vector<float>(100, job.centreX));
    ambisonic = job.kind == ScatterSurround::kField && layout.ambisonic;
    return true;
}

// Both flags latch and are not reset: once opened, later calls to Enter pass straight through, and
// WaitEntered returns at once if the other thread got there first. Use a new Gate for each
// scenario.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, open = false;
    void Enter()
    {
        std::unique_lock<std::mutex> lk(mutex);
        entered = true;
        cv.notify_all();
        // The wait releases the mutex, which lets WaitEntered and Open get in while this thread is
        // parked.
        cv.wait(lk, [&] { return open; });
    }
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lk(mutex);
        cv.wait(lk, [&] { return entered; });
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lk(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

// Holds a lock on another thread for its lifetime.
template <class M>
struct Holder {
    Gate gate;
    Worker other{"lock holder"};
    explicit Holder(M& m)
    {
        // The lock must be taken on another thread: a recursive_mutex would simply let its own
        // thread in again, and trying a std::mutex the thread already owns is undefined.
        EXPECT_TRUE(other.Start([this, &m] {
            std::lock_guard<M> lock(m);
            gate.Enter();
        }));
        // Returns only when the other thread owns the lock, so whatever follows the constructor is
        // certain to meet a busy mutex.
        gate.WaitEntered();
    }
    ~Holder()
    {
        // Open has to come before Join; the thread is parked in the gate and would otherwise never
        // end. The mutex is free again once the destructor returns.
        gate.Open();
        other.Join();
    }
};

// Works on process-wide state, so SetUp and TearDown both empty it; otherwise blocks, requests or
// a layout would leak from one test into the next.
struct Surround : ::testing::Test {
    Log log;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetScatterSurroundPoll();
        g_scatterSurround.Clear();
        // The lambda holds this and so reaches into the fixture's log. It must not outlive the
        // fixture, hence the reset in TearDown.
        g_scatterSurround.render = [this](const ScatterSurround::Job& j, std::vector<std::vector<float>>& ch,
                                          bool& a) { return FakeRender(log, j, ch, a); };
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.clear();
        mixer.sampleRate = kRate;
        mixer.monitorLayout = Downmix::kTargetStereo;
    }
    void TearDown() override
    {
        // Wait first: a render still running would use the log and the render function that are
        // about to go away.
        EXPECT_TRUE(g_scatterSurround.WaitIdle(10000));
        g_scatterSurround.Clear();
        g_scatterSurround.render = nullptr;
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.clear();
        mixer.monitorLayout = Downmix::kTargetStereo;
    }

    // A Scatter event with one scatter block in the session and the mixer.
    int AddScatter(float centreX = 0.0f)
    {
        SyncEvent ev;
        ev.shape = ShapeType::Scatter;
        eng.events.push_back(ev);
        const int e = (int)eng.events.size() - 1;
        ResultBlock r;
        r.eventIdx = e;
        r.procMode = ProcMode::Scatter;
        // 480 frames at 48000 Hz make a block of 0.01 s.
        r.duration = (float)kFrames / kRate;
        eng.results.push_back(r);
        CachedAudio b;
        b.isScatterMix = true;
        // A distinct key for each event, 0x1000 for the first and 0x1001 for the second, so no two
        // blocks look like the same mix.
        b.scatterMixKey = 0x1000u + (uint64_t)e;
        // Result and mixer block share the uid, which is also what the logged jobs are compared
        // by.
        b.uid = r.uid;
        b.resultIndex = (int)eng.results.size() - 1;
        b.eventIndex = e;
        b.frames = kFrames;
        b.scatterCentreX = centreX;
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.push_back(std::move(b));
        return e;
    }
    // Indexing by event works because AddScatter appends one event and one block each time to
    // lists that start empty. The reference dies with the next AddScatter, since the vector may
    // reallocate.
    CachedAudio& Block(int e) { return mixer.blocks[(size_t)e]; }

    // One frame after the worker finished what it was given.
    void Frame(double now, bool mouse = false)
    {
        // Waiting before the poll makes the outcome independent of thread timing: all that was
        // requested earlier has finished when the step looks for results.
        ASSERT_TRUE(g_scatterSurround.WaitIdle(10000));
        PollScatterSurround(now, mouse);
    }
    // Counts every render started so far, failed ones included, after letting pending ones finish
    // so the number is stable.
    size_t Renders()
    {
        EXPECT_TRUE(g_scatterSurround.WaitIdle(10000));
        return log.Jobs().size();
    }
};

TEST_F(Surround, StemsForFourSelectedEventsFieldsForTheRestAndStereoClears)
{
    for (int i = 0; i < 6; i++)
        AddScatter();
    ui.selectedEvents = {0, 1, 2, 3, 4}; // five selected: the fifth plays as a field
    // The anchor is served first, then the selection in order until four have stems: 4, 0, 1, 2.
    // Event 3 is the one left over, and event 5 is not selected at all.
    ui.selectionAnchor = 4;
    mixer.monitorLayout = Downmix::kTarget714;

    Frame(0.0);  // stems at once; fields wait for their placement to settle
    Frame(0.01); // the stems attach
    std::vector<Seen> jobs = log.Jobs();
    ASSERT_EQ(jobs.size(), 4u);
    std::set<int32_t> uids;
    for (const Seen& s : jobs) {
        EXPECT_EQ(s.kind, ScatterSurround::kStems);
        uids.insert(s.uid);
    }
    EXPECT_EQ(uids, (std::set<int32_t>{Block(0).uid, Block(1).uid, Block(2).uid, Block(4).uid}));
    // The placements were first seen at 0.0, so at 0.2 the two fields are past the settle time and
    // requested; 0.21 attaches them. Four stem renders plus two fields give 6.
    Frame(0.2);
    Frame(0.21);
    EXPECT_EQ(Renders(), 6u);

    const Downmix::TargetLayout& full = Downmix::TargetRef(Downmix::kTarget714);
    for (int e : {4, 0, 1, 2}) {
        const CachedAudio& b = Block(e);
        EXPECT_TRUE(b.scatterStems) << e;
        EXPECT_TRUE(b.scatterStemsHeight) << e;
        EXPECT_TRUE(b.nativeLoaded) << e;
        ASSERT_EQ(b.nativeChannels.size(), 30u) << e;
        EXPECT_EQ(b.nativeChannels[29].size(), (size_t)kFrames) << "resized to the block";
        // 30 stems times the 12 channels of this layout.
        EXPECT_EQ(b.stemGains.size(), 360u);
        EXPECT_NE(b.surroundKey, 0u);
    }
    for (int e : {3, 5}) {
        const CachedAudio& b = Block(e);
        EXPECT_FALSE(b.scatterStems) << e;
        EXPECT_TRUE(b.nativeLoaded) << e;
        EXPECT_EQ(b.nativeChannels.size(), 12u) << e;
        EXPECT_EQ(b.nativeRoles, full.roles) << e;
    }

    // Nothing changed: no further requests.
    Frame(0.5);
    Frame(0.6);
    EXPECT_EQ(Renders(), 6u);

    // AmbiX: the stems keep their height render; fields are redone as
    // B-format (no roles) after the settle time.
    mixer.monitorLayout = Downmix::kTargetAmbiX;
    // The new layout is noticed at 1.0, requested at 1.2 and attached at 1.21. Only events 3 and 5
    // render again, so the count goes from 6 to 8.
    Frame(1.0);
    Frame(1.2);
    Frame(1.21);
    EXPECT_EQ(Renders(), 8u);
    EXPECT_TRUE(Block(4).scatterStems);
    EXPECT_TRUE(Block(3).nativeAmbiX);
    EXPECT_TRUE(Block(3).nativeRoles.empty());
    EXPECT_EQ(Block(3).nativeChannels.size(), 4u);

    // Stereo: every block drops its surround channels on the next frame.
    mixer.monitorLayout = Downmix::kTargetStereo;
    Frame(2.0);
    for (int e = 0; e < 6; e++) {
        const CachedAudio& b = Block(e);
        EXPECT_TRUE(b.nativeChannels.empty()) << e;
        EXPECT_FALSE(b.nativeLoaded || b.scatterStems || b.nativeAmbiX) << e;
        EXPECT_EQ(b.surroundKey, 0u) << e;
    }
    Frame(3.0);
    EXPECT_EQ(Renders(), 8u);
}

TEST_F(Surround, FieldsWaitForThePlacementToSettleAndNotDuringADrag)
{
    const int e = AddScatter();
    mixer.monitorLayout = Downmix::kTarget51;
    Frame(0.0);
    Frame(0.1);
    EXPECT_EQ(Renders(), 0u) << "under the settle time";
    // The wait is inclusive: first seen at 0.0, the field is requested at exactly 0.15 and
    // attached one frame later.
    Frame(0.15);
    Frame(0.16);
    ASSERT_EQ(Renders(), 1u);
    EXPECT_EQ(Block(e).nativeChannels.size(), 6u);

    // A drag: the button held while the placement moves asks for nothing.
    for (int k = 0; k < 10; k++) {
        // Moves the centre from 0.05 to 0.5 in ten steps, the last one seen at 1.9.
        Block(e).scatterCentreX = 0.05f * (float)(k + 1);
        Frame(1.0 + 0.1 * k, true);
    }
    EXPECT_EQ(Renders(), 1u);
    EXPECT_EQ(Block(e).nativeChannels[0][0], 0.0f) << "the old field plays on meanwhile";
    // Let go: the final placement is asked for 0.15 s after its last change.
    Frame(2.0);
    EXPECT_EQ(Renders(), 1u);
    Frame(2.1);
    Frame(2.11);
    ASSERT_EQ(Renders(), 2u);
    EXPECT_FLOAT_EQ(log.Jobs().back().centreX, 0.5f);
    EXPECT_FLOAT_EQ(Block(e).nativeChannels[0][0], 0.5f);

    // Without the button a change still waits 0.15 s.
    Block(e).scatterCentreX = -0.5f;
    // The change is first seen here, so 3.1 is still too early and 3.16 is the first frame past
    // the wait.
    Frame(3.0);
    Frame(3.1);
    EXPECT_EQ(Renders(), 2u);
    Frame(3.16);
    Frame(3.17);
    EXPECT_EQ(Renders(), 3u);
    EXPECT_FLOAT_EQ(Block(e).nativeChannels[0][0], -0.5f);
    // What is attached is the render of the current placement.
    EXPECT_EQ(Block(e).surroundKey, ScatterSurroundWantOf(Block(e), Downmix::kTarget51, true, false, {}).key);
}

TEST_F(Surround, ARenderForAnOutdatedPlacementIsNotAttached)
{
    const int e = AddScatter(0.25f);
    mixer.monitorLayout = Downmix::kTarget51;
    Frame(0.0);
    Frame(0.2); // asks for centre 0.25
    // Changed after the request went out but before its result is collected, so the finished
    // render carries a key the block no longer wants.
    Block(e).scatterCentreX = 0.75f;
    Frame(0.3); // the 0.25 render comes back: it no longer fits
    ASSERT_EQ(Renders(), 1u);
    EXPECT_TRUE(Block(e).nativeChannels.empty());
    EXPECT_EQ(Block(e).surroundKey, 0u);
    {
        std::lock_guard<std::mutex> lock(g_scatterSurround.mutex);
        EXPECT_TRUE(g_scatterSurround.pending.empty()) << "the outdated request is over";
    }
    // The new placement was first seen at 0.3, so its own 0.15 s end here; the time the old one
    // had waited does not count.
    Frame(0.45);
    Frame(0.46);
    ASSERT_EQ(Renders(), 2u);
    EXPECT_FLOAT_EQ(Block(e).nativeChannels[0][0], 0.75f);
}

TEST_F(Surround, EvictedBlocksLoseTheirChannelsAndAreNotAskedFor)
{
    const int e = AddScatter();
    // Selected, so the block gets stems, which are requested without a settle time and attach at
    // 0.01.
    ui.selectedEvents = {e};
    mixer.monitorLayout = Downmix::kTarget51;
    Frame(0.0);
    Frame(0.01);
    ASSERT_EQ(Block(e).nativeChannels.size(), 15u) << "stems without height";
    EXPECT_FALSE(Block(e).scatterStemsHeight);

    Block(e).evicted = true;
    Frame(1.0);
    Frame(2.0);
    EXPECT_TRUE(Block(e).nativeChannels.empty());
    EXPECT_FALSE(Block(e).scatterStems);
    EXPECT_TRUE(Block(e).stemGains.empty());
    EXPECT_EQ(Renders(), 1u);

    // Resident again: asked for anew.
    Block(e).evicted = false;
    Frame(3.0);
    Frame(3.01);
    EXPECT_EQ(Renders(), 2u);
    EXPECT_TRUE(Block(e).scatterStems);
}

TEST_F(Surround, AFailedRenderIsReportedAndTheWorkerKeepsServing)
{
    const int bad = AddScatter();
    const int good = AddScatter();
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        // Set under the log's mutex because the render compares against it on the worker thread.
        log.failUid = Block(bad).uid;
    }
    mixer.monitorLayout = Downmix::kTarget51;
    Frame(0.0);
    Frame(0.2);
    Frame(0.21);
    EXPECT_EQ(Renders(), 2u);
    EXPECT_EQ(Block(good).nativeChannels.size(), 6u);
    EXPECT_TRUE(Block(bad).nativeChannels.empty());
    ASSERT_FALSE(ui.notes.empty());
    EXPECT_EQ(ui.notes.front().title, "Surround render failed");
    EXPECT_EQ(ui.notes.front().detail, "source vanished");

    // Not asked for again every frame.
    Frame(0.5);
    Frame(1.0);
    EXPECT_EQ(Renders(), 2u);
    // A while later it is, and the worker still serves.
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.failUid = -1;
    }
    Frame(1.3);
    Frame(1.31);
    EXPECT_EQ(Renders(), 3u);
    EXPECT_EQ(Block(bad).nativeChannels.size(), 6u);
}

TEST_F(Surround, ABusyMixerOrSessionMakesTheStepWaitNotBlock)
{
    const int e = AddScatter();
    mixer.monitorLayout = Downmix::kTarget51;
    // Starts the settle time, so at 0.2 only the held session keeps the request from going out.
    Frame(0.0);
    {
        // Another holder of the session: no requests this frame.
        Holder<std::recursive_mutex> session(eng.resultsMutex);
        Frame(0.2);
        EXPECT_EQ(Renders(), 0u);
    }
    Frame(0.3);
    ASSERT_EQ(Renders(), 1u);
    {
        // The finished render waits while the cache is held elsewhere.
        Holder<std::mutex> cache(mixer.cacheMutex);
        // The render asked for at 0.3 is finished by now, but cannot be attached without the cache
        // lock. It must stay in the done list, or the block would need a second render.
        Frame(0.4);
        std::lock_guard<std::mutex> lock(g_scatterSurround.mutex);
        EXPECT_EQ(g_scatterSurround.done.size(), 1u) << "put back";
    }
    Frame(0.5);
    EXPECT_EQ(Block(e).nativeChannels.size(), 6u);
    EXPECT_EQ(Renders(), 1u);
}

// [SECTION] the worker alone

ScatterSurround::Job JobOf(int32_t uid, int32_t kind, uint64_t key)
{
    ScatterSurround::Job j;
    j.uid = uid;
    j.kind = kind;
    j.key = key;
    return j;
}

TEST(SurroundWorker, QueuedJobsOfABlockAreReplacedAndStemsGoFirst)
{
    ScatterSurround w;
    Gate gate;
    std::vector<uint64_t> order; // written by the worker, read after WaitIdle
    w.render = [&](const ScatterSurround::Job& j, std::vector<std::vector<float>>& ch, bool&) {
        // Parks the worker inside the first job so that the submissions below pile up in the queue
        // and their order can be checked.
        if (j.uid == 1)
            gate.Enter();
        order.push_back(j.key);
        ch.assign(1, std::vector<float>(4, 0.0f));
        // Returning false, unlike throwing, leaves no message, which is why the failure for uid 5
        // has an empty error.
        return j.kind == ScatterSurround::kStems || j.kind == ScatterSurround::kField;
    };
    ASSERT_TRUE(w.Submit(JobOf(1, ScatterSurround::kField, 10)));
    gate.WaitEntered();
    ASSERT_TRUE(w.Submit(JobOf(2, ScatterSurround::kField, 20)));
    ASSERT_TRUE(w.Submit(JobOf(3, ScatterSurround::kField, 30)));
    // The replacement joins the end of the queue and does not inherit the old place: 20, 30
    // becomes 30, 21. With the stems put in front it is 40, 30, 21, and 50 comes last.
    ASSERT_TRUE(w.Submit(JobOf(2, ScatterSurround::kField, 21))); // replaces 20
    ASSERT_TRUE(w.Submit(JobOf(4, ScatterSurround::kStems, 40))); // to the front
    ASSERT_TRUE(w.Submit(JobOf(5, 7, 50)));                        // no such kind: fails
    gate.Open();
    ASSERT_TRUE(w.WaitIdle(10000));
    EXPECT_EQ(order, (std::vector<uint64_t>{10, 40, 30, 21, 50}));
    std::lock_guard<std::mutex> lock(w.mutex);
    EXPECT_EQ(w.done.size(), 4u);
    ASSERT_EQ(w.failures.size(), 1u);
    EXPECT_EQ(w.failures[0].uid, 5);
    EXPECT_TRUE(w.failures[0].error.empty());
}

TEST(SurroundWorker, AStoppedWorkerFinishesItsRenderWithoutDelivering)
{
    ScatterSurround w;
    Gate gate;
    w.render = [&](const ScatterSurround::Job&, std::vector<std::vector<float>>& ch, bool&) {
        gate.Enter();
        ch.assign(1, std::vector<float>(4, 0.0f));
        return true;
    };
    ASSERT_TRUE(w.Submit(JobOf(1, ScatterSurround::kField, 10)));
    ASSERT_TRUE(w.Submit(JobOf(2, ScatterSurround::kField, 20)));
    // Makes sure job 1 is inside its render when the stop arrives, with job 2 still waiting behind
    // it.
    gate.WaitEntered();
    w.worker.RequestStop(); // what the clean-exit step does first
    // The stop alone does not wake the parked render; without opening the gate, Join would wait
    // forever.
    gate.Open();
    w.worker.Join();
    EXPECT_FALSE(w.worker.Joinable());
    EXPECT_FALSE(w.Submit(JobOf(3, ScatterSurround::kField, 30))) << "no new work once stopping";
    std::lock_guard<std::mutex> lock(w.mutex);
    EXPECT_TRUE(w.done.empty());
    EXPECT_TRUE(w.queue.empty());
}

// [SECTION] a real render

std::string ToneWav()
{
    // A static local, so the one-second tone is written on the first call and reused after that.
    static const std::string path = [] {
        WavFixture::Spec s;
        s.rate = kRate;
        s.frames = kRate;
        s.gen = WavFixture::Sine(300.0, kRate);
        return WavFixture::WriteChecked(TestEnv::MakeScratchDir("surround") + "/tone.wav", s);
    }();
    return path;
}

TEST_F(Surround, RealFieldRenderMatchesTheSpatialRender)
{
    g_scatterSurround.render = nullptr;
    g_scatterCache.Clear();
    SyncEvent ev;
    ev.shape = ShapeType::Scatter;
    eng.events.push_back(ev);
    ResultBlock r;
    r.eventIdx = 0;
    r.procMode = ProcMode::Scatter;
    r.duration = 0.5f;
    r.scatterParts.Edit().sources = {{ToneWav(), "", ""}};
    ScatterHit h;
    h.time = 0.05f;
    // Takes 0.2 s to 0.4 s of the tone, well inside its one second, and the pan below puts it to
    // the left.
    h.sliceStart = 0.2f;
    h.sliceLen = 0.2f;
    h.gain = 0.5f;
    h.pan = -0.6f;
    r.scatterParts.Edit().hits = {h};
    eng.results.push_back(r);
    CachedAudio b;
    ASSERT_TRUE(AudioMixerState::LoadAudioScatter(r, kRate, true, b, ScaleType::Off, 0));
    ASSERT_TRUE(b.isScatterMix);
    b.uid = r.uid;
    b.resultIndex = 0;
    b.eventIndex = 0;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.push_back(b);
    }
    mixer.monitorLayout = Downmix::kTarget51;
    Frame(0.0);
    Frame(0.2);
    Frame(0.21);
    const CachedAudio& got = Block(0);
    ASSERT_EQ(got.nativeChannels.size(), 6u);
    std::vector<std::vector<float>> want;
    bool ambi = true;
    ASSERT_TRUE(AudioMixerState::LoadAudioScatterSpace(r, kRate, Downmix::TargetRef(Downmix::kTarget51), 0.0f, 0.0f,
                                                       1.0f, 1.0f, b.elevation, ScaleType::Off, 0, want, ambi));
    // Attached channels are resized to the block's length, so the directly rendered ones need the
    // same padding or cut before the exact comparison.
    for (std::vector<float>& ch : want)
        ch.resize((size_t)got.frames, 0.0f);
    EXPECT_EQ(got.nativeChannels, want);
    // Guards against two silent renders passing as equal: the energy on the first channel must be
    // above zero.
    double left = 0.0;
    for (float x : got.nativeChannels[0])
        left += (double)x * x;
    EXPECT_GT(left, 0.0) << "a hit panned left sounds on L";
    g_scatterCache.Clear();
}

} // namespace
