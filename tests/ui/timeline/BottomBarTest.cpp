// The timeline's bottom bar: the scroll bar's thumb and drag, the
// background-progress box, and the Delivery button's summary, look and switch.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "export/DeliveryPreview.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "platform/Seams.h"
#include "ui/jobs/ActivityIcon.h"
#include "ui/window/MainLayout.h"
#include "ui/timeline/BottomBar.h"
#include "ui/timeline/ScenesLane.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TrackBlocks.h"
#include "ui/widgets/Palette.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// [SECTION] maths

TEST(BottomBarMathTest, ThumbSizeAndDrag)
{
    HScrollThumb t = HScrollThumbOf(0.0f, 30.0f, 120.0f, 10.0f, 400.0f);
    ASSERT_TRUE(t.shown);
    EXPECT_FLOAT_EQ(t.width, 100.0f);
    EXPECT_FLOAT_EQ(t.x, 10.0f);
    EXPECT_FLOAT_EQ(HScrollDrag(0.0f, 40.0f, 400.0f, 120.0f, 30.0f), 12.0f);
    // A 1 s view over ten hours still has a thumb to hold.
    EXPECT_FLOAT_EQ(HScrollThumbOf(0.0f, 1.0f, 36000.0f, 0.0f, 400.0f).width, 20.0f);
    // At the end the thumb stays inside the bar.
    t = HScrollThumbOf(35999.0f, 1.0f, 36000.0f, 0.0f, 400.0f);
    EXPECT_FLOAT_EQ(t.x, 380.0f);
    // No thumb without a session longer than the view; drags stay in range.
    EXPECT_FALSE(HScrollThumbOf(0.0f, 30.0f, 0.0f, 0.0f, 400.0f).shown);
    EXPECT_FALSE(HScrollThumbOf(0.0f, 30.0f, 20.0f, 0.0f, 400.0f).shown);
    EXPECT_EQ(HScrollDrag(0.0f, -40.0f, 400.0f, 120.0f, 30.0f), 0.0f);
    EXPECT_EQ(HScrollDrag(80.0f, 400.0f, 400.0f, 120.0f, 30.0f), 90.0f);
    EXPECT_EQ(HScrollDrag(NAN, 4.0f, 400.0f, 120.0f, 30.0f), 0.0f);
    EXPECT_EQ(HScrollDrag(10.0f, 4.0f, 400.0f, 0.0f, 30.0f), 0.0f);
}

TEST(BottomBarMathTest, DeliverySummaries)
{
    struct Case {
        int session, delivery, folds, unplaced;
        bool on;
        const char* text;
    };
    const Case cases[] = {
        {2, 1, 3, 0, false, "2 \xE2\x86\x92 1 track, 3 folds"},
        {2, 1, 1, 0, false, "2 \xE2\x86\x92 1 track, 1 fold"},
        {2, 3, 3, 1, false, "2 \xE2\x86\x92 3 tracks, 1 won't fit"}, // a misfit outranks the folds
        {4, 4, 0, 0, false, "4 \xE2\x86\x92 4 tracks"},
        {4, 0, 0, 0, true, "4 \xE2\x86\x92 0 tracks  (Esc to exit)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeliveryTooltip(c.session, c.delivery, c.folds, c.unplaced, c.on), c.text);
}

TEST(BottomBarMathTest, SweepEasesAcrossAndBack)
{
    EXPECT_EQ(ProgressSweepLeft(0.0, 10.0f, 100.0f), 10.0f);
    EXPECT_EQ(ProgressSweepLeft(1.0 / 0.7, 10.0f, 100.0f), 80.0f); // the far end: 0.7 of the width
    EXPECT_EQ(ProgressSweepLeft(2.0 / 0.7, 10.0f, 100.0f), 10.0f); // and back
    EXPECT_EQ(ProgressSweepLeft(0.5 / 0.7, 10.0f, 100.0f), 45.0f); // half way at half time
    EXPECT_EQ(ProgressSweepLeft(1.5 / 0.7, 10.0f, 100.0f), 45.0f);
}

// [SECTION] the bar in a frame

struct BottomBarTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 800)};
    UILayout layout;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetTrackBlockCaches();
        ResetScenesLaneDrag();
        eng.totalDuration = 120.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 30.0f;
        ui.activeTab = 0;
        ui.eventsLaneExpanded = false;
        layout.width = 1280.0f;
        layout.height = 600.0f;
        layout.titleH = layout.topH = layout.transportH = layout.gap = 0.0f;
        layout.timelineH = 600.0f;
    }
    void TearDown() override
    {
        sfxLib.scanning = false;
        sfxLib.scanProgress = 0.0f;
        g_deliveryPreviewValid = false;
        g_deliveryPreviewPlan = FitPlan();
        ui.deliveryMonitorOn = false;
        ui.fitSessionTracks = ui.fitDeliveryTracks = ui.fitFolds = ui.fitNotPlaced = 0;
        ResetSessionForTest();
    }
    void Draw() { h.Frame([&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); }); }
    void ClickAt(ImVec2 p)
    {
        h.MoveMouse(p.x, p.y);
        Draw();
        h.Click(p.x, p.y, [&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); });
    }
    static ImVec2 Mid(ImVec2 a, ImVec2 b) { return ImVec2(0.5f * (a.x + b.x), 0.5f * (a.y + b.y)); }
};

