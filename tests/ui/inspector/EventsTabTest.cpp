// The Events tab's inspector driven headless through DrawEventsTab: the view
// choice, the lane geometry, the shape row's toggles and their live writes
// into the cached blocks, the keyword row, the weight and intensity lanes and
// the scatter motion sliders.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/events/CurveEditor.h"
#include "ui/events/DragUndo.h"
#include "ui/window/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/inspector/EventList.h"
#include "ui/inspector/EventsTab.h"
#include "ui/inspector/InspectorRows.h"
#include "ui/widgets/Palette.h"

#include <imgui_internal.h>

#include "tests/ui/inspector/InspectorLayout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Every test draws real frames, then reads the model and what the frame recorded in
// g_inspectorFrame. Points to click are worked out from that record, so at least one Draw() has to
// come before any helper that returns a point, and again after a change to the layout.
struct InspectorTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 800)};
    UILayout layout;

    void SetUp() override
    {
        // Session, drag and undo state are globals that outlive the fixture object, so a drag or
        // step left by one test would otherwise carry on into the next.
        ResetSessionForTest();
        ResetInspectorDrags();
        DragUndoEnd();
        layout = InspectorTestLayout();
    }
    void TearDown() override
    {
        // A failed ASSERT leaves the test body early but still reaches TearDown, so held modifiers
        // and open drags are put back here as well.
        h.Modifiers(false, false, false);
        ResetInspectorDrags();
        DragUndoEnd();
        ResetSessionForTest();
    }

    // The layout is read by reference on each call, so a test can change it, as with layout.topH,
    // and the next frame uses the new value.
    void Draw()
    {
        h.Frame([&] { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    }
    // Appends an event with flat curves at 0.5, half way up both lanes. The returned index is what
    // the selection, the anchor and the blocks' eventIndex refer to; it means nothing after a
    // session reset.
    static int AddEvent(ShapeType shape, float time = 2.0f, float duration = 4.0f)
    {
        SyncEvent ev;
        ev.time = time;
        ev.duration = duration;
        ev.shape = shape;
        ev.intensityMode = IntensityMode::Drawn;
        ev.intensity.fill(0.5f);
        ev.weight.fill(0.5f);
        eng.events.push_back(ev);
        return (int)eng.events.size() - 1;
    }
    // Sets the anchor along with the selection, because a single selected event with an anchor
    // outside the list gives the Empty view.
    static void Select(int i)
    {
        ui.selectedEvents = {i};
        ui.selectionAnchor = i;
    }
    // Assertions read through the const View(); tests that prepare an event write through
    // eng.events[i] instead.
    static const SyncEvent& Ev(int i) { return eng.events.View()[(size_t)i]; }

    // Screen point of content coordinates of the inspector.
    static ImVec2 At(float x, float y)
    {
        const ImVec2 o = g_inspectorFrame.origin;
        return ImVec2(o.x + x, o.y + y);
    }
    // The centre of shape-row button k (mute 0, lock 1, rebuild 2, hero 3, alloy 4).
    static ImVec2 ShapeButton(int k)
    {
        const InspectorMetrics& m = g_inspectorFrame.metrics;
        // Buttons are squares of side bs placed every bs + gap. With a pad of 10, a gap of 6 and a
        // bs of 24, button 2 has its centre at x = 10 + 60 + 12 = 82 and y = 10 + 12 = 22.
        return At(m.pad + (float)k * (m.bs + m.gap) + 0.5f * m.bs, m.pad + 0.5f * m.bs);
    }
    // Takes three frames: one to hover, one to press and one to release. ImGui has to see the
    // press and the release in separate frames, and an ordinary button only fires at the release.
    void ClickAt(ImVec2 p)
    {
        h.MoveMouse(p.x, p.y);
        Draw();
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
    }
    // Leaves the button down, so that each DragTo adds one frame of movement to the same gesture;
    // Release has to follow before the next click.
    void Press(ImVec2 p)
    {
        h.MoveMouse(p.x, p.y);
        Draw();
        h.MouseDown(0);
        Draw();
    }
    void DragTo(ImVec2 p)
    {
        h.MoveMouse(p.x, p.y);
        Draw();
    }
    void Release()
    {
        h.MouseUp(0);
        Draw();
    }
    // A point in the second (intensity) lane, u across its plot, v down it.
    static ImVec2 IntensityPoint(float u, float v)
    {
        const InspectorLanes& g = g_inspectorFrame.lanes;
        return At(g.secondPos.x + u * g.secondSize.x, g.secondPos.y + v * g.secondSize.y);
    }
    // As above for the first lane. Neither helper clamps u or v, so v = -3 is a point three lane
    // heights above the top, which lets a drag overshoot its range.
    static ImVec2 WeightPoint(float u, float v)
    {
        const InspectorLanes& g = g_inspectorFrame.lanes;
        return At(g.firstPos.x + u * g.firstSize.x, g.firstPos.y + v * g.firstSize.y);
    }
};

// [SECTION] view choice and geometry

TEST(InspectorViewChoice, FollowsSelectionAndAnchor)
{
    // The cases assume three events, so anchors 0 to 2 are in range. One selected event needs such
    // an anchor to be Single: {0} with 3 or -1 falls back to Empty, while {0, 1} is a Batch even
    // with -1.
    struct Case {
        std::set<int32_t> selection;
        int32_t anchor;
        InspectorView view;
    } cases[] = {
        {{}, -1, InspectorView::Empty},   {{0}, 0, InspectorView::Single},   {{0}, -1, InspectorView::Empty},
        {{0}, 3, InspectorView::Empty},   {{0, 1}, 0, InspectorView::Batch}, {{0, 1}, -1, InspectorView::Batch},
        {{2}, 2, InspectorView::Single},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseInspectorView(c.selection, c.anchor, 3), c.view) << c.anchor << " " << c.selection.size();
}

TEST(InspectorGeometry, LanesKeepTheirLeastHeight)
{
    const InspectorMetrics m = InspectorMetricsFor(18.0f, 640.0f, 24.0f);
    // The pad is 0.6 of the first argument, 0.6 * 18 = 10.8, and the gap is 0.6 of the pad, 6.48.
    // The content loses a pad on each side: 640 - 21.6 = 618.4.
    EXPECT_FLOAT_EQ(m.pad, 10.8f);
    EXPECT_FLOAT_EQ(m.gap, 0.6f * 10.8f);
    EXPECT_FLOAT_EQ(m.contentWidth, 640.0f - 21.6f);
    // The two lanes share what is left below top, here 80, after the bottom rows and the gap
    // between them. At 100 high nothing is left, as 100 - 10.8 - 6.48 - 80 - 6.48 is negative even
    // before bs is taken off, so the least height applies: 2 bs + gap, or only bs with a crossfade
    // row, which also costs another bs + gap.
    struct Case {
        float panelH;
        bool crossfade, scatter;
        float height; // expected L
    } cases[] = {
        {600.0f, false, false, (600.0f - m.pad - m.bs - m.gap - 80.0f - m.gap) * 0.5f},
        {100.0f, false, false, 2.0f * m.bs + m.gap},
        {100.0f, true, false, m.bs},
        {600.0f, true, false, (600.0f - m.pad - m.bs - m.gap - (m.bs + m.gap) - 80.0f - m.gap) * 0.5f},
    };
    for (const Case& c : cases) {
        const InspectorLanes g = InspectorLaneGeometry(m, c.panelH, 40.0f, 80.0f, c.crossfade, c.scatter, 24.0f);
        EXPECT_FLOAT_EQ(g.top, 80.0f);
        EXPECT_FLOAT_EQ(g.height, c.height) << c.panelH << c.crossfade;
        EXPECT_FLOAT_EQ(g.width, m.contentWidth - m.bs - m.gap);
        EXPECT_FLOAT_EQ(g.secondPos.y, g.top + g.height + m.gap);
    }
    // A Scatter's second lane leaves a row for the sliders, never below bs.
    const InspectorLanes tall = InspectorLaneGeometry(m, 600.0f, 40.0f, 80.0f, false, true, 24.0f);
    EXPECT_FLOAT_EQ(tall.secondSize.y, tall.height - 24.0f - m.gap);
    const InspectorLanes low = InspectorLaneGeometry(m, 100.0f, 40.0f, 80.0f, false, true, 24.0f);
    EXPECT_FLOAT_EQ(low.secondSize.y, m.bs);
    // The lane top follows the shape row when no row sits between.
    EXPECT_FLOAT_EQ(InspectorLaneGeometry(m, 600.0f, 40.0f, 30.0f, false, false, 24.0f).top, 40.0f + m.bs + m.gap);
}

TEST_F(InspectorTest, ViewsFollowTheSelectionAndAShortPanelScrolls)
{
    const int a = AddEvent(ShapeType::Bloom);
    AddEvent(ShapeType::Fill, 8.0f);
    Draw();
    EXPECT_EQ(g_inspectorFrame.view, InspectorView::Empty);
    Select(a);
    Draw();
    EXPECT_EQ(g_inspectorFrame.view, InspectorView::Single);
    EXPECT_TRUE(g_inspectorFrame.lanesDrawn);
    ui.selectedEvents = {0, 1};
    Draw();
    EXPECT_EQ(g_inspectorFrame.view, InspectorView::Batch);
    // A stale anchor after a deletion: the empty view, nothing read.
    ui.selectedEvents = {a};
    // Only two events exist, so index 7 is out of range although the selection itself is still
    // valid.
    ui.selectionAnchor = 7;
    Draw();
    EXPECT_EQ(g_inspectorFrame.view, InspectorView::Empty);

    // However short the panel, the lanes keep 2 bs + gap and the content scrolls.
    Select(a);
    layout.topH = 90.0f;
    // ImGui works out the scroll range from the content size measured in the frame before, so the
    // first frame at the new height can still report the old range; the second one is checked.
    Draw();
    Draw();
    const InspectorFrame& f = g_inspectorFrame;
    EXPECT_FLOAT_EQ(f.lanes.height, 2.0f * f.metrics.bs + f.metrics.gap);
    EXPECT_GT(f.scrollMaxY, 0.0f);
}

TEST_F(InspectorTest, AnExportMakesTheInspectorInertButNotTheList)
{
    const int a = AddEvent(ShapeType::Bloom);
    const int b = AddEvent(ShapeType::Fill, 8.0f);
    Select(a);
    Draw();
    // Only the flag is set and no export runs. The frame before it has already recorded the
    // geometry that ShapeButton needs.
    ui.exportRunning = true;
    ClickAt(ShapeButton(0));
    EXPECT_FALSE(Ev(a).muted);
    // The list beside it still selects: its second row.
    const EventListFrame& lf = g_eventListFrame;
    // These have to be ASSERTs, since row 1 is indexed right after them.
    ASSERT_EQ(lf.rowEvents.size(), 2u);
    ASSERT_EQ(lf.rowEvents[1], b);
    // A row rectangle holds its corners as x, y and z, w, so the vertical centre is the mean of y
    // and w: a row from 20 to 44 is clicked at 32.
    ClickAt(ImVec2(lf.rowRects[1].x + 60.0f, 0.5f * (lf.rowRects[1].y + lf.rowRects[1].w)));
    EXPECT_EQ(ui.selectionAnchor, b);
    ui.exportRunning = false;
}

// [SECTION] shape row

struct CachedEventFixture : InspectorTest {
    // Event 0 with two layers and blocks; layer 1 muted on its own.
    int SetUpBlocks(ShapeType shape)
    {
        const int a = AddEvent(shape);
        for (int r = 0; r < 2; r++) {
            ResultBlock rb;
            rb.eventIdx = a;
            // The layer's own mute is stored in the result as well as in the block. Once the
            // event's mute has set both block flags to true, those flags alone can no longer tell
            // layer 1 from layer 0.
            rb.muted = r == 1;
            eng.results.push_back(rb);
        }
        // The blocks are filled under the cache mutex, the lock that guards them against an audio
        // reader.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (int r = 0; r < 2; r++) {
            CachedAudio b;
            b.eventIndex = a;
            b.resultIndex = r;
            b.muted = r == 1;
            mixer.blocks.push_back(std::move(b));
        }
        return a;
    }
};

