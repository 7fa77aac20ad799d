// The track area driven headless through DrawTimeline: the row layout and
// its scrolling, bus headers, blocks and their looks, the heat strip, the
// scroll bar, the overlays across the lanes and the empty-state hints.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipWaveform.h"
#include "export/DeliveryPreview.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/widgets/BusColor.h"
#include "ui/window/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/project/StartupSteps.h"
#include "ui/timeline/HeatStrip.h"
#include "ui/timeline/ScenesLane.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TrackArea.h"
#include "ui/timeline/TrackBlocks.h"
#include "ui/timeline/TrackOverlays.h"
#include "ui/widgets/Palette.h"
#include "ui/timeline/WaveformDraw.h"
#include "ui/widgets/WeightColors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

namespace {

// [SECTION] layout maths

TEST(TrackRowLayoutTest, RowsFillTheWellWithinTheirLimits)
{
    // A row's height is the well less 4 px of padding, the collapsed buses' strips and a 1-px gap
    // per shown row, shared among the shown rows and rounded down. It is then held between a lower
    // limit that grows with the font and 64 px.
    struct Case {
        int shown, collapsed;
        float well, font;
        float rowHeight;
        bool scrolls;
    };
    const Case cases[] = {
        {40, 0, 300.0f, 11.0f, 12.0f, true},    // 6 px raised to the 12-px name line
        {40, 0, 300.0f, 4.0f, 10.0f, true},     // never below 10 px
        {40, 0, 600.0f, 11.0f, 13.0f, false},   // (600 - 4 - 40) / 40
        {2, 0, 800.0f, 11.0f, 64.0f, false},    // at most 64
        {0, 0, 800.0f, 11.0f, 64.0f, false},    // no rows
        {2, 1, 100.0f, 11.0f, 40.0f, false},    // (100 - 4 - 13.9 - 2) / 2
    };
    // The exact float compare works because row heights are whole pixels. The pitch is the height
    // plus the 1-px gap, and it is what the other tests multiply by a row number to find that
    // row's top.
    for (const Case& c : cases) {
        const TrackRowLayout l = LayoutTrackRows(c.shown, c.collapsed, c.well, c.font);
        EXPECT_EQ(l.rowHeight, c.rowHeight) << c.shown << " rows in " << c.well;
        EXPECT_EQ(l.maxScroll > 0.0f, c.scrolls) << c.shown << " rows in " << c.well;
        EXPECT_EQ(l.rowPitch, l.rowHeight + 1.0f);
    }
    // 40 rows of 12 px and their gaps overflow 300 px by 220.
    EXPECT_EQ(LayoutTrackRows(40, 0, 300.0f, 11.0f).maxScroll, 220.0f);
    // A collapsed bus keeps a strip sized by the font, 0.9 * 11 + 4 = 13.9 px, which is not a
    // whole number, so this check allows float tolerance.
    EXPECT_FLOAT_EQ(LayoutTrackRows(1, 1, 300.0f, 11.0f).collapsedBusH, 0.9f * 11.0f + 4.0f);
}

// Covers the helpers that act on a finished layout: narrowing it to a range of rows, moving the
// scroll offset by wheel notches, and stepping and easing the glide between two layouts.
TEST(TrackRowLayoutTest, FocusAndScrollAndGlide)
{
    TrackRowLayout l = LayoutTrackRows(10, 0, 300.0f, 11.0f);
    // FocusTrackRows rewrites the layout it is given and returns the offset that brings the first
    // focused row to the top. Rows 3 to 4 are inclusive, so two rows share the well: 147 px each,
    // a pitch of 148 and an offset of 3 * 148 = 444.
    const float offset = FocusTrackRows(l, 3, 4, 300.0f);
    EXPECT_EQ(l.rowHeight, 147.0f); // (300 - 4 - 2) / 2, no 64 limit
    EXPECT_EQ(offset, 3.0f * 148.0f);
    EXPECT_EQ(l.maxScroll, 0.0f);

    // A negative wheel value scrolls down, by 3 * 13 = 39 px. The next two calls run past the
    // ends: 200 + 39 = 239 is cut to 220, and 10 - 39 = -29 is raised to 0. A NaN offset comes
    // back as 0, so a bad value cannot stick in the scroll state.
    EXPECT_EQ(ScrollTrackRows(0.0f, -1.0f, 13.0f, 220.0f), 39.0f); // three rows a notch
    EXPECT_EQ(ScrollTrackRows(200.0f, -1.0f, 13.0f, 220.0f), 220.0f);
    EXPECT_EQ(ScrollTrackRows(10.0f, 1.0f, 13.0f, 220.0f), 0.0f);
    EXPECT_EQ(ScrollTrackRows(NAN, 0.0f, 13.0f, 220.0f), 0.0f);

    // 0.28 s of 60 Hz frames, then the cap on long frames.
    float t = 0.0f;
    int frames = 0;
    // At 60 Hz the 0.28-s glide takes 0.28 * 60 = 16.8 steps, hence 17 give or take one. The limit
    // of 100 frames ends the loop if the step ever stops advancing.
    while (t < 1.0f && frames < 100) {
        t = TrackGlideStep(t, 1.0f / 60.0f);
        frames++;
    }
    EXPECT_NEAR(frames, 17, 1);
    // A frame of 0.5 s counts as 1/30 s, so a hitch advances the glide by about 0.119 instead of
    // finishing it in one jump.
    EXPECT_FLOAT_EQ(TrackGlideStep(0.0f, 0.5f), (1.0f / 30.0f) / 0.28f);
    EXPECT_EQ(TrackGlideEase(0.0f), 0.0f);
    EXPECT_EQ(TrackGlideEase(0.5f), 0.5f);
    EXPECT_EQ(TrackGlideEase(1.0f), 1.0f);
    // The ease has the smoothstep shape 3t^2 - 2t^3: at 0.25 that is 0.1875 - 0.03125 = 0.15625.
    // The ends and the middle map to themselves.
    EXPECT_FLOAT_EQ(TrackGlideEase(0.25f), 0.15625f);
}

// The thumb takes the visible share of the bar, here 196 * 196 / 596, about 64 px, but does not
// shrink below 24 px however long the content gets.
TEST(TrackRowLayoutTest, ThumbHeight)
{
    // A 200-px well overflowing by 400 px.
    EXPECT_FLOAT_EQ(TrackThumbHeight(200.0f, 196.0f, 400.0f), std::max(24.0f, 196.0f * 196.0f / 596.0f));
    EXPECT_EQ(TrackThumbHeight(200.0f, 100.0f, 1e6f), 24.0f);
    // The pointer marks the thumb's centre. A 20-px thumb on a 100-px bar has 80 px of travel, so
    // a pointer at 50 puts its top at 40, which is half the travel and half of the 400-px
    // overflow.
    EXPECT_EQ(TrackScrollAtPointer(50.0f, 0.0f, 100.0f, 20.0f, 400.0f), 200.0f);
    EXPECT_EQ(TrackScrollAtPointer(NAN, 0.0f, 100.0f, 20.0f, 400.0f), 0.0f);
}

// [SECTION] the area in a frame

struct TrackAreaTest : ::testing::Test {
    // The window size matches the layout set in SetUp, so the timeline gets the full 1280 x 600 px
    // and the pixel sums in the tests start from known numbers.
    ImGuiHarness h{ImVec2(1280, 600)};
    UILayout layout;

