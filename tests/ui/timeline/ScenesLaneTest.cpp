// The ruler, the scenes lane, the scene menu and name field and the scene
// background popup, driven headless through DrawTimeline: what each gesture
// leaves in the session, the undo steps it records, and the maths behind them.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/StandInAudio.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include "audio/cache/AudioMixerState.h"
#include "conform/ConformView.h"
#include "documents/EventPreset.h"
#include "model/Engine.h"
#include "model/SceneEdits.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "ui/window/FrameUpkeep.h"
#include "ui/window/MainLayout.h"
#include "ui/timeline/EventOrder.h"
#include "ui/timeline/Ruler.h"
#include "ui/timeline/SceneBackground.h"
#include "ui/timeline/SceneMenu.h"
#include "ui/timeline/ScenesLane.h"
#include "ui/timeline/Timeline.h"
#include "ui/widgets/Palette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Fixture for pointer gestures on the timeline. The helpers turn times into pixels through
// g_timelineFrame, the global layout that the draw leaves behind, so after changing the view or
// the scenes a test must call Draw before it aims with X, RulerY or LaneY. State lives in globals
// (eng, ui, video, g_scenesLane), which is why both SetUp and TearDown reset it.
struct ScenesTest : ::testing::Test {
    // The width matters to the exact comparisons below. At about 41 px a second one pixel is 0.024
    // s, so the rounding in X is off by at most 0.012 s. That is less than half a 25 fps frame
    // (0.02 s), so a dragged edge still snaps to the intended frame. A much narrower window would
    // break this.
    ImGuiHarness h{ImVec2(2560, 400)}; // about 41 px a second over 60 s
    UILayout layout;

    void SetUp() override
    {
        ResetSessionForTest();
        // A test that stops on a failed ASSERT in the middle of a drag leaves the lane's drag
        // state set, and the next test's first frame would carry on with it.
        ResetScenesLaneDrag();
        ClearUndoHistory();
        g_eventPresets.clear();
        g_conformView = ConformView();
        video = VideoPlayer();
        eng.totalDuration = 120.0f;
        eng.fps = 25.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 60.0f;
        ui.playing = false;
        ui.projectModified = false;
        layout.width = 2560.0f;
        layout.height = 400.0f;
        // With the other bands at zero height the timeline starts at the top of the window and
        // fills its 400 px.
        layout.titleH = layout.topH = layout.transportH = layout.gap = 0.0f;
        layout.timelineH = 400.0f;
        // The first frame fills g_timelineFrame, so tests can use the coordinate helpers straight
        // away.
        Draw();
    }
    void TearDown() override
    {
        ResetScenesLaneDrag();
        g_eventPresets.clear();
        g_conformView = ConformView();
        video = VideoPlayer();
        ResetSessionForTest();
    }

    void Draw()
    {
        h.Frame([&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); });
    }
    // Enough frames for the next press not to count as a double click.
    void Idle() { for (int i = 0; i < 30; i++) Draw(); }
    static bool CanUndo() { return !g_undoStack.empty(); }
    // Dear ImGui floors the pointer: aim at whole pixels.
    static float X(float t) { return std::round(TimeToX(g_timelineFrame.view, t)); }
    static float RulerY() { return g_timelineFrame.rulerTop + 10.0f; }
    static float LaneY() { return g_timelineFrame.sceneLaneTop + 0.5f * g_timelineFrame.sceneLaneHeight; }
    // The move and the button change get a frame each, so the widget under the pointer is already
    // hovered when the button goes down. Release is separate so that a test can look at the state
    // while the button is held.
    void Press(float x, float y, int button = 0)
    {
        h.MoveMouse(x, y);
        Draw();
        h.MouseDown(button);
        Draw();
    }
    void DragTo(float x, float y)
    {
        h.MoveMouse(x, y);
        Draw();
    }
    void Release(int button = 0)
    {
        h.MouseUp(button);
        Draw();
    }
    void Click(float x, float y, int button = 0)
    {
        Press(x, y, button);
        Release(button);
    }
    // Appends directly to eng.scenes, without an undo step and without sorting. Tests therefore
    // add scenes in time order, and can rely on CanUndo being false until a gesture records
    // something.
    static void AddScene(const char* name, float in, float out, const char* keywords = "")
    {
        Scene sc;
        CopyText(sc.name, name);
        sc.inTime = in;
        sc.outTime = out;
        CopyText(sc.keywords, keywords);
        eng.scenes.push_back(sc);
    }
    // sceneLink is an index into eng.scenes, or -1 for no scene. The returned index into
    // eng.events holds until an earlier event is removed; the deletion test below corrects for
    // that by hand.
    static int AddEvent(float time, int sceneLink, bool background = false)
    {
        SyncEvent ev;
        ev.time = time;
        ev.duration = 1.0f;
        ev.shape = background ? ShapeType::Fill : ShapeType::Bloom;
        ev.sceneLink = sceneLink;
        ev.sceneFill = background;
        eng.events.push_back(ev);
        return (int)eng.events.size() - 1;
    }
    // The counter drops only on a row whose text matches, because && stops at the first false
    // operand. With nth = 1 the first match sees 1 and lowers it to 0, and the second match is
    // returned. The pointer refers to an element of the popup's global row list, so use it before
    // the next Draw.
    static const SceneBackgroundRow* Row(const char* text, int nth = 0)
    {
        for (const SceneBackgroundRow& r : g_sceneBackgroundRows)
            if (r.text == text && nth-- == 0)
                return &r;
        return nullptr;
    }
};