TEST_F(CachedEventFixture, MuteSilencesTheBlocksAtOnceAndUnmuteGivesEachItsOwn)
{
    const int a = SetUpBlocks(ShapeType::Bloom);
    Select(a);
    Draw();
    const int32_t generation = eng.mixGeneration;
    ClickAt(ShapeButton(0));
    ASSERT_TRUE(Ev(a).muted);
    EXPECT_TRUE(mixer.blocks[0].muted && mixer.blocks[1].muted);
    // The generation goes up once per toggle, not once per block, although two blocks changed.
    EXPECT_EQ(eng.mixGeneration, generation + 1);
    EXPECT_TRUE(ui.projectModified);
    // A mute marks the project as modified but is not an undo step.
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_EQ(g_inspectorFrame.laneAlpha, 0.25f);
    // Muted: the lock is inert, the mute button still live.
    ClickAt(ShapeButton(1));
    EXPECT_FALSE(Ev(a).locked);
    ClickAt(ShapeButton(0));
    EXPECT_FALSE(Ev(a).muted);
    EXPECT_FALSE(mixer.blocks[0].muted);
    EXPECT_TRUE(mixer.blocks[1].muted) << "a layer muted on its own stays muted";
    ClickAt(ShapeButton(1));
    EXPECT_TRUE(Ev(a).locked);
}

