// The playhead, the seek area, the trace block and the drop zone driven
// headless through DrawTimeline: wheel zoom, middle-button pan, the follow
// step, the seek area's scrub and release, the Material panel's drop and the
// outside-drag mark.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/inspector/FindActions.h"
#include "ui/window/MainLayout.h"
#include "ui/timeline/PlayheadZone.h"
#include "ui/timeline/ScenesLane.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TrackArea.h"
#include "ui/timeline/TrackBlocks.h"
#include "ui/timeline/TrackGestures.h"
#include "ui/widgets/Palette.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// [SECTION] maths

TEST(PlayheadZoneMathTest, WheelZoomFactor)
{
    struct Case {
        float w, wh, factor;
    };
    const Case cases[] = {
        {1.0f, 0.0f, 1.0f / 1.18f},     // one notch up zooms in
        {-1.0f, 0.0f, 1.18f},
        {-4.0f, 0.0f, 1.9387774f},
        {-6.0f, 0.0f, 1.9387774f},      // a fast wheel out is held at four notches
        {6.0f, 0.0f, std::pow(1.18f, -4.0f)},
        {1.0f, 2.0f, 0.0f},             // mostly horizontal: no zoom
        {0.0f, 0.0f, 0.0f},
        {NAN, 0.0f, 0.0f},
        {-1.0f, 1.0f, 1.18f},           // equal deltas still zoom
    };
    for (const Case& c : cases)
        EXPECT_NEAR(WheelZoomFactor(c.w, c.wh), c.factor, 1e-6f) << c.w << ", " << c.wh;
}

TEST(PlayheadZoneMathTest, FollowKeepsThePlayheadInView)
{
    struct Case {
        float p, s, v, length, expected;
    };
    const Case cases[] = {
        {12.0f, 0.0f, 10.0f, 100.0f, 11.8f},  // just past the end: at 2 %
        {30.0f, 0.0f, 10.0f, 100.0f, 29.0f},  // three views ahead: at 10 %
        {5.0f, 0.0f, 10.0f, 100.0f, 0.0f},    // in view: left alone
        {5.0f, 20.0f, 10.0f, 100.0f, 4.0f},   // behind the view: at 10 %
        {99.0f, 0.0f, 10.0f, 100.0f, 90.0f},  // held at the session's end
        {0.5f, 20.0f, 10.0f, 100.0f, 0.0f},   // and its start
        {NAN, 20.0f, 10.0f, 100.0f, 20.0f},   // a NaN playhead moves nothing
    };
    for (const Case& c : cases)
        EXPECT_NEAR(FollowViewStart(c.p, c.s, c.v, c.length), c.expected, 1e-4f) << c.p << " over " << c.s;
    // A lost (NaN) view is found again around the playhead.
    EXPECT_FLOAT_EQ(FollowViewStart(50.0f, NAN, 10.0f, 100.0f), 49.0f);
}

TEST(PlayheadZoneMathTest, PanBoundsAndDrawModeSlack)
{
    float lo = -1.0f, hi = -1.0f;
    TimelinePanBounds(60.0f, 20.0f, false, 0.0f, 0.0f, &lo, &hi);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 40.0f);
    // A selection 20..30 with a 5 s view: 5 % (0.5 s) beyond either end.
    TimelinePanBounds(60.0f, 5.0f, true, 20.0f, 30.0f, &lo, &hi);
    EXPECT_FLOAT_EQ(lo, 19.5f);
    EXPECT_FLOAT_EQ(hi, 25.5f);
    EXPECT_EQ(PanViewStart(20.0f, 1000.0f, 100.0f, 5.0f, lo, hi), lo);  // dragged right: earlier times
    EXPECT_EQ(PanViewStart(20.0f, -1000.0f, 100.0f, 5.0f, lo, hi), hi);
    EXPECT_EQ(PanViewStart(NAN, 1.0f, 100.0f, 5.0f, lo, hi), lo);
    EXPECT_FLOAT_EQ(PanViewStart(22.0f, 10.0f, 100.0f, 5.0f, lo, hi), 21.5f);
    // A selection wider than the view keeps hi above lo.
    TimelinePanBounds(60.0f, 50.0f, true, 20.0f, 30.0f, &lo, &hi);
    EXPECT_EQ(hi, lo);
}

