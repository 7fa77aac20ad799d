// The track area's gestures driven headless through DrawTimeline: clip fade
// and trim handles and drags (with the session lock held elsewhere), the
// rubber band, clicks, the double-click audition and the block menu.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/ResultsHeld.h"
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/events/EventContextMenu.h"
#include "ui/window/MainLayout.h"
#include "ui/timeline/ScenesLane.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TrackArea.h"
#include "ui/timeline/TrackBlocks.h"
#include "ui/timeline/TrackGestures.h"
#include "ui/widgets/Palette.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace {

// [SECTION] handle maths

TEST(ClipHandleTest, FadeHandlesThenTrimEdges)
{
    // A 2 s block 200 px wide from x 100, row 40 px high from y 0.
    struct Case {
        // Fades are in seconds and positions in pixels. 200 px over 2 s is 100 px a second, so a
        // fade-in of 0.5 ends at x 150 and one of 0.05 at x 105.
        float px, py, fadeIn, fadeOut;
        ClipHandle handle;
        bool hint;
    };
    const Case cases[] = {
        {150.0f, 30.0f, 0.5f, 0.0f, ClipHandle::FadeIn, false},   // the fade's end, 50 px in
        {146.0f, 30.0f, 0.5f, 0.0f, ClipHandle::FadeIn, false},   // within 4 px of it
        {155.0f, 30.0f, 0.5f, 0.0f, ClipHandle::None, false},
        {105.0f, 10.0f, 0.05f, 0.0f, ClipHandle::FadeIn, true},   // 5-px fade: upper first 10 px
        {109.0f, 17.0f, 0.05f, 0.0f, ClipHandle::FadeIn, true},
        {105.0f, 30.0f, 0.05f, 0.0f, ClipHandle::None, false},    // lower: neither fade nor 5 px edge
        {104.0f, 30.0f, 0.0f, 0.0f, ClipHandle::TrimLeft, false}, // 4 px inside starts a trim
        {106.0f, 30.0f, 0.0f, 0.0f, ClipHandle::None, false},     // 6 px inside does not
        {296.0f, 30.0f, 0.0f, 0.0f, ClipHandle::TrimRight, false},
        {250.0f, 30.0f, 0.0f, 0.5f, ClipHandle::FadeOut, false},
        {295.0f, 5.0f, 0.0f, 0.02f, ClipHandle::FadeOut, true},
        {104.0f, 10.0f, 0.0f, 0.0f, ClipHandle::FadeIn, true},    // no fade yet: the corner starts one
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a call that leaves the hint unwritten
        // fails, also where false is expected.
        bool hint = !c.hint;
        EXPECT_EQ(ClipHandleAt(c.px, c.py, 100.0f, 300.0f, 0.0f, 40.0f, c.fadeIn, c.fadeOut, 2.0f, &hint), c.handle)
            << c.px << ", " << c.py;
        EXPECT_EQ(hint, c.hint) << c.px << ", " << c.py;
    }
    // The limit is 45 % of the block: 0.45 * 2 s = 0.9 s. Negative or NaN input, in the drag or in
    // the duration, has to come out as exactly 0; a NaN result would fail EXPECT_EQ, since NaN
    // equals nothing.
    EXPECT_FLOAT_EQ(ClipFadeDragValue(1.5f, 2.0f), 0.9f);
    EXPECT_EQ(ClipFadeDragValue(-1.0f, 2.0f), 0.0f);
    EXPECT_EQ(ClipFadeDragValue(NAN, 2.0f), 0.0f);
    EXPECT_EQ(ClipFadeDragValue(1.0f, NAN), 0.0f);
}

// [SECTION] gestures in a frame