// [SECTION] ruler

TEST_F(ScenesTest, RulerStepsFollowTheTimeEightyPixelsCover)
{
    struct Case {
        float span, width, step;
    };
    // 30 s over 800 px puts 3 s into 80 px, and the next step up is 5 s. 60 s gives 6 s and so 10
    // s, while 1 s gives exactly 0.1 s and keeps it. The 12-hour span is the exception: 80 px
    // cover 4320 s, yet the step stays at 3600 s.
    const Case cases[] = {{30.0f, 800.0f, 5.0f}, {10800.0f, 800.0f, 1800.0f}, {43200.0f, 800.0f, 3600.0f},
                          {1.0f, 800.0f, 0.1f},  {60.0f, 800.0f, 10.0f}};
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(RulerMajorStep(c.span, c.width), c.step) << c.span;
    EXPECT_FLOAT_EQ(RulerMajorStep(30.0f, 800.0f) / 4.0f, 1.25f);
}

TEST_F(ScenesTest, InAndOutButtonsToggleAndNeverLeaveAnEmptyWorkArea)
{
    // The playhead at 12 lies after Out at 10, so setting In here would leave a work area that
    // ends before it starts. The button drops Out to -1, the value for an unset edge, and
    // deselects the scene.
    ui.playhead = 12.0f;
    ui.workAreaOut = 10.0f;
    ui.activeScene = 0;
    AddScene("A", 0.0f, 20.0f);
    const TimelineFrame& f = g_timelineFrame;
    Click(f.labelX + 10.0f, f.rulerTop + 10.0f); // "##gIn"
    EXPECT_EQ(ui.workAreaIn, 12.0f);
    EXPECT_EQ(ui.workAreaOut, -1.0f);
    EXPECT_EQ(ui.activeScene, -1);
    EXPECT_TRUE(ui.projectModified); // stored in the project, no undo step
    EXPECT_FALSE(CanUndo());
    Idle();
    // The playhead has not moved, so this second press finds In already at 12 and clears it.
    Click(f.labelX + 10.0f, f.rulerTop + 10.0f);
    EXPECT_EQ(ui.workAreaIn, -1.0f);
    ui.workAreaIn = 15.0f;
    Idle();
    Click(f.labelX + 26.0f, f.rulerTop + 10.0f); // "##gOut" at 12 <= In
    EXPECT_EQ(ui.workAreaOut, 12.0f);
    EXPECT_EQ(ui.workAreaIn, -1.0f);
}

TEST_F(ScenesTest, DraggingTheInFlagPastOutStopsJustBeforeIt)
{
    ui.workAreaIn = 10.0f;
    ui.workAreaOut = 20.0f;
    Draw();
    // One pixel to the right of the flag's line, so the press lands on the flag and takes hold of
    // it instead of scrubbing.
    Press(std::floor(X(10.0f)) + 1.0f, RulerY());
    EXPECT_EQ(ui.workAreaHandleDrag, 1);
    DragTo(X(15.03f), RulerY());
    // 15.03 s is 375.75 frames at 25 fps, which rounds to frame 376, or 15.04 s.
    EXPECT_FLOAT_EQ(ui.workAreaIn, 15.04f); // snapped to a 25 fps frame
    DragTo(X(30.0f), RulerY());
    // The limit is Out minus 0.01 s and is not rounded to a frame: 20 - 0.01 = 19.99.
    EXPECT_FLOAT_EQ(ui.workAreaIn, 19.99f);
    const float playhead = ui.playhead;
    Release();
    EXPECT_EQ(ui.workAreaHandleDrag, 0);
    EXPECT_EQ(ui.playhead, playhead); // a flag drag does not scrub
    // And the Out flag the other way.
    DragWorkAreaFlag(2, 1.0f, 25.0f);
    // The wanted time of 1.0 s lies before In, now at 19.99, so Out stops 0.01 s after it, at
    // 20.0.
    EXPECT_FLOAT_EQ(ui.workAreaOut, 19.99f + 0.01f);
}

