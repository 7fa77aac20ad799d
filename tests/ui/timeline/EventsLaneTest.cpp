// The timeline frame and the events lane driven headless: the result limit and
// the session lock, row packing, and the lane's gestures with the commands,
// status text and undo steps they leave.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/ResultsHeld.h"
#include "tests/support/StandInAudio.h"
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipWaveform.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tools/fixtures/SessionFixture.h"
#include "ui/events/DragUndo.h"
#include "ui/window/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/events/TimelineOrder.h"
#include "ui/timeline/Timeline.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Palette.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

// Drives the whole timeline through real frames and checks what each frame leaves behind. A test
// fills the globals eng, ui and mixer, then moves and clicks a simulated mouse. Every step draws a
// frame, since the lane handles input while it draws. Results are read from g_timelineFrame, from
// the session, from the undo stack, or from the colours and vertices the harness holds. The
// coordinate helpers use the geometry of the last drawn frame, so a change of view needs a Draw
// before X or LaneY. The globals outlive a test, so they are reset before and after it.
struct TimelineTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 400)};
    UILayout layout;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetEventsLaneDrag();
        // Some tests end with this flag false. Left that way, the next test's frames could draw
        // markers and rows kept from the previous session.
        g_eventsMayHaveChanged = true;
        eng.totalDuration = 120.0f;
        // At 25 fps one frame is 0.04 s, the grid behind the snapped times and the shortest
        // duration expected below.
        eng.fps = 25.0f;
        layout.width = 1280.0f;
        layout.height = 400.0f;
        layout.titleH = layout.topH = layout.transportH = layout.gap = 0.0f;
        layout.timelineH = 400.0f;
        // Fills g_timelineFrame, so a test may call X or LaneY before drawing a frame of its own.
        Draw();
    }
    void TearDown() override
    {
        // Runs after a failed ASSERT too, when a test may have stopped with the button down and a
        // drag half done.
        ResetEventsLaneDrag();
        ResetSessionForTest();
    }

    void Draw()
    {
        h.Frame([&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); });
    }
    static float X(float t) { return TimeToX(g_timelineFrame.view, t); }
    // Gives the vertical centre of a row: with a row height of 20, row 1 lies 30 below laneTop.
    // Row 0 also serves for the collapsed lane.
    static float LaneY(int row = 0)
    {
        const EventsLaneGeometry& g = g_timelineFrame.lane;
        return g.laneTop + g.rowHeight * ((float)row + 0.5f);
    }
    // Leaves the button down, so DragTo calls that follow continue the same gesture until Release.
    void Press(float x, float y, int button = 0)
    {
        h.MoveMouse(x, y);
        Draw(); // hover first, as a real pointer does
        h.MouseDown(button);
        Draw();
    }
    // One call is one frame, so a drag made of several calls is seen by the lane as several steps.
    void DragTo(float x, float y)
    {
        h.MoveMouse(x, y);
        Draw();
    }
    // The button must be the one given to Press. The frame drawn here is the one in which the lane
    // sees the gesture end.
    void Release(int button = 0)
    {
        h.MouseUp(button);
        Draw();
    }
    // The time is the event's sync point, not its start: time 4 with a sync offset of 0.5 starts
    // at 3.5. The returned index holds only while no earlier event is removed.
    static int AddEvent(float time, float duration, ShapeType shape = ShapeType::Bloom, float syncOffset = 0.0f)
    {
        SyncEvent ev;
        ev.time = time;
        ev.duration = duration;
        ev.syncOffset = syncOffset;
        ev.shape = shape;
        // Locked from the start, so that an end drag that unlocks the event can be told from one
        // that leaves it locked.
        ev.locked = true;
        eng.events.push_back(ev);
        return (int)eng.events.size() - 1;
    }
    // The anchor is the first index as written, not the smallest one in the set. The list must not
    // be empty, because its first element is read.
    static void Select(std::initializer_list<int> events)
    {
        ui.selectedEvents = std::set<int32_t>(events.begin(), events.end());
        ui.selectionAnchor = *events.begin();
    }
};

// [SECTION] the frame