struct TrackGesturesTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 800)};
    UILayout layout;

    // The session, the mixer and the gesture state are globals that outlive a test, so the resets
    // come first and the values the tests rely on are written after them.
    void SetUp() override
    {
        ResetSessionForTest();
        ResetTrackBlockCaches();
        ResetScenesLaneDrag();
        ResetTrackGestures();
        eng.totalDuration = 60.0f;
        eng.fps = 24.0f;
        eng.trackLayout.buses[0].tracks = 2;
        eng.trackLayout.buses[1].tracks = 1;
        eng.trackLayout.buses[2].tracks = 1;
        ui.viewStart = 0.0f;
        ui.viewSpan = 30.0f;
        ui.playing = false;
        ui.eventsLaneExpanded = false;
        ui.activeTab = 0;
        ui.trackScrollY = 0.0f;
        ui.auditionLayer = ui.lastAuditionLayer = -1;
        for (bool& b : ui.busShown)
            b = true;
        layout.width = 1280.0f;
        layout.height = 600.0f;
        // With the other bars and the gap at zero height the timeline has the whole 600 px window
        // to itself.
        layout.titleH = layout.topH = layout.transportH = layout.gap = 0.0f;
        layout.timelineH = 600.0f;
        // 100 px a second.
        Draw();
        // The track width is known only once a frame has been laid out, hence the Draw before
        // this. The new span takes effect in the next frame, so a test draws again before it asks
        // for positions.
        ui.viewSpan = g_timelineFrame.view.trackWidth / 100.0f;
    }
    // Stops the mixer as well as the UI transport, so that a solo block or a filled cache does not
    // carry over into the next test.
    void TearDown() override
    {
        ui.playing = false;
        mixer.playing = false;
        mixer.soloBlock = -1;
        mixer.cacheReady = false;
        ResetTrackGestures();
        ResetTrackBlockCaches();
        ResetSessionForTest();
    }
    void Draw() { h.Frame([&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); }); }

    // Appends an event and its result block by hand instead of running a build. Both lists grow
    // together from empty, so the returned result index is also the event index. The row counts
    // within the bus that BusForEvent picks for the shape.
    static int Add(ShapeType shape, float start, float dur, int row, float fadeIn = 0.0f, float fadeOut = 0.0f)
    {
        SyncEvent ev;
        ev.shape = shape;
        ev.time = start;
        ev.duration = dur;
        // The source is exactly as long as the clip and starts at offset 0, so what a trim cuts
        // off shows up directly in clipSourceOffset.
        ev.clipSourceDuration = dur;
        ev.clipFadeIn = fadeIn;
        ev.clipFadeOut = fadeOut;
        eng.events.push_back(ev);
        ResultBlock b;
        b.eventIdx = (int)eng.events.size() - 1;
        b.startTime = start;
        b.duration = dur;
        b.sourceDuration = dur;
        b.groupTrack = row;
        b.group = eng.BusForEvent(ev);
        b.fadeIn = fadeIn;
        b.fadeOut = fadeOut;
        eng.results.push_back(b);
        // The count is kept beside the list and has to be brought in line by hand after the push.
        eng.resultCount = (int32_t)eng.results.size();
        eng.built = true;
        return (int)eng.results.size() - 1;
    }
    // Searches the blocks of the last frame by result index; null when block i was not drawn in
    // it.
    static const TrackDrawnBlock* Drawn(int i)
    {
        for (const TrackDrawnBlock& d : g_trackArea.blocks)
            if (d.index == i)
                return &d;
        return nullptr;
    }
    // Uses the view of the last drawn frame, so the result is stale if the view has changed since
    // then.
    float X(float t) const { return TimeToX(g_timelineFrame.view, t); }
    // Press at a, move to b in two steps, let go.
    void Drag(ImVec2 a, ImVec2 b)
    {
        // A frame is drawn after every change of the mouse, so press, movement and release arrive
        // in separate frames. With a equal to b this is a plain press and release.
        h.MoveMouse(a.x, a.y);
        Draw();
        h.MouseDown();
        Draw();
        h.MoveMouse(0.5f * (a.x + b.x), 0.5f * (a.y + b.y));
        Draw();
        h.MoveMouse(b.x, b.y);
        Draw();
        h.MouseUp();
        Draw();
    }
};