TEST_F(ScenesTest, ConformSpansAreAtLeastTwoPixelsAndOnlyForTheLoadedPicture)
{
    TimelineView v;
    v.viewStart = 0.0f;
    v.viewSpan = 100.0f;
    v.trackLeft = 100.0f;
    v.trackWidth = 1000.0f; // 10 px per second
    float x0 = 0, x1 = 0;
    // 0.05 s is only half a pixel here, from 200.0 to 200.5. The span is widened to 2 px about its
    // middle, 200.25, so a very short change stays visible without shifting.
    ASSERT_TRUE(ConformSpanPixels(v, 10.0f, 10.05f, x0, x1));
    EXPECT_FLOAT_EQ(x1 - x0, 2.0f);
    EXPECT_FLOAT_EQ(0.5f * (x0 + x1), 200.25f);
    EXPECT_FALSE(ConformSpanPixels(v, 200.0f, 210.0f, x0, x1));
    // The start would fall at pixel 50, left of the track, so it is cut to the track's left edge
    // at 100.
    ASSERT_TRUE(ConformSpanPixels(v, -5.0f, 5.0f, x0, x1));
    EXPECT_FLOAT_EQ(x0, 100.0f);

    // Now the same through the drawn ruler. The spans appear only while the path they were
    // computed for equals the path of the loaded picture, so below it is enough to change
    // picturePath to make them vanish.
    video.loaded = true;
    video.duration = 60.0f;
    ui.videoPath = "/pictures/reel1.mov";
    g_conformView.valid = true;
    g_conformView.picturePath = "/pictures/reel1.mov";
    g_conformView.spans.push_back({10.0f, 10.01f, false, "moved"});
    const ImU32 amber = IM_COL32(232, 190, 60, 225);
    Draw();
    // The colour serves as the probe: this is the bounding box of what was drawn in it, x to z
    // horizontally. At this zoom a 0.01 s span is about 0.4 px, so a width of 2 shows that the
    // minimum was applied.
    const ImVec4 b = h.BoundsOf(amber);
    EXPECT_NEAR(b.z - b.x, 2.0f, 0.01f);
    g_conformView.picturePath = "/pictures/reel2.mov";
    Draw();
    EXPECT_FALSE(h.HasColour(amber));
}

TEST_F(ScenesTest, ScrubSnapsToSceneEdgesAndReleaseSnapsToAFrame)
{
    AddScene("A", 10.0f, 20.013f);
    AddScene("B", 30.0f, 40.0f);
    Draw();
    // Four pixels beside the edge is close enough to snap. The playhead takes the scene's exact
    // 20.013 s although that is not on a frame; only the release rounds it, 500.3 frames to 500,
    // or 20.0 s.
    Press(X(20.013f) - 4.0f, RulerY());
    EXPECT_EQ(ui.playhead, 20.013f);
    Release();
    EXPECT_FLOAT_EQ(ui.playhead, 20.0f);

    // Ties: an in edge before the out edge, an earlier scene before a later one.
    std::vector<Scene> touching(2);
    touching[0].inTime = 0.0f, touching[0].outTime = 10.0f;
    touching[1].inTime = 10.0f, touching[1].outTime = 20.0f;
    TimelineView v;
    v.viewSpan = 100.0f;
    v.trackWidth = 1000.0f;
    EXPECT_EQ(RulerSnapToSceneEdge(v, 0.0f, 101.0f, touching), 10.0f);
    // No edge is within reach of pixel 130, so the time passed in comes back unchanged.
    EXPECT_EQ(RulerSnapToSceneEdge(v, 3.0f, 130.0f, touching), 3.0f);

    // No scrub while playing.
    ui.playing = true;
    ui.playhead = 50.0f;
    Idle();
    Press(X(35.0f), RulerY());
    Release();
    EXPECT_EQ(ui.playhead, 50.0f);
}

// [SECTION] scenes lane

TEST_F(ScenesTest, ASharedEdgeMovesBothScenesAndKeepsEachAFrame)
{
    AddScene("A", 10.0f, 20.0f);
    AddScene("B", 20.0f, 30.0f);
    Draw();
    Press(X(20.0f), LaneY());
    EXPECT_EQ(g_scenesLane.draggingSceneEdge, 1); // the later scene's in edge
    EXPECT_EQ(g_scenesLane.draggingScenePartner, 0);
    EXPECT_FALSE(CanUndo()); // nothing changed yet
    DragTo(X(24.0f), LaneY());
    EXPECT_FLOAT_EQ(eng.scenes[0].outTime, 24.0f);
    EXPECT_FLOAT_EQ(eng.scenes[1].inTime, 24.0f);
    DragTo(X(45.0f), LaneY());
    // Scene B must keep one frame, 1/25 = 0.04 s, so the shared edge stops at 29.96 even though
    // the pointer is at 45 s. Going left, A keeps a frame in the same way and the edge stops at
    // 10.04.
    EXPECT_FLOAT_EQ(eng.scenes[1].inTime, 30.0f - 0.04f);
    EXPECT_FLOAT_EQ(eng.scenes[0].outTime, 30.0f - 0.04f);
    DragTo(X(2.0f), LaneY());
    EXPECT_FLOAT_EQ(eng.scenes[0].outTime, 10.04f);
    EXPECT_FLOAT_EQ(eng.scenes[1].inTime, 10.04f);
    Release();
    EXPECT_EQ(g_scenesLane.draggingSceneEdge, -1);
    ASSERT_TRUE(Undo());
    // The step holds the state from before the first movement, so a single undo brings back the
    // exact 20.0 and not one of the positions passed during the drag.
    EXPECT_EQ(eng.scenes[0].outTime, 20.0f);
    EXPECT_EQ(eng.scenes[1].inTime, 20.0f);
    EXPECT_FALSE(CanUndo()); // one step for the gesture
}