TEST_F(TimelineTest, DrawsOnlyThePublishedResultsOfARunningBuild)
{
    for (int i = 0; i < 6; i++) {
        ResultBlock r;
        eng.results.push_back(r);
    }
    struct Case {
        bool casting, caching;
        int published, ready, want;
    };
    // Six blocks exist. With no build running all six are drawn; while casting shows, the
    // published count of 2 wins over the 3 ready; with caching alone the ready count decides, and
    // 9 ready is cut to the 6 that exist.
    const Case cases[] = {
        {false, false, 2, 3, 6},
        {true, true, 2, 3, 2},
        {false, true, 2, 3, 3},
        {false, true, 2, 9, 6},
    };
    for (const Case& c : cases) {
        ui.buildCastingShown = c.casting;
        ui.buildCachingShown = c.caching;
        eng.resultCount = c.published;
        mixer.buildProgress = c.ready;
        Draw();
        EXPECT_EQ(g_timelineFrame.drawnResultCount, c.want) << c.casting << c.caching;
    }
    // The block phase of a build leaves the timeline's work unblocked; an
    // export or any other job does not.
    ui.busyRunning = true;
    // Relies on the last case above, which left casting off and caching on; that pair is the block
    // phase.
    Draw();
    EXPECT_TRUE(g_timelineFrame.workUnblocked);
    ui.buildCachingShown = false;
    Draw();
    EXPECT_FALSE(g_timelineFrame.workUnblocked);
    ui.busyRunning = false;
    ui.exportRunning = true;
    Draw();
    EXPECT_FALSE(g_timelineFrame.workUnblocked);
}

TEST_F(TimelineTest, AFrameWithoutTheSessionLockDrawsLanesWithoutWaiting)
{
    AddEvent(2.0f, 1.0f);
    eng.results.push_back(ResultBlock());
    // Stays in force to the end of the test, so it is declared after the session has been filled.
    ResultsHeldElsewhere held;
    const auto t0 = std::chrono::steady_clock::now();
    Draw();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // A generous bound: it is there to catch a frame that waits for the lock, not to measure
    // drawing speed.
    EXPECT_LT(ms, 500.0);
    EXPECT_FALSE(g_timelineFrame.locked);
    // One result does exist, but without the lock the frame must not count it.
    EXPECT_EQ(g_timelineFrame.drawnResultCount, 0);
    EXPECT_TRUE(h.HasColour(Col::EventLaneBg)) << "the lanes are still drawn";
}

TEST_F(TimelineTest, RestoresTheCapLookAndLeavesStaleDrawMode)
{
    g_capMaterial = false;
    // The value only has to come back unchanged: a frame may set its own cap look while drawing
    // but must put back what it found.
    g_capSurface = 0x12345678u;
    Draw();
    EXPECT_FALSE(g_capMaterial);
    EXPECT_EQ(g_capSurface, 0x12345678u);

    const int spot = AddEvent(1.0f, 1.0f, ShapeType::Spot);
    const int fill = AddEvent(5.0f, 1.0f, ShapeType::Fill);
    Select({fill});
    ui.drawMode = true;
    // Marks drawModeSavedStart as valid. Leaving draw mode then returns the view to 7, not to the
    // 4 it stands at now, and clears this mark.
    ui.drawModeViewSaved = true;
    ui.drawModeSavedStart = 7.0f;
    ui.viewStart = 4.0f;
    Draw();
    EXPECT_TRUE(ui.drawMode);
    // A selected Spot ends draw mode in the next frame, whereas the Fill selected before it kept
    // the mode on.
    Select({spot});
    Draw();
    EXPECT_FALSE(ui.drawMode);
    EXPECT_EQ(ui.viewStart, 7.0f);
    EXPECT_FALSE(ui.drawModeViewSaved);
}

TEST_F(TimelineTest, TouchingEventsShareARowOverlappingOnesDoNot)
{
    AddEvent(0.0f, 2.0f);
    AddEvent(2.00005f, 1.0f);     // touches the first
    AddEvent(1.0f, 2.0f);         // overlaps both
    AddEvent(4.0f, 1.0f, ShapeType::Spot, 0.5f); // starts at 3.5
    std::vector<int> rows;
    // Rows are handed out by start time but stored by event index. Event 0 takes row 0 until 2.0,
    // event 2 starts at 1.0 and needs row 1, event 1 starts just after 2.0 and reuses row 0, and
    // event 3 starts at 3.5, when both rows are free, and takes the lower one.
    EXPECT_EQ(PackEventRows(eng.events.View(), EventsByTime(), rows), 2);
    EXPECT_EQ(rows, (std::vector<int>{0, 0, 1, 0}));

    ui.eventsLaneExpanded = true;
    Draw();
    EXPECT_TRUE(g_timelineFrame.lane.expanded);
    EXPECT_EQ(g_timelineFrame.lane.rows, 2);
    EXPECT_TRUE(h.HasColour(Col::TimelineBg));
    // Without events the lane stays the collapsed strip.
    eng.events.clear();
    Draw();
    EXPECT_FALSE(g_timelineFrame.lane.expanded);
    EXPECT_EQ(g_timelineFrame.lane.laneHeight, 24.0f);
}