TEST_F(TrackGesturesTest, WideFadeIsGrabbedAtItsEndAndStopsAt45Percent)
{
    const int b = Add(ShapeType::Clip, 2.0f, 2.0f, 0, 0.5f);
    Draw();
    const TrackDrawnBlock* d = Drawn(b);
    ASSERT_NE(d, nullptr);
    // Guards the scale the test counts on: 2 s must be 200 px, or the pixel offsets below would
    // miss the handle.
    ASSERT_NEAR(d->max.x - d->min.x, 200.0f, 1.0f);
    const float y = d->min.y + 40.0f;
    const size_t steps = g_undoStack.size();
    // A press without movement changes nothing and leaves no step.
    Drag(ImVec2(X(2.0f) + 50.0f, y), ImVec2(X(2.0f) + 50.0f, y));
    EXPECT_EQ(g_undoStack.size(), steps);
    EXPECT_EQ(ui.clipFadeBlock, -1);
    EXPECT_EQ(eng.events.View()[0].clipFadeIn, 0.5f);

    h.MoveMouse(X(2.0f) + 50.0f, y);
    Draw();
    h.MouseDown();
    Draw();
    EXPECT_EQ(ui.clipFadeBlock, b);
    // 1 stands for the fade-in here; the fade-out test below expects 2.
    EXPECT_EQ(ui.clipFadeWhich, 1);
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{0});
    h.MoveMouse(X(2.0f) + 150.0f, y); // 1.5 s: past 45 %
    Draw();
    // The event and its result block must both carry the new value while the button is still down.
    EXPECT_FLOAT_EQ(eng.events.View()[0].clipFadeIn, 0.9f);
    EXPECT_FLOAT_EQ(eng.results.View()[0].fadeIn, 0.9f);
    h.MoveMouse(X(2.0f) + 30.0f, y);
    Draw();
    // The value comes from where the pointer is now, not from summed movement: 30 px from the left
    // edge is 0.3 s, even though the pointer had gone 60 px beyond the limit.
    EXPECT_NEAR(eng.events.View()[0].clipFadeIn, 0.3f, 1e-4f);
    h.MouseUp();
    Draw();
    EXPECT_EQ(ui.clipFadeBlock, -1);
    // The fade was written in several frames, but the whole drag makes one undo step.
    EXPECT_EQ(g_undoStack.size(), steps + 1);
    ASSERT_TRUE(Undo());
    EXPECT_EQ(eng.events.View()[0].clipFadeIn, 0.5f);
}

TEST_F(TrackGesturesTest, NarrowFadeGrabbedInTheUpperCornerWithItsHint)
{
    const int b = Add(ShapeType::Clip, 2.0f, 2.0f, 0, 0.0f, 0.05f); // a 5-px fade-out
    Draw();
    // Every frame rebuilds the drawn blocks: keep the top, not the pointer.
    const TrackDrawnBlock* d = Drawn(b);
    ASSERT_NE(d, nullptr);
    const float top = d->min.y;
    // The hint has no state of its own to query here, so the test looks for its colour in the
    // drawn frame.
    const ImU32 hint = Col::WithAlpha(Col::AccentBright, 230);
    // 4 px left of the right edge and near the top, where the corner wins over the trim edge.
    h.MoveMouse(X(4.0f) - 4.0f, top + 4.0f);
    Draw();
    Draw();
    EXPECT_TRUE(h.HasColour(hint));
    h.MouseDown();
    Draw();
    EXPECT_EQ(ui.clipFadeBlock, b);
    EXPECT_EQ(ui.clipFadeWhich, 2);
    h.MouseUp();
    Draw();
    // In the lower part the same x is the trim edge's, without the hint.
    h.MoveMouse(X(4.0f) - 4.0f, top + 50.0f);
    Draw();
    EXPECT_FALSE(h.HasColour(hint));
    h.MouseDown();
    Draw();
    EXPECT_EQ(ui.clipFadeBlock, -1);
    EXPECT_EQ(ui.clipTrimBlock, b);
    // 2 is the right edge; the left one is 1.
    EXPECT_EQ(ui.clipTrimEdge, 2);
    h.MouseUp();
    Draw();
}

TEST_F(TrackGesturesTest, TrimStartsFourPixelsInsideNotSix)
{
    const int b = Add(ShapeType::Clip, 2.0f, 2.0f, 0);
    Draw();
    // 40 px down keeps the press out of the upper corner, where a clip without a fade would start
    // one instead of a trim.
    const float y = Drawn(b)->min.y + 40.0f;
    h.MoveMouse(X(2.0f) + 6.0f, y);
    Draw();
    h.MouseDown();
    Draw();
    EXPECT_EQ(ui.clipTrimBlock, -1);
    h.MouseUp();
    Draw();
    h.MoveMouse(X(2.0f) + 4.0f, y);
    Draw();
    h.MouseDown();
    Draw();
    EXPECT_EQ(ui.clipTrimBlock, b);
    EXPECT_EQ(ui.clipTrimEdge, 1);
    h.MouseUp();
    Draw();
    EXPECT_EQ(ui.clipTrimBlock, -1);
    // No movement, no trim.
    EXPECT_EQ(eng.results.View()[0].startTime, 2.0f);
    EXPECT_EQ(eng.results.View()[0].duration, 2.0f);
}

