// The Weight and Intensity lanes and the timeline toolbar driven headless
// through DrawTimeline: strokes (which event takes the brush, values, undo
// steps, the Bloom and Scatter follow-ups), selecting clicks, the guides, draw
// mode's framing and the toolbar's buttons.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/StandInAudio.h"
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/NumConv.h"
#include "ui/window/Commands.h"
#include "ui/events/DrawMode.h"
#include "ui/window/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/events/TimelineOrder.h"
#include "ui/timeline/EventsLane.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TimelineToolbar.h"
#include "ui/timeline/WeightIntensityLanes.h"
#include "ui/widgets/Palette.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Each test runs against the global eng, ui and g_timelineFrame. Input reaches the lanes only as
// mouse and modifier state that the next Draw picks up, so a gesture is a series of frames: move,
// press, drag, release. Coordinates come from the frame drawn last, so after a change of view or
// layout a test has to Draw before it calls X or WeightTop.
struct CurveLanesTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 420)};
    UILayout layout;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetEventsLaneDrag();
        ResetCurveLaneStroke();
        g_eventsMayHaveChanged = true;
        eng.totalDuration = 120.0f;
        eng.fps = 25.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 20.0f;
        ui.timelineLaneMode = 2;
        layout.width = 1280.0f;
        layout.height = 420.0f;
        // With every other band at 0 the timeline fills the whole 1280 x 420 window.
        layout.titleH = layout.topH = layout.transportH = layout.gap = 0.0f;
        layout.timelineH = 420.0f;
        // The first frame fills g_timelineFrame, which X and the lane tops read.
        Draw();
    }
    void TearDown() override
    {
        h.Modifiers(false, false, false);
        // ui.strokeCurve points into an event's curve, so the stroke is dropped before the session
        // and its events are reset.
        ResetCurveLaneStroke();
        ResetEventsLaneDrag();
        ResetSessionForTest();
    }

    void Draw()
    {
        h.Frame([&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); });
    }
    static float X(float t) { return TimeToX(g_timelineFrame.view, t); }
    static float LaneH() { return CurveLaneHeight(ui.timelineLaneMode); }
    static float WeightTop() { return g_timelineFrame.curveLanesTop; }
    static float IntensityTop() { return WeightTop() + LaneH() + 1.0f; }
    // The y that paints value v (0 bottom .. 1 top) in a lane.
    static float YFor(float top, float v) { return top + (1.0f - v) * LaneH(); }
    // The pointer gets a frame of its own before the button goes down, so the lane is already
    // hovered when the press arrives.
    void Press(float x, float y)
    {
        h.MoveMouse(x, y);
        Draw();
        h.MouseDown(0);
        Draw();
    }
    void DragTo(float x, float y)
    {
        h.MoveMouse(x, y);
        Draw();
    }
    void Release()
    {
        h.MouseUp(0);
        Draw();
    }
    static int AddEvent(float start, float duration, ShapeType shape)
    {
        SyncEvent ev;
        ev.time = start;
        ev.duration = duration;
        ev.shape = shape;
        ev.intensityMode = shape == ShapeType::Bloom ? IntensityMode::FollowsPeak : IntensityMode::Drawn;
        eng.events.push_back(ev);
        g_eventsMayHaveChanged = true;
        return (int)eng.events.size() - 1;
    }
    // The list must not be empty: its first event becomes the anchor.
    static void Select(std::initializer_list<int> events)
    {
        ui.selectedEvents = std::set<int32_t>(events.begin(), events.end());
        ui.selectionAnchor = *events.begin();
    }
    static const Curve& Weight(int i) { return eng.events.View()[(size_t)i].weight; }
    static const Curve& Intensity(int i) { return eng.events.View()[(size_t)i].intensity; }
    // The sample under fraction u of an event.
    static float At(const Curve& c, float u) { return c[(size_t)std::min(255, (int)(u * 256.0f))]; }
    // The sample the brush centred on last: it holds the painted value exactly.
    static float AtStroke(const Curve& c)
    {
        // A brush at the very end gives u = 1 and index kCurvePoints, one past the last sample, so
        // the index is clamped.
        return c[(size_t)std::clamp(Num::ToInt<int>((double)ui.strokeLastX * kCurvePoints), 0, kCurvePoints - 1)];
    }
    static float Peak(const Curve& c) { return *std::max_element(c.begin(), c.end()); }
    static bool Untouched(const Curve& c)
    {
        for (float v : c)
            if (v != 0.0f) return false;
        return true;
    }
};