TEST_F(TimelineTest, FixtureSessionDrawsEachKindOfMarker)
{
    Fixture::BuildTimelineSession();
    Draw();
    // Selected heads in full TextMid, the muted one in its tint, the locked
    // one's glyph in the accent; the label column stays the panel colour.
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::TextMid, 255)));
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::MutedTint, 100)));
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::Accent, 140)));
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::AccentSubtle, 160))) << "the scene-linked glyph";
    EXPECT_FALSE(g_timelineFrame.lane.expanded);
    ui.eventsLaneExpanded = true;
    Draw();
    EXPECT_TRUE(g_timelineFrame.lane.expanded);
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::TextMid, 235))) << "selected outlines";
    EXPECT_GE(g_timelineFrame.lane.rows, 2);
}

// Ten thousand events over two hours draw in one frame, whole session in
// view, without the 16-bit index limit of the draw lists.
TEST_F(TimelineTest, TenThousandEventsDrawInOneFrame)
{
    Fixture::BuildLargeSession(10000, 7200.0f, 7);
    ui.viewStart = 0.0f;
    // The span equals the session's length, so no event is left out for being off screen.
    ui.viewSpan = 7200.0f;
    for (bool expanded : {false, true}) {
        ui.eventsLaneExpanded = expanded;
        Draw();
        // The lane's form is the only value compared; the rest of the check is that the frame
        // completes at all.
        EXPECT_EQ(g_timelineFrame.lane.expanded, expanded);
    }
}

// The lane keeps copies of what it draws (markers, labels, packed rows) while
// the events stay the same: frames without a possible change draw the kept
// copy, and an edit shows in the first frame that may have changed.
TEST_F(TimelineTest, KeptMarkersAndRowsFollowAnEditOnceEventsMayHaveChanged)
{
    // Spans 10 to 14 and so overlaps the next event, 12 to 16. Moved to 1.0 further down it spans
    // 1 to 5, and one row is enough.
    const int a = AddEvent(10.0f, 4.0f);
    AddEvent(12.0f, 4.0f); // overlaps a: a second row
    ui.eventsLaneExpanded = true;
    ui.viewStart = 0.0f;
    ui.viewSpan = 60.0f;
    g_eventsMayHaveChanged = true;
    Draw();
    ASSERT_EQ(g_timelineFrame.lane.rows, 2);
    EXPECT_FALSE(h.HasColour(Col::WithAlpha(Col::MutedTint, 100)));

    // Nothing has been edited, so this frame has to reuse the packing and the markers of the one
    // before.
    g_eventsMayHaveChanged = false;
    Draw();
    EXPECT_EQ(g_timelineFrame.lane.rows, 2) << "the kept packing";
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::TextMid, 210))) << "the kept markers still draw";

    eng.events[(size_t)a].muted = true;
    eng.events[(size_t)a].time = 1.0f; // no longer overlapping
    // Must be set after an edit and before the frame that should show it; this is what lets the
    // lane read the events again.
    g_eventsMayHaveChanged = true;
    Draw();
    EXPECT_EQ(g_timelineFrame.lane.rows, 1);
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::MutedTint, 100)));
    const std::vector<int>& order = EventsByTime();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], a);
}