TEST_F(TrackGesturesTest, LeftTrimFollowsThePointerStopsBeforeTheRightEdgeAndUndoes)
{
    const int b = Add(ShapeType::Clip, 2.0f, 2.0f, 0);
    Draw();
    const float y = Drawn(b)->min.y + 40.0f;
    const size_t steps = g_undoStack.size();
    // The press lands 2 px inside the edge and the pointer travels 50 px. The start moves by 0.5 s
    // to 2.5 and not to 2.52, so the grab offset is kept throughout the drag.
    Drag(ImVec2(X(2.0f) + 2.0f, y), ImVec2(X(2.0f) + 52.0f, y));
    const ResultBlock& r = eng.results.View()[0];
    EXPECT_NEAR(r.startTime, 2.5f, 1e-3f);
    // A left trim leaves the right edge alone: start and duration change by opposite amounts, and
    // the source offset grows by the 0.5 s cut off.
    EXPECT_NEAR(r.startTime + r.duration, 4.0f, 1e-3f);
    EXPECT_NEAR(eng.events.View()[0].clipSourceOffset, 0.5f, 1e-3f);
    EXPECT_EQ(g_undoStack.size(), steps + 1);
    EXPECT_EQ(ui.clipTrimBlock, -1);

    // Far past the right edge: the clip keeps its shortest length there.
    Draw();
    // 600 px is 6 s, which would put the start near 8.5 s, well behind the end at 4 s.
    Drag(ImVec2(X(2.5f) + 2.0f, y), ImVec2(X(2.5f) + 600.0f, y));
    EXPECT_NEAR(eng.results.View()[0].startTime + eng.results.View()[0].duration, 4.0f, 1e-3f);
    EXPECT_GT(eng.results.View()[0].duration, 0.0f);
    EXPECT_EQ(g_undoStack.size(), steps + 2);

    // One undo for each of the two trims leads back to the full clip.
    ASSERT_TRUE(Undo());
    ASSERT_TRUE(Undo());
    EXPECT_EQ(eng.events.View()[0].duration, 2.0f);
    EXPECT_EQ(eng.events.View()[0].clipSourceOffset, 0.0f);
}

// Frames are drawn while the lock is held elsewhere. They must return without waiting for it, or
// the test would hang, and the drag must keep its pending value until a later frame gets the lock.
TEST_F(TrackGesturesTest, DragsWaitForTheSessionLock)
{
    const int b = Add(ShapeType::Clip, 2.0f, 2.0f, 0, 0.5f);
    Draw();
    const float y = Drawn(b)->min.y + 40.0f;
    h.MoveMouse(X(2.0f) + 50.0f, y);
    Draw();
    h.MouseDown();
    Draw();
    ASSERT_EQ(ui.clipFadeBlock, b);
    // An optional lets the test take and drop the lock at chosen points between frames.
    std::optional<ResultsHeldElsewhere> held;
    held.emplace();
    h.MoveMouse(X(2.0f) + 70.0f, y);
    Draw();
    Draw();
    EXPECT_EQ(eng.events.View()[0].clipFadeIn, 0.5f); // pending
    held.reset();
    Draw();
    // 70 px from the edge is 0.7 s. The mouse has not moved since the lock came back, so the
    // pending position is applied by the frame itself.
    EXPECT_NEAR(eng.events.View()[0].clipFadeIn, 0.7f, 1e-4f);
    // A release in frames without the lock commits only once it returns.
    held.emplace();
    h.MouseUp();
    Draw();
    Draw();
    // The button is already up, yet the drag has to stay open, or its commit would be lost.
    EXPECT_EQ(ui.clipFadeBlock, b);
    held.reset();
    Draw();
    EXPECT_EQ(ui.clipFadeBlock, -1);
    EXPECT_NEAR(eng.events.View()[0].clipFadeIn, 0.7f, 1e-4f);
}