// [SECTION] strokes

TEST_F(CurveLanesTest, AStrokeOverTwoEventsPaintsTheLowestIndexAndCarriesItsLastPoint)
{
    const int a = AddEvent(2.0f, 4.0f, ShapeType::Fill); // 2..6
    const int b = AddEvent(4.0f, 4.0f, ShapeType::Fill); // 4..8
    Select({a, b});
    // The third modifier is Alt, which lets the lanes paint outside draw mode.
    h.Modifiers(false, false, true);
    // 5.5 s is u = 0.875 of a and u = 0.375 of b, so both events are candidates.
    Press(X(5.5f), YFor(WeightTop(), 1.0f));
    DragTo(X(5.6f), YFor(WeightTop(), 1.0f));
    // Over both events only the lower index is painted.
    EXPECT_FALSE(Untouched(Weight(a)));
    EXPECT_TRUE(Untouched(Weight(b)));
    EXPECT_FLOAT_EQ(Peak(Weight(a)), 1.0f);
    EXPECT_EQ(ui.strokeCurve, &eng.events.View()[(size_t)a].weight);
    // Past a's end only b is under the pointer: the brush starts at a's last
    // point (u = 0.9) and runs to b's u = 0.75.
    const float lastU = ui.strokeLastX;
    // 5.6 s lies (5.6 - 2) / 4 = 0.9 of the way through a. This fraction is carried over to b as
    // it is, though on b's own span 5.6 s would be 0.4.
    EXPECT_NEAR(lastU, 0.9f, 0.005f);
    DragTo(X(7.0f), YFor(WeightTop(), 1.0f));
    EXPECT_EQ(ui.strokeCurve, &eng.events.View()[(size_t)b].weight);
    EXPECT_FLOAT_EQ(AtStroke(Weight(b)), 1.0f);
    EXPECT_GT(At(Weight(b), 0.85f), 0.9f) << "the carried point paints the way from it";
    // u = 0.5 lies outside the painted stretch of 0.75 to 0.9, so it stays at 0.
    EXPECT_FLOAT_EQ(At(Weight(b), 0.5f), 0.0f);
    Release();
    EXPECT_FALSE(ui.weightStrokeActive);
    EXPECT_EQ(g_undoStack.size(), 1u) << "one step for the stroke";
    EXPECT_TRUE(ui.projectModified);
}

TEST_F(CurveLanesTest, AStrokeThatLeavesEveryEventEndsWithoutSmoothing)
{
    const int a = AddEvent(2.0f, 4.0f, ShapeType::Fill);
    Select({a});
    for (bool leave : {false, true}) {
        // Both rounds start from an empty curve, as the first one's paint would otherwise show in
        // the second.
        eng.events[(size_t)a].weight.fill(0.0f);
        h.Modifiers(false, false, true);
        Press(X(3.0f), YFor(WeightTop(), 1.0f));
        DragTo(X(4.0f), YFor(WeightTop(), 1.0f));
        if (leave)
            DragTo(X(9.0f), YFor(WeightTop(), 1.0f));
        EXPECT_EQ(ui.strokeCurve == nullptr, leave);
        // Smoothing happens in the frame of the release, so the curve is copied just before it.
        const Curve before = Weight(a);
        Release();
        EXPECT_EQ(Weight(a) == before, leave) << "smoothed only when the last frame painted";
    }
}

// The brush stores the lane value less weightOffset and stops at 0: the top edge, 1.0, becomes
// 0.7, while 0.29 would give -0.01 and becomes 0.
TEST_F(CurveLanesTest, WeightOffsetShiftsThePaintedValue)
{
    const int a = AddEvent(2.0f, 4.0f, ShapeType::Contour);
    eng.events[(size_t)a].weightOffset = 0.3f;
    Select({a});
    h.Modifiers(false, false, true);
    Press(X(3.0f), WeightTop()); // the lane's top edge
    EXPECT_NEAR(AtStroke(Weight(a)), 0.7f, 1e-5f);
    for (float v : {0.29f, 0.15f, 0.0f}) {
        DragTo(X(5.0f), YFor(WeightTop(), v));
        // The remembered brush value is already shifted and clamped, like the sample.
        EXPECT_EQ(ui.strokeLastY, 0.0f) << v;
        EXPECT_EQ(AtStroke(Weight(a)), 0.0f) << v;
    }
    Release();
}