    // The engine, UI and cache state are globals that outlive a test, so the session is reset
    // first and the values the tests rely on are written afterwards. In the other order the reset
    // could wipe them.
    void SetUp() override
    {
        ResetSessionForTest();
        ClearUndoHistory();
        ResetTrackBlockCaches();
        ResetScenesLaneDrag();
        g_deliveryTimelinePlan = DeliveryPreviewPlan();
        eng.totalDuration = 60.0f;
        eng.fps = 24.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 30.0f;
        ui.colorByWeight = false;
        ui.showSpectralHeatmap = false;
        ui.trackScrollY = 0.0f;
        ui.audioFocusOn = false;
        ui.audioFocusEvents.clear();
        ui.auditionLayer = -1;
        ui.eventsLaneExpanded = false;
        ui.activeTab = 0;
        for (bool& b : ui.busShown)
            b = true;
        layout.width = 1280.0f;
        layout.height = 600.0f;
        // With the other bars and the gap at zero height the timeline takes the whole window.
        layout.titleH = layout.topH = layout.transportH = layout.gap = 0.0f;
        layout.timelineH = 600.0f;
    }
    // Switches off the preview and busy flags that some tests raise, and drops block caches that
    // refer to this test's results. Weight colouring goes back to true because SetUp turned it
    // off.
    void TearDown() override
    {
        g_deliveryTimelinePlan = DeliveryPreviewPlan();
        g_deliveryPreviewValid = false;
        ui.deliveryMonitorOn = false;
        ui.busyRunning = false;
        ResetTrackBlockCaches();
        ResetScenesLaneDrag();
        ResetSessionForTest();
        ui.colorByWeight = true;
    }
    // Runs one harness frame. Tests read g_trackArea and g_timelineFrame afterwards, so a change
    // to eng or ui shows up there only once another Draw has run.
    void Draw()
    {
        h.Frame([&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); });
    }
    // One event with one block in row `row` of whatever bus it routes to.
    static int Add(ShapeType shape, float start, float dur, int row, int groupOverride = -1)
    {
        // The bus is worked out here from the event's shape and override, so a test that changes
        // shapeHome has to do so before calling Add.
        SyncEvent ev;
        ev.shape = shape;
        ev.time = start;
        ev.duration = dur;
        ev.groupOverride = groupOverride;
        eng.events.push_back(ev);
        ResultBlock b;
        // Taken after the push, so it is the new event's own index. Events and results are
        // separate index spaces: the function returns the result index, while selection and focus
        // use the event index.
        b.eventIdx = (int)eng.events.size() - 1;
        b.startTime = start;
        b.duration = dur;
        b.groupTrack = row;
        b.group = eng.BusForEvent(ev);
        // Zero fades keep a block plain; a test that checks fades sets them on the result
        // afterwards.
        b.fadeIn = b.fadeOut = 0.0f;
        eng.results.push_back(b);
        // The count is stored apart from the vector and has to follow its size.
        eng.resultCount = (int32_t)eng.results.size();
        return (int)eng.results.size() - 1;
    }
    // Sets how many rows the first three buses have. The layout takes its row count from here and
    // not from the blocks, so a bus can have rows with nothing in them.
    static void Rows(int a, int b, int c)
    {
        eng.trackLayout.buses[0].tracks = a;
        eng.trackLayout.buses[1].tracks = b;
        eng.trackLayout.buses[2].tracks = c;
    }
    // A cache entry for result i with a flat overview.
    static void Cache(int i, float level = 0.5f)
    {
        // Needs result i to exist already, since its uid and duration are copied into the entry.
        // The uid is what ties a cache entry to its result apart from the index.
        CachedAudio c;
        c.resultIndex = i;
        c.uid = eng.results.View()[(size_t)i].uid;
        c.duration = eng.results.View()[(size_t)i].duration;
        c.overviewPeak.assign(CachedAudio::kOverviewBuckets, level);
        c.overviewRms.assign(CachedAudio::kOverviewBuckets, level * 0.5f);
        c.StampOverview();
        // Taken once the entry is complete, so the lock covers just the publishing. The block and
        // fade vectors grow together to keep one fade pair per entry, and the generation is raised
        // to mark that the cache changed.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.push_back(std::move(c));
        mixer.blockFadeIn.push_back(0.0f);
        mixer.blockFadeOut.push_back(0.0f);
        mixer.blockCount = (int32_t)mixer.blocks.size();
        mixer.cacheGen++;
        mixer.cacheReady = true;
    }
    // Finds result i among the blocks of the last frame, or null if it was not drawn there. The
    // pointer leads into g_trackArea, so look the block up again after another Draw, and copy a
    // position that has to be compared across frames.
    static const TrackDrawnBlock* Drawn(int i)
    {
        for (const TrackDrawnBlock& d : g_trackArea.blocks)
            if (d.index == i)
                return &d;
        return nullptr;
    }
    // Looks a bus up by slot because the list is in drawing order. Null means that the last frame
    // laid out no row for that slot.
    static const TrackBusRow* Bus(int slot)
    {
        for (const TrackBusRow& b : g_trackArea.buses)
            if (b.slot == slot)
                return &b;
        return nullptr;
    }
};

// Checks how a block finds its bus and row: by its shape's home bus, by the event's own override,
// by a fallback when the home id matches no bus, and not at all without a row.
TEST_F(TrackAreaTest, BlocksSitInTheirBusRows)
{
    Rows(2, 3, 1);
    const int spot = Add(ShapeType::Spot, 1.0f, 2.0f, 1);                // home bus id 0
    const int bloom = Add(ShapeType::Bloom, 1.0f, 2.0f, 2);              // home bus id 1
    // The override 2 beats the Spot's home bus, so this block lands in the third bus while the
    // other Spots stay in the first.
    const int routed = Add(ShapeType::Spot, 4.0f, 2.0f, 0, 2);           // group bus id 2
    eng.trackLayout.shapeHome[(int)ShapeType::Fill] = 9;                 // no such bus: last in order
    const int fill = Add(ShapeType::Fill, 8.0f, 2.0f, 0);
    eng.trackLayout.shapeHome[(int)ShapeType::Contour] = 9;              // no such bus: first in order
    const int contour = Add(ShapeType::Contour, 12.0f, 2.0f, 1);
    // Row -1 stands for a block that has not been given a row. It must be left out of the frame
    // instead of being drawn above its bus.
    const int unpacked = Add(ShapeType::Spot, 16.0f, 2.0f, -1);
    eng.built = true;
    Draw();

    const TrackAreaFrame& a = g_trackArea;
    ASSERT_TRUE(a.rowsShown);
    ASSERT_EQ(a.buses.size(), 3u);
    const float pitch = a.rows.rowPitch;
    EXPECT_EQ(a.rows.rowHeight, 64.0f); // six rows in a ~450 px well
    // The expected top edge: the bus's top, one pitch for each row above, and a 2-px inset,
    // rounded down to a whole pixel. With 64-px rows the pitch is 65, so row 1 starts 67 px below
    // its bus's top.
    auto rowY = [&](int slot, int row) { return std::floor(Bus(slot)->top + row * pitch + 2.0f); };
    ASSERT_NE(Drawn(spot), nullptr);
    EXPECT_EQ(Drawn(spot)->min.y, rowY(0, 1));
    EXPECT_EQ(Drawn(bloom)->min.y, rowY(1, 2));
    EXPECT_EQ(Drawn(routed)->min.y, rowY(2, 0));
    EXPECT_EQ(Drawn(fill)->min.y, rowY(2, 0));
    EXPECT_EQ(Drawn(contour)->min.y, rowY(0, 1));
    EXPECT_EQ(Drawn(unpacked), nullptr);
    // Buses stack in order, each rows x pitch high.
    EXPECT_EQ(Bus(1)->top, Bus(0)->top + 2 * pitch);
    EXPECT_EQ(Bus(2)->top, Bus(1)->top + 3 * pitch);
    EXPECT_TRUE(h.HasColour(BusColor(eng.trackLayout.buses[1].colorIdx))); // the header stripe
}