TEST_F(InspectorTest, RebuildAndHeroPostTheirRequests)
{
    const int a = AddEvent(ShapeType::Scatter);
    // A seed other than 0 and a set lock make it visible that the rebuild click clears both; with
    // the defaults the checks further down would pass without any reset.
    eng.events[(size_t)a].scatterSeed = 77;
    eng.events[(size_t)a].locked = true;
    Select(a);
    Draw();
    // Before the first build the rebuild button is disabled.
    ClickAt(ShapeButton(2));
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
    eng.built = true;
    ClickAt(ShapeButton(2));
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
    EXPECT_EQ(ui.pendingBuildEvent, a);
    EXPECT_EQ(Ev(a).scatterSeed, 0u);
    EXPECT_FALSE(Ev(a).locked);
    EXPECT_EQ(g_undoStack.size(), 1u);
    ClickAt(ShapeButton(3));
    EXPECT_TRUE(Ev(a).hero);
    // There is a single pending request, so the hero click's Rearrange takes the place of the
    // OneEvent that the rebuild click left there.
    EXPECT_EQ(ui.pendingBuild, BuildRequest::Rearrange);
    EXPECT_EQ(g_undoStack.size(), 2u);
}

TEST_F(InspectorTest, ClipAndBedShowALockedLockAndNoAlloy)
{
    eng.built = true;
    for (ShapeType s : {ShapeType::Clip, ShapeType::Bed}) {
        const int a = AddEvent(s);
        // The lock starts out set, so a button that still answered would show up as a cleared
        // lock.
        eng.events[(size_t)a].locked = true;
        Select(a);
        Draw();
        ClickAt(ShapeButton(1));
        EXPECT_TRUE(Ev(a).locked) << (int)s;
        ClickAt(ShapeButton(2));
        EXPECT_EQ(ui.pendingBuild, BuildRequest::None) << (int)s;
        // Nothing answers where the alloy button would be.
        ImGuiContext& g = *ImGui::GetCurrentContext();
        h.MoveMouse(ShapeButton(4).x, ShapeButton(4).y);
        // HoveredIdPreviousFrame holds what the frame before the current one found under the
        // mouse, so the hover has to be drawn once and then read after a second frame. An id of 0
        // means that no item was hit.
        Draw();
        Draw();
        EXPECT_EQ(g.HoveredIdPreviousFrame, 0u) << (int)s;
    }
}