// Labels are kept across drag frames: only an event whose words changed gets
// a new one, and a label the words do not make (the shape's name) follows
// the shape. The label's glyph vertices show its text's length.
TEST_F(TimelineTest, KeptLabelsFollowTheWordsAndShapeOfTheEventsThatChanged)
{
    const int a = AddEvent(10.0f, 4.0f, ShapeType::Bloom);
    const int b = AddEvent(30.0f, 4.0f, ShapeType::Bloom);
    strcpy(eng.events[(size_t)a].keywords, "door");
    strcpy(eng.events[(size_t)b].keywords, "wind");
    ui.eventsLaneExpanded = true;
    ui.viewStart = 0.0f;
    ui.viewSpan = 60.0f;
    const ImU32 label = Col::WithAlpha(Col::TextMid, 200);
    g_eventsMayHaveChanged = true;
    Draw();
    // Two shape glyphs and eight letters, four vertices each.
    const int glyphs = h.CountVertices(label) / 4 - 8;
    // Counts the letters of both labels together by taking off the two shape glyphs. A space has
    // no vertices, so "door slam" counts as 8. The subtraction also expects a Scatter glyph to
    // take as many vertices as the Bloom glyph it was measured with.
    auto letters = [&] { return h.CountVertices(label) / 4 - glyphs; };

    struct Case {
        const char* what;
        const char* keywords; // for a; null keeps them
        ShapeType shape;
        float bTime;
        int want; // letters of both labels
    };
    // The cases build on each other: null keeps the keywords of the case before, so the fourth
    // still has "+loud" and shows "Scatter", 7 letters, in place of "Bloom", 5. The 4 added each
    // time is the untouched "wind".
    const Case cases[] = {
        {"new words", "door slam", ShapeType::Bloom, 30.0f, 8 + 4},
        {"another event moved", nullptr, ShapeType::Bloom, 31.0f, 8 + 4},
        {"no words to show: the shape's name", "+loud", ShapeType::Bloom, 31.0f, 5 + 4},
        {"the shape's name follows the shape", nullptr, ShapeType::Scatter, 31.0f, 7 + 4},
        {"words again", "x", ShapeType::Scatter, 31.0f, 1 + 4},
    };
    for (const Case& k : cases) {
        if (k.keywords)
            snprintf(eng.events[(size_t)a].keywords, sizeof eng.events[(size_t)a].keywords, "%s", k.keywords);
        eng.events[(size_t)a].shape = k.shape;
        eng.events[(size_t)b].time = k.bTime;
        g_eventsMayHaveChanged = true;
        Draw();
        EXPECT_EQ(letters(), k.want) << k.what;
        // The second frame of each case draws from the kept labels and must give the same count as
        // the frame that made them.
        g_eventsMayHaveChanged = false;
        Draw();
        EXPECT_EQ(letters(), k.want) << k.what << ": kept";
    }
}

// Collapsed labels never run together, a selected one included: the
// selection draws later but takes no room the earlier label holds.
TEST_F(TimelineTest, ASelectedCollapsedLabelDoesNotOverlapTheOneBeforeIt)
{
    const int a = AddEvent(10.0f, 4.0f, ShapeType::Bloom);
    // Half a second at 60 s across the window is less than 11 pixels, too little room for the
    // first label to end before the second begins.
    const int b = AddEvent(10.5f, 4.0f, ShapeType::Bloom);
    strcpy(eng.events[(size_t)a].keywords, "door slam");
    strcpy(eng.events[(size_t)b].keywords, "metal clang");
    ui.eventsLaneExpanded = false;
    ui.viewStart = 0.0f;
    ui.viewSpan = 60.0f;
    Select({b});
    g_eventsMayHaveChanged = true;
    Draw();
    const int crowded = h.CountVertices(IM_COL32_WHITE);
    // With room after the first label, the selected label shows.
    eng.events[(size_t)b].time = 40.0f;
    g_eventsMayHaveChanged = true;
    Draw();
    const int apart = h.CountVertices(IM_COL32_WHITE);
    // "metal clang" has ten visible letters, and the shape glyph makes eleven quads of four
    // vertices. Comparing two frames cancels out the white that both of them draw.
    EXPECT_GE(apart - crowded, 4 * 11) << "the selected label (glyph and words) is left out while crowded";
}

// An event edited while off screen is read afresh when it scrolls into view.
TEST_F(TimelineTest, AnEventEditedOffScreenDrawsItsEditOnceInView)
{
    const int a = AddEvent(100.0f, 4.0f);
    // The view ends at 60, so the event at 100 is off screen both when it is first drawn and when
    // it is muted.
    ui.viewStart = 0.0f;
    ui.viewSpan = 60.0f;
    g_eventsMayHaveChanged = true;
    Draw();
    eng.events[(size_t)a].muted = true;
    g_eventsMayHaveChanged = true;
    Draw();
    EXPECT_FALSE(h.HasColour(Col::WithAlpha(Col::MutedTint, 100)));
    ui.viewStart = 80.0f;
    // The scroll comes with the flag off, so the lane must still know by itself that this marker
    // was not refreshed when it was edited.
    g_eventsMayHaveChanged = false;
    Draw();
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::MutedTint, 100))) << "the muted head";
}