// Clicks a bus header to hide its rows and clicks the strip that is left to bring them back,
// checking both the stored flag and the layout of the following frame.
TEST_F(TrackAreaTest, CollapsingABusLeavesItsNameLine)
{
    Rows(2, 2, 2);
    Add(ShapeType::Spot, 1.0f, 2.0f, 0);
    const int b1 = Add(ShapeType::Bloom, 1.0f, 2.0f, 0);
    eng.built = true;
    // The header's position exists only after a frame has been laid out, so this Draw has to come
    // before the click point is read.
    Draw();
    const float x = g_timelineFrame.labelX + 10.0f;
    const float y = Bus(1)->top + 4.0f;
    h.Click(x, y, [&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); });
    EXPECT_FALSE(ui.busShown[1]);
    // Draw again before looking at the rows: the click changes the flag, and the checks need a
    // frame laid out wholly with the new value.
    Draw();
    ASSERT_NE(Bus(1), nullptr);
    EXPECT_FALSE(Bus(1)->shown);
    EXPECT_FLOAT_EQ(Bus(1)->height, g_trackArea.rows.collapsedBusH);
    EXPECT_EQ(Drawn(b1), nullptr);
    EXPECT_EQ(g_trackArea.rows.collapsedCount, 1);
    // Its strip shows it again.
    h.Click(x, Bus(1)->top + 3.0f, [&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); });
    EXPECT_TRUE(ui.busShown[1]);
    Draw();
    EXPECT_NE(Drawn(b1), nullptr);
}

// Scrolls by wheel over the rows and over the header column, then by the scroll bar, and ends with
// an offset written from outside the range.
TEST_F(TrackAreaTest, ManyRowsScrollByWheel)
{
    // Forty rows are too many for the window, so they sit at their smallest height, which equals
    // the bus header's name line, and the area has to scroll.
    Rows(20, 20, 0);
    for (int r = 0; r < 20; r++)
        Add(ShapeType::Spot, 1.0f, 2.0f, r);
    eng.built = true;
    Draw();
    // A reference to the global, so its fields change with each Draw below. The pitch is copied
    // out because the expected offsets are built from it.
    const TrackAreaFrame& a = g_trackArea;
    ASSERT_GT(a.rows.maxScroll, 0.0f);
    EXPECT_EQ(a.rows.rowHeight, a.rows.busHeaderH);
    const float pitch = a.rows.rowPitch;
    const float midY = 0.5f * (a.innerMin.y + a.innerMax.y);

    // Over the rows without Shift the wheel leaves the rows alone.
    h.MoveMouse(g_timelineFrame.view.trackLeft + 300.0f, midY);
    Draw();
    ImGui::SetCurrentContext(h.context);
    // ImGui clears the wheel at the end of a frame, so one assignment is one notch and has to be
    // repeated before the next Draw that should scroll.
    ImGui::GetIO().MouseWheel = -1.0f;
    Draw();
    EXPECT_EQ(ui.trackScrollY, 0.0f);
    // With Shift: three rows.
    h.Modifiers(false, true, false);
    Draw();
    ImGui::GetIO().MouseWheel = -1.0f;
    Draw();
    EXPECT_EQ(ui.trackScrollY, 3.0f * pitch);
    h.Modifiers(false, false, false);
    // Over the header column, without Shift.
    h.MoveMouse(g_timelineFrame.labelX + 10.0f, midY);
    Draw();
    ImGui::GetIO().MouseWheel = -1.0f;
    Draw();
    // The header column scrolls without Shift and adds its three rows to the three already there,
    // which makes six.
    EXPECT_EQ(ui.trackScrollY, 6.0f * pitch);

    // The bar: a thumb of the size the maths gives; a press at its bottom
    // scrolls to the end.
    ASSERT_TRUE(a.barShown);
    // The bar has its own height, which is passed to the thumb maths separately from the well's
    // height.
    const float hb = a.barMax.y - a.barMin.y;
    EXPECT_FLOAT_EQ(a.thumbHeight, TrackThumbHeight(a.innerMax.y - a.innerMin.y, hb, a.rows.maxScroll));
    // One pixel above the bar's end is lower than the thumb's centre can go, since the thumb is at
    // least 24 px high. The offset is therefore clamped to exactly maxScroll, and the equality
    // below can be strict.
    h.MoveMouse(a.barMin.x + 5.0f, a.barMax.y - 1.0f);
    Draw();
    h.MouseDown();
    Draw();
    Draw();
    EXPECT_EQ(ui.trackScrollY, a.rows.maxScroll);
    h.MouseUp();
    Draw();
    // Every frame clamps to the range.
    ui.trackScrollY = 1e9f;
    Draw();
    EXPECT_EQ(ui.trackScrollY, g_trackArea.rows.maxScroll);
}

// Focus on one event whose two blocks lie in rows 3 and 4 of the second bus: just those two rows
// are stretched over the well and the rest of the layout scrolls out of sight.
TEST_F(TrackAreaTest, AudioFocusFillsTheWellWithTheFocusedRows)
{
    Rows(3, 6, 1);
    Add(ShapeType::Spot, 1.0f, 2.0f, 0);
    const int a3 = Add(ShapeType::Bloom, 1.0f, 2.0f, 3);
    SyncEvent& ev = eng.events[(size_t)eng.results.View()[(size_t)a3].eventIdx];
    (void)ev;
    // A second block of the same event in row 4.
    ResultBlock b = eng.results.View()[(size_t)a3];
    // The copy would otherwise carry the uid of the block it came from, and two results with one
    // uid could not be told apart by code that matches on it.
    b.uid = g_nextResultUid.fetch_add(1);
    b.groupTrack = 4;
    eng.results.push_back(b);
    const int a4 = (int)eng.results.size() - 1;
    eng.built = true;
    ui.audioFocusOn = true;
    // Focus is set by event index, so this single entry covers both blocks.
    ui.audioFocusEvents = {eng.results.View()[(size_t)a3].eventIdx};
    Draw();
    const TrackAreaFrame& a = g_trackArea;
    ASSERT_TRUE(a.focus);
    const float inner = a.innerMax.y - a.innerMin.y;
    // The same sum as in FocusTrackRows: the well less 4 px of padding and two 1-px gaps, split
    // between two rows, with no 64-px limit.
    EXPECT_EQ(a.rows.rowHeight, std::floor((inner - 4.0f - 2.0f) / 2.0f));
    ASSERT_NE(Drawn(a3), nullptr);
    ASSERT_NE(Drawn(a4), nullptr);
    EXPECT_EQ(Drawn(a3)->min.y, std::floor(a.innerMin.y + 4.0f));
    EXPECT_EQ(Drawn(a4)->min.y, Drawn(a3)->min.y + a.rows.rowPitch);
    EXPECT_FALSE(a.barShown);
}

