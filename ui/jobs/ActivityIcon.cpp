/*
 * Draws the button and, while open, the popup above it, in one pass per call. The upkeep functions
 * run first, then one snapshot of the current work feeds the ring, tooltip, layout, header and
 * list. The layout is computed before the popup begins, because its position and size limits must
 * be set by then. Clicks inside the popup are queued while it is drawn, and RunActivityDeferred
 * carries them out after the popup has ended and the notes are marked as viewed. The open state is
 * read last, since those actions can close the popup.
 */
#include "ui/jobs/ActivityIcon.h"

#include "model/UIState.h"
#include "platform/Seams.h"
#include "ui/jobs/Activity.h"
#include "ui/jobs/ActivityList.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

bool g_activityOpenRequest = false;

namespace {

ImVec4 g_actIconRect, g_actPopupRect;

// A negative progress means the amount is unknown and gives a turning arc; zero or more gives an
// arc that grows clockwise from the top. At 0.25 it runs from the top to the rightmost point.
void DrawActivityRing(ImDrawList* dl, ImVec2 c, float R, float progress)
{
    FringeScope fringe(dl);
    dl->AddCircle(c, R, Col::WithAlpha(Col::TextDim, 0x6E), 32, 1.5f);
    const float top = -IM_PI * 0.5f;
    if (progress >= 0.0f) {
        // At or near zero the dim circle stands alone, as the arc would have almost no length.
        if (progress > 0.001f) {
            dl->PathArcTo(c, R, top, top + 2.0f * IM_PI * std::min(progress, 1.0f), 32);
            dl->PathStroke(Col::Text, 0, 2.0f);
        }
        return;
    }
    // 1.6 turns a second, from the top.
    const double turns = 1.6 * ImGui::GetTime();
    // The whole turns are removed in double before the cast, so the angle stays precise after a
    // long run. At 10.25 seconds there are 16.4 turns, which leaves 0.4 of a turn, or 144 degrees
    // past the top.
    const float start = 2.0f * IM_PI * (float)(turns - std::floor(turns)) + top;
    dl->PathArcTo(c, R, start, start + 0.6f * IM_PI, 16);
    dl->PathStroke(Col::Text, 0, 2.0f);
}

// The popup's header: the work's label with its stop button, a thin progress
// bar under it and a separator.
void DrawActivityHeader(const ActivityNow& a, const ActivityMetrics& m, float W, float fullW)
{
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 o = ImGui::GetCursorScreenPos();
    const float cy = o.y + m.r * 0.5f;
    float labelEnd = o.x + W - 12.0f;
    // The button is right-aligned and reports its left edge, so the label is cut 8 pixels before
    // it. Without a cancel action the label runs to the right margin.
    if (a.cancel) {
        float left = labelEnd;
        if (ActivityTextButton("##stop", a.cancelLabel.c_str(), o.x + W - 12.0f, cy, &left))
            DeferActivityOpen(a.cancel);
        labelEnd = left - 8.0f;
    }
    const std::string label = FitWithEllipsisIn(m.F, m.s, a.label.c_str(), std::max(labelEnd - (o.x + 12.0f), 0.0f));
    dl->AddText(m.F, m.s, ImVec2(o.x + 12.0f, TextYCentredOn(m.F, m.s, cy)), Col::Text, label.c_str());
    const float x0 = o.x + 12.0f, y0 = o.y + m.r, bw = W - 24.0f;
    dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x0 + bw, y0 + 2.0f), Col::WithAlpha(Col::Text, 0x28), 1.0f);
    if (a.progress >= 0.0f)
        dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x0 + bw * std::min(a.progress, 1.0f), y0 + 2.0f), Col::Text, 1.0f);
    const float sep = o.y + m.r + 10.0f - DevicePixel();
    dl->AddRectFilled(ImVec2(o.x, sep), ImVec2(o.x + fullW, sep + DevicePixel()), Col::WithAlpha(Col::Border, 0xDC));
    // The button moved the cursor, so it goes back to the header's origin. The reserved height,
    // m.r + 10, is the amount ActivityPopupLayoutFor sets aside for active work.
    ImGui::SetCursorScreenPos(o);
    ImGui::Dummy(ImVec2(W, m.r + 10.0f));
}

} // namespace