// [SECTION] selection

TEST_F(TimelineTest, APressSelectsAndArmsNothingASecondPressArmsTheMove)
{
    const int a = AddEvent(5.0f, 1.0f), b = AddEvent(10.0f, 1.0f), c = AddEvent(20.0f, 1.0f);
    strcpy(eng.events[a].folder, "doors");
    strcpy(eng.events[b].folder, "doors");
    ui.linkedGroups.insert("doors");
    struct Case {
        const char* what;
        bool alt, shift, ctrl;
        std::set<int32_t> want;
    };
    const Case cases[] = {
        {"plain: with the linked group", false, false, false, {a, b}},
        {"Alt: the event alone", true, false, false, {a}},
    };
    for (const Case& k : cases) {
        // Every case starts with nothing selected, since a press on an event already selected
        // would arm the move.
        ui.selectedEvents.clear();
        ui.selectionAnchor = -1;
        // The harness takes Ctrl, Shift, Alt in that order, which is not the order of the fields
        // in Case.
        h.Modifiers(false, k.shift, k.alt);
        Press(X(5.0f), LaneY());
        EXPECT_EQ(ui.selectedEvents, k.want) << k.what;
        EXPECT_FALSE(ui.eventMoveArmed) << k.what;
        DragTo(X(8.0f), LaneY());
        EXPECT_EQ(eng.events.View()[(size_t)a].time, 5.0f) << k.what << ": nothing moves";
        Release();
        h.Modifiers(false, false, false);
    }
    // Shift extends by start order from the anchor; Ctrl toggles.
    Select({a});
    h.Modifiers(false, true, false);
    // From the anchor at 5 to the event at 20, Shift also takes the one at 10 between them.
    Press(X(20.0f), LaneY());
    Release();
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{a, b, c}));
    h.Modifiers(true, false, false);
    Press(X(10.0f), LaneY());
    Release();
    // Ctrl takes out only the pressed event, even though its linked group also holds the first
    // one.
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{a, c}));
    h.Modifiers(false, false, false);
    // Selecting is not an edit: it leaves no undo step and does not mark the project as modified.
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_FALSE(ui.projectModified);
}

TEST_F(TimelineTest, ABandOverTwoExpandedRowsSelectsBothRows)
{
    const int a = AddEvent(2.0f, 4.0f);
    const int b = AddEvent(3.0f, 4.0f); // overlaps: second row
    // Lies outside the band, so selecting everything would fail the test. It ends at 21, which
    // leaves 25 free for the click on empty lane.
    const int c = AddEvent(20.0f, 1.0f);
    ui.eventsLaneExpanded = true;
    Draw();
    ASSERT_EQ(g_timelineFrame.lane.rows, 2);
    // The press at 9 misses both events, which end at 6 and 7, so it starts a band rather than a
    // selection.
    Press(X(9.0f), LaneY(0));
    EXPECT_TRUE(ui.bandActive);
    DragTo(X(4.0f), LaneY(0) + 3.0f); // stays in the first row's height
    Draw();
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::MarkerSel, 80)));
    Release();
    // The band covers 4 to 9. Both events start before it and are taken because their spans reach
    // into it, and the second row counts although the pointer never went there.
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{a, b}));
    EXPECT_EQ(ui.selectionAnchor, a);
    EXPECT_FALSE(ui.bandActive);
    (void)c;
    // A click on empty lane clears the selection.
    Press(X(25.0f), LaneY(0));
    Release();
    EXPECT_TRUE(ui.selectedEvents.empty());
    EXPECT_EQ(ui.selectionAnchor, -1);
    EXPECT_TRUE(g_undoStack.empty());
}

TEST_F(TimelineTest, RightClickOnEmptyLaneKeepsTheSelectionAndOpensNoMenu)
{
    const int a = AddEvent(5.0f, 1.0f);
    Select({a});
    Press(X(40.0f), LaneY(), 1);
    Release(1);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{a}));
    // Starts as true, so the check also fails if the body of the frame never runs.
    bool open = true;
    h.Frame([&] { open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId); });
    EXPECT_FALSE(open);
}

// [SECTION] moving

