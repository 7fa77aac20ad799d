/*
 * Traces generated sound files into Contour events, both in one blocking call and with the read on
 * a worker thread. On the second path a Start call hands the file to the worker, and the result
 * reaches the session only when LandTraceSound runs on the test's own thread. Tests therefore join
 * the worker first and land afterwards. A gate placed in the global g_traceSoundRead holds the
 * read, so that frames can pass or the session can change while the trace is out.
 */
#include "ui/picture/TraceSound.h"

#include "model/Engine.h"
#include "model/InspectorServices.h"
#include "model/ShapeSwitch.h"
#include "library/AudioTraceFile.h"
#include "model/UIState.h"
#include "model/Undo.h"

#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include "platform/Worker.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

namespace {

// A 3 s file, silent but for a noise burst from 1 s to 2 s: a trace finds it.
std::string WriteTraceBurst(const std::string& path)
{
    // 3 * 48000 = 144,000 frames. The generator is silent outside frames 48,000 to 95,999, which
    // is the second from 1 s to 2 s.
    WavFixture::Spec spec;
    spec.rate = 48000;
    spec.frames = 3 * 48000;
    spec.gen = [](int64_t f, int) {
        if (f < 48000 || f >= 96000)
            return 0.0f;
        // The noise is worked out from the frame number alone, so the file is the same on every
        // run and needs no random state.
        uint32_t x = (uint32_t)f * 2654435761u;
        x ^= x >> 15;
        // The low 16 bits, 0 to 65535, map to -1 up to just below 1, and the factor 0.4 keeps the
        // burst well clear of clipping.
        return 0.4f * ((float)(x & 0xffff) / 32768.0f - 1.0f);
    };
    return WavFixture::WriteChecked(path, spec);
}

struct TraceSoundTest : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        ResetSessionForTest();
        dir = TestEnv::MakeScratchDir("trace");
    }
    void TearDown() override
    {
        ui.openFileDialog = nullptr;
        // The worker is stopped before the read hook is cleared, as it may still be inside that
        // hook. The dialog hook goes too, because a test's lambda refers to locals that are gone
        // by now.
        StopTraceSound();
        g_traceSoundRead = nullptr;
        ResetSessionForTest();
    }
};

TEST(TraceSound, StartAlignsThePeak)
{
    // The start moves back by the peak's offset: 5.0 - 1.2 = 3.8. For a target of 0.5 the result
    // would be -0.7 and is held at 0. Without alignment the offset is ignored, but the limit at 0
    // still applies.
    EXPECT_FLOAT_EQ(TraceAlignedStart(5.0f, 1.2f, true), 3.8f);
    EXPECT_FLOAT_EQ(TraceAlignedStart(0.5f, 1.2f, true), 0.0f);
    EXPECT_FLOAT_EQ(TraceAlignedStart(5.0f, 1.2f, false), 5.0f);
    EXPECT_FLOAT_EQ(TraceAlignedStart(-1.0f, 0.0f, false), 0.0f);
}

TEST_F(TraceSoundTest, TraceIntoNewContourMakesOneSelectedEvent)
{
    const std::string burst = WriteTraceBurst(dir + "/burst.wav");
    WavFixture::Spec quiet;
    quiet.rate = 48000;
    quiet.frames = 48000;
    quiet.gen = [](int64_t, int) { return 0.0f; };
    const std::string silent = WavFixture::WriteChecked(dir + "/silent.wav", quiet);
    // Taken before the silent file is tried: a trace that finds nothing must add neither an undo
    // step nor an event.
    const size_t undo0 = g_undoStack.size();
    EXPECT_EQ(TraceIntoNewContour(silent, 0.0f, 0.0f, 5.0f, true, nullptr), -1);
    EXPECT_EQ(ui.statusText, "Nothing to trace in that sound");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 4.0f);
    EXPECT_EQ(g_undoStack.size(), undo0);
    EXPECT_TRUE(eng.events.empty());

    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    ui.SelectOnly(0);
    // Longer than the folder field on purpose. The 80 characters are cut to 63, which leaves room
    // for the terminator.
    const std::string label(80, 'x');
    const int i = TraceIntoNewContour(burst, 0.0f, 0.0f, 5.0f, true, label.c_str());
    // The Spot added above holds index 0, so the new event gets 1 and also takes over the
    // selection.
    ASSERT_EQ(i, 1);
    EXPECT_EQ(g_undoStack.size(), undo0 + 1);
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{1});
    EXPECT_EQ(eng.events[1].shape, ShapeType::Contour);
    EXPECT_EQ(std::string(eng.events[1].folder), std::string(63, 'x'));
    EXPECT_GT(eng.events[1].duration, 0.5f);
}