// Turning on the delivery preview moves blocks to the rows its plan gives them. The test checks
// one step of the glide and then the resting place.
TEST_F(TrackAreaTest, PreviewLayoutGlidesBlocksToTheirFittedRows)
{
    Rows(2, 2, 2);
    const int i = Add(ShapeType::Spot, 1.0f, 2.0f, 0);
    const int dropped = Add(ShapeType::Spot, 5.0f, 2.0f, 1);
    eng.built = true;
    Draw();
    // Kept as a plain number because the block's record is looked up anew after the next frame.
    const float before = Drawn(i)->min.y;
    DeliveryPreviewPlan p;
    p.valid = p.layoutUsable = true;
    p.layout.busCount = 1;
    p.layout.buses[0].tracks = 4;
    // Both lists are indexed by result. The first block goes to row 3 of the plan's single bus;
    // bus -1 leaves the second block out from the first preview frame, with no glide.
    p.blockBus = {0, -1};
    p.blockLane = {3, 0};
    // The plan, its valid flag and the monitor switch are set together before drawing; TearDown
    // undoes these three so that the preview does not leak into another test.
    g_deliveryTimelinePlan = p;
    g_deliveryPreviewValid = true;
    ui.deliveryMonitorOn = true;
    h.frameSeconds = 0.05f;
    Draw(); // a 1/30-s step of the 0.28-s glide
    ASSERT_TRUE(g_trackArea.preview);
    EXPECT_EQ(Drawn(dropped), nullptr);
    const TrackRowLayout& l = g_trackArea.rows;
    const float target = std::floor(g_trackArea.buses[0].top + 3.0f * l.rowPitch + 2.0f);
    // The capped step gives a progress of about 0.119, which eases to about 0.039, so after one
    // frame the block has covered roughly 4 % of the way. The check allows 1 px for rounding.
    const float s = TrackGlideEase((1.0f / 30.0f) / 0.28f);
    EXPECT_NEAR(Drawn(i)->min.y, std::floor(before + (target - before) * s), 1.0f);
    // At about 0.119 a frame the glide needs nine frames from its start, so ten more are enough to
    // finish it.
    for (int k = 0; k < 10; k++)
        Draw();
    EXPECT_EQ(TrackGlideProgress(), 1.0f);
    EXPECT_EQ(Drawn(i)->min.y, target);
}

// Checks a composite in two stages: first the helpers that merge its members' spans and overviews,
// then the frame, where the whole composite is drawn under its first member's index.
TEST_F(TrackAreaTest, CompositesDrawAsOneAndStayAtOrBelowOne)
{
    Rows(2, 2, 2);
    const int a = Add(ShapeType::Spot, 1.0f, 2.0f, 0);
    const int b = Add(ShapeType::Spot, 2.0f, 3.0f, 1); // overlaps a: loud sums
    const int c = Add(ShapeType::Spot, 8.0f, 1.0f, 0);
    eng.results[(size_t)a].fadeIn = 0.4f;
    eng.results[(size_t)b].fadeOut = 0.6f;
    Cache(a, 0.3f);
    Cache(b, 0.9f);
    Cache(c, 0.5f);
    eng.built = true;
    Draw();

    std::vector<CompositeSpan> spans;
    // One composite number per result, with -1 for a block that belongs to none. Blocks a and b
    // form composite 0 and c stays on its own.
    const std::vector<int32_t> member = {0, 0, -1};
    // The span runs from the earliest start to the latest end, 1 s to 2 + 3 = 5 s. It takes its
    // fade-in from a, which starts it, and its fade-out from b, which ends it.
    PrepareCompositeSpans(eng.results.View(), member, 1, spans);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].start, 1.0f);
    EXPECT_EQ(spans[0].end, 5.0f);
    EXPECT_EQ(spans[0].fadeIn, 0.4f);
    EXPECT_EQ(spans[0].fadeOut, 0.6f);
    EXPECT_EQ(spans[0].first, a);
    std::vector<float> peak, rms;
    // The entries were cached in the same order as the results, so the index list is simply 0, 1,
    // 2. The output holds one run of kOverviewBuckets per span, and with a single span it is just
    // that long.
    BuildCompositeOverviews(eng.results.View(), member, spans, {0, 1, 2}, mixer.blocks, peak, rms);
    ASSERT_EQ(peak.size(), (size_t)CachedAudio::kOverviewBuckets);
    float top = 0.0f;
    for (float v : peak) {
        EXPECT_LE(v, 1.0f);
        top = std::max(top, v);
    }
    EXPECT_EQ(top, 1.0f); // b's buckets, two to a composite bucket, clip at 1
    // a alone: two of its buckets in each of the composite's, as squares.
    EXPECT_NEAR(peak[(size_t)(0.1f * CachedAudio::kOverviewBuckets)], std::sqrt(2.0f * 0.09f), 1e-5f);
    for (float v : rms)
        EXPECT_LE(v, 1.0f);

    DeliveryPreviewPlan p;
    p.valid = p.layoutUsable = true;
    p.layout.busCount = 1;
    p.layout.buses[0].tracks = 2;
    p.blockBus = {0, 0, 0};
    p.blockLane = {0, 1, 1};
    p.blockComposite = member;
    p.compositeCount = 1;
    g_deliveryTimelinePlan = p;
    g_deliveryPreviewValid = true;
    ui.deliveryMonitorOn = true;
    // Thirty frames outlast the glide, which takes about 17 at 60 Hz, so the checks below see the
    // settled picture.
    for (int k = 0; k < 30; k++)
        Draw();
    ASSERT_NE(Drawn(a), nullptr);
    EXPECT_EQ(Drawn(b), nullptr); // faded out with the glide
    const TimelineFrame& f = g_timelineFrame;
    // The left edge is rounded down and the right edge up, so the drawn block covers its full 1 s
    // to 5 s.
    EXPECT_EQ(Drawn(a)->min.x, std::floor(TimeToX(f.view, 1.0f)));
    EXPECT_EQ(Drawn(a)->max.x, std::ceil(TimeToX(f.view, 5.0f)));
    EXPECT_NE(Drawn(c), nullptr);
}

// [SECTION] blocks