// [SECTION] keywords row

TEST_F(InspectorTest, AFocusRequestWaitsForAFrameThatDrawsTheKeywords)
{
    const int clip = AddEvent(ShapeType::Clip);
    const int bloom = AddEvent(ShapeType::Bloom);
    ui.keywordFocusRequest = true;
    Select(clip);
    // A Clip has no keyword row, so nothing can take the focus and the request has to stay set for
    // a later frame.
    Draw();
    EXPECT_TRUE(ui.keywordFocusRequest);
    Select(bloom);
    // An open pan view hides the row even for a shape that has one, so the request waits here too.
    ui.panViewOpen = true;
    Draw();
    EXPECT_TRUE(ui.keywordFocusRequest);
    ui.panViewOpen = false;
    Draw();
    EXPECT_FALSE(ui.keywordFocusRequest);
    // ImGui passes keyboard focus on with a frame's delay, so one more frame goes by before
    // typing; characters sent earlier would reach no field.
    Draw();
    h.Type("rain");
    Draw();
    EXPECT_STREQ(Ev(bloom).keywords, "rain");
    EXPECT_TRUE(ui.projectModified);
    // Four typed characters make one undo step, not four.
    ASSERT_EQ(g_undoStack.size(), 1u);
    EXPECT_EQ(UndoStepName(), "Edit Keywords");
}

TEST_F(InspectorTest, AClickOnTheNoneFilterLineClearsIt)
{
    const int a = AddEvent(ShapeType::Bloom);
    CopyText(eng.events[(size_t)a].libFilter, "~none~");
    Select(a);
    Draw();
    // The top byte of the colour is its alpha, and the line is drawn at 60 % of it: 255 becomes
    // 153. The test has to build exactly this value, because it looks for the colour in what was
    // drawn.
    const ImU32 none = Col::WithAlpha(Col::Destructive, (int)((float)(Col::Destructive >> 24) * 0.6f));
    EXPECT_TRUE(h.HasColour(none)) << "the no-library line in the destructive colour";
    // The line sits one row below the keyword field.
    const InspectorMetrics& m = g_inspectorFrame.metrics;
    const float keywordsTop = m.pad + m.bs + m.gap;
    // Adds up the rows above the line. With a pad of 10, bs 24, gap 6, a frame height of 20 and
    // text 14 high, the field starts at 40 and the middle of the line is at 40 + 20 + 6 + 7 = 73.
    const float lineY = keywordsTop + ImGui::GetFrameHeight() + m.gap + 0.5f * ImGui::GetTextLineHeight();
    ClickAt(At(m.pad + 30.0f, lineY));
    EXPECT_EQ(Ev(a).libFilter[0], '\0');
    EXPECT_TRUE(ui.projectModified);
    EXPECT_FALSE(h.HasColour(none)) << "no line without a filter";
}

// [SECTION] weight lane