// [SECTION] the stage in a frame

struct PlayheadZoneTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 800)};
    UILayout layout;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetTrackBlockCaches();
        ResetScenesLaneDrag();
        ResetTrackGestures();
        eng.totalDuration = 60.0f;
        eng.fps = 24.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 30.0f;
        ui.playing = false;
        ui.eventsLaneExpanded = false;
        ui.activeTab = 0;
        ui.trackScrollY = 0.0f;
        ui.drawMode = false;
        for (bool& b : ui.busShown)
            b = true;
        layout.width = 1280.0f;
        layout.height = 600.0f;
        layout.titleH = layout.topH = layout.transportH = layout.gap = 0.0f;
        layout.timelineH = 600.0f;
    }
    void TearDown() override
    {
        ui.dropHovering = ui.dragHasAudio = false;
        ui.libraryDropHover = false;
        ui.playing = false;
        ui.opticalValid = false;
        ResetTrackBlockCaches();
        ResetSessionForTest();
    }
    void Draw() { h.Frame([&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); }); }
    // A point in the track well, away from every lane widget.
    ImVec2 InWell(float dx = 300.0f) const
    {
        return ImVec2(g_timelineFrame.view.trackLeft + dx, g_trackArea.innerMin.y + 30.0f);
    }
    void Wheel(float w, float wh = 0.0f)
    {
        Draw();
        ImGui::SetCurrentContext(h.context);
        ImGui::GetIO().MouseWheel = w;
        ImGui::GetIO().MouseWheelH = wh;
        Draw();
    }
};

TEST_F(PlayheadZoneTest, WheelOverTheZoneZoomsAroundThePointer)
{
    Draw();
    h.MoveMouse(InWell().x, InWell().y);
    const float anchor = XToTimeRaw(g_timelineFrame.view, InWell().x);
    Wheel(1.0f);
    EXPECT_NEAR(ui.viewSpan, 30.0f / 1.18f, 1e-4f);
    // The time under the pointer stays under it.
    EXPECT_NEAR(ui.viewStart + (anchor / 30.0f) * ui.viewSpan, anchor, 1e-3f);

    ui.viewStart = 0.0f;
    ui.viewSpan = 20.0f;
    Wheel(-6.0f);
    EXPECT_NEAR(ui.viewSpan, 20.0f * 1.9387774f, 1e-3f);
    ui.viewSpan = 20.0f;
    Wheel(-4.0f);
    EXPECT_NEAR(ui.viewSpan, 20.0f * 1.9387774f, 1e-3f);

    ui.viewSpan = 20.0f;
    Wheel(1.0f, 3.0f); // a sideways swipe
    EXPECT_EQ(ui.viewSpan, 20.0f);
}

TEST_F(PlayheadZoneTest, ShiftWheelOverOverflowingRowsScrollsInsteadOfZooming)
{
    eng.trackLayout.buses[0].tracks = 30;
    eng.trackLayout.buses[1].tracks = 30;
    for (int r = 0; r < 30; r++) {
        SyncEvent ev;
        ev.shape = ShapeType::Spot;
        ev.time = 1.0f;
        ev.duration = 1.0f;
        eng.events.push_back(ev);
        ResultBlock b;
        b.eventIdx = r;
        b.startTime = 1.0f;
        b.duration = 1.0f;
        b.groupTrack = r;
        eng.results.push_back(b);
    }
    eng.resultCount = (int32_t)eng.results.size();
    eng.built = true;
    Draw();
    ASSERT_GT(g_trackArea.rows.maxScroll, 0.0f);
    h.MoveMouse(InWell(600.0f).x, InWell().y);
    h.Modifiers(false, true, false);
    Wheel(-1.0f);
    EXPECT_EQ(ui.viewSpan, 30.0f);
    EXPECT_GT(ui.trackScrollY, 0.0f);
    h.Modifiers(false, false, false);
    Wheel(-1.0f);
    EXPECT_NEAR(ui.viewSpan, 30.0f * 1.18f, 1e-4f);
}