TEST(TrackBlockLookTest, ColourAndBuildState)
{
    // Calls the look function directly, without a frame: the event, the flags and the width decide
    // the colour and the kind of body.
    TrackLayout tl;
    SyncEvent spot, clip;
    clip.shape = ShapeType::Clip;
    ResultBlock b;
    b.weight = 0.5f;
    const ImU32 bus1 = BusColor(tl.buses[1].colorIdx);
    const ImU32 grey = IM_COL32(142, 142, 142, 200), building = Col::WithAlpha(Col::TextDim, 120);
    // The flags stand in the order in which TrackBlockLookOf takes them. They are plain bools in a
    // row, so a new one has to go in at the same place in the struct, the rows and the call.
    struct Case {
        const char* what;
        const SyncEvent* ev;
        bool muted, byWeight, casting, caching, entry, current, readable;
        float width;
        ImU32 colour;
        TrackBlockBody body;
    };
    // Each row changes little from the first, ready one. A width of 3 px is too narrow for a
    // waveform and 5 px is enough. While rendering, a missing entry hides the block, but an entry
    // whose map is not current shows it as building, as does a cache that cannot be read because a
    // job runs.
    const Case cases[] = {
        {"bus", &spot, false, false, false, false, true, true, true, 50, bus1, TrackBlockBody::Waveform},
        {"clip grey", &clip, false, false, false, false, true, true, true, 50, grey, TrackBlockBody::Clip},
        {"muted", &spot, true, false, false, false, true, true, true, 50, Col::MutedTint, TrackBlockBody::Waveform},
        {"3 px", &spot, false, false, false, false, true, true, true, 3, bus1, TrackBlockBody::Solid},
        {"5 px", &spot, false, false, false, false, true, true, true, 5, bus1, TrackBlockBody::Waveform},
        {"casting", &spot, false, false, true, false, false, true, true, 50, building, TrackBlockBody::Building},
        {"rendering", &spot, false, false, false, true, false, true, true, 50, bus1, TrackBlockBody::Hidden},
        {"map stale", &spot, false, false, false, true, true, false, true, 50, building, TrackBlockBody::Building},
        {"job runs", &spot, false, false, false, false, true, true, false, 50, building, TrackBlockBody::Building},
    };
    for (const Case& c : cases) {
        b.muted = c.muted;
        const TrackBlockLook k =
            TrackBlockLookOf(b, *c.ev, tl, 1, c.byWeight, c.casting, c.caching, c.entry, c.current, c.readable, c.width);
        EXPECT_EQ(k.colour, c.colour) << c.what;
        EXPECT_EQ(k.body, c.body) << c.what;
    }
    b.muted = false;
    // With srcW at -1 the colour by weight comes from the block's own weight, 0.5.
    b.srcW = -1.0f;
    const TrackBlockLook w = TrackBlockLookOf(b, spot, tl, 1, true, false, false, true, true, true, 50);
    EXPECT_EQ(w.colour, (ImU32)Col::WeightColor(0.5f));
    // A silent block is shown as empty even though its entry is present, current and readable.
    b.silent = true;
    EXPECT_EQ(TrackBlockLookOf(b, spot, tl, 1, false, false, false, true, true, true, 50).body, TrackBlockBody::Empty);
}

TEST(TrackBlockLookTest, FadesPulseAndOutline)
{
    // A fade is cut at 45 % of the block, so a long fade-in and a long fade-out still leave 10 %
    // between them. A block of zero length gives 0 and no division by zero.
    EXPECT_FLOAT_EQ(TrackFadeFraction(0.8f, 1.0f), 0.45f);
    EXPECT_FLOAT_EQ(TrackFadeFraction(0.2f, 1.0f), 0.2f);
    EXPECT_EQ(TrackFadeFraction(0.2f, 0.0f), 0.0f);
    int lo = 255, hi = 0;
    // The peak at pi/8 and the trough at 3pi/8 lie half a cycle apart, so a full cycle takes about
    // 1.57 s. Two seconds in 1-ms steps cover one completely.
    for (int k = 0; k < 2000; k++) {
        const int a = AuditionPulseAlpha(k * 0.001);
        lo = std::min(lo, a);
        hi = std::max(hi, a);
    }
    EXPECT_GE(lo, 105);
    EXPECT_LE(hi, 255);
    EXPECT_EQ(AuditionPulseAlpha(M_PI / 8.0), 255);
    EXPECT_EQ(AuditionPulseAlpha(3.0 * M_PI / 8.0 + 1e-9), 105);
    // Brightest channel to 240, then 15 % towards the mean.
    const ImU32 s = TrackSelectionColour(IM_COL32(120, 60, 0, 255));
    // Scaling by two gives 240, 120, 0 with a mean of 120. Moving 15 % towards it takes red to 222
    // and lifts blue to 18. Red sits in the lowest byte of the packed colour and blue in the
    // third.
    EXPECT_EQ(s & 0xFF, (ImU32)(240 + (120 - 240) * 0.15f + 0.5f));
    EXPECT_EQ((s >> 16) & 0xFF, (ImU32)(0 + (120 - 0) * 0.15f + 0.5f));
}

// The version key decides whether a block's automated waveform has to be worked out again, so an
// input missing from the key would leave an old picture on screen. A new input belongs in the key
// and in the table here.
TEST(TrackBlockLookTest, VersionKeyFollowsEveryInput)
{
    // Static because the table below stores plain function pointers: a lambda that captures cannot
    // become one, but it can use a static without capturing it.
    static float s_points[8] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    CachedAudio base;
    base.duration = 3.0f;
    base.hasIntensity = true;
    base.hasFillGain = true;
    base.hasDeconGain = true;
    base.fillGainSpan = 3.0f;
    // The reference key. The same input must give it again, and the flag passed beside the entry
    // must change it.
    const uint64_t k0 = AutoWaveVersionKey(base, true);
    EXPECT_EQ(k0, AutoWaveVersionKey(base, true));
    EXPECT_NE(k0, AutoWaveVersionKey(base, false));
    struct Change {
        const char* what;
        void (*apply)(CachedAudio&);
    };
    const Change changes[] = {
        {"duration", [](CachedAudio& c) { c.duration = 3.5f; }},
        {"fill loop", [](CachedAudio& c) { c.fillLoop = true; }},
        {"scale", [](CachedAudio& c) { c.automationScale = 0.5f; }},
        {"floor", [](CachedAudio& c) { c.automationFullRange = true; }},
        {"intensity", [](CachedAudio& c) { c.intensityCurve[100] = 0.7f; }},
        {"no intensity", [](CachedAudio& c) { c.hasIntensity = false; }},
        {"fill curve", [](CachedAudio& c) { c.fillGainCurve[5] = 0.3f; }},
        {"fill span", [](CachedAudio& c) { c.fillGainSpan = 4.0f; }},
        {"decon curve", [](CachedAudio& c) { c.deconGainCurve[31] = 0.9f; }},
        {"points", [](CachedAudio& c) { c.automation = s_points, c.automationCount = 8; }},
    };
    // Every change is applied to a fresh copy of the base, so a differing key can be put down to
    // that one field.
    for (const Change& ch : changes) {
        CachedAudio c = base;
        ch.apply(c);
        EXPECT_NE(AutoWaveVersionKey(c, true), k0) << ch.what;
    }
    CachedAudio p = base;
    p.automation = s_points;
    p.automationCount = 8;
    const uint64_t kp = AutoWaveVersionKey(p, true);
    // The pointer and the count stay the same and only a value behind them changes, so the key has
    // to be built from the points themselves.
    s_points[3] = 0.9f;
    EXPECT_NE(AutoWaveVersionKey(p, true), kp);
}