TEST_F(BottomBarTest, ScrollBarThumbAndDragFromWhereTheViewIs)
{
    Draw();
    const BottomBarFrame& bb = g_bottomBar;
    const float W = bb.scrollMax.x - bb.scrollMin.x;
    ASSERT_TRUE(bb.thumb.shown);
    EXPECT_FLOAT_EQ(bb.thumb.width, std::max(20.0f, 0.25f * W));
    EXPECT_EQ(bb.scrollMax.y - bb.scrollMin.y, 14.0f);
    // The bar ends where the toolbar begins, inside the track column.
    EXPECT_GE(bb.scrollMin.x, g_timelineFrame.view.trackLeft);
    EXPECT_LT(bb.scrollMax.x, g_timelineFrame.view.trackLeft + g_timelineFrame.view.trackWidth);

    // A press well right of the thumb does not jump; the drag moves the view.
    const float y = 0.5f * (bb.scrollMin.y + bb.scrollMax.y);
    const float x = bb.scrollMin.x + 0.6f * W;
    h.MoveMouse(x, y);
    Draw();
    h.MouseDown();
    Draw();
    EXPECT_EQ(ui.viewStart, 0.0f);
    h.MoveMouse(x + 40.0f, y);
    Draw();
    EXPECT_NEAR(ui.viewStart, 40.0f / W * 120.0f, 1e-3f);
    h.MouseUp();
    Draw();

    // An empty session shows no thumb, and a drag changes nothing.
    eng.totalDuration = 0.0f;
    ui.viewStart = 0.0f;
    Draw();
    EXPECT_FALSE(bb.thumb.shown);
    h.MoveMouse(x, y);
    Draw();
    h.MouseDown();
    Draw();
    h.MoveMouse(x + 40.0f, y);
    Draw();
    h.MouseUp();
    Draw();
    EXPECT_EQ(ui.viewStart, 0.0f);
}

TEST_F(BottomBarTest, ProgressBoxFillsSweepsAndOpensTheActivityPopup)
{
    sfxLib.scanning = true;
    sfxLib.scanProgress = 0.4f;
    Draw();
    const BottomBarFrame& bb = g_bottomBar;
    ASSERT_TRUE(bb.progressShown);
    const float innerLeft = bb.progressMin.x + 3.0f, innerW = bb.progressMax.x - bb.progressMin.x - 6.0f;
    EXPECT_EQ(bb.progressFillRight, std::round(innerLeft + 0.4f * innerW));
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::Text, 44)));

    // Unknown progress: the sweep instead of a fill.
    sfxLib.scanProgress = 0.0f;
    Draw();
    EXPECT_TRUE(bb.progressSweep);
    EXPECT_EQ(bb.progressFillRight, 0.0f);

    // A build shows only the frame.
    sfxLib.scanning = false;
    ui.busyRunning = true;
    ui.buildCachingShown = true;
    Draw();
    ui.busyRunning = false;
    ui.buildCachingShown = false;
    EXPECT_FALSE(bb.progressSweep);
    EXPECT_EQ(bb.progressFillRight, 0.0f);

    // A click on the box opens the activity popup.
    ClickAt(Mid(bb.progressMin, bb.progressMax));
    Draw();
    const ImVec4 popup = ActivityPopupRect();
    EXPECT_GT(popup.z - popup.x, 0.0f);
}

TEST_F(BottomBarTest, NarrowProgressBoxIsNotDrawn)
{
    Draw();
    ASSERT_TRUE(g_bottomBar.progressShown);
    ImGui::SetCurrentContext(h.context);
    ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 saved = style.FramePadding;
    // Controls so tall that the label column leaves under 24 px for the box.
    style.FramePadding.y = 0.5f * g_timelineFrame.labelWidth;
    Draw();
    const TimelineFrame& f = g_timelineFrame;
    const float h0 = g_bottomBar.controlSize;
    ASSERT_LT(f.view.trackLeft - 4.0f - (f.labelX + h0 + 4.0f), 24.0f);
    EXPECT_FALSE(g_bottomBar.progressShown);
    style.FramePadding = saved;
}

TEST_F(BottomBarTest, DeliveryButtonSummarisesWarnsAndSwitchesTheMonitor)
{
    Draw();
    EXPECT_FALSE(g_bottomBar.deliveryShown); // no preview
    g_deliveryPreviewValid = true;
    Draw();
    EXPECT_FALSE(g_bottomBar.deliveryShown); // no bus declares delivery tracks
    g_deliveryPreviewPlan.layout.buses[0].slotCount = 2;
    ui.fitSessionTracks = 2;
    ui.fitDeliveryTracks = 1;
    Draw();
    ASSERT_TRUE(g_bottomBar.deliveryShown);
    EXPECT_FALSE(h.HasColour(Col::Warning));
    ui.fitNotPlaced = 1;
    Draw();
    EXPECT_TRUE(h.HasColour(Col::Warning));

    const double before = Seams::MonoSeconds();
    ClickAt(Mid(g_bottomBar.deliveryMin, g_bottomBar.deliveryMax));
    EXPECT_TRUE(ui.deliveryMonitorOn);
    EXPECT_GE(ui.deliveryMonitorArmAfter, before + 0.4);
    EXPECT_LE(ui.deliveryMonitorArmAfter, Seams::MonoSeconds() + 0.4);
    g_deliveryMonitorStamp = 7;
    ClickAt(Mid(g_bottomBar.deliveryMin, g_bottomBar.deliveryMax));
    EXPECT_FALSE(ui.deliveryMonitorOn);
    EXPECT_EQ(g_deliveryMonitorStamp, -1);

    // The trace view leaves the button out; the monitor flag keeps its value.
    ui.deliveryMonitorOn = true;
    ui.activeTab = 1;
    ui.opticalValid = true;
    Draw();
    ui.opticalValid = false;
    EXPECT_FALSE(g_bottomBar.deliveryShown);
    EXPECT_TRUE(ui.deliveryMonitorOn);
}

} // namespace