TEST_F(TimelineTest, AMoveStartsPastThreePixelsSnapsAndIsOneUndoStep)
{
    const int a = AddEvent(5.0f, 1.0f), b = AddEvent(7.0f, 1.0f);
    Select({a, b});
    ui.selectionAnchor = a;
    // A result and a cached audio block are given to the second event, to show that they travel
    // with it during the drag and not only after a new build.
    ResultBlock r;
    r.eventIdx = b;
    r.startTime = 7.0f;
    eng.results.push_back(r);
    {
        CachedAudio block;
        block.eventIndex = b;
        // The uid ties the cached block to the result block made above.
        block.uid = r.uid;
        block.start = block.nominalStart = 7.0f;
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.push_back(block);
    }
    const float x0 = X(5.0f);
    Press(x0, LaneY());
    EXPECT_TRUE(ui.eventMoveArmed);
    DragTo(x0 + 2.0f, LaneY());
    EXPECT_EQ(eng.events.View()[(size_t)a].time, 5.0f);
    EXPECT_FALSE(ui.eventMoveStarted);
    EXPECT_TRUE(g_undoStack.empty()) << "nothing changed yet";

    // The expected time is the pointer's time rounded to a whole frame: 6.73 s is 168.25 frames,
    // which gives 168 frames or 6.72 s.
    const float want = std::round(XToTime(g_timelineFrame.view, x0 + 40.0f) * 25.0f) / 25.0f;
    DragTo(x0 + 4.0f, LaneY());
    EXPECT_TRUE(ui.eventMoveStarted);
    DragTo(x0 + 40.0f, LaneY());
    // The second event, its result and its audio are compared with the distance the first one
    // really moved, so the selection keeps its spacing.
    const float delta = eng.events.View()[(size_t)a].time - 5.0f;
    EXPECT_NEAR(eng.events.View()[(size_t)a].time, want, 1e-5f);
    EXPECT_NEAR(eng.events.View()[(size_t)b].time, 7.0f + delta, 1e-5f);
    EXPECT_NEAR(eng.results.View()[0].startTime, 7.0f + delta, 1e-5f);
    EXPECT_NEAR(mixer.blocks[0].start, 7.0f + delta, 1e-5f);
    EXPECT_NEAR(ui.playhead, want, 1e-5f);
    Release();
    // The drag took several frames, yet they add up to a single step.
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_TRUE(ui.projectModified);
    EXPECT_FALSE(ui.eventMoveArmed);

    // A second press that moves nothing adds no step.
    Press(X(eng.events.View()[(size_t)a].time), LaneY());
    Release();
    EXPECT_EQ(g_undoStack.size(), 1u);
}

TEST_F(TimelineTest, ASelectionAtZeroStaysWhileThePlayheadFollows)
{
    const int a = AddEvent(0.0f, 1.0f), b = AddEvent(3.0f, 1.0f);
    Select({a, b});
    ui.viewStart = 0.0f;
    Draw();
    // Grab b and drag left past the start: a holds at 0.
    Press(X(3.0f), LaneY());
    ui.selectionAnchor = b;
    DragTo(X(1.0f), LaneY());
    DragTo(X(0.5f), LaneY());
    // The first event cannot go below 0, and that holds the whole selection: the second stays at 3
    // rather than closing the gap between them.
    EXPECT_EQ(eng.events.View()[(size_t)a].time, 0.0f);
    EXPECT_EQ(eng.events.View()[(size_t)b].time, 3.0f);
    // The playhead follows the pointer instead of the held events. At 25 fps 0.5 s falls between
    // two frames, so a snapped playhead is 0.02 off, within the tolerance.
    EXPECT_NEAR(ui.playhead, 0.5f, 0.05f);
    Release();
    EXPECT_TRUE(g_undoStack.empty());
}

TEST_F(TimelineTest, SceneLinkedEventsDoNotMoveOrResize)
{
    const int a = AddEvent(5.0f, 2.0f);
    // Zero is already a link to a scene, not the absence of one.
    eng.events[a].sceneLink = 0;
    Select({a});
    Press(X(5.0f), LaneY());
    DragTo(X(9.0f), LaneY());
    Release();
    Press(X(7.0f) - 2.0f, LaneY()); // its end
    // The end can still be grabbed on a linked event; it is the drag that must leave the time and
    // duration alone.
    EXPECT_EQ(ui.eventResizeIndex, a);
    DragTo(X(9.0f), LaneY());
    Release();
    EXPECT_EQ(eng.events.View()[(size_t)a].time, 5.0f);
    EXPECT_EQ(eng.events.View()[(size_t)a].duration, 2.0f);
    EXPECT_TRUE(g_undoStack.empty());
}