TEST_F(ScenesTest, ClicksSelectThenZoomThenRestoreAndDoubleClickRenames)
{
    AddScene("Intro", 10.0f, 20.0f, "wind");
    AddScene("Chase", 20.0f, 50.0f);
    Draw();
    // The first click on a scene selects it, moves the playhead to its start rather than to the
    // click at 14 s, and copies its keywords into the field for new events.
    Click(X(14.0f), LaneY());
    EXPECT_EQ(ui.activeScene, 0);
    EXPECT_EQ(ui.playhead, 10.0f);
    EXPECT_STREQ(ui.newEventKeywords, "wind");
    Idle();
    // A later, separate click on the scene that is already active zooms the view to it. The old
    // view is kept in sceneZoomSavedView as start and span, to be restored by the next such click.
    Click(X(14.0f), LaneY());
    EXPECT_EQ(ui.viewStart, 10.0f);
    EXPECT_EQ(ui.viewSpan, 10.0f);
    EXPECT_EQ(ui.sceneZoomSavedView[1], 60.0f);
    // Zoomed: the next arrow moves the zoom to the next scene.
    Idle();
    const TimelineFrame& f = g_timelineFrame;
    // The arrow for the next scene sits at the right end of the track, here 20 px in from it.
    // Stepping while zoomed keeps the saved view, which is why the click after it returns to 0 and
    // 60, not to the first scene's zoom.
    Click(f.view.trackLeft + f.view.trackWidth - 20.0f, LaneY());
    EXPECT_EQ(ui.activeScene, 1);
    EXPECT_EQ(ui.viewStart, 20.0f);
    EXPECT_EQ(ui.viewSpan, 30.0f);
    Idle();
    Click(X(30.0f), LaneY());
    EXPECT_EQ(ui.viewStart, 0.0f);
    EXPECT_EQ(ui.viewSpan, 60.0f);
    // A saved start of -1 means that no zoom is in force.
    EXPECT_EQ(ui.sceneZoomSavedView[0], -1.0f);

    // A double click on the other, unselected scene selects and renames it.
    Idle();
    Click(X(14.0f), LaneY());
    Click(X(14.0f), LaneY());
    EXPECT_EQ(ui.activeScene, 0);
    EXPECT_EQ(ui.sceneRenameIndex, 0);
    EXPECT_FALSE(ui.sceneRenameIsNew);
    EXPECT_FALSE(CanUndo());
}

TEST_F(ScenesTest, AShortArmedDrawCreatesNothingAndClearsSelectionAndWorkArea)
{
    AddScene("A", 50.0f, 55.0f);
    ui.activeScene = 0;
    ui.workAreaIn = 1.0f;
    ui.workAreaOut = 3.0f;
    ui.sceneDrawArmed = true;
    Draw();
    Press(X(20.0f), LaneY());
    EXPECT_TRUE(g_scenesLane.sceneDragCreating);
    // A frame is about 1.6 px wide here, so this moves the pointer by roughly one pixel at most,
    // well below the two frames, about 3.3 px, that a drawn scene needs.
    DragTo(X(20.0f) + 0.5f * (X(0.04f) - X(0.0f)) + 0.3f, LaneY()); // not two frames
    Release();
    EXPECT_EQ(eng.scenes.size(), 1u);
    EXPECT_EQ(ui.activeScene, -1);
    EXPECT_EQ(ui.workAreaIn, -1.0f);
    EXPECT_FALSE(CanUndo());
}

TEST_F(ScenesTest, ADrawnSceneIsNamedByEnterAndItsBackgroundPopupOpens)
{
    AddScene("Late", 40.0f, 50.0f);
    AddEvent(45.0f, 0);
    ui.sceneDrawArmed = true;
    Draw();
    Press(X(10.0f), LaneY());
    DragTo(X(13.0f), LaneY());
    DragTo(X(60.0f), LaneY()); // held back by the next scene's start
    // Coming back from the blocked position shows that the limit applies to each pointer position
    // by itself: the end is 13 again and does not stick at 40.
    DragTo(X(13.0f), LaneY());
    Release();
    ASSERT_EQ(eng.scenes.size(), 2u);
    // The number is the scene count plus one, not the first free number: one scene existed, called
    // "Late", so this is "Scene 2". It starts earlier and is inserted at index 0, which moves
    // "Late" to index 1 along with the link of its event.
    EXPECT_STREQ(eng.scenes[0].name, "Scene 2");
    EXPECT_FLOAT_EQ(eng.scenes[0].inTime, 10.0f);
    EXPECT_FLOAT_EQ(eng.scenes[0].outTime, 13.0f);
    EXPECT_EQ(eng.events.View()[0].sceneLink, 1); // the link followed its scene
    EXPECT_EQ(ui.activeScene, 0);
    EXPECT_FALSE(ui.sceneDrawArmed);
    EXPECT_EQ(ui.sceneRenameIndex, 0);
    EXPECT_TRUE(ui.sceneRenameIsNew);
    // Two frames let the name field appear and take the keyboard before text arrives.
    Draw();
    Draw();
    h.Type("Dawn");
    Draw();
    h.KeyDown(ImGuiKey_Enter);
    Draw();
    h.KeyUp(ImGuiKey_Enter);
    // Typing replaced "Scene 2" instead of adding to it, so the field opens with its text
    // selected.
    EXPECT_STREQ(eng.scenes[0].name, "Dawn");
    EXPECT_EQ(ui.sceneRenameIndex, -1);
    EXPECT_EQ(ui.sceneBackgroundFor, 0);
    Draw();
    EXPECT_NE(Row("Empty Fill"), nullptr);
    EXPECT_NE(Row("Empty Bed"), nullptr);
    ASSERT_TRUE(Undo());
    EXPECT_EQ(eng.scenes.size(), 1u); // one step drew the scene; the name has none
}