TEST(InspectorNumbers, DragsStopAtTheirRangesAndNaNTakesTheLowEnd)
{
    // The offset moves by the drag over the lane height, with y growing downwards: 0 + 50 / 100 =
    // 0.5. The next two cases would reach 5.9 and -5.9 and stop at 1 and -1.
    EXPECT_FLOAT_EQ(DraggedWeightOffset(0.0f, -50.0f, 100.0f), 0.5f); // up raises
    EXPECT_FLOAT_EQ(DraggedWeightOffset(0.9f, -500.0f, 100.0f), 1.0f);
    EXPECT_FLOAT_EQ(DraggedWeightOffset(-0.9f, 500.0f, 100.0f), -1.0f);
    // Every ordered comparison with NaN is false, so a plain clamp would pass it through into the
    // event; the low end of the range is expected instead.
    EXPECT_FLOAT_EQ(DraggedWeightOffset(NAN, 1.0f, 100.0f), -1.0f);
    // The scale moves twice as fast as the offset, 1 + 2 * 25 / 100 = 1.5, so one lane height
    // covers its whole range from 0 to 2.
    EXPECT_FLOAT_EQ(DraggedIntensityScale(1.0f, -25.0f, 100.0f), 1.5f);
    EXPECT_FLOAT_EQ(DraggedIntensityScale(1.0f, -1000.0f, 100.0f), 2.0f);
    EXPECT_FLOAT_EQ(DraggedIntensityScale(1.0f, 1000.0f, 100.0f), 0.0f);
    EXPECT_FLOAT_EQ(DraggedIntensityScale(NAN, 1.0f, 100.0f), 0.0f);
}

TEST_F(InspectorTest, ASpotIsNotPaintedButShiftsAndResets)
{
    const int a = AddEvent(ShapeType::Spot);
    Select(a);
    Draw();
    const Curve before = Ev(a).weight;
    // The modifier is held for the whole gesture and let go only after the release, so no frame of
    // it counts as a plain drag, which would move the offset.
    h.Modifiers(false, false, true);
    Press(WeightPoint(0.5f, 0.2f));
    DragTo(WeightPoint(0.6f, 0.2f));
    Release();
    h.Modifiers(false, false, false);
    EXPECT_EQ(Ev(a).weight, before);
    EXPECT_TRUE(g_undoStack.empty());
    // A drag upwards raises the offset, with no undo step.
    Press(WeightPoint(0.5f, 0.6f));
    DragTo(WeightPoint(0.5f, 0.4f));
    // From v = 0.6 to -3 is 3.6 lane heights upwards, well past the range, so the offset has to
    // stop at exactly 1.
    DragTo(WeightPoint(0.5f, -3.0f));
    Release();
    EXPECT_FLOAT_EQ(Ev(a).weightOffset, 1.0f);
    EXPECT_TRUE(ui.projectModified);
    EXPECT_TRUE(g_undoStack.empty());
    // A double-click puts it back.
    ClickAt(WeightPoint(0.5f, 0.5f));
    // A second press at the same point, soon enough after the first click for ImGui to count the
    // two as a double-click.
    h.MouseDown(0);
    Draw();
    h.MouseUp(0);
    Draw();
    EXPECT_FLOAT_EQ(Ev(a).weightOffset, 0.0f);
}

TEST_F(InspectorTest, BypassAppliesToEverySelectedEventAndStopsTheDrag)
{
    int ev[3];
    for (int k = 0; k < 3; k++) {
        // The session starts empty, so the indices are 0, 1 and 2, as the selection below expects.
        // The events start at 2, 8 and 14 and last 4 each, so none overlap.
        ev[k] = AddEvent(ShapeType::Contour, 2.0f + 6.0f * (float)k);
        eng.events[(size_t)ev[k]].locked = true;
    }
    eng.events[(size_t)ev[2]].weightAny = true; // a mixed selection takes the primary's new state
    ui.selectedEvents = {0, 1, 2};
    ui.selectionAnchor = ev[1];
    // The primary goes from false to true and the others take that value, so ev[2], already true,
    // stays true instead of flipping. The change also unlocks all three and is one undo step
    // together.
    ToggleWeightBypass(ev[1]);
    for (int e : ev) {
        EXPECT_TRUE(Ev(e).weightAny) << e;
        EXPECT_FALSE(Ev(e).locked) << e;
    }
    EXPECT_EQ(g_undoStack.size(), 1u);
    // Bypassed, the lane neither drags nor paints.
    Select(ev[1]);
    Draw();
    Press(WeightPoint(0.5f, 0.6f));
    DragTo(WeightPoint(0.5f, 0.2f));
    Release();
    EXPECT_FLOAT_EQ(Ev(ev[1]).weightOffset, 0.0f);
}