// Counts the gain evaluations through a global counter: the first frame fills the cached waveform
// and later frames reuse it until an input changes.
TEST_F(TrackAreaTest, SteadyFramesComputeNoAutomationGain)
{
    Rows(1, 1, 1);
    const int fill = Add(ShapeType::Fill, 1.0f, 6.0f, 0);
    Cache(fill);
    mixer.blocks[0].hasIntensity = true;
    for (float& v : mixer.blocks[0].intensityCurve)
        v = 0.5f;
    eng.built = true;
    Draw();
    ASSERT_NE(Drawn(fill), nullptr);
    EXPECT_EQ(Drawn(fill)->body, (int)TrackBlockBody::Waveform);
    // Read after the first frame, since the counter may already hold calls from before. It must be
    // above zero, or the steady checks below would pass without showing a thing.
    const int64_t first = g_autoWaveGainCalls;
    EXPECT_GT(first, 0);
    Draw();
    Draw();
    EXPECT_EQ(g_autoWaveGainCalls, first);
    // A new intensity curve: computed once more, then steady again.
    mixer.blocks[0].intensityCurve[10] = 0.9f;
    Draw();
    EXPECT_EQ(g_autoWaveGainCalls, first + CachedAudio::kOverviewBuckets);
    Draw();
    EXPECT_EQ(g_autoWaveGainCalls, first + CachedAudio::kOverviewBuckets);
}

// A clip with a cache entry but no waveform under its file's path falls back to a thin bar through
// the middle of the block.
TEST_F(TrackAreaTest, ClipWithoutOverviewShowsItsCentreBar)
{
    Rows(1, 1, 1);
    const int i = Add(ShapeType::Clip, 1.0f, 4.0f, 0);
    std::snprintf(eng.events[0].pinnedFile, sizeof eng.events[0].pinnedFile, "/nowhere/clip.wav");
    Cache(i);
    eng.built = true;
    Draw();
    ASSERT_NE(Drawn(i), nullptr);
    EXPECT_EQ(Drawn(i)->body, (int)TrackBlockBody::Clip);
    // BoundsOf returns left, top, right and bottom as x, y, z, w. The bar therefore runs from
    // about 1 px above the block's centre to 1 px below it.
    const ImVec4 bar = h.BoundsOf(Col::WithAlpha(IM_COL32(142, 142, 142, 200), 180));
    const float cy = 0.5f * (Drawn(i)->min.y + Drawn(i)->max.y);
    EXPECT_NEAR(bar.y, cy - 1.0f, 1.0f);
    EXPECT_NEAR(bar.w, cy + 1.0f, 1.0f);
}

// A reader posts the overview off the UI thread; the window's own frame
// takes it in, with no one calling the merge by hand.
TEST_F(TrackAreaTest, AClipsOverviewPostedByAReaderShowsAfterFramesOfTheWindow)
{
    const char* const path = "/nowhere/posted-clip.wav";
    // Puts the startup state back to its beginning and empties the two step lists, so that the
    // frames of the whole window below run with no steps queued there. The state is reset again at
    // the end.
    Startup::Reset();
    Startup::g_firstFrame.clear();
    Startup::g_thirdFrame.clear();
    Rows(1, 1, 1);
    const int i = Add(ShapeType::Clip, 1.0f, 4.0f, 0);
    std::snprintf(eng.events[0].pinnedFile, sizeof eng.events[0].pinnedFile, "%s", path);
    ResultBlock& b = eng.results[(size_t)i];
    b.sourceOffset = 0.0f;
    b.sourceDuration = 4.0f;
    Cache(i);
    eng.built = true;
    ui.projectPath = "/tmp/posted-clip.twproj";
    {
        // The inner block frees the mutex before the frames run. They take in the pending list
        // themselves, and std::mutex cannot be locked twice by one thread. The 400 values over 4 s
        // make 100 a second.
        ClipWaveform wf;
        wf.peak.assign(400, 0.8f);
        wf.rms.assign(400, 0.4f);
        wf.seconds = 4.0f;
        wf.sampleRate = 48000;
        std::lock_guard<std::mutex> lock(g_clipWfMtx);
        g_clipWfPending.emplace_back(path, std::move(wf));
    }
    // DrawUI draws the whole window and may print while doing so; the capture keeps that out of
    // the test's own output.
    testing::internal::CaptureStdout();
    for (int k = 0; k < 3; k++)
        h.Frame([] { DrawUI(); });
    testing::internal::GetCapturedStdout();
    ASSERT_NE(Drawn(i), nullptr);
    EXPECT_EQ(Drawn(i)->body, (int)TrackBlockBody::Clip);
    // The overview has moved from the pending list into the map that drawing reads, under the same
    // path.
    EXPECT_EQ(g_clipWaveforms.count(path), 1u);
    EXPECT_TRUE(h.HasColour(IM_COL32(255, 255, 255, 130))) << "the overview's outline is drawn";
    // The map is global, so the entry is removed by hand to keep it out of later tests.
    g_clipWaveforms.erase(path);
    ui.projectPath.clear();
    Startup::Reset();
}

// A heavy clip coloured by its weight is a light yellow block: its overview
// is drawn in dark ink there, as white ink stands out on the layer blocks'
// darker colours; a grey clip keeps the white ink.
TEST_F(TrackAreaTest, AClipsOverviewKeepsItsContrastOnALightBlock)
{
    const char* const path = "/nowhere/heavy-clip.wav";
    Rows(1, 1, 1);
    const int i = Add(ShapeType::Clip, 1.0f, 4.0f, 0);
    std::snprintf(eng.events[0].pinnedFile, sizeof eng.events[0].pinnedFile, "%s", path);
    eng.events[0].clipWeight = 0.97f;
    ResultBlock& b = eng.results[(size_t)i];
    b.sourceOffset = 0.0f;
    b.sourceDuration = 4.0f;
    Cache(i);
    eng.built = true;
    // Stored directly in the map on this thread, past the pending list, because the subject here
    // is the ink and not the hand-over.
    ClipWaveform wf;
    wf.peak.assign(400, 0.8f);
    wf.rms.assign(400, 0.4f);
    wf.seconds = 4.0f;
    wf.sampleRate = 48000;
    g_clipWaveforms[path] = wf;
    const ImU32 dark = WaveInkOver(Col::WeightColor(0.97f), 130), white = IM_COL32(255, 255, 255, 130);
    // The two inks have to differ, or the pair of checks below, one for the dark colour and one
    // against the white, would contradict each other.
    ASSERT_NE(dark, white) << "the high weight's yellow is a light colour";
    ui.colorByWeight = true;
    Draw();
    Draw();
    ASSERT_NE(Drawn(i), nullptr);
    EXPECT_EQ(Drawn(i)->body, (int)TrackBlockBody::Clip);
    EXPECT_TRUE(h.HasColour(dark)) << "the outline in dark ink";
    EXPECT_FALSE(h.HasColour(white));
    // The same clip and overview, now grey: the ink must follow the block's present colour and not
    // stay as it was first drawn.
    ui.colorByWeight = false;
    Draw();
    EXPECT_TRUE(h.HasColour(white)) << "a grey clip keeps the white ink";
    EXPECT_EQ(WaveInkOver(IM_COL32(40, 90, 160, 230), 100), IM_COL32(255, 255, 255, 100)) << "a bus blue";
    g_clipWaveforms.erase(path);
}