TEST_F(ScenesTest, ThePlusOfTheWorkAreaMakesTheNextSceneAndZoomsToIt)
{
    AddScene("Scene 1", 0.0f, 5.0f);
    AddScene("Scene 2", 30.0f, 40.0f);
    AddScene("Scene 3", 40.0f, 50.0f);
    AddEvent(35.0f, 1);
    CopyText(ui.newEventKeywords, "rain, night");
    ui.workAreaIn = 10.0f;
    ui.workAreaOut = 20.0f;
    Draw();
    // The work area from 10 to 20 s lies in the gap between the first two scenes, so the lane
    // offers to make a scene of it. The click below goes to its middle.
    EXPECT_TRUE(g_scenesLane.workAreaAffordance);
    Click(X(15.0f), LaneY());
    ASSERT_EQ(eng.scenes.size(), 4u);
    EXPECT_STREQ(eng.scenes[1].name, "Scene 4");
    EXPECT_STREQ(eng.scenes[1].keywords, "rain, night");
    // The new scene goes in at index 1 by time, so the event linked to the old index 1 must now
    // point to 2, or it would belong to the new scene.
    EXPECT_EQ(eng.events.View()[0].sceneLink, 2);
    EXPECT_EQ(ui.activeScene, 1);
    EXPECT_EQ(ui.workAreaIn, -1.0f);
    EXPECT_EQ(ui.sceneRenameIndex, 1);
    EXPECT_EQ(ui.viewStart, 10.0f);
    EXPECT_EQ(ui.viewSpan, 10.0f);
    ASSERT_TRUE(Undo());
    EXPECT_EQ(eng.scenes.size(), 3u);
    // Creating the scene, clearing the work area and zooming leave just one undo step between
    // them.
    EXPECT_FALSE(CanUndo());
}

TEST_F(ScenesTest, WhileBusyClicksSelectButNothingIsCreatedOrDragged)
{
    AddScene("A", 10.0f, 20.0f);
    ui.workAreaIn = 30.0f;
    ui.workAreaOut = 40.0f;
    ui.busyRunning = true;
    Draw();
    // The middle of the work area, where the same click would make a scene if no job were running.
    Click(X(35.0f), LaneY());
    EXPECT_EQ(eng.scenes.size(), 1u);
    Idle();
    Press(X(10.0f) + 1.0f, LaneY()); // on the in edge: selects, drags nothing
    DragTo(X(5.0f), LaneY());
    Release();
    EXPECT_EQ(eng.scenes[0].inTime, 10.0f);
    EXPECT_EQ(ui.activeScene, 0);
    EXPECT_FALSE(CanUndo());
    ui.busyRunning = false;
}

TEST_F(ScenesTest, AnOutsideDropOverASceneLandsAsItsBed)
{
    AddScene("A", 10.0f, 20.0f);
    const std::string dir = TestEnv::MakeScratchDir("scenedrop");
    WavFixture::Spec spec;
    spec.channels = 2;
    spec.gen = WavFixture::Sine(440.0, 48000.0);
    ASSERT_TRUE(WavFixture::Write(dir + "/rain.wav", spec));
    ui.playhead = 40.0f;
    // The first pass hovers over the scene at 15 s, the second over empty lane at 50 s.
    for (bool overScene : {true, false}) {
        ui.dropHovering = true;
        h.MoveMouse(X(overScene ? 15.0f : 50.0f), LaneY());
        Draw();
        EXPECT_EQ(ui.externalDragScene, overScene ? 0 : -1);
        // No Draw may come between here and DroppedAudio. A frame without a hover sets
        // externalDragScene back to -1, and the drop would then lose the scene it was aimed at.
        ui.dropHovering = false;
        ui.droppedAudioPaths = {dir + "/rain.wav"};
        const size_t before = eng.events.size();
        FrameUpkeep::DroppedAudio();
        if (!overScene)
            FinishBusyJobForTest(); // a plain drop adds clips on the job's thread
        ASSERT_EQ(eng.events.size(), before + 1) << overScene;
        const SyncEvent& made = eng.events.View().back();
        if (overScene) {
            EXPECT_EQ(made.shape, ShapeType::Bed);
            // The bed starts where the scene does, at 10 s, and ignores both the pointer and the
            // playhead. The plain drop in the second pass goes to the playhead at 40 s and gets no
            // link.
            EXPECT_EQ(made.time, 10.0f);
        } else {
            EXPECT_EQ(made.sceneLink, -1);
            EXPECT_EQ(made.time, 40.0f);
        }
        Draw(); // no hover: the lane forgets the scene
        EXPECT_EQ(ui.externalDragScene, -1);
    }
}