TEST_F(CurveLanesTest, PaintingABloomsIntensityMakesItAContourAndKeepsPainting)
{
    const int a = AddEvent(2.0f, 4.0f, ShapeType::Bloom);
    // The span starts at time - syncOffset, so moving both by 2 keeps it at 2..6.
    eng.events[(size_t)a].time = 4.0f; // sync at the middle
    eng.events[(size_t)a].syncOffset = 2.0f;
    Select({a});
    h.Modifiers(false, false, true);
    Press(X(3.0f), YFor(IntensityTop(), 0.8f));
    const SyncEvent& ev = eng.events.View()[(size_t)a];
    EXPECT_EQ(ev.shape, ShapeType::Contour);
    EXPECT_EQ(ev.intensityMode, IntensityMode::Drawn);
    EXPECT_NEAR(ev.time - ev.syncOffset, 2.0f, 1e-5f) << "the span stays";
    EXPECT_NEAR(AtStroke(Intensity(a)), 0.8f, 1e-3f);
    DragTo(X(5.0f), YFor(IntensityTop(), 0.4f));
    EXPECT_NEAR(AtStroke(Intensity(a)), 0.4f, 1e-3f);
    Release();
    // The switch and the paint share one step, taken before the shape changed, so a single Undo
    // brings back the Bloom.
    EXPECT_EQ(g_undoStack.size(), 1u);
    ASSERT_TRUE(Undo());
    EXPECT_EQ(eng.events.View()[(size_t)a].shape, ShapeType::Bloom) << "the step holds the Bloom";
}

TEST_F(CurveLanesTest, IntensityIsDividedByItsScale)
{
    const int a = AddEvent(2.0f, 4.0f, ShapeType::Fill);
    eng.events[(size_t)a].intensityScale = 0.5f;
    Select({a});
    h.Modifiers(false, false, true);
    Press(X(3.0f), YFor(IntensityTop(), 0.3f));
    // 0.3 / 0.5 = 0.6. At 0.9 the quotient would be 1.8, past the curve's top.
    EXPECT_NEAR(AtStroke(Intensity(a)), 0.6f, 1e-3f);
    DragTo(X(3.0f), YFor(IntensityTop(), 0.9f));
    EXPECT_FLOAT_EQ(AtStroke(Intensity(a)), 1.0f) << "clamped to 1";
    Release();
}

// The undo step is tied to an event taking paint, not to the press: a stroke that changes nothing
// must leave neither a step nor a modified project.
TEST_F(CurveLanesTest, NoUndoStepWhenNoEligibleEventIsTouched)
{
    const int a = AddEvent(2.0f, 4.0f, ShapeType::Fill);
    const int b = AddEvent(8.0f, 2.0f, ShapeType::Fill);
    Select({a});
    h.Modifiers(false, false, true);
    // Over an event that is not selected, then over nothing.
    Press(X(9.0f), YFor(WeightTop(), 0.5f));
    DragTo(X(12.0f), YFor(WeightTop(), 0.5f));
    Release();
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_FALSE(ui.projectModified);
    EXPECT_TRUE(Untouched(Weight(b)));
    // A Scatter, a Bed and a bypassed weight take no weight paint.
    for (ShapeType s : {ShapeType::Scatter, ShapeType::Bed, ShapeType::Fill}) {
        eng.events[(size_t)a].shape = s;
        // A Fill does take weight paint, so only weightAny keeps this last round from painting.
        eng.events[(size_t)a].weightAny = s == ShapeType::Fill;
        Press(X(3.0f), YFor(WeightTop(), 0.5f));
        Release();
        EXPECT_TRUE(g_undoStack.empty()) << (int)s;
        EXPECT_TRUE(Untouched(Weight(a))) << (int)s;
    }
}