TEST_F(TrackGesturesTest, RubberBandSelectsBlocksAndTheirGroups)
{
    const int a = Add(ShapeType::Spot, 2.0f, 1.0f, 0);
    Add(ShapeType::Spot, 4.0f, 1.0f, 0);
    Add(ShapeType::Spot, 9.0f, 1.0f, 1); // outside the band, same group
    for (int i = 0; i < 3; i++)
        strcpy(eng.events[(size_t)i].folder, "Hits");
    // Linking the folder makes a selection of one of its events take in the others too.
    ui.linkedGroups = {"Hits"};
    Draw();
    const float top = Drawn(a)->min.y;

    // A 4-px band clears the selection.
    ui.selectedEvents = {1};
    ui.selectionAnchor = 1;
    Drag(ImVec2(X(1.0f), top + 10.0f), ImVec2(X(1.0f) + 4.0f, top + 10.0f));
    EXPECT_TRUE(ui.selectedEvents.empty());
    EXPECT_EQ(ui.selectionAnchor, -1);
    EXPECT_FALSE(ui.bandActive);

    // A band from empty rows over both blocks: with their group.
    ui.activeTab = 3;
    // Covers 1.5 s to 4.5 s within the first row. The block at 2 s lies wholly inside and the one
    // at 4 s only in part, which is enough; event 2 at 9 s can come in only through its folder.
    Drag(ImVec2(X(1.5f), top + 10.0f), ImVec2(X(4.5f), top + 30.0f));
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0, 1, 2}));
    EXPECT_EQ(ui.selectionAnchor, 0);
    EXPECT_TRUE(ui.selectionChanged);
    EXPECT_EQ(ui.activeTab, 0);
    // With Alt only the two.
    h.Modifiers(false, false, true);
    Drag(ImVec2(X(1.5f), top + 10.0f), ImVec2(X(4.5f), top + 30.0f));
    h.Modifiers(false, false, false);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0, 1}));
}

TEST_F(TrackGesturesTest, ClicksSelectWithGroupRangeOrAlone)
{
    const int a = Add(ShapeType::Spot, 2.0f, 1.0f, 0);
    const int c = Add(ShapeType::Spot, 6.0f, 1.0f, 0);
    // Added last but placed between the other two in time and in another row, so index order and
    // time order differ: 0, 2, 1 by start.
    Add(ShapeType::Spot, 4.0f, 1.0f, 1);
    for (int i = 0; i < 3; i++)
        strcpy(eng.events[(size_t)i].folder, "Hits");
    ui.linkedGroups = {"Hits"};
    Draw();
    const float y = Drawn(a)->min.y + 30.0f;
    h.Click(X(2.5f), y, [&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); });
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0, 1, 2}));
    Draw();
    h.Modifiers(false, false, true);
    h.Click(X(2.5f), y, [&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); });
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{0});
    // The second flag makes the next click extend the selection from the block clicked before,
    // here from 2 s to 6 s.
    h.Modifiers(false, true, false);
    Draw();
    h.Click(X(6.5f), Drawn(c)->min.y + 30.0f, [&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); });
    h.Modifiers(false, false, false);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0, 1, 2})); // 2 s .. 6 s in time order
}