// [SECTION] end drags

TEST_F(TimelineTest, EndDragsTable)
{
    struct Case {
        const char* what;
        ShapeType shape;
        float duration, syncOffset;
        float dragTo; // time
        float wantDuration, wantSync;
    };
    // Each event starts at 5. Dragged to 8.013, the end snaps to 8.0 and gives 3 s. Dragged before
    // the start, one frame of 0.04 s remains. The Spot grows from 2 to 4 s, and its sync offset
    // goes from 1 to 2 to stay at half.
    const Case cases[] = {
        {"lengthens to the frame", ShapeType::Bloom, 2.0f, 0.0f, 8.013f, 3.0f, 0.0f},
        {"stops at one frame", ShapeType::Bloom, 2.0f, 0.0f, 1.0f, 0.04f, 0.0f},
        {"a Spot keeps its sync at half", ShapeType::Spot, 2.0f, 1.0f, 9.0f, 4.0f, 2.0f},
    };
    for (const Case& c : cases) {
        ResetSessionForTest();
        ResetEventsLaneDrag();
        // The reset at the top of the loop undoes what SetUp set, so length and frame rate are
        // given again for each case.
        eng.totalDuration = 120.0f;
        eng.fps = 25.0f;
        const int e = AddEvent(5.0f + c.syncOffset, c.duration, c.shape, c.syncOffset);
        Select({e});
        Draw();
        // Presses two pixels inside the end, where the lane takes hold of the end instead of the
        // whole event.
        Press(X(5.0f + c.duration) - 2.0f, LaneY());
        EXPECT_EQ(ui.eventResizeIndex, e) << c.what;
        EXPECT_EQ(ui.activeTab, 0);
        DragTo(X(c.dragTo), LaneY());
        Release();
        const SyncEvent& ev = eng.events.View()[(size_t)e];
        EXPECT_NEAR(ev.duration, c.wantDuration, 1e-4f) << c.what;
        EXPECT_NEAR(ev.syncOffset, c.wantSync, 1e-4f) << c.what;
        EXPECT_FALSE(ev.locked) << c.what << ": unlocked for the next build";
        EXPECT_NEAR(ui.playhead, 5.0f + c.wantDuration, 1e-4f) << c.what;
        EXPECT_EQ(g_undoStack.size(), 1u) << c.what;
    }
}

TEST_F(TimelineTest, AClipEndDragTrimsWithinItsFile)
{
    const int e = AddEvent(5.0f, 2.0f, ShapeType::Clip);
    strcpy(eng.events[e].pinnedFile, "/fixtures/door.wav");
    eng.events[e].clipSourceOffset = 1.0f;
    eng.events[e].clipSourceDuration = 2.0f;
    ClipWaveform wf;
    wf.seconds = 4.0f; // one second of file left after the region
    // The entry tells the lane how long the file is. The region runs from 1 to 3 s of 4, so the
    // drag to 12, which asks for 7 s, is held at 3.
    g_clipWaveforms["/fixtures/door.wav"] = wf;
    Select({e});
    Draw();
    Press(X(7.0f) - 2.0f, LaneY());
    DragTo(X(12.0f), LaneY());
    Release();
    // The map is global, so the entry is taken out again for the tests that follow.
    g_clipWaveforms.erase("/fixtures/door.wav");
    const SyncEvent& ev = eng.events.View()[(size_t)e];
    EXPECT_NEAR(ev.duration, 3.0f, 1e-4f);
    EXPECT_NEAR(ev.clipSourceDuration, 3.0f, 1e-4f);
    // Only the end was dragged, so the region still begins at the same place in the file.
    EXPECT_NEAR(ev.clipSourceOffset, 1.0f, 1e-4f);
    EXPECT_FALSE(ev.locked);
}

