// The threading rules of session edits: curve writes against the audio
// thread, and blocking jobs against the UI thread.
#include "audio/cache/AudioMixerState.h"
#include "model/AlloyToggle.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/ShapeSwitch.h"
#include "model/UIState.h"
#include "model/Undo.h"

#include "tests/support/StandInAudio.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

void ResetSession()
{
    ResetSessionForTest();
    CancelPendingEventCache();
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    mixer.blockCount = 0;
}

TEST(SessionThreads, TraceWritesCurvesUnderTheCacheMutex)
{
    ResetSession();
    const ShapeType shapes[] = {ShapeType::Bloom, ShapeType::Contour, ShapeType::Fill, ShapeType::Spot,
                                ShapeType::Clip, ShapeType::Bed};
    for (ShapeType s : shapes)
        eng.AddEvent(2.0f, s, 0.5f);
    CacheBlocksFollowingCurves();
    AudioTrace::Result r;
    r.valid = true;
    r.length = 2.0f;
    r.peak = 0.5f;
    StandInAudioThread audio;
    for (int round = 0; round < 10; round++) {
        for (int k = 0; k < AudioTrace::kContourPoints; k++) {
            r.brightness[k] = 0.1f * (float)round;
            r.level[k] = 0.05f * (float)round;
        }
        for (int i = 0; i < (int)eng.events.size(); i++) {
            audio.WaitForPass();
            ApplySoundTrace(i, r, 1.0f);
        }
    }
    audio.WaitForPass();
    audio.Stop();
    EXPECT_EQ(audio.bad.load(), 0);
    EXPECT_GT(audio.curveReads.load(), 0);
    EXPECT_FLOAT_EQ(eng.events[3].intensity[5], 0.45f);
}

// Keeps the blocking job from starting on its own, so the test decides what
// the UI thread does while it runs.
struct HeldBusyWork {
    BusyJob job;
    HeldBusyWork()
    {
        GetMainWindowHooks().startBusyWork = [this](const char* label, BusyJob j, bool, float) {
            snprintf(ui.busyLabel, sizeof(ui.busyLabel), "%s", label);
            job = std::move(j);
            ui.busyRunning = true;
        };
    }
    ~HeldBusyWork() { GetMainWindowHooks().startBusyWork = nullptr; }
};

TEST(SessionThreads, AlloyJobTakesThePlayheadAtItsStartAndQueuesBesideTheUI)
{
    ResetSession();
    const int a = eng.AddEvent(5.0f, ShapeType::Spot, 0.5f);
    const int other = eng.AddEvent(9.0f, ShapeType::Spot, 0.5f);
    ResultBlock r;
    r.eventIdx = a;
    r.duration = 1.0f;
    r.filepath = "/n/a.wav";
    eng.results.push_back(r);
    mixer.sampleRate = 48000;
    mixer.pendingSeek = 0;
    ui.playhead = 2.0f;

    HeldBusyWork held;
    ToggleAlloyFor({a}, true);
    ASSERT_TRUE(held.job);
    EXPECT_STREQ(ui.busyLabel, "Making the alloy\u2026");

    // The transport moves on and something on the UI thread asks for a
    // re-render while the job runs.
    ui.playhead = 3.0f;
    std::thread job(held.job);
    for (int k = 0; k < 200; k++) {
        ui.playhead = 3.0f + 0.01f * (float)k;
        IncrementalCacheEvent(other);
    }
    job.join();
    ui.busyRunning = false;

    EXPECT_EQ(mixer.pendingSeek.load(), 96000); // the playhead when the job started
    EXPECT_TRUE(mixer.positionChanged.load());
    std::vector<int> queued;
    {
        std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
        queued = g_pendingEventCache;
    }
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<int>{a, other}));
    EXPECT_TRUE(eng.events[(size_t)a].alloy);
}

TEST(SessionThreads, ShapeJobTakesThePlayheadAtItsStart)
{
    ResetSession();
    const int other = eng.AddEvent(0.0f, ShapeType::Spot, 0.5f);
    const int i = eng.AddEvent(10.0f, ShapeType::Bloom, 0.5f);
    ResultBlock r;
    r.eventIdx = i;
    r.startTime = 9.0f;
    r.duration = 2.0f;
    eng.results.push_back(r);
    mixer.sampleRate = 1000;
    ChangeEventShape(i, ShapeType::Contour, false, false);
    // Another layer took the remembered uid: the layers come back without
    // their audio and the job renders them again.
    ResultBlock clash;
    clash.uid = eng.events[(size_t)i].shapeMemory[0]->results[0].uid;
    clash.eventIdx = other;
    eng.results.push_back(clash);
    ui.playhead = 4.0f;

    HeldBusyWork held;
    ChangeEventShape(i, ShapeType::Bloom, false, false);
    ASSERT_TRUE(held.job);
    EXPECT_STREQ(ui.busyLabel, "Switching shape\u2026");
    std::thread job(held.job);
    ui.playhead = 7.0f;
    job.join();
    ui.busyRunning = false;
    EXPECT_EQ(mixer.pendingSeek.load(), 4000);
}

} // namespace