TEST_F(TrackGesturesTest, DoubleClickAuditionsTheBlockAloneAndAgainEndsIt)
{
    Add(ShapeType::Spot, 1.0f, 1.0f, 0);
    const int b = Add(ShapeType::Spot, 3.0f, 1.0f, 0);
    for (int i = 0; i < 2; i++) {
        CachedAudio c;
        c.resultIndex = i;
        c.duration = 1.0f;
        // The block list and the two fade lists are parallel, so all three are extended under one
        // hold of the cache lock.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.push_back(std::move(c));
        mixer.blockFadeIn.push_back(0.0f);
        mixer.blockFadeOut.push_back(0.0f);
    }
    mixer.blockCount = 2;
    // Set last, once the blocks and their count are in place.
    mixer.cacheReady = true;
    Draw();
    const float y = Drawn(b)->min.y + 30.0f;
    auto doubleClick = [&] {
        // Apart from the last pair by more than the double-click time.
        for (int k = 0; k < 30; k++)
            Draw();
        h.MoveMouse(X(3.5f), y);
        Draw();
        h.MouseDown();
        Draw();
        h.MouseUp();
        Draw();
        h.MouseDown();
        Draw();
        h.MouseUp();
        Draw();
    };
    doubleClick();
    EXPECT_EQ(ui.auditionLayer, b);
    EXPECT_EQ(ui.lastAuditionLayer, b);
    EXPECT_EQ(mixer.soloBlock, 1);
    EXPECT_TRUE(ui.playing);
    EXPECT_TRUE(mixer.playing.load());
    // Playback starts at the block's own start, not at the 3.5 s that was clicked.
    EXPECT_EQ(ui.playhead, 3.0f);
    // The seek is counted in samples: at a rate of 48000, for example, 3 s is 144000.
    EXPECT_EQ(mixer.pendingSeek.load(), (int64_t)3 * mixer.sampleRate.load());
    EXPECT_EQ(ui.expandedEvent, 1);
    EXPECT_EQ(ui.revealLayer, b);
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{1});

    doubleClick();
    EXPECT_EQ(ui.auditionLayer, -1);
    // The last audition is remembered after it has ended, while the current one goes back to -1.
    EXPECT_EQ(ui.lastAuditionLayer, b);
    EXPECT_EQ(mixer.soloBlock, -1);
    EXPECT_TRUE(ui.playing); // the transport keeps its state
}

TEST_F(TrackGesturesTest, UndoEndsTheDragAndForgetsTheAuditionAndFillChunk)
{
    const int b = Add(ShapeType::Clip, 2.0f, 2.0f, 0, 0.5f);
    Draw();
    // A press that has not moved leaves no undo step, so without this there would be nothing for
    // Undo to go back to during the drag.
    PushUndo();
    const float y = Drawn(b)->min.y + 40.0f;
    h.MoveMouse(X(2.0f) + 50.0f, y);
    Draw();
    h.MouseDown();
    Draw();
    ASSERT_EQ(ui.clipFadeBlock, b);
    // These hold block indices, which need not mean the same block once an earlier state is
    // restored, so Undo has to clear them along with the drag.
    ui.lastAuditionLayer = b;
    ui.menuFillBlock = b;
    ui.menuFillChunk = 2;
    ASSERT_TRUE(Undo());
    EXPECT_EQ(ui.clipFadeBlock, -1);
    EXPECT_EQ(ui.lastAuditionLayer, -1);
    EXPECT_EQ(ui.menuFillBlock, -1);
    EXPECT_EQ(ui.menuFillChunk, -1);
    // The held button no longer drags anything.
    h.MoveMouse(X(2.0f) + 90.0f, y);
    Draw();
    // The pointer is 90 px in; a drag still alive would have written 0.9 here.
    EXPECT_EQ(eng.events.View()[0].clipFadeIn, 0.5f);
    h.MouseUp();
    Draw();
}

