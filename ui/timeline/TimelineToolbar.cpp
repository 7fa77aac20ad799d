/*
 * Lays the buttons out by hand, moving x on by each width plus the gap, so TimelineToolbarWidth
 * must add up the same widths and gaps that DrawTimelineToolbar walks through. The lane size is
 * written straight to the shared ui state, zoom goes through ui.ZoomTimeline, and focus is left as
 * a pending command. Glyph buttons share one helper; the lane-size button shows text and is drawn
 * separately.
 */
#include "ui/timeline/TimelineToolbar.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/events/DrawMode.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr float kToolbarGap = 4.0f;

ImFont* ToolbarLabelFont() { return ui.smallFont ? ui.smallFont : ImGui::GetFont(); }

// The lane-size button fits its widest label, "Curves+", in the label font.
float LaneSizeButtonWidth()
{
    ImFont* f = ToolbarLabelFont();
    const float w = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, "Curves+").x;
    // Leaves 0.6 of the font size on each side of the text. The width does not depend on the
    // current label, so the buttons to the right stay put when it changes.
    return std::ceil(w) + 1.2f * f->FontSize;
}

// An icon button with the cap frame and its glyph centred at 0.7 of the font size.
bool ToolbarIconButton(const char* id, uint32_t glyph, float x, float y, float h)
{
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    const bool clicked = Kit::Button(id, ImVec2(h, h));
    // ImGui reports the rectangle of the last submitted item, so it is read before anything else
    // is added.
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    DrawIconCentered(ImGui::GetWindowDrawList(), min, max, Utf8(glyph).c_str(), ImGui::GetColorU32(ImGuiCol_Text),
                     0.7f * ImGui::GetFontSize());
    return clicked;
}

float ToolbarTimelineLength() { return std::isfinite(eng.totalDuration) ? std::max(eng.totalDuration, 0.0f) : 0.0f; }

} // namespace

const char* CurveLaneSizeLabel(int sizeStep)
{
    static const char* const kLabels[3] = {"Tracks", "Curves", "Curves+"};
    return kLabels[std::clamp(sizeStep, 0, 2)];
}

float TimelineToolbarWidth(float h, bool traceBlocking)
{
    // Three square buttons and two gaps: h = 20 gives 68.
    const float zoomAndFit = 3.0f * h + 2.0f * kToolbarGap;
    if (traceBlocking)
        return zoomAndFit;
    return h + kToolbarGap + LaneSizeButtonWidth() + kToolbarGap + zoomAndFit;
}

void DrawTimelineToolbar(float x, float y, float h, bool traceBlocking)
{
    h = std::max(h, 1.0f);
    if (!traceBlocking) {
        // The draw button can always leave draw mode; it enters it only for a
        // selection that qualifies, and says why through its tooltip.
        const bool enabled = ui.drawMode || DrawModeAllowed();
        // The latch is global, so it is set for this button alone and put back before the next one
        // is drawn.
        const bool savedLatch = g_capLatched;
        g_capLatched = ui.drawMode;
        ImGui::BeginDisabled(!enabled);
        const bool drawClicked = ToolbarIconButton("##draw", 0xF303, x, y, h);
        ImGui::EndDisabled();
        g_capLatched = savedLatch;
        // A disabled item normally reports no hover; the flag keeps the tooltip available then.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ThemedTooltip("%s", ui.drawMode ? "Exit draw mode (D)" : "Draw mode (D)");
        if (drawClicked)
            ToggleDrawMode();
        x += h + kToolbarGap;

        const float w = LaneSizeButtonWidth();
        char label[32];
        std::snprintf(label, sizeof(label), "%s##laneSize", CurveLaneSizeLabel(ui.timelineLaneMode));
        ImGui::SetCursorScreenPos(ImVec2(x, y));
        ImGui::PushFont(ToolbarLabelFont());
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 0.0f));
        // Cycles 0, 1, 2, 0; a stray value is clamped first, so 7 counts as 2 and goes to 0. The
        // label is already built, so the new one shows next frame.
        if (Kit::Button(label, ImVec2(w, h)))
            ui.timelineLaneMode = (std::clamp(ui.timelineLaneMode, 0, 2) + 1) % 3;
        ImGui::PopStyleVar();
        ImGui::PopFont();
        x += w + kToolbarGap;
    }

    const float centre = ui.viewStart + 0.5f * ui.viewSpan;
    if (ToolbarIconButton("##zout", 0xF010, x, y, h))
        ui.ZoomTimeline(1.4f, centre, ToolbarTimelineLength());
    x += h + kToolbarGap;
    if (ToolbarIconButton("##zin", 0xF00E, x, y, h))
        ui.ZoomTimeline(0.7f, centre, ToolbarTimelineLength());
    x += h + kToolbarGap;
    const bool fitClicked = ToolbarIconButton("##fit", 0xF065, x, y, h);
    if (ImGui::IsItemHovered())
        ThemedTooltip("%s", ui.focusActive ? "Exit Audio Focus (A)" : "Audio Focus (A)");
    if (fitClicked) {
        // With a saved view in draw mode the click frames the selection; otherwise the command is
        // only queued, not run here.
        if (ui.drawMode && ui.drawModeViewSaved)
            FrameDrawModeSelection();
        else
            ui.pendingMenuTag = Cmd::Focus;
    }
}