// [SECTION] scene menu and name field

TEST_F(ScenesTest, SplitAtThePlayheadKeepsTheFirstHalfSelected)
{
    eng.fps = 24.0f;
    AddScene("Open", 0.0f, 10.0f);
    AddScene("Intro", 10.0f, 20.0f, "birds");
    AddScene("End", 20.0f, 30.0f);
    const int inIntro = AddEvent(12.0f, 1), inEnd = AddEvent(25.0f, 2), inOpen = AddEvent(1.0f, 0);
    // 14.99 s is 359.76 frames at 24 fps; it rounds to frame 360, so the cut falls at 15.0 s.
    ui.playhead = 14.99f;
    const int made = SplitSceneAtPlayhead(1);
    ASSERT_EQ(made, 2);
    EXPECT_STREQ(eng.scenes[1].name, "Intro");
    EXPECT_FLOAT_EQ(eng.scenes[1].outTime, 15.0f);
    EXPECT_STREQ(eng.scenes[2].name, "Intro (B)");
    EXPECT_FLOAT_EQ(eng.scenes[2].inTime, 15.0f);
    EXPECT_EQ(eng.scenes[2].outTime, 20.0f);
    EXPECT_STREQ(eng.scenes[2].keywords, "birds");
    EXPECT_EQ(ui.activeScene, 1);
    EXPECT_EQ(eng.events.View()[(size_t)inIntro].sceneLink, 1);
    // The second half is inserted at index 2, so links to later scenes go up by one. The event at
    // 12 s lies before the cut and stays with the first half, and links to earlier scenes do not
    // change.
    EXPECT_EQ(eng.events.View()[(size_t)inEnd].sceneLink, 3);
    EXPECT_EQ(eng.events.View()[(size_t)inOpen].sceneLink, 0);
    // Within two frames of an edge: refused.
    ui.playhead = 15.05f;
    // The first half now ends at 15.0, only 0.05 s from the playhead, and two frames at 24 fps are
    // 0.083 s.
    EXPECT_EQ(SplitSceneAtPlayhead(1), -1);
}

TEST_F(ScenesTest, DeletingASceneRemovesItsBackgroundsAndShiftsLaterLinks)
{
    AddScene("A", 0.0f, 10.0f);
    AddScene("B", 10.0f, 20.0f);
    AddScene("C", 20.0f, 30.0f);
    AddEvent(10.0f, 1, true);
    const int linked = AddEvent(12.0f, 1);
    AddEvent(10.0f, 1, true);
    const int later = AddEvent(22.0f, 2), earlier = AddEvent(2.0f, 0);
    CacheBlocksFollowingCurves();
    ui.activeScene = 1;
    ui.workAreaIn = 1.0f;
    ui.workAreaOut = 2.0f;
    ui.sceneZoomSavedView[0] = 0.0f;
    ASSERT_TRUE(DeleteSceneWithBackgrounds(1));
    ASSERT_EQ(eng.events.size(), 3u);
    ASSERT_EQ(eng.scenes.size(), 2u);
    EXPECT_STREQ(eng.scenes[1].name, "C");
    // Events 0 and 2 were the scene's backgrounds and are gone. The ordinary event therefore moves
    // from index 1 to 0 and survives without a link, while the two after both backgrounds move
    // down by two.
    EXPECT_EQ(eng.events.View()[(size_t)linked - 1].sceneLink, -1);
    EXPECT_EQ(eng.events.View()[(size_t)later - 2].sceneLink, 1);
    EXPECT_EQ(eng.events.View()[(size_t)earlier - 2].sceneLink, 0);
    EXPECT_EQ(ui.activeScene, -1);
    EXPECT_EQ(ui.workAreaIn, -1.0f);
    EXPECT_EQ(ui.sceneZoomSavedView[0], -1.0f);
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        // The cached blocks must shrink together with the events, down to the three that remain.
        // The list is shared with the audio side, so it is read under its mutex.
        EXPECT_EQ(mixer.blocks.size(), 3u);
    }
    ASSERT_TRUE(Undo());
    EXPECT_EQ(eng.scenes.size(), 3u);
    EXPECT_EQ(eng.events.size(), 5u);
}

