// Session edits against values and states they must not accept as they come:
// corrupt trace results and crossfades, and a shape switch while a trace runs.
#include "model/Engine.h"
#include "model/ShapeSwitch.h"
#include "model/UIState.h"
#include "model/Undo.h"

#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

void ResetSession()
{
    ResetSessionForTest();
    eng.fps = 24.0f;
}

TEST(SessionEdits, TraceTimingStaysFiniteAndWithinTheTimeline)
{
    struct Case { float length, peak, time; float wantDuration, wantOffset, wantTime; };
    const float inf = INFINITY;
    const Case cases[] = {
        {NAN, 0.5f, 2.0f, 0.05f, 0.05f, 2.05f},  // NaN length: the shortest event
        {inf, 0.5f, 2.0f, 90.0f, 0.5f, 2.5f},    // the timeline (30 s) plus 60 s
        {1e9f, 0.5f, 2.0f, 90.0f, 0.5f, 2.5f},
        {2.0f, inf, 2.0f, 2.0f, 2.0f, 4.0f},     // the peak at the end
        {2.0f, -inf, 2.0f, 2.0f, 0.0f, 2.0f},
        {2.0f, 0.5f, inf, 2.0f, 0.5f, 1.5f},     // no usable time: the event keeps its own
    };
    for (const Case& c : cases) {
        ResetSession();
        const int i = eng.AddEvent(1.0f, ShapeType::Contour, 0.5f);
        eng.events[0].syncOffset = 0.0f;
        AudioTrace::Result r;
        r.valid = true;
        r.length = c.length;
        r.peak = c.peak;
        ApplySoundTrace(i, r, c.time);
        const SyncEvent& ev = eng.events[0];
        EXPECT_EQ(ev.duration, c.wantDuration) << c.length << " " << c.peak << " " << c.time;
        EXPECT_EQ(ev.syncOffset, c.wantOffset) << c.length << " " << c.peak << " " << c.time;
        if (c.time == inf)
            EXPECT_EQ(ev.time, 1.0f);
        else
            EXPECT_FLOAT_EQ(ev.time, c.wantTime) << c.length << " " << c.peak;
    }
}

TEST(SessionEdits, HugeSceneCrossfadeKeepsBedLayersWithinTheTimeline)
{
    ResetSession();
    Scene sc;
    sc.inTime = 0.0f;
    sc.outTime = 10.0f;
    eng.scenes = {sc};
    const int i = eng.CreateSceneBed(0);
    SyncEvent& ev = eng.events[(size_t)i];
    ev.pinnedFiles = {"/n/room.wav"};
    struct Case { int frames; float wantFade, wantSpan; };
    const Case cases[] = {
        {12, 0.5f, 10.5f},             // the ordinary case
        {1000000000, 90.0f, 90.0f},    // would be 4e7 s
        {-5, 0.0f, 10.0f},             // negative counts as 0
    };
    for (const Case& c : cases) {
        ev.sceneCrossfade = c.frames;
        eng.UpdateBedResult(i);
        ASSERT_EQ(eng.results.size(), 1u);
        EXPECT_FLOAT_EQ(eng.results[0].fadeIn, c.wantFade) << c.frames;
        EXPECT_FLOAT_EQ(eng.results[0].fadeOut, c.wantFade) << c.frames;
        EXPECT_FLOAT_EQ(eng.results[0].duration, c.wantSpan) << c.frames;
    }
}

TEST(SessionEdits, ShapeSwitchWaitsForARunningTrace)
{
    ResetSession();
    const int i = eng.AddEvent(5.0f, ShapeType::Bloom, 0.5f);
    ResultBlock r;
    r.eventIdx = i;
    r.duration = 4.0f;
    eng.results.push_back(r);
    ui.traceRunning = true;
    ChangeEventShape(i, ShapeType::Contour, true, false);
    ui.traceRunning = false;
    EXPECT_EQ(eng.events[0].shape, ShapeType::Bloom);
    EXPECT_TRUE(eng.events[0].shapeMemory.empty());
    EXPECT_EQ(eng.results.size(), 1u);
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_EQ(ui.statusText, "Busy - try again in a moment");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 3.0f);

    // Once the trace is done the switch goes ahead.
    ChangeEventShape(i, ShapeType::Contour, true, false);
    EXPECT_EQ(eng.events[0].shape, ShapeType::Contour);
}

} // namespace