// A selected block that is being auditioned shows the pulsing frame in place of its selection
// outline, so the two are not drawn on top of each other.
TEST_F(TrackAreaTest, AuditionPulsesWithoutSelectionOutline)
{
    Rows(1, 1, 1);
    const int i = Add(ShapeType::Spot, 1.0f, 4.0f, 0);
    Cache(i);
    eng.built = true;
    // The selection holds event indices, while auditionLayer further down holds a result index.
    // Both are 0 here because there is one event with one block.
    ui.selectedEvents = {0};
    Draw();
    const ImU32 outline = Col::WithAlpha(TrackSelectionColour(BusColor(eng.trackLayout.buses[0].colorIdx)), 220);
    EXPECT_TRUE(h.HasColour(outline));
    ui.auditionLayer = i;
    Draw();
    EXPECT_FALSE(h.HasColour(outline));
    // ImGui's clock advances only when a frame begins, so reading it after Draw gives the time the
    // frame was drawn with, and with it the same pulse alpha.
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::Splice, AuditionPulseAlpha(ImGui::GetTime()))));
}

// A stand-in build: appends entries under the cache mutex into reserved room,
// publishes its progress and ends by swapping the whole vector, while frames
// draw. The frames must read none of it (the sanitizers check).
TEST_F(TrackAreaTest, FramesDrawWhileABuildFillsTheCache)
{
    Rows(4, 0, 0);
    for (int k = 0; k < 200; k++)
        Add(ShapeType::Spot, 0.1f * k, 1.0f, k % 4);
    eng.built = true;
    // These two flags and cacheReady mark the cache as being filled. They are set before the
    // thread starts, and the frames go by them when they leave the vector alone.
    ui.busyRunning = true;
    ui.buildCachingShown = true;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        // Room for all 200 entries up front, so the pushes below do not move the vector's storage.
        mixer.blocks.reserve(200);
    }
    mixer.cacheReady = false;
    std::atomic<bool> done{false};
    std::thread builder([&] {
        for (int k = 0; k < 200; k++) {
            CachedAudio c;
            c.resultIndex = k;
            c.duration = 1.0f;
            {
                std::lock_guard<std::mutex> lock(mixer.cacheMutex);
                mixer.blocks.push_back(std::move(c));
                mixer.blockCount = (int32_t)mixer.blocks.size();
            }
            mixer.buildProgress.store(k + 1);
        }
        // The last step replaces the storage itself. The old entries end up in the local vector
        // and are freed when the thread's function returns, so a frame still holding a pointer to
        // one would read freed memory.
        std::vector<CachedAudio> fresh(200);
        for (int k = 0; k < 200; k++)
            fresh[(size_t)k].resultIndex = k;
        {
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            mixer.blocks.swap(fresh);
            mixer.cacheGen++;
        }
        done = true;
    });
    int frames = 0;
    // Draws at least five frames even if the thread finishes at once, and stops after about 5000
    // if it does not finish.
    while (!done.load() || frames < 5) {
        Draw();
        frames++;
        for (const TrackDrawnBlock& d : g_trackArea.blocks)
            EXPECT_EQ(d.body, (int)TrackBlockBody::Building);
        if (frames > 5000)
            break;
    }
    // The join comes before the flags are turned back, so that the frames which may read the cache
    // again have no other thread writing to it.
    builder.join();
    ui.busyRunning = false;
    ui.buildCachingShown = false;
    mixer.cacheReady = true;
    Draw();
    Draw();
    ASSERT_FALSE(g_trackArea.blocks.empty());
    EXPECT_EQ(g_trackArea.blocks[0].body, (int)TrackBlockBody::Waveform);
}

// [SECTION] heat strip

TEST(HeatStripTest, OnePassEqualsACallPerColumn)
{
    // This test has no fixture behind it, so it resets the shared session itself, here and again
    // before the colour checks.
    ResetSessionForTest();
    // A fixed seed makes the same 300 blocks on each run. Every fifth has a decon offset, every
    // eleventh is muted and every third has a gain curve, so the single pass meets these cases
    // mixed together.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int k = 0; k < 300; k++) {
        ResultBlock b;
        b.startTime = 20.0f * u(rng);
        b.duration = 0.2f + 3.0f * u(rng);
        b.weight = u(rng);
        b.layerGain = 0.5f + u(rng);
        b.deconOffset = k % 5 == 0 ? 0.05f : 0.0f;
        b.muted = k % 11 == 0;
        if (k % 3 == 0) {
            b.hasDeconGain = true;
            for (float& g : b.deconGain)
                g = u(rng);
        }
        eng.results.push_back(b);
    }
    std::vector<float> v;
    // The strip starts at x = 100, is 1000 px wide and shows 18 s from 1 s on. Columns of 4 px
    // make 250 of them, with five bands stored side by side for each.
    HeatStripValues(eng.results.View(), 100.0f, 1000.0f, 1.0f, 18.0f, v);
    ASSERT_EQ(v.size(), 250u * 5u);
    int nonZero = 0;
    for (size_t c = 0; c < 250; c++) {
        // The time at the column's left edge: column 125 is 500 px in, half of 18 s, plus the 1-s
        // start, so 10 s. The compare below is exact, which holds the fast pass to the very value
        // of the call per column.
        const float t = (100.0f + 4.0f * (float)c - 100.0f) / 1000.0f * 18.0f + 1.0f;
        for (int b = 0; b < 5; b++) {
            EXPECT_EQ(v[c * 5 + (size_t)b], eng.SpectralDensityAt(t, b, false)) << c << " " << b;
            nonZero += v[c * 5 + (size_t)b] > 0.0f;
        }
    }
    // Guards against a pass where both sides are zero throughout.
    EXPECT_GT(nonZero, 100);
    // Muting changes the signature.
    const uint64_t s0 = HeatStripSignature(eng.results.View());
    // The signature is what tells the strip that its blocks changed, so muting one has to alter
    // it.
    eng.results[1].muted = !eng.results[1].muted;
    EXPECT_NE(HeatStripSignature(eng.results.View()), s0);
    ResetSessionForTest();
    // A faint value gives a fully transparent cell, and one above the range is held at full red
    // with alpha 100.
    EXPECT_EQ(HeatCellColour(0.04f), 0u);
    EXPECT_EQ(HeatCellColour(3.0f), IM_COL32(255, 0, 0, 100));
    EXPECT_EQ(HeatCellColour(0.3f), IM_COL32(26, 162, 0, 46));
}

// The strip needs a finished build and its switch turned on. After that it is worked out again
// only when the blocks or the view change.
TEST_F(TrackAreaTest, HeatStripFollowsItsKeyOnly)
{
    Rows(1, 1, 1);
    Add(ShapeType::Spot, 1.0f, 4.0f, 0);
    Add(ShapeType::Spot, 2.0f, 4.0f, 1);
    ui.showSpectralHeatmap = true;
    Draw();
    EXPECT_FALSE(g_trackArea.heatDrawn); // not built yet
    eng.built = true;
    ui.showSpectralHeatmap = false;
    Draw();
    EXPECT_FALSE(g_trackArea.heatDrawn);
    ui.showSpectralHeatmap = true;
    Draw();
    EXPECT_TRUE(g_trackArea.heatDrawn);
    // Taken after the first drawn strip; from here one changed input must cost exactly one
    // recompute, and an unchanged frame none.
    const int64_t n = g_heatStripRecomputes;
    Draw();
    Draw();
    EXPECT_EQ(g_heatStripRecomputes, n);
    eng.results[0].muted = true;
    Draw();
    EXPECT_EQ(g_heatStripRecomputes, n + 1);
    ui.viewStart = 1.0f;
    Draw();
    EXPECT_EQ(g_heatStripRecomputes, n + 2);
}