TEST_F(TraceSoundTest, TraceSoundIntoEventAsksForAFile)
{
    const std::string burst = WriteTraceBurst(dir + "/burst.wav");
    const int spot = eng.AddEvent(2.0f, ShapeType::Spot, 0.5f);
    const int contour = eng.AddEvent(10.0f, ShapeType::Contour, 0.5f);
    std::string title, types, answer;
    int asked = 0;
    EXPECT_FALSE(TraceSoundIntoEvent(contour)) << "no hook";
    // The hook captures by reference, so the test can change the answer between calls: first
    // empty, as from a cancelled dialog, then the burst file.
    ui.openFileDialog = [&](const char* t, const char* e) {
        asked++;
        title = t;
        types = e;
        return answer;
    };
    EXPECT_FALSE(TraceSoundIntoEvent(spot));
    // The shape is checked before the dialog opens, so the user is not asked for a file that could
    // not be used.
    EXPECT_EQ(asked, 0) << "Contour events only";
    const size_t undo0 = g_undoStack.size();
    EXPECT_FALSE(TraceSoundIntoEvent(contour)) << "empty answer";
    EXPECT_EQ(title, "Trace from Sound");
    EXPECT_EQ(types, "wav,aif,aiff,aifc,flac,ogg,caf,mp3,w64,rf64,bwf");
    EXPECT_EQ(g_undoStack.size(), undo0);
    answer = burst;
    const float time = eng.events[(size_t)contour].time;
    // True only says that the trace was started. The event changes after the join and the landing
    // below.
    ASSERT_TRUE(TraceSoundIntoEvent(contour));
    JoinTraceSoundForTests();
    LandTraceSound();
    EXPECT_EQ(g_undoStack.size(), undo0 + 1);
    EXPECT_FLOAT_EQ(eng.events[(size_t)contour].time, time);
    // The length follows the burst of about one second, not the 3 s of the file, and replaces the
    // 0.5 s the event had.
    EXPECT_NEAR(eng.events[(size_t)contour].duration, 1.073f, 0.012f);
    ui.openFileDialog = nullptr;
}

// Holds the trace's read on the worker until Open, so a test can draw frames
// while the work is out.
struct TraceGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    void Install()
    {
        // The hook keeps a pointer to this gate, so the gate must outlive the read that uses it.
        g_traceSoundRead = [this](const std::string& path, float start, float length) {
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [this] { return open; });
            // The lock is released before the real trace runs, so the gate's mutex is not held
            // during the slow part.
            lock.unlock();
            return AudioTrace::TraceFile(path, start, length);
        };
    }
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return entered; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};

bool SameContour(const SyncEvent& a, const SyncEvent& b)
{
    // Floats are compared exactly: both paths trace the same file with the same settings and
    // should give identical values, not merely close ones.
    return a.shape == b.shape && a.time == b.time && a.duration == b.duration &&
           std::strcmp(a.folder, b.folder) == 0 && a.intensity == b.intensity;
}

TEST_F(TraceSoundTest, TraceOffTheFrameLandsWhatTheFrameWouldMake)
{
    const std::string burst = WriteTraceBurst(dir + "/burst.wav");
    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    ASSERT_EQ(TraceIntoNewContour(burst, 0.0f, 0.0f, 5.0f, true, "boom"), 1);
    // A copy, because the reset on the next line clears the session's events.
    const SyncEvent sync = eng.events[1];
    ResetSessionForTest();

    eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
    const size_t undo0 = g_undoStack.size();
    TraceGate gate;
    gate.Install();
    int landedAt = -1;
    ASSERT_TRUE(StartTraceIntoNewContour(burst, 0.0f, 0.0f, 5.0f, true, "boom", [&](int i) { landedAt = i; }));
    // Without this wait the frames below might pass before the worker has reached the read, and
    // would prove nothing.
    gate.WaitEntered();
    // Frames go on while the read is held: nothing lands, the button shows it.
    for (int frame = 0; frame < 3; frame++)
        LandTraceSound();
    EXPECT_TRUE(TraceSoundBusy());
    EXPECT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(g_undoStack.size(), undo0);
    EXPECT_FALSE(StartTraceIntoNewContour(burst, 0.0f, 0.0f, 5.0f, true, nullptr)) << "one trace at a time";
    gate.Open();
    JoinTraceSoundForTests();
    LandTraceSound();
    EXPECT_FALSE(TraceSoundBusy());
    ASSERT_EQ(eng.events.size(), 2u);
    EXPECT_EQ(landedAt, 1);
    EXPECT_EQ(g_undoStack.size(), undo0 + 1);
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{1});
    EXPECT_TRUE(SameContour(eng.events[1], sync));
}