TEST_F(ScenesTest, TheNameFieldIsWideEnoughAndStaysInsideTheTrack)
{
    TimelineView v;
    v.viewStart = 0.0f;
    v.viewSpan = 100.0f;
    v.trackLeft = 100.0f;
    v.trackWidth = 1000.0f; // 10 px per second
    struct Case {
        float in, out, x0, width;
        bool abandon;
    };
    // At 10 px a second the track runs from 100 to 1100. A field at the end starts at 1100 - 160 -
    // 2 = 938. The 50 s scene is 500 px wide and its field 496, 4 px less. For the two abandoned
    // cases only the flag is compared, not the position or width.
    const Case cases[] = {
        {10.0f, 13.0f, 200.0f, 160.0f, false},  // 30 px scene, 160 px field
        {98.0f, 99.0f, 938.0f, 160.0f, false},  // slides left at the end
        {10.0f, 60.0f, 200.0f, 496.0f, false},  // wide scene, its own width
        {-20.0f, -10.0f, 100.0f, 160.0f, true}, // left of the view
        {120.0f, 130.0f, 938.0f, 160.0f, true}, // right of the view
    };
    for (const Case& c : cases) {
        const SceneRenameBox b = SceneRenameFieldBox(v, c.in, c.out);
        EXPECT_EQ(b.abandon, c.abandon) << c.in;
        if (c.abandon)
            continue;
        EXPECT_FLOAT_EQ(b.x0, c.x0) << c.in;
        EXPECT_FLOAT_EQ(b.width, c.width) << c.in;
    }
    v.trackWidth = 100.0f;
    // The track wins over the 160 px minimum: 100 px leave room for 100 - 4 = 96.
    EXPECT_FLOAT_EQ(SceneRenameFieldBox(v, 1.0f, 2.0f).width, 96.0f);
}

TEST_F(ScenesTest, AClickElsewhereCommitsTheTypedName)
{
    AddScene("Intro", 10.0f, 20.0f);
    AddEvent(10.0f, 0, true);
    // The false marks an existing scene, so committing the name does not open the background popup
    // as it does for a newly drawn one.
    OpenSceneNameField(0, false);
    Draw();
    Draw();
    h.Type("Opening");
    Draw();
    // A click inside the field keeps it open.
    Click(X(10.0f) + 20.0f, LaneY());
    EXPECT_EQ(ui.sceneRenameIndex, 0);
    EXPECT_STREQ(eng.scenes[0].name, "Intro");
    Click(X(80.0f), g_timelineFrame.lane.laneTop + 10.0f);
    Draw();
    EXPECT_STREQ(eng.scenes[0].name, "Opening");
    EXPECT_STREQ(eng.events.View()[0].folder, "Opening"); // backgrounds follow the name
    EXPECT_EQ(ui.sceneRenameIndex, -1);
    EXPECT_EQ(ui.sceneBackgroundFor, -1); // not a new scene: no popup
    EXPECT_TRUE(ui.projectModified);
    EXPECT_FALSE(CanUndo());
}

TEST_F(ScenesTest, TheMenuDeletesTheSceneUnderARightClick)
{
    AddScene("A", 10.0f, 20.0f);
    AddScene("B", 20.0f, 30.0f);
    Draw();
    Click(X(25.0f), LaneY(), 1);
    EXPECT_EQ(ui.activeScene, 1);
    // With these two flags ImGui ignores the empty name and reports whether any popup is open at
    // any level.
    EXPECT_TRUE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel));
}

// [SECTION] background popup

TEST_F(ScenesTest, RecipeListsShowOnlyWhenSuchRecipesExistAndBothOfOneNameWork)
{
    AddScene("Forest", 10.0f, 20.0f, "forest");
    ui.sceneBackgroundFor = 0;
    Draw();
    EXPECT_EQ(Row("FILL RECIPES"), nullptr);
    EXPECT_EQ(Row("BED RECIPES"), nullptr);
    EXPECT_EQ(g_sceneBackgroundRows[1].text, "Empty Fill"); // no rows, no separator

    EventPreset rain;
    CopyText(rain.name, "Rain");
    rain.shape = ShapeType::Fill;
    CopyText(rain.keywords, "rain heavy");
    rain.intensity.fill(0.3f);
    rain.syncOffset = 0.7f;
    // Deliberately different from the scene's 10 s, so the check below shows that a background
    // takes its length from the scene and not from the recipe.
    rain.duration = 99.0f;
    // Two recipes with the same name must still give two rows that can be clicked separately; the
    // loop clicks each once.
    g_eventPresets = {rain, rain};
    Draw();
    EXPECT_EQ(Row("BED RECIPES"), nullptr);
    ASSERT_NE(Row("FILL RECIPES"), nullptr);
    for (int nth = 0; nth < 2; nth++) {
        Draw(); // the rows as they stand after the last addition
        const SceneBackgroundRow* r = Row("Rain", nth);
        ASSERT_NE(r, nullptr);
        Click(0.5f * (r->min.x + r->max.x), 0.5f * (r->min.y + r->max.y));
    }
    ASSERT_EQ(eng.events.size(), 2u);
    for (const SyncEvent& ev : eng.events.View()) {
        EXPECT_EQ(ev.time, 10.0f);
        EXPECT_EQ(ev.duration, 10.0f);
        EXPECT_EQ(ev.sceneLink, 0);
        EXPECT_TRUE(ev.sceneFill);
        EXPECT_STREQ(ev.folder, "Forest");
        // The recipe's own keywords win over the scene's "forest", while the folder takes the
        // scene's name.
        EXPECT_STREQ(ev.keywords, "rain heavy");
        EXPECT_STREQ(ev.presetName, "Rain");
        EXPECT_EQ(ev.intensity[128], 0.3f);
        EXPECT_EQ(ev.syncOffset, 0.7f);
        EXPECT_FALSE(ev.locked);
    }
    EXPECT_EQ(ui.sceneBackgroundFor, 0); // stays open for more
    ASSERT_TRUE(Undo());
    EXPECT_EQ(eng.events.size(), 1u); // one step per addition
}