TEST_F(InspectorTest, TheWeightMenuBypassesAndOffersTracingOnlyForAContour)
{
    float heights[2] = {0.0f, 0.0f};
    int k = 0;
    for (ShapeType s : {ShapeType::Contour, ShapeType::Bloom}) {
        // Each pass starts from an empty session, so the event index is 0 again and the undo count
        // below covers this pass alone.
        ResetSessionForTest();
        const int a = AddEvent(s);
        Select(a);
        Draw();
        const ImVec2 slot = CurveToggleSlot(WeightPoint(0.0f, 0.0f), g_inspectorFrame.lanes.firstSize, 1.0f);
        ClickAt(ImVec2(slot.x + 8.0f, slot.y + 8.0f));
        Draw(); // a popup takes its size on the frames after it opens
        Draw();
        ImGuiContext& g = *ImGui::GetCurrentContext();
        // The stack is indexed next, so a popup that failed to open has to end the test here.
        ASSERT_EQ(g.OpenPopupStack.Size, 1) << (int)s;
        ImGuiWindow* w = g.OpenPopupStack[0].Window;
        ASSERT_NE(w, nullptr);
        heights[k++] = w->Size.y;
        // The first entry bypasses the curve.
        ClickAt(ImVec2(w->Pos.x + w->WindowPadding.x + 5.0f, w->Pos.y + w->WindowPadding.y + 4.0f));
        EXPECT_TRUE(Ev(a).weightAny) << (int)s;
        EXPECT_EQ(g_undoStack.size(), 1u) << (int)s;
    }
    // The entries are not read one by one; the extra entry shows in the greater height of the
    // Contour's popup.
    EXPECT_GT(heights[0], heights[1]) << "the trace entry is the Contour's alone";
}

// [SECTION] intensity lane

TEST(InspectorNumbers, ScatterRatesAndTheDoubleClickScale)
{
    Curve c;
    c.fill(0.0f);
    // One raised sample in a curve of zeros shows that the rate comes from the highest sample and
    // not from an average.
    c[100] = 1.0f;
    EXPECT_NEAR(ScatterPeakRate(c, 1.0f), 1000.0f, 0.01f);
    c[100] = 0.5f;
    // The rate is not linear in the peak: half the peak gives a tenth of the rate, 100 instead of
    // 1000.
    EXPECT_NEAR(ScatterPeakRate(c, 1.0f), 100.0f, 0.001f);
    char text[32];
    std::snprintf(text, sizeof(text), "Peak %.0f/s", ScatterPeakRate(c, 1.0f));
    EXPECT_STREQ(text, "Peak 100/s");
    // 0.5 * 4 = 2 is held at 1 before the rate is taken, hence 1000 again.
    EXPECT_NEAR(ScatterPeakRate(c, 4.0f), 1000.0f, 0.01f) << "clamped to 1";
    c[100] = 0.2f;
    // The scale brings the peak to 0.5 but goes no higher than 2: 0.5 / 0.2 = 2.5 becomes 2, and
    // 0.5 / 0.5 = 1. A zero curve would divide by zero, so it counts as 1 and gives 0.5.
    EXPECT_FLOAT_EQ(ScatterScaleForPeak(c), 2.0f);
    c[100] = 0.5f;
    EXPECT_FLOAT_EQ(ScatterScaleForPeak(c), 1.0f);
    c[100] = 0.0f;
    EXPECT_FLOAT_EQ(ScatterScaleForPeak(c), 0.5f) << "a flat zero counts as a peak of 1";
}

TEST_F(InspectorTest, ScatterModeChipsMoveTimeAndReshapeTheCurve)
{
    const int a = AddEvent(ShapeType::Scatter, 10.0f, 4.0f);
    SyncEvent& e = eng.events[(size_t)a];
    e.intensityMode = IntensityMode::FollowsPeak;
    e.syncOffset = 1.5f;
    e.intensityScale = 0.5f;
    // Leaving the peak mode keeps time - syncOffset where it was: 10 - 1.5 = 8.5 before, 8.5 - 0
    // after. The curve is also replaced by a flat 0.5 and the scale goes back to 1.
    SetScatterIntensityMode(a, 1); // Arc -> Flat
    EXPECT_EQ(Ev(a).intensityMode, IntensityMode::EmptyFill);
    EXPECT_FLOAT_EQ(Ev(a).time, 8.5f);
    EXPECT_FLOAT_EQ(Ev(a).syncOffset, 0.0f);
    EXPECT_FLOAT_EQ(Ev(a).intensityScale, 1.0f);
    for (float v : Ev(a).intensity)
        ASSERT_FLOAT_EQ(v, 0.5f);
    EXPECT_EQ(g_undoStack.size(), 1u);
    SetScatterIntensityMode(a, 1); // the current mode: nothing
    EXPECT_EQ(g_undoStack.size(), 1u);
    SetScatterIntensityMode(a, 0); // back to Arc: the peak at half the length
    // Half of the duration of 4, not the 1.5 set at the start, which was lost in the change to
    // Flat.
    EXPECT_FLOAT_EQ(Ev(a).syncOffset, 2.0f);
    EXPECT_FLOAT_EQ(Ev(a).intensityScale, 0.5f);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent) << "re-simulated";
}

