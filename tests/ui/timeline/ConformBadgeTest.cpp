// The conform check badge: the reason order of the tooltip, the red and amber
// heads, and the badge on the drawn events lane (muted events keep it, events
// whose sync point is out of view show neither badge nor tooltip).
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "ui/window/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/timeline/ConformBadge.h"
#include "ui/timeline/Timeline.h"

#include <gtest/gtest.h>

#include <imgui_internal.h>

namespace {

// The order of the text is not the order of the bits: 0x080 and 0x200 are named ahead of 0x001,
// although their values are higher. Reasons are joined with a comma and a space, and bits without
// a reason add neither text nor a stray separator.
TEST(ConformBadge, ReasonsPutPictureRemovedThenSceneSplitFirst)
{
    struct Case {
        int32_t flags;
        const char* text;
    };
    const Case cases[] = {
        {0x080, "its picture was removed"},
        {0x080 | 0x200 | 0x001, "its picture was removed, its scene was split by the new cut, runs across a changed edit"},
        {0x200, "its scene was split by the new cut"},
        {0x100 | 0x002 | 0x200, "its scene was split by the new cut, its shot was replaced at a different length, "
                                "the EDL says otherwise"},
        {0x001 | 0x004 | 0x008 | 0x010 | 0x020 | 0x040,
         "runs across a changed edit, timing uncertain in a near-still shot, the action may differ (another take?), "
         "its shot was replaced, outside the old picture, its picture appears more than once in the new cut"},
        {0x400 | 0x1000, ""}, // bits the table does not know
        {0x400 | 0x080, "its picture was removed"},
    };
    // Failures print the flags in hex, so they can be matched with the table above.
    for (const Case& c : cases)
        EXPECT_EQ(ConformCheckReasons(c.flags), c.text) << std::hex << c.flags;
}

// Red needs only the 0x080 bit, whatever else is set, as 0x080 | 0x001 shows. Head and line share
// a hue and differ in alpha: 210 against 160 for red, 225 against 160 for amber.
TEST(ConformBadge, RedOnlyWhenThePictureWasRemoved)
{
    EXPECT_EQ(ConformBadgeHeadColour(0x080), IM_COL32(222, 78, 66, 210));
    EXPECT_EQ(ConformBadgeLineColour(0x080 | 0x001), IM_COL32(222, 78, 66, 160));
    // 0x400 has no reason text, yet it still gets the amber badge.
    for (int32_t flags : {0x001, 0x200, 0x400}) {
        EXPECT_EQ(ConformBadgeHeadColour(flags), IM_COL32(232, 190, 60, 225)) << flags;
        EXPECT_EQ(ConformBadgeLineColour(flags), IM_COL32(232, 190, 60, 160)) << flags;
    }
    // The tooltip zone reaches 6 px either side, inclusive, inside the bar.
    EXPECT_TRUE(ConformBadgeHit(ImVec2(106.0f, 20.0f), 100.0f, 10.0f, 30.0f));
    EXPECT_FALSE(ConformBadgeHit(ImVec2(106.5f, 20.0f), 100.0f, 10.0f, 30.0f));
    // x is exactly on the sync line here, so only y = 31, below the bar's end at 30, can make this
    // miss.
    EXPECT_FALSE(ConformBadgeHit(ImVec2(100.0f, 31.0f), 100.0f, 10.0f, 30.0f));
}

// Draws the whole timeline with flagged events and judges the badge by the colours found in the
// frame. The session and ui state are global, so both ends of a test reset them.
struct ConformLaneTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 400)};
    UILayout layout;

    void SetUp() override
    {
        ResetSessionForTest();
        g_eventsMayHaveChanged = true;
        eng.totalDuration = 120.0f;
        eng.fps = 25.0f;
        layout.width = 1280.0f;
        layout.height = 400.0f;
        // With the other rows at zero height the timeline gets all 400 px of the window.
        layout.titleH = layout.topH = layout.transportH = layout.gap = 0.0f;
        layout.timelineH = 400.0f;
    }
    void TearDown() override { ResetSessionForTest(); }
    void Draw()
    {
        h.Frame([&] { DrawTimeline(ImGui::GetWindowDrawList(), layout); });
    }
    static int AddFlagged(float time, int32_t flags, bool muted)
    {
        SyncEvent ev;
        ev.time = time;
        ev.duration = 2.0f;
        ev.shape = ShapeType::Bloom;
        ev.conformFlags = flags;
        ev.muted = muted;
        eng.events.push_back(ev);
        // The timeline may reuse cached event data while this flag is clear, so each added event
        // has to raise it.
        g_eventsMayHaveChanged = true;
        return (int)eng.events.size() - 1;
    }
    bool TooltipShown() const
    {
        // ImGui keeps windows in this list after they were last shown, so a tooltip counts only
        // while it is active.
        for (ImGuiWindow* w : GImGui->Windows)
            if (w->Active && (w->Flags & ImGuiWindowFlags_Tooltip) != 0)
                return true;
        return false;
    }
    // Needs an earlier Draw, because the lane and the time scale come from the last drawn frame.
    // The pointer lands 4 px right of the given time, within the 6 px reach of the tooltip zone.
    void HoverSync(float time)
    {
        const EventsLaneGeometry& g = g_timelineFrame.lane;
        h.MoveMouse(TimeToX(g_timelineFrame.view, time) + 4.0f, g.laneTop + g.laneHeight * 0.5f);
        Draw();
        Draw();
    }
};

TEST_F(ConformLaneTest, AMutedEventKeepsItsRedBadgeAndExplainsIt)
{
    AddFlagged(20.0f, 0x080, true);
    AddFlagged(60.0f, 0x001, false);
    ui.viewStart = 0.0f;
    ui.viewSpan = 120.0f;
    Draw();
    EXPECT_TRUE(h.HasColour(IM_COL32(222, 78, 66, 210)));
    EXPECT_TRUE(h.HasColour(IM_COL32(232, 190, 60, 225)));
    // The pointer has not been moved to a badge yet, so the tooltip seen after HoverSync comes
    // from hovering.
    EXPECT_FALSE(TooltipShown());
    HoverSync(20.0f);
    EXPECT_TRUE(TooltipShown());
    // Mark OK clears the flags: the badge goes the next frame.
    eng.events[0].conformFlags = 0;
    eng.events[1].conformFlags = 0;
    Draw();
    EXPECT_FALSE(h.HasColour(IM_COL32(222, 78, 66, 210)));
    EXPECT_FALSE(h.HasColour(IM_COL32(232, 190, 60, 225)));
}

TEST_F(ConformLaneTest, ASyncPointOutOfViewShowsNoBadgeNorTooltip)
{
    // The event's bar reaches into view but its sync point lies left of it.
    SyncEvent ev;
    ev.time = 9.0f;
    ev.duration = 10.0f;
    // With no offset the bar starts at its sync point, so it covers 9 to 19 s while the view
    // begins at 10 s.
    ev.syncOffset = 0.0f;
    ev.shape = ShapeType::Bloom;
    ev.conformFlags = 0x080;
    eng.events.push_back(ev);
    g_eventsMayHaveChanged = true;
    ui.viewStart = 10.0f;
    ui.viewSpan = 60.0f;
    Draw();
    EXPECT_FALSE(h.HasColour(IM_COL32(222, 78, 66, 210)));
    // Points just inside the left edge of the view, over the visible part of the bar.
    HoverSync(10.0f);
    EXPECT_FALSE(TooltipShown());
}

} // namespace