// Run under ThreadSanitizer: the fade commit and the audition's solo block
// and seek reach a render that runs on its own thread all along.
TEST_F(TrackGesturesTest, FadeCommitAndAuditionWhileTheAudioThreadRenders)
{
    const int b = Add(ShapeType::Clip, 2.0f, 2.0f, 0, 0.5f);
    {
        CachedAudio c;
        c.resultIndex = b;
        c.eventIndex = 0;
        c.uid = eng.results.View()[(size_t)b].uid;
        c.start = c.nominalStart = 2.0f;
        // 96000 samples at the 48000 set below make the 2 s of the block.
        c.left.assign(96000, 0.25f);
        c.frames = 96000;
        c.duration = 2.0f;
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.push_back(std::move(c));
        mixer.blockFadeIn.push_back(0.5f);
        mixer.blockFadeOut.push_back(0.0f);
        mixer.blockCount = 1;
    }
    mixer.sampleRate = 48000;
    mixer.cacheReady = true;
    mixer.playing.store(true);
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    // Renders without pause until told to stop. A std::thread destroyed before its join ends the
    // program, so no ASSERT that could return early may stand between here and the join.
    std::thread audio([&] {
        std::vector<float> l(256), r(256);
        while (!stop.load()) {
            mixer.Render(l.data(), r.data(), 256);
            passes++;
        }
    });
    Draw();
    const float y = Drawn(b)->min.y + 40.0f;
    // Takes the fade's end from 50 px to 80 px, so 0.8 s is what the commit has to hand to the
    // mixer.
    Drag(ImVec2(X(2.0f) + 50.0f, y), ImVec2(X(2.0f) + 80.0f, y));
    // A double-click well inside the block, away from its handles.
    for (const int k : {0, 1}) {
        h.MoveMouse(X(3.0f), y);
        Draw();
        h.MouseDown();
        Draw();
        h.MouseUp();
        Draw();
        (void)k;
    }
    // A pass is counted when it ends, so the first one to be counted may have begun before the
    // last click. Waiting for three makes sure that later passes ran wholly after it.
    const int before = passes.load();
    while (passes.load() < before + 3)
        std::this_thread::yield();
    stop.store(true);
    audio.join();
    mixer.playing.store(false);
    EXPECT_NEAR(eng.events.View()[0].clipFadeIn, 0.8f, 1e-4f);
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        EXPECT_NEAR(mixer.blockFadeIn[0], 0.8f, 1e-4f) << "heard without a re-render";
        EXPECT_EQ(mixer.soloBlock, 0);
    }
    EXPECT_EQ(ui.auditionLayer, b);
}

TEST_F(TrackGesturesTest, RightClickRemembersTheFillChunkAndTheMenuDeletes)
{
    const int f = Add(ShapeType::Fill, 2.0f, 4.0f, 0);
    const int loop = Add(ShapeType::Fill, 8.0f, 4.0f, 0);
    for (int i : {f, loop}) {
        ResultBlock& r = eng.results[(size_t)i];
        r.procMode = ProcMode::Fill;
        // Two chunks of equal size, so a click in the left half of the block means chunk 0 and one
        // in the right half chunk 1.
        r.fillChunks = {{0, 100, 0}, {100, 100, 0}};
    }
    eng.results[(size_t)loop].fillLoop = true;
    Draw();
    const float y = Drawn(f)->min.y + 30.0f;
    auto rightClick = [&](float x) {
        // An open menu takes the pointer from the rows: close it first.
        h.Frame([&] {
            if (!ImGui::GetCurrentContext()->OpenPopupStack.empty())
                ImGui::ClosePopupToLevel(0, false);
            DrawTimeline(ImGui::GetWindowDrawList(), layout);
        });
        h.MoveMouse(x, y);
        Draw();
        h.MouseDown(1);
        Draw();
        h.MouseUp(1);
        Draw();
    };
    // Three quarters into a block from 2 s to 6 s is 5 s, in the second chunk; the next click, at
    // a quarter, is 3 s and in the first.
    rightClick(X(2.0f + 0.75f * 4.0f));
    EXPECT_EQ(ui.menuFillBlock, f);
    EXPECT_EQ(ui.menuFillChunk, 1);
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{0});
    rightClick(X(2.0f + 0.25f * 4.0f));
    EXPECT_EQ(ui.menuFillChunk, 0);
    rightClick(X(10.0f));
    EXPECT_EQ(ui.menuFillBlock, -1); // a looping fill has no chunk to pick

    // The menu is open at the pointer: its Delete row deletes the event.
    ImGuiContext& g = *h.context;
    ASSERT_FALSE(g.OpenPopupStack.empty());
    ASSERT_TRUE(EventMenu::g_eventMenuFrame.drawn);
    // The menu records its row rectangles as left, top, right, bottom. An empty one would mean
    // that the row was not laid out, hence the width check before the click.
    const float* del = EventMenu::g_eventMenuFrame.rects[(size_t)EventMenu::Item::Delete];
    ASSERT_GT(del[2], del[0]);
    const ImVec2 item(del[0] + 20.0f, 0.5f * (del[1] + del[3]));
    h.Click(item.x, item.y, [&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); });
    EXPECT_EQ(eng.events.size(), 1u);
    // The block vanished in the middle of a frame; the count kept for drawing must not reach past
    // the shortened list.
    EXPECT_LE(g_timelineFrame.drawnResultCount, (int32_t)eng.results.size());
}

} // namespace