TEST_F(CurveLanesTest, AScatterIsSimulatedAgainOnceWhenItsStrokeEnds)
{
    const int a = AddEvent(2.0f, 4.0f, ShapeType::Scatter);
    Select({a});
    h.Modifiers(false, false, true);
    Press(X(3.0f), YFor(IntensityTop(), 0.5f));
    DragTo(X(4.0f), YFor(IntensityTop(), 0.6f));
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None) << "not while painting";
    // Leaving the event before the release still re-simulates what was painted.
    DragTo(X(9.0f), YFor(IntensityTop(), 0.6f));
    Release();
    // Without layers the re-simulation asks for a build of the one event.
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
    EXPECT_EQ(ui.pendingBuildEvent, a);
    // Cleared by hand so that a second request in the next frame would show.
    ui.pendingBuild = BuildRequest::None;
    Draw();
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None) << "once";
}

TEST_F(CurveLanesTest, WithoutAltOrDrawModeAClickSelectsAndPaintsNothing)
{
    const int a = AddEvent(2.0f, 4.0f, ShapeType::Fill);
    const int b = AddEvent(8.0f, 2.0f, ShapeType::Contour);
    Select({a});
    for (float top : {WeightTop(), IntensityTop()}) {
        // The click of the round before has moved the selection to b, so it is put back to a.
        Select({a});
        Press(X(9.0f), YFor(top, 0.8f));
        DragTo(X(9.5f), YFor(top, 0.9f));
        Release();
        EXPECT_EQ(ui.selectedEvents, std::set<int32_t>({b}));
        EXPECT_TRUE(Untouched(Weight(b)));
        EXPECT_TRUE(Untouched(Intensity(b)));
    }
    EXPECT_TRUE(g_undoStack.empty());
    // A busy job turns painting off: the Alt click selects instead.
    ui.busyRunning = true;
    h.Modifiers(false, false, true);
    Select({a});
    Press(X(9.0f), YFor(WeightTop(), 0.8f));
    Release();
    ui.busyRunning = false;
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>({b}));
    EXPECT_TRUE(Untouched(Weight(b)));
}

TEST_F(CurveLanesTest, DrawModePaintsWithoutAModifier)
{
    const int a = AddEvent(2.0f, 4.0f, ShapeType::Fill);
    Select({a});
    ToggleDrawMode();
    ASSERT_TRUE(ui.drawMode);
    // Entering draw mode reframes the view, so a frame is needed before X gives the right place.
    Draw();
    Press(X(4.0f), YFor(WeightTop(), 0.6f));
    EXPECT_NEAR(AtStroke(Weight(a)), 0.6f, 1e-3f);
    Release();
    EXPECT_EQ(g_undoStack.size(), 1u);
}

// The stroke keeps a raw pointer to a curve inside the event list. Whatever can replace the events
// has to clear it, or the next dab would write through a stale pointer.
TEST_F(CurveLanesTest, UndoMidStrokeForgetsTheCurve)
{
    const int a = AddEvent(2.0f, 4.0f, ShapeType::Fill);
    Select({a});
    h.Modifiers(false, false, true);
    Press(X(3.0f), YFor(WeightTop(), 0.9f));
    ASSERT_NE(ui.strokeCurve, nullptr);
    ResetTimelineDrag(); // as Undo does
    EXPECT_EQ(ui.strokeCurve, nullptr);
    EXPECT_FALSE(ui.weightStrokeActive);
    // The button is still down in the harness, so it is let go before the next press can count as
    // new.
    Release();
    // The lanes leaving the frame (events lane expanded) drop a stroke too.
    Press(X(3.0f), YFor(WeightTop(), 0.9f));
    ASSERT_TRUE(ui.weightStrokeActive);
    ui.eventsLaneExpanded = true;
    // Nothing is reset by hand here: a frame without the lanes drops the stroke by itself.
    Draw();
    EXPECT_FALSE(ui.weightStrokeActive);
    EXPECT_EQ(ui.strokeCurve, nullptr);
    Release();
}