TEST_F(InspectorTest, DoubleClickScalesAScatterToItsPeakAndOtherShapesToOne)
{
    const int s = AddEvent(ShapeType::Scatter);
    eng.events[(size_t)s].intensity.fill(0.2f);
    // The peak is 0.2, so 0.5 / 0.2 = 2.5 is capped at 2. For a Scatter this is an undo step,
    // unlike the Fill's reset below.
    ResetIntensityScale(s);
    EXPECT_FLOAT_EQ(Ev(s).intensityScale, 2.0f);
    EXPECT_EQ(g_undoStack.size(), 1u);
    const int f = AddEvent(ShapeType::Fill);
    eng.events[(size_t)f].intensityScale = 1.7f;
    Select(f);
    Draw();
    ClickAt(IntensityPoint(0.3f, 0.5f));
    h.MouseDown(0);
    Draw();
    h.MouseUp(0);
    Draw();
    EXPECT_FLOAT_EQ(Ev(f).intensityScale, 1.0f);
    EXPECT_EQ(g_undoStack.size(), 1u) << "no step for other shapes";
}

TEST_F(InspectorTest, TheSyncDragStopsAtTheDurationAndMovesThePlayheadOnlyWhenStopped)
{
    for (bool playing : {false, true}) {
        // The reset puts the undo count back to zero, so each pass can expect exactly one step.
        ResetSessionForTest();
        const int a = AddEvent(ShapeType::Bloom, 10.0f, 4.0f);
        SyncEvent& e = eng.events[(size_t)a];
        e.intensityMode = IntensityMode::FollowsPeak;
        e.syncOffset = 1.0f;
        ui.playing = playing;
        ui.playhead = 3.0f;
        Select(a);
        Draw();
        Draw();
        const float x = g_inspectorFrame.syncMarkerX;
        ASSERT_GT(x, 0.0f);
        const ImVec2 mid = IntensityPoint(0.5f, 0.5f);
        Press(ImVec2(x, mid.y));
        DragTo(ImVec2(x + 40.0f, mid.y));
        // Far beyond the right edge of the 1280 pixel window, so only the limit can stop the
        // offset, at the event's duration of 4.
        DragTo(ImVec2(x + 4000.0f, mid.y));
        Release();
        EXPECT_FLOAT_EQ(Ev(a).syncOffset, 4.0f) << playing;
        // When stopped, the playhead jumps from 3 to the event's time of 10; during playback it
        // stays at 3, so the drag does not disturb what is being heard.
        EXPECT_FLOAT_EQ(ui.playhead, playing ? 3.0f : 10.0f) << playing;
        EXPECT_EQ(g_undoStack.size(), 1u) << playing;
        // The marker lies in the same lane as the curve, so a press on it must not start the scale
        // drag too.
        EXPECT_FLOAT_EQ(Ev(a).intensityScale, 1.0f) << "the drag did not scale the curve";
    }
}

TEST_F(InspectorTest, FamilyChipsSwitchTheShapeButNotWhileMuted)
{
    for (bool muted : {true, false}) {
        ResetSessionForTest();
        const int a = AddEvent(ShapeType::Bloom);
        eng.events[(size_t)a].muted = muted;
        Select(a);
        Draw();
        // The rightmost chip is Contour.
        const InspectorLanes& g = g_inspectorFrame.lanes;
        // 12 pixels in from the lane's right edge and 6 below its top, a point inside the last
        // chip of the row.
        const ImVec2 chip = At(g.secondPos.x + g.secondSize.x - 12.0f, g.secondPos.y + 6.0f);
        ClickAt(chip);
        EXPECT_EQ(Ev(a).shape, muted ? ShapeType::Bloom : ShapeType::Contour) << muted;
        // A muted lane does not drag either.
        if (muted) {
            Press(IntensityPoint(0.5f, 0.6f));
            DragTo(IntensityPoint(0.5f, 0.1f));
            Release();
            EXPECT_FLOAT_EQ(Ev(a).intensityScale, 1.0f);
        }
    }
}

TEST_F(InspectorTest, AScatterLaneGestureSimulatesOnceAtTheRelease)
{
    const int a = AddEvent(ShapeType::Scatter);
    Select(a);
    Draw();
    Press(IntensityPoint(0.5f, 0.6f));
    DragTo(IntensityPoint(0.5f, 0.5f));
    DragTo(IntensityPoint(0.5f, 0.4f));
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None) << "not while the button is down";
    EXPECT_GT(Ev(a).intensityScale, 1.0f);
    Release();
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
    // The request is cleared by hand, since nothing here carries it out. Two idle frames then show
    // that the release is not acted on again.
    ui.pendingBuild = BuildRequest::None;
    Draw();
    Draw();
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None) << "once";
}

TEST_F(CachedEventFixture, AFillsScaleReachesItsBlocksEveryFrame)
{
    const int a = SetUpBlocks(ShapeType::Fill);
    // Written straight into the model with no gesture, so only the drawing of the frame below can
    // carry the value into the blocks.
    eng.events[(size_t)a].intensityScale = 1.4f;
    Select(a);
    Draw();
    EXPECT_FLOAT_EQ(mixer.blocks[0].automationScale, 1.4f);
    EXPECT_FLOAT_EQ(mixer.blocks[1].automationScale, 1.4f);
    EXPECT_EQ(Ev(a).intensityMode, IntensityMode::Drawn);
}