TEST_F(TimelineTest, AScatterIsResimulatedOnceOnReleaseOnlyWhenItsLengthChanged)
{
    const int e = AddEvent(5.0f, 2.0f, ShapeType::Scatter);
    Select({e});
    Draw();
    // Pressed and released without moving: nothing to re-simulate.
    Press(X(7.0f) - 2.0f, LaneY());
    Release();
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
    Press(X(7.0f) - 2.0f, LaneY());
    DragTo(X(9.0f), LaneY());
    DragTo(X(10.0f), LaneY());
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None) << "not while dragging";
    // Remembers during the drag which scatter changed length. The release acts on it once, then
    // sets it back to -1.
    EXPECT_EQ(g_scatterResizedEv, e);
    EXPECT_TRUE(eng.events.View()[(size_t)e].locked) << "a scatter stays locked";
    Release();
    // Without layers the re-simulation asks for a build of the one event.
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
    // The request names the event, so the build it asks for concerns this one alone.
    EXPECT_EQ(ui.pendingBuildEvent, e);
    EXPECT_EQ(g_scatterResizedEv, -1);
}

TEST_F(TimelineTest, BusyOrExportStartsNoEndDragAndSaysWhy)
{
    struct Case {
        bool busy, exporting;
        const char* message;
    };
    const Case cases[] = {
        {true, false, "Busy - try again in a moment"},
        {false, true, "Export in progress - edits wait until it finishes"},
    };
    for (const Case& c : cases) {
        const int e = AddEvent(5.0f, 2.0f);
        Select({e});
        ui.busyRunning = c.busy;
        ui.exportRunning = c.exporting;
        // Cleared so that the message of the case before cannot pass for this one.
        ui.statusText.clear();
        Draw();
        Press(X(7.0f) - 2.0f, LaneY());
        EXPECT_EQ(ui.eventResizeIndex, -1);
        EXPECT_EQ(ui.statusText, c.message);
        EXPECT_EQ(ui.statusSeconds, 3.0f);
        // The button is still down after the refused press, and dragging on must not begin the
        // resize late.
        DragTo(X(10.0f), LaneY());
        Release();
        EXPECT_EQ(eng.events.View()[(size_t)e].duration, 2.0f);
        ui.busyRunning = false;
        ui.exportRunning = false;
        eng.events.clear();
    }
    EXPECT_TRUE(g_undoStack.empty());
}

TEST_F(TimelineTest, UndoInTheMiddleOfADragEndsIt)
{
    const int a = AddEvent(5.0f, 1.0f);
    Select({a});
    Press(X(5.0f), LaneY());
    DragTo(X(8.0f), LaneY());
    // The step is already on the stack while the button is held, so Undo has something to take
    // back in the middle of the drag.
    ASSERT_EQ(g_undoStack.size(), 1u);
    ASSERT_TRUE(Undo());
    EXPECT_FALSE(ui.eventMoveArmed);
    EXPECT_FALSE(DragUndoArmed());
    EXPECT_EQ(eng.events.View()[(size_t)a].time, 5.0f);
    DragTo(X(12.0f), LaneY());
    EXPECT_EQ(eng.events.View()[(size_t)a].time, 5.0f) << "the dropped drag moves nothing";
    Release();
    // Letting go after the undo must not put a step for the dropped drag back on the stack.
    EXPECT_TRUE(g_undoStack.empty());
}

// [SECTION] threads

TEST_F(TimelineTest, AMoveRacesTheAudioThreadSafely)
{
    const int a = AddEvent(5.0f, 1.0f);
    CacheBlocksFollowingCurves();
    Select({a});
    float blockStart = 0.0f;
    {
        // The lock is held only inside these braces, so it is free again before the frames and the
        // audio thread below need it.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        ASSERT_FALSE(mixer.blocks.empty());
        blockStart = mixer.blocks[0].start;
    }
    StandInAudioThread audio;
    // Makes sure the audio thread is really running through the blocks before the first press, so
    // that the move overlaps its work.
    audio.WaitForPass();
    Press(X(5.0f), LaneY());
    // Ten frames of 10 pixels each give the two threads repeated chances to meet on the blocks.
    for (int i = 1; i <= 10; i++)
        DragTo(X(5.0f) + 10.0f * (float)i, LaneY());
    Release();
    // Waits for a pass after the release too, so the final positions have been read before the
    // thread is stopped and its count is checked.
    audio.WaitForPass();
    audio.Stop();
    EXPECT_EQ(audio.bad.load(), 0);
    EXPECT_GT(eng.events.View()[(size_t)a].time, 5.0f);
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    // The cached block must have moved exactly as far as the event, with no step of the drag lost
    // or applied twice.
    EXPECT_NEAR(mixer.blocks[0].start - blockStart, eng.events.View()[(size_t)a].time - 5.0f, 1e-4f);
}

} // namespace