// Cached blocks read the intensity curve on the audio thread: every write of
// the stroke (dabs, the Bloom's switch, the smoothing) holds the curve rule.
TEST_F(CurveLanesTest, AnIntensityStrokeRacesTheAudioThreadSafely)
{
    const int a = AddEvent(2.0f, 4.0f, ShapeType::Bloom);
    // Overlaps most of the stroke, which runs from 2.2 to 5.8 s, but a has the lower index and
    // takes the paint.
    const int b = AddEvent(2.5f, 3.0f, ShapeType::Contour);
    CacheBlocksFollowingCurves();
    Select({a, b});
    StandInAudioThread audio;
    // Waits until the audio thread has made a pass, so the stroke is sure to run beside it.
    audio.WaitForPass();
    h.Modifiers(false, false, true);
    Press(X(2.2f), YFor(IntensityTop(), 0.2f));
    for (int i = 1; i <= 12; i++)
        DragTo(X(2.2f + 0.3f * (float)i), YFor(IntensityTop(), 0.2f + 0.05f * (float)i));
    Release();
    // One more pass reads the curve as the release left it, smoothing included. The counters are
    // checked after Stop, once the thread no longer changes them.
    audio.WaitForPass();
    audio.Stop();
    EXPECT_EQ(audio.bad.load(), 0);
    // Without any reads, a count of 0 bad ones would prove nothing.
    EXPECT_GT(audio.curveReads.load(), 0);
    EXPECT_EQ(eng.events.View()[(size_t)a].shape, ShapeType::Contour);
    EXPECT_FALSE(Untouched(Intensity(a)));
}

// An Alt stroke must leave keyboard navigation where it was: releasing Alt
// after the drag would otherwise toggle the menu layer and move the focus.
TEST_F(CurveLanesTest, AnAltStrokeMovesNeitherFocusNorTheMenuLayer)
{
    const int a = AddEvent(2.0f, 4.0f, ShapeType::Fill);
    Select({a});
    ImGuiContext& g = *GImGui;
    h.Modifiers(false, false, true);
    Draw();
    Press(X(3.0f), YFor(WeightTop(), 0.5f));
    // Read after the press, since clicking a window may itself move the focus there.
    ImGuiWindow* focused = g.NavWindow;
    ASSERT_NE(focused, nullptr);
    DragTo(X(4.0f), YFor(WeightTop(), 0.7f));
    Release();
    h.Modifiers(false, false, false);
    // Two frames, so that a focus change arriving one frame after the release is seen too.
    Draw();
    Draw();
    EXPECT_EQ(g.NavLayer, ImGuiNavLayer_Main);
    EXPECT_EQ(g.NavWindow, focused) << (g.NavWindow ? g.NavWindow->Name : "none") << " " << focused->Name;
    EXPECT_FALSE(Untouched(Weight(a)));
    // A bare Alt tap is still the library's: it moves the focus up, which
    // shows the check above would catch the stroke doing the same.
    h.Modifiers(false, false, true);
    Draw();
    h.Modifiers(false, false, false);
    Draw();
    Draw();
    EXPECT_NE(g.NavWindow, focused);
}

// [SECTION] drawing

TEST_F(CurveLanesTest, BandGuidesOnlyAtTheLargerSizesInDrawMode)
{
    const int fill = AddEvent(2.0f, 4.0f, ShapeType::Fill);
    const int bed = AddEvent(8.0f, 4.0f, ShapeType::Bed);
    struct Case {
        int size;
        bool drawMode;
        int selected;
        bool want;
    };
    // Size 0 has no guides even in draw mode, size 2 has none outside it, and a Bed, which takes
    // no weight paint, has none either.
    const Case cases[] = {
        {0, true, fill, false}, {1, true, fill, true}, {2, true, fill, true},
        {2, false, fill, false}, {2, true, bed, false},
    };
    for (const Case& c : cases) {
        Select({c.selected});
        ui.drawMode = c.drawMode;
        ui.timelineLaneMode = c.size;
        EXPECT_EQ(WeightLaneShowsGuides(), c.want) << c.size << c.drawMode << c.selected;
    }
    // Cleared directly, so that the ToggleDrawMode below switches it on; the last case left it
    // true.
    ui.drawMode = false;
    // Drawn: four guide lines in Text at alpha 30 over the lane.
    Select({fill});
    ui.timelineLaneMode = 2;
    ToggleDrawMode();
    Draw();
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::Text, 30)));
    ToggleDrawMode();
    Draw();
    EXPECT_FALSE(h.HasColour(Col::WithAlpha(Col::Text, 30)));
}

TEST_F(CurveLanesTest, LanesAreLeftOutOfTheExpandedLayout)
{
    AddEvent(2.0f, 4.0f, ShapeType::Fill);
    ui.eventsLaneExpanded = true;
    Draw();
    EXPECT_EQ(g_timelineFrame.curveLanesTop, g_timelineFrame.curveLanesBottom);
    EXPECT_FALSE(h.HasColour(Col::CurveBg));
}