TEST_F(ScenesTest, EmptyBackgroundsAndRemovalThroughTheMainWindow)
{
    AddScene("Street", 10.0f, 20.0f, "traffic");
    ui.sceneBackgroundFor = 0;
    Draw();
    const SceneBackgroundRow* fill = Row("Empty Fill");
    ASSERT_NE(fill, nullptr);
    Click(fill->min.x + 20.0f, 0.5f * (fill->min.y + fill->max.y));
    ASSERT_EQ(eng.events.size(), 1u);
    const SyncEvent& ev = eng.events.View()[0];
    EXPECT_EQ(ev.shape, ShapeType::Fill);
    EXPECT_EQ(ev.intensityMode, IntensityMode::EmptyFill);
    // An empty background has no recipe to supply keywords, so it takes them from the scene. Its
    // curve is at full level at both ends.
    EXPECT_STREQ(ev.keywords, "traffic");
    EXPECT_EQ(ev.intensity[0], 1.0f);
    EXPECT_EQ(ev.intensity[255], 1.0f);
    EXPECT_TRUE(ui.projectModified);
    Draw();
    Draw();
    EXPECT_NE(Row((std::string("row:") + eng.DisplayName(eng.events.View()[0])).c_str()), nullptr);
    const SceneBackgroundRow* rm = Row("##rmbg");
    ASSERT_NE(rm, nullptr);
    Click(0.5f * (rm->min.x + rm->max.x), 0.5f * (rm->min.y + rm->max.y));
    // The button only stores the index of the event; -1 means that nothing is waiting to be
    // removed.
    EXPECT_EQ(ui.pendingEventRemoval, 0);
    EXPECT_EQ(eng.events.size(), 1u); // the main window removes it, not the popup
    // While busy the rows are disabled and a recipe refuses on its own.
    ui.pendingEventRemoval = -1;
    ui.busyRunning = true;
    EventPreset bed;
    bed.shape = ShapeType::Bed;
    // Called directly, past the disabled rows, the function has to refuse by itself: it returns -1
    // and leaves the reason in the status text.
    EXPECT_EQ(ApplyBackgroundRecipe(0, bed), -1);
    EXPECT_EQ(ui.statusText, "Busy - try again in a moment");
    ui.busyRunning = false;
    // Escape closes it.
    h.KeyDown(ImGuiKey_Escape);
    Draw();
    h.KeyUp(ImGuiKey_Escape);
    EXPECT_EQ(ui.sceneBackgroundFor, -1);
}

TEST_F(ScenesTest, BackgroundsAddedWhileTheAudioThreadReadsCurves)
{
    AddScene("Night", 0.0f, 30.0f);
    for (int i = 0; i < 4; i++)
        AddEvent((float)i, -1);
    eng.events = std::vector<SyncEvent>(eng.events.View()); // capacity == size: the next add moves them
    CacheBlocksFollowingCurves();
    StandInAudioThread audio;
    // Waiting for a full pass makes sure that the reader is already running when the first
    // background is added.
    audio.WaitForPass();
    const SyncEvent* before = eng.events.View().data();
    for (int i = 0; i < 40; i++) {
        AddEmptySceneBackground(0, i % 2 ? ShapeType::Bed : ShapeType::Fill);
        // Waiting at every eighth addition keeps reads and additions interleaved; otherwise all 40
        // could finish within one pass of the reader.
        if (i % 8 == 0)
            audio.WaitForPass();
    }
    EventPreset fill;
    fill.intensity.fill(0.5f);
    ApplyBackgroundRecipe(0, fill);
    audio.WaitForPass();
    audio.Stop();
    // The events must have moved in memory, or the case under test never arose. The old pointer is
    // only compared, not dereferenced.
    EXPECT_NE(eng.events.View().data(), before);
    EXPECT_EQ(audio.bad.load(), 0);
    // Without any curve reads the zero count of bad values would prove nothing.
    EXPECT_GT(audio.curveReads.load(), 0);
}

} // namespace