TEST_F(TraceSoundTest, TraceIntoEventOffTheFrameMatchesTheSynchronousTrace)
{
    const std::string burst = WriteTraceBurst(dir + "/burst.wav");
    const int contour = eng.AddEvent(10.0f, ShapeType::Contour, 0.5f);
    // The reference is made by hand from the two halves of the work, reading and applying, so the
    // worker path has something independent to match.
    const AudioTrace::Result r = AudioTrace::TraceFile(burst, 0.0f, kTraceDefaultLength);
    ASSERT_TRUE(r.valid);
    PushUndo();
    ApplySoundTrace(contour, r, -1.0f);
    const SyncEvent sync = eng.events[(size_t)contour];
    ResetSessionForTest();

    const int again = eng.AddEvent(10.0f, ShapeType::Contour, 0.5f);
    TraceGate gate;
    gate.Install();
    ASSERT_TRUE(StartTraceIntoEvent(burst, again));
    gate.WaitEntered();
    LandTraceSound();
    EXPECT_TRUE(TraceSoundBusy());
    gate.Open();
    JoinTraceSoundForTests();
    LandTraceSound();
    EXPECT_TRUE(SameContour(eng.events[(size_t)again], sync));
}

// While a trace is out, the session moves on: the trace never lands on it.
TEST_F(TraceSoundTest, ATraceOutLandsOnNothingThatMovedOn)
{
    const std::string burst = WriteTraceBurst(dir + "/burst.wav");
    struct Case {
        const char* name;
        bool intoEvent;
        // A plain function pointer, so the lambdas capture nothing and act on the session through
        // its globals.
        void (*meanwhile)();
        bool quiet; // dropped without a word (the clean exit)
    };
    const Case cases[] = {
        {"quit", false, [] { StopAllWorkers(); }, true},
        {"quit, event trace", true, [] { StopAllWorkers(); }, true},
        {"close the project", false, [] { ResetSessionForTest(); }, false},
        {"close the project, event trace", true, [] { ResetSessionForTest(); }, false},
        {"undo", false, [] { Undo(); }, false},
        {"undo, event trace", true, [] { Undo(); }, false},
        {"edit the event", true,
         [] {
             PushUndo();
             eng.events[1].shape = ShapeType::Spot;
         },
         false},
        {"delete the event", true,
         [] {
             PushUndo();
             eng.events.erase(eng.events.begin() + 1);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSessionForTest();
        eng.AddEvent(1.0f, ShapeType::Spot, 0.5f);
        // The step is taken between the two events, so the undo cases remove the contour and keep
        // the Spot.
        PushUndo();
        const int contour = eng.AddEvent(10.0f, ShapeType::Contour, 0.5f);
        ASSERT_EQ(contour, 1);
        const SyncEvent before = eng.events[(size_t)contour];
        ui.statusText.clear();
        TraceGate gate;
        gate.Install();
        ASSERT_TRUE(c.intoEvent ? StartTraceIntoEvent(burst, contour)
                                : StartTraceIntoNewContour(burst, 0.0f, 0.0f, 5.0f, false, nullptr));
        gate.WaitEntered();
        const size_t eventsBefore = eng.events.size();
        // Opened before the session changes, because a stop that waits for the worker could not
        // return while the read is held. The result still cannot reach the session before
        // LandTraceSound is called below.
        gate.Open();
        c.meanwhile();
        // Counted after the change, which may itself add an undo step or remove events. What the
        // checks measure is the landing alone.
        const size_t undoAfter = g_undoStack.size();
        const size_t eventsAfter = eng.events.size();
        JoinTraceSoundForTests();
        LandTraceSound();
        EXPECT_FALSE(TraceSoundBusy());
        EXPECT_EQ(g_undoStack.size(), undoAfter) << "no step taken";
        EXPECT_EQ(eng.events.size(), eventsAfter) << "no event made";
        // Undo, closing and deleting change the number of events, and the edit turns the contour
        // into a Spot, so only the quit cases compare it. The count is tested first, which keeps
        // the index valid.
        if (eventsAfter == eventsBefore && eng.events[(size_t)contour].shape == ShapeType::Contour) {
            EXPECT_TRUE(SameContour(eng.events[(size_t)contour], before)) << "the contour is untouched";
        }
        if (c.quiet)
            EXPECT_TRUE(ui.statusText.empty());
        else
            EXPECT_EQ(ui.statusText, "The session changed while tracing: trace again");
        // The hook points to this round's gate, which is destroyed at the end of the loop body.
        g_traceSoundRead = nullptr;
    }
}

} // namespace