// [SECTION] toolbar

struct ToolbarTest : CurveLanesTest {
    // The centre of a toolbar button by its place: 0 draw, 1 lane size, 2 zoom
    // out, 3 zoom in, 4 fit (the trace view leaves only the last three).
    float ButtonX(int slot) const
    {
        const float hgt = ButtonH();
        const TimelineFrame& f = g_timelineFrame;
        const float right = f.view.trackLeft + f.view.trackWidth;
        // The toolbar ends at the track's right edge, so places are counted from its own left end.
        const float x0 = right - TimelineToolbarWidth(hgt, f.traceBlocking);
        // The trace view drops slots 0 and 1, so slot 2 sits at the left end.
        if (f.traceBlocking)
            return x0 + (float)(slot - 2) * (hgt + 4.0f) + 0.5f * hgt;
        if (slot == 0) return x0 + 0.5f * hgt;
        // The lane size button has no fixed width here. It is what remains of the toolbar after
        // four square buttons and the four 4 px gaps between five buttons.
        const float laneW = TimelineToolbarWidth(hgt, false) - 4.0f * hgt - 4.0f * 4.0f;
        if (slot == 1) return x0 + hgt + 4.0f + 0.5f * laneW;
        return x0 + hgt + 4.0f + laneW + 4.0f + (float)(slot - 2) * (hgt + 4.0f) + 0.5f * hgt;
    }
    static float ButtonH()
    {
        const float frameH = 2.0f * ImGui::GetStyle().FramePadding.y + ImGui::GetFontSize();
        return std::round(0.7f * frameH);
    }
    static float ButtonY()
    {
        const TimelineFrame& f = g_timelineFrame;
        return f.bottomBarTop + 0.5f * f.bottomBarHeight;
    }
    // Move, press and release each get a frame, as an ImGui button normally answers on release.
    // The pointer is then parked at (5, 5) so that no button stays hovered.
    void ClickButton(int slot)
    {
        h.MoveMouse(ButtonX(slot), ButtonY());
        Draw();
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
        h.MoveMouse(5.0f, 5.0f);
        Draw();
    }
};

TEST_F(ToolbarTest, DrawModeFramesAFillEventAndGivesTheViewBack)
{
    const int a = AddEvent(10.0f, 10.0f, ShapeType::Fill);
    Select({a});
    ui.viewStart = 3.0f;
    ui.viewSpan = 40.0f;
    ui.timelineLaneMode = 0;
    Draw();
    ClickButton(0);
    ASSERT_TRUE(ui.drawMode);
    // The event gets 5% of its length on either side: 10 - 0.5 = 9.5, and 10 * 1.1 = 11.
    EXPECT_NEAR(ui.viewStart, 9.5f, 1e-4f);
    EXPECT_NEAR(ui.viewSpan, 11.0f, 1e-4f);
    EXPECT_STREQ(CurveLaneSizeLabel(ui.timelineLaneMode), "Curves+");
    ClickButton(0);
    EXPECT_FALSE(ui.drawMode);
    // Exact comparisons: the old view is stored and given back, not worked out again.
    EXPECT_EQ(ui.viewStart, 3.0f);
    EXPECT_EQ(ui.viewSpan, 40.0f);
    EXPECT_EQ(ui.timelineLaneMode, 0);
}

TEST_F(ToolbarTest, AShortEventIsFramedInHalfASecond)
{
    const int a = AddEvent(4.0f, 0.2f, ShapeType::Fill);
    Select({a});
    ToggleDrawMode();
    // 0.2 * 1.1 = 0.22 is under the least span of 0.5. The start still keeps the 5% margin, 4 -
    // 0.01 = 3.99, so the event sits at the left and is not centred.
    EXPECT_NEAR(ui.viewSpan, 0.5f, 1e-5f);
    EXPECT_NEAR(ui.viewStart, 3.99f, 1e-5f);
    // The D command goes through the same framing.
    ToggleDrawMode();
    Commands::Run(Cmd::DrawMode, 0.0);
    EXPECT_TRUE(ui.drawMode);
    EXPECT_NEAR(ui.viewStart, 3.99f, 1e-5f);
}