TEST_F(PlayheadZoneTest, MiddleDragPansWithinTheSession)
{
    ui.viewStart = 2.0f;
    ui.viewSpan = 10.0f;
    Draw();
    const float w = g_timelineFrame.view.trackWidth;
    h.MoveMouse(InWell().x, InWell().y);
    Draw();
    h.MouseDown(2);
    Draw();
    h.MoveMouse(InWell().x + 100.0f, InWell().y);
    Draw();
    EXPECT_NEAR(ui.viewStart, 2.0f - 100.0f / w * 10.0f, 1e-4f);
    h.MoveMouse(InWell().x + 400.0f, InWell().y);
    Draw();
    EXPECT_EQ(ui.viewStart, 0.0f);
    h.MouseUp(2);
    Draw();
}

TEST_F(PlayheadZoneTest, PlayingFollowsThePlayhead)
{
    ui.viewSpan = 10.0f;
    ui.playing = true;
    ui.playhead = 12.0f; // S + 1.2 V
    Draw();
    EXPECT_NEAR((ui.playhead - ui.viewStart) / ui.viewSpan, 0.02f, 1e-5f);
    ui.viewStart = 0.0f;
    ui.playhead = 30.0f; // three views ahead
    Draw();
    EXPECT_NEAR((ui.playhead - ui.viewStart) / ui.viewSpan, 0.10f, 1e-5f);
    // Stopped, the view stays.
    ui.playing = false;
    ui.playhead = 55.0f;
    Draw();
    EXPECT_NEAR(ui.viewStart, 29.0f, 1e-4f);
}

TEST_F(PlayheadZoneTest, SeekAreaScrubsAndLandsOnAFrame)
{
    ui.viewSpan = 10.0f;
    Draw();
    const TimelineFrame& f = g_timelineFrame;
    const float y = f.panelPos.y + 2.0f; // above the ruler
    h.MoveMouse(f.view.trackLeft + 300.0f, y);
    Draw();
    h.MouseDown();
    Draw();
    Draw();
    EXPECT_NEAR(ui.playhead, SnapToFrame(XToTime(f.view, f.view.trackLeft + 300.0f), 24.0f), 1e-4f);
    // Into the right edge: the view scrolls and the scrub stops snapping.
    h.MoveMouse(f.view.trackLeft + f.view.trackWidth - 2.0f, y);
    for (int k = 0; k < 10; k++)
        Draw();
    EXPECT_GT(ui.viewStart, 0.0f);
    h.MouseUp();
    Draw();
    EXPECT_NEAR(ui.playhead * 24.0f, std::round(ui.playhead * 24.0f), 1e-3f) << ui.playhead;
    // While playing the seek area does nothing.
    ui.playing = true;
    const float before = ui.playhead;
    h.MoveMouse(f.view.trackLeft + 50.0f, y);
    Draw();
    h.MouseDown();
    Draw();
    Draw();
    h.MouseUp();
    Draw();
    EXPECT_NEAR(ui.playhead, before, 1e-6f);
}

TEST_F(PlayheadZoneTest, PlayheadMarkAndOutsideDragMark)
{
    ui.playhead = 10.0f;
    Draw();
    const PlayheadZoneFrame& z = g_playheadZone;
    ASSERT_TRUE(z.playheadDrawn);
    EXPECT_FALSE(z.dropMark);
    EXPECT_NEAR(z.x, TimeToX(g_timelineFrame.view, 10.0f), 1e-4f);
    EXPECT_EQ(z.bottom, g_trackArea.wellMax.y);
    EXPECT_TRUE(h.HasColour(Col::Playhead));

    // Audio dragged in from outside: the pulsing mark, Clips or Bed.
    ui.dropHovering = ui.dragHasAudio = true;
    Draw();
    ASSERT_TRUE(z.dropMark);
    EXPECT_FALSE(z.playheadDrawn);
    EXPECT_FALSE(z.dropMarkBed);
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::DropGlow, (int)(200.0f * z.pulse))));
    h.Modifiers(false, false, true);
    Draw();
    EXPECT_TRUE(z.dropMarkBed);
    h.Modifiers(false, false, false);
    // Over the Library tab's panel the normal playhead stays.
    ui.libraryDropHover = true;
    Draw();
    EXPECT_TRUE(z.playheadDrawn);
    EXPECT_FALSE(z.dropMark);
    // Out of view: nothing.
    ui.libraryDropHover = false;
    ui.dropHovering = false;
    ui.playhead = 45.0f;
    Draw();
    EXPECT_FALSE(z.playheadDrawn);
}