// [SECTION] motion sliders

TEST(InspectorSliders, TheVoicePicksTheTable)
{
    const char* swarm[] = {"##scLife", "##scFloat", "##scSpeed", "##scLength"};
    const char* fall[] = {"##scThrow", "##scBounce", "##scFloat", "##scLength"};
    for (int k = 0; k < 4; k++) {
        EXPECT_STREQ(ScatterSlidersFor(1)[k].id, swarm[k]);
        EXPECT_STREQ(ScatterSlidersFor(0)[k].id, fall[k]);
        // A voice without a table of its own, such as 7, gets the same sliders as voice 0.
        EXPECT_STREQ(ScatterSlidersFor(7)[k].id, fall[k]);
    }
    // Both tables have a slider called ##scFloat, but each writes a different field. The ids alone
    // could not tell a mix-up, so the member pointers are compared too.
    EXPECT_TRUE(ScatterSlidersFor(1)[1].field == &SyncEvent::scatterSwarmFloat);
    EXPECT_TRUE(ScatterSlidersFor(0)[2].field == &SyncEvent::scatterFloat);
    const ScatterSlider& bounce = ScatterSlidersFor(0)[1];
    char text[32];
    // The label shows the value times the slider's scale, so the top of the range has to read as
    // 100 %.
    std::snprintf(text, sizeof(text), bounce.wide, bounce.max * bounce.scale);
    EXPECT_STREQ(text, "Bounce 100%");
    const ScatterSlider& length = ScatterSlidersFor(1)[3];
    // From 0.02 to 4 is a factor of 200; on a linear slider the short lengths would crowd into the
    // first few pixels.
    EXPECT_TRUE(length.logarithmic);
    EXPECT_FLOAT_EQ(length.min, 0.02f);
    EXPECT_FLOAT_EQ(length.max, 4.0f);
}

TEST_F(InspectorTest, ASliderDragIsOneUndoStepAndOneSimulationAndAClickNone)
{
    const int a = AddEvent(ShapeType::Scatter);
    eng.events[(size_t)a].scatterThrow = 0.5f;
    Select(a);
    Draw();
    const InspectorLanes& g = g_inspectorFrame.lanes;
    // The slider row begins one gap below the shortened second lane, and 10 pixels from its left
    // edge lies the first slider, the throw.
    const float top = g.secondPos.y + g.secondSize.y + g_inspectorFrame.metrics.gap;
    const ImVec2 throwAt = At(g.secondPos.x + 10.0f, top + 0.5f * ImGui::GetFrameHeight());
    ClickAt(throwAt);
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
    // Long enough that the press below is no double-click (which types).
    for (int k = 0; k < 30; k++)
        Draw();
    Press(throwAt);
    // Five frames of 8 pixels each. The undo step is already there before the release, and neither
    // the further frames nor the release add another.
    for (int k = 1; k <= 5; k++)
        DragTo(ImVec2(throwAt.x + 8.0f * (float)k, throwAt.y));
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None) << "only at the release";
    Release();
    EXPECT_GT(Ev(a).scatterThrow, 0.5f);
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
}

// [SECTION] threads

// The mute and the Fill's gain are written while a stand-in audio thread
// reads the same blocks under the cache mutex it only tries.
TEST_F(CachedEventFixture, LiveWritesRaceNoAudioReader)
{
    const int a = SetUpBlocks(ShapeType::Fill);
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread reader([&] {
        float sink = 0.0f;
        while (!stop.load()) {
            // The reader never waits for the lock, as an audio callback must not; when a write
            // holds it, the pass is skipped and tried again.
            std::unique_lock<std::mutex> lock(mixer.cacheMutex, std::try_to_lock);
            if (!lock.owns_lock())
                continue;
            for (const CachedAudio& b : mixer.blocks)
                sink += b.muted ? 0.0f : b.automationScale;
            passes++;
        }
        volatile float keep = sink; // the reads stay in the optimised build
        (void)keep;
    });
    // Waits for one full pass, so that the writes below meet a reader that is already running.
    while (passes.load() == 0)
        std::this_thread::yield();
    // An even number of toggles leaves the event unmuted, and the last scale is 0.01 * 199 = 1.99.
    // The event itself needs no lock here, since the reader only touches the blocks.
    for (int k = 0; k < 200; k++) {
        ToggleEventMute(a);
        eng.events[(size_t)a].intensityScale = 0.01f * (float)k;
        PushIntensityGainToCache(a);
    }
    stop = true;
    // The reader has ended before the blocks are read without the mutex.
    reader.join();
    EXPECT_FLOAT_EQ(mixer.blocks[0].automationScale, 1.99f);
    EXPECT_FALSE(mixer.blocks[0].muted);
}

} // namespace