void DrawActivityIcon(ImVec2 pos, float size, float glyphSize, float topLimit)
{
    // The popup's state at the end of the previous call. A click or a request that arrives while
    // it was open does not open it again.
    static bool s_wasOpen = false;

    SyncConformActivity();
    ValidateActivityGroups();
    MirrorStatusIntoNotes();
    const ActivityNow a = CurrentActivity();

    ImGui::SetCursorScreenPos(SnapPx(pos));
    const bool clicked = ImGui::InvisibleButton("##activity", ImVec2(size, size));
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 bmin = ImGui::GetItemRectMin(), bmax = ImGui::GetItemRectMax();
    g_actIconRect = ImVec4(bmin.x, bmin.y, bmax.x, bmax.y);
    const ImVec2 c(std::round((bmin.x + bmax.x) * 0.5f), std::round((bmin.y + bmax.y) * 0.5f));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const bool popupOpen = ImGui::IsPopupOpen("##activitylist");

    if (a.active) {
        // The radius follows the button's height: 24 pixels give 7.2, rounded to 7.
        DrawActivityRing(dl, c, std::round(0.3f * (bmax.y - bmin.y)), a.progress);
        ui.animating = true;
    } else {
        const bool flash = ui.doneFlashUntil > Seams::MonoSeconds();
        const ImU32 colour = popupOpen || hovered || flash ? Col::Text : Col::WithAlpha(Col::TextDim, 0xE6);
        DrawIconCentered(dl, bmin, bmax, Utf8(flash ? 0xF00C : 0xF828).c_str(), colour, glyphSize);
        if (flash)
            ui.animating = true;
    }

    // Badge: an unviewed attention note wins over unviewed information.
    int level = 0;
    for (const UIState::Note& n : ui.notes) {
        if (n.viewed)
            continue;
        if (n.kind == NoteKind::Attention) {
            // Nothing ranks higher, so the scan can stop here; an informational note has to let it
            // go on.
            level = 2;
            break;
        }
        level = 1;
    }
    if (level) {
        const ImU32 badge = level == 2 ? Col::Warning : Col::Energy;
        if ((badge >> IM_COL32_A_SHIFT) != 0)
            dl->AddCircleFilled(ImVec2(std::round(bmax.x - 4.0f), std::round(bmin.y + 4.0f)), 3.0f, badge, 12);
    }

    if (hovered && !popupOpen) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ThemedTooltip("%s", ActivityIconTooltip(a).c_str());
    }

    // The number of popups already begun around this call, which is the place this popup takes in
    // the open stack. RunActivityDeferred closes from this level up, so a row's menu goes with it.
    const int level0 = GImGui->BeginPopupStack.Size;
    if ((clicked || g_activityOpenRequest) && !s_wasOpen)
        ImGui::OpenPopup("##activitylist");
    g_activityOpenRequest = false;

    bool drawnOpen = false;
    // Cleared first, so a frame without the popup reports a zero rectangle.
    g_actPopupRect = ImVec4(0, 0, 0, 0);
    {
        PopupStyle style;
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
        // With no item spacing the rows add up to exactly the heights the layout counted. The 5
        // pixels above and below are the 10 it subtracts from the available height.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 5));
        ActivityMetrics m;
        ActivityPopupLayout layout;
        if (ImGui::IsPopupOpen("##activitylist")) {
            m = ActivityMetricsNow();
            layout = ActivityPopupLayoutFor(a, ui.notes, m, ImGui::GetIO().DisplaySize.x, bmin, topLimit);
            const float w = layout.width + layout.scrollbar;
            // The pivot (0, 1) pins the popup's bottom left corner 6 pixels above the icon, so
            // more content makes it grow upwards.
            ImGui::SetNextWindowPos(ImVec2(bmin.x, bmin.y - 6.0f), ImGuiCond_Always, ImVec2(0.0f, 1.0f));
            // Equal minimum and maximum widths fix the width, while the height follows the content
            // up to the available space.
            ImGui::SetNextWindowSizeConstraints(ImVec2(w, 0.0f), ImVec2(w, layout.available));
        }
        const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                       ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
        if (ImGui::BeginPopup("##activitylist", flags)) {
            drawnOpen = true;
            ui.activityListOpen = true;
            if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
                ImGui::CloseCurrentPopup();
            if (a.active)
                DrawActivityHeader(a, m, layout.width, layout.width + layout.scrollbar);
            DrawActivityList(a, ImGui::GetCursorScreenPos(), layout.width, layout);
            ActivityListKeys();
            const ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
            g_actPopupRect = ImVec4(wp.x, wp.y, wp.x + ws.x, wp.y + ws.y);
            ImGui::EndPopup();
        }
        ImGui::PopStyleVar(2);
    }

    // Notes count as read only once the list was on screen with them.
    if (drawnOpen)
        for (UIState::Note& n : ui.notes)
            n.viewed = true;
    // The rows are finished here, so an action may now add or remove notes without leaving a loop
    // above with a dead reference.
    RunActivityDeferred(level0);
    s_wasOpen = ImGui::IsPopupOpen("##activitylist");
    ui.activityListOpen = s_wasOpen;
}

std::string ActivityIconTooltip(const ActivityNow& a)
{
    if (a.active && a.progress >= 0.0f) {
        char pct[16];
        // The fraction is capped at 1 before rounding: 0.456 gives 46% and 1.2 gives 100%.
        snprintf(pct, sizeof(pct), "  %d%%", (int)std::lround(std::min(a.progress, 1.0f) * 100.0f));
        return a.label + pct;
    }
    if (a.active)
        return a.label;
    if (ui.statusSeconds > 0.0f && !ui.statusText.empty())
        return ui.statusText;
    if (!ui.notes.empty())
        return ui.notes.front().title;
    return "Activity";
}

ImVec4 ActivityIconRect() { return g_actIconRect; }
ImVec4 ActivityPopupRect() { return g_actPopupRect; }