TEST_F(ToolbarTest, ZoomInDrawModeStaysByTheSelectionAndFitFramesItAgain)
{
    const int a = AddEvent(10.0f, 10.0f, ShapeType::Fill);
    Select({a});
    ui.viewSpan = 60.0f;
    Draw();
    ClickButton(0);
    ASSERT_TRUE(ui.drawMode);
    for (int i = 0; i < 3; i++)
        ClickButton(2);
    EXPECT_NEAR(ui.viewSpan, 11.0f, 1e-4f) << "zoom out stops at 1.1 x the selection";
    ClickButton(3);
    ClickButton(3);
    EXPECT_LT(ui.viewSpan, 11.0f);
    ClickButton(4);
    EXPECT_NEAR(ui.viewStart, 9.5f, 1e-4f);
    EXPECT_NEAR(ui.viewSpan, 11.0f, 1e-4f);
    EXPECT_EQ(ui.pendingMenuTag, 0);
    // Outside draw mode fit posts the Audio Focus command.
    ClickButton(0);
    ASSERT_FALSE(ui.drawMode);
    // Clicked step by step so that the tag is read right after the release frame, before any
    // further frame.
    h.MoveMouse(ButtonX(4), ButtonY());
    Draw();
    h.MouseDown(0);
    Draw();
    h.MouseUp(0);
    Draw();
    EXPECT_EQ(ui.pendingMenuTag, Cmd::Focus);
}

TEST_F(ToolbarTest, LaneSizeButtonCyclesThroughItsThreeLabels)
{
    ui.timelineLaneMode = 1;
    Draw();
    // The sizes run 1, 2, 0, 1, so the loop goes through the wrap-around from 2 to 0.
    for (const char* want : {"Curves+", "Tracks", "Curves"}) {
        ClickButton(1);
        EXPECT_STREQ(CurveLaneSizeLabel(ui.timelineLaneMode), want);
    }
}

TEST_F(ToolbarTest, DrawButtonIsDisabledForSelectionsThatCannotDraw)
{
    const int bloom = AddEvent(10.0f, 4.0f, ShapeType::Bloom);
    const int scatter = AddEvent(20.0f, 4.0f, ShapeType::Scatter);
    // A Bloom can be painted, so it is the mute that rules this one out.
    eng.events[(size_t)bloom].muted = true;
    // A Scatter takes no weight paint, and with an intensity that follows its peak neither lane is
    // left.
    eng.events[(size_t)scatter].intensityMode = IntensityMode::FollowsPeak;
    for (int e : {bloom, scatter}) {
        Select({e});
        Draw();
        ClickButton(0);
        EXPECT_FALSE(ui.drawMode) << e;
        // Its tooltip still shows.
        h.MoveMouse(ButtonX(0), ButtonY());
        Draw();
        Draw();
        bool tooltip = false;
        // ImGui keeps windows in this list after they stop being drawn, so the tooltip of the
        // round before can still be there; Active picks out those of the current frame.
        for (ImGuiWindow* w : GImGui->Windows)
            tooltip |= w->Active && (w->Flags & ImGuiWindowFlags_Tooltip) != 0;
        EXPECT_TRUE(tooltip) << e;
    }
}

TEST_F(ToolbarTest, TheTraceViewLeavesOnlyZoomAndFit)
{
    const int a = AddEvent(10.0f, 10.0f, ShapeType::Fill);
    Select({a});
    Draw();
    // Taken before the switch, because ButtonX follows the layout in use and has no place for
    // these two in the trace view.
    const float drawX = ButtonX(0), laneX = ButtonX(1);
    ui.activeTab = 1;
    ui.opticalValid = true;
    ui.timelineLaneMode = 1;
    Draw();
    ASSERT_TRUE(g_timelineFrame.traceBlocking);
    EXPECT_NEAR(TimelineToolbarWidth(ButtonH(), true), 3.0f * ButtonH() + 8.0f, 1e-4f);
    // Where the draw and lane-size buttons sit otherwise nothing answers.
    for (float x : {drawX, laneX}) {
        h.MoveMouse(x, ButtonY());
        Draw();
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
    }
    EXPECT_FALSE(ui.drawMode);
    EXPECT_EQ(ui.timelineLaneMode, 1);
    const float before = ui.viewSpan;
    ClickButton(3); // zoom in
    EXPECT_LT(ui.viewSpan, before);
    ui.activeTab = 0;
    ui.opticalValid = false;
}

} // namespace