// [SECTION] overlays

TEST(TrackOverlayTest, JoinedScenesShareOneLine)
{
    // Scene 1 ends where scene 2 starts, so the shared time gives one line. The second list names
    // the scene for each line, and the shared one belongs to the later scene: 0, 1, 1.
    std::vector<Scene> scenes(2);
    scenes[0].inTime = 0.0f, scenes[0].outTime = 10.0f;
    scenes[1].inTime = 10.0f, scenes[1].outTime = 20.0f;
    std::vector<float> t;
    std::vector<int> of;
    SceneBoundaryTimes(scenes, 24.0f, t, of);
    EXPECT_EQ(t, (std::vector<float>{0.0f, 10.0f, 20.0f}));
    EXPECT_EQ(of, (std::vector<int>{0, 1, 1}));
    // Half a frame at 24 fps is about 0.021 s, so a gap of 0.03 s keeps two lines. The fixed 0.02
    // s used without a frame rate is also smaller than the gap. Both lists are refilled on each
    // call, as the size of 4 shows.
    scenes[1].inTime = 10.03f; // more than half a frame away
    SceneBoundaryTimes(scenes, 24.0f, t, of);
    EXPECT_EQ(t.size(), 4u);
    SceneBoundaryTimes(scenes, 0.0f, t, of); // 0.02 s without a rate
    EXPECT_EQ(t.size(), 4u);
}

TEST_F(TrackAreaTest, WorkAreaDimsBothSides)
{
    // The work area of 5 to 8 s lies inside the 10-s view, so there is a shade on either side of
    // it. Their joint bounds reach from the track's left edge to its right edge.
    ui.viewSpan = 10.0f;
    ui.workAreaIn = 5.0f;
    ui.workAreaOut = 8.0f;
    Draw();
    const TimelineFrame& f = g_timelineFrame;
    const ImU32 shade = Col::WithAlpha(Col::TimelineBg, 128);
    const ImVec4 b = h.BoundsOf(shade);
    EXPECT_FLOAT_EQ(b.x, f.view.trackLeft);
    EXPECT_FLOAT_EQ(b.z, f.view.trackLeft + f.view.trackWidth);
    EXPECT_FLOAT_EQ(b.y, f.panelPos.y + f.sceneLaneHeight + 26.0f);
    EXPECT_FLOAT_EQ(b.w, f.bottomBarTop);
    // An area whose end lies before its start counts as none, so nothing is dimmed.
    ui.workAreaIn = 8.0f;
    ui.workAreaOut = 5.0f;
    Draw();
    EXPECT_FALSE(h.HasColour(shade));
}

// The active scene's edge can be grabbed in the Weight lane, where a press would otherwise paint
// the selected event's weight. The grab must win close to the edge and leave the scene alone
// further off.
TEST_F(TrackAreaTest, SceneEdgeGrabOnTheWeightLane)
{
    Scene a, b;
    a.inTime = 2.0f, a.outTime = 10.0f;
    b.inTime = 20.0f, b.outTime = 25.0f;
    std::snprintf(a.name, sizeof a.name, "Scene 1");
    std::snprintf(b.name, sizeof b.name, "Scene 2");
    eng.scenes = {a, b};
    ui.activeScene = 0;
    Add(ShapeType::Contour, 5.0f, 10.0f, 0);
    ui.selectedEvents = {0};
    // A full copy, used to put the event back after the first press and to compare its weight at
    // the end.
    const std::vector<SyncEvent> before = eng.events.View();
    Draw();
    const TimelineFrame& f = g_timelineFrame;
    const float y = f.curveLanesTop + 8.0f; // in the Weight lane
    const float xOut = std::round(TimeToX(f.view, 10.0f));

    // 7 px away: nothing happens to the scene.
    h.MoveMouse(xOut - 7.0f, y);
    Draw();
    h.MouseDown();
    Draw();
    EXPECT_EQ(g_scenesLane.draggingSceneEdge, -1);
    h.MouseUp();
    Draw();
    // The press 7 px away may have painted weight, so the undo stack, the drag state and the event
    // are put back; otherwise the count of one undo step below would include it.
    ClearUndoHistory();
    ResetScenesLaneDrag();
    eng.events[0] = before[0];
    Draw();

    // 4 px away: the out edge follows the pointer, one undo step, no paint.
    h.MoveMouse(xOut - 4.0f, y);
    Draw();
    EXPECT_EQ(ui.activeScene, 0);
    h.MouseDown();
    Draw();
    EXPECT_EQ(g_scenesLane.draggingSceneEdge, 0);
    EXPECT_TRUE(g_scenesLane.draggingSceneOut);
    // The pointer also moves up and down between the frames, which would change the weight if the
    // lane took the drag for a stroke.
    h.MoveMouse(std::round(TimeToX(f.view, 12.0f)), y + 20.0f);
    Draw();
    h.MoveMouse(std::round(TimeToX(f.view, 13.0f)), y + 10.0f);
    Draw();
    h.MouseUp();
    Draw();
    // The edge goes to the pointer itself: keeping the 4-px offset of the grab would miss by about
    // 0.1 s, twice the tolerance. The whole drag, two moves long, adds a single undo step.
    EXPECT_NEAR(eng.scenes[0].outTime, 13.0f, 0.05f);
    EXPECT_EQ(g_undoStack.size(), 1u);
    // Compares the raw bytes of the whole weight member, so a change in a single value of it would
    // be noticed.
    EXPECT_EQ(std::memcmp(&eng.events.View()[0].weight, &before[0].weight, sizeof before[0].weight), 0);
    EXPECT_FALSE(ui.weightStrokeActive);
}

// [SECTION] hints

TEST_F(TrackAreaTest, HintsByState)
{
    // The hint follows what is still missing before a build: events come first, then a library,
    // then the build itself. A finished build ends the hints.
    Draw();
    EXPECT_EQ(g_trackArea.hint, 0);
    Add(ShapeType::Spot, 1.0f, 1.0f, 0);
    Draw();
    EXPECT_EQ(g_trackArea.hint, 1);
    // The link opens the Library tab.
    const ImVec2 c(0.5f * (g_trackArea.linkMin.x + g_trackArea.linkMax.x),
                   0.5f * (g_trackArea.linkMin.y + g_trackArea.linkMax.y));
    // The link's rectangle comes from the frame just drawn, so the click is aimed at its centre
    // after that Draw, and the pointer rests there for a frame first.
    h.MoveMouse(c.x, c.y);
    Draw();
    h.Click(c.x, c.y, [&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); });
    EXPECT_EQ(ui.activeTab, 2);
    ui.activeTab = 0;
    sfxLib.libraries.emplace_back();
    Draw();
    EXPECT_EQ(g_trackArea.hint, 2);
    // Built once: no hint, even with every event gone.
    eng.built = true;
    eng.results.clear();
    eng.events.clear();
    Draw();
    EXPECT_EQ(g_trackArea.hint, -1);
    // The same choice without a frame: the first flag stands for having events, the second for
    // having a library. Without events the library makes no difference.
    EXPECT_EQ(TrackHintKind(false, true), 0);
    EXPECT_EQ(TrackHintKind(true, false), 1);
    EXPECT_EQ(TrackHintKind(true, true), 2);
}

} // namespace