// [SECTION] the Material panel's drop

struct PlayheadDropTest : PlayheadZoneTest {
    std::string wav;
    void SetUp() override
    {
        PlayheadZoneTest::SetUp();
        wav = WavFixture::WriteFloat(TestEnv::MakeScratchDir("tlzone") + "/knock.wav", 1, 48000, 1.0,
                                     WavFixture::Sine(440.0, 48000.0));
        g_findDragHit = FindHit();
        g_findDragHit.path = wav;
    }
    // Drags from a source under the panel to `to` and lets go there.
    void DragTo(ImVec2 to)
    {
        const int32_t payload = 7;
        auto body = [&] {
            DrawTimeline(ImGui::GetWindowDrawList(), layout);
            ImGui::SetCursorScreenPos(ImVec2(100, 700));
            ImGui::Button("##src", ImVec2(60, 30));
            if (ImGui::BeginDragDropSource()) {
                ImGui::SetDragDropPayload("MATERIAL_FILE", &payload, sizeof(payload));
                ImGui::EndDragDropSource();
            }
        };
        h.MoveMouse(130, 715);
        h.Frame(body);
        h.MouseDown();
        h.Frame(body);
        for (int k = 1; k <= 4; k++) {
            h.MoveMouse(130.0f + (to.x - 130.0f) * (float)k / 4.0f, 715.0f + (to.y - 715.0f) * (float)k / 4.0f);
            h.Frame(body);
        }
        h.MouseUp();
        h.Frame(body);
        h.Frame(body);
    }
};

TEST_F(PlayheadDropTest, ClipLandsAtThePlayheadWhereverReleased)
{
    ui.playhead = 12.0f;
    Draw();
    const size_t steps = g_undoStack.size();
    DragTo(InWell(700.0f)); // far from the playhead's x
    ASSERT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(eng.events.View()[0].shape, ShapeType::Clip);
    EXPECT_FLOAT_EQ(eng.events.View()[0].time, 12.0f);
    EXPECT_EQ(g_undoStack.size(), steps + 1);
}

TEST_F(PlayheadDropTest, RefusedDuringWorkAndOnTheTraceBlock)
{
    ui.playhead = 12.0f;
    Draw();
    const size_t steps = g_undoStack.size();
    ui.busyRunning = true;
    DragTo(InWell());
    ui.busyRunning = false;
    EXPECT_TRUE(eng.events.empty());
    EXPECT_EQ(ui.statusText, "Busy - try again in a moment");
    EXPECT_EQ(ui.statusSeconds, 3.0f);
    EXPECT_EQ(g_undoStack.size(), steps);

    ui.exportRunning = true;
    DragTo(InWell());
    ui.exportRunning = false;
    EXPECT_TRUE(eng.events.empty());
    EXPECT_EQ(ui.statusText, "Export in progress - edits wait until it finishes");

    // The trace view covers the timeline: nothing can be dropped.
    ui.statusText.clear();
    ui.activeTab = 1;
    ui.opticalValid = true;
    DragTo(InWell());
    EXPECT_TRUE(g_timelineFrame.traceBlocking);
    EXPECT_TRUE(eng.events.empty());
    EXPECT_EQ(g_undoStack.size(), steps);
    EXPECT_TRUE(ui.statusText.empty());
}

} // namespace
