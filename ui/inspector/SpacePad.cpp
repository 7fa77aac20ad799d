/*
 * Draws a round pad for x and y with a height bar on its right, and turns mouse input on them into
 * callbacks. No position is kept here: the caller passes the values in for each frame and receives
 * new ones through the callbacks, so a change shows once the caller passes it back. Input is
 * handled first, on invisible buttons, and the picture is painted afterwards. Both drags share one
 * undo sequence: arm on press, record before a change, end on release. The layout of the last call
 * stays in g_spacePadFrame.
 */
#include "ui/inspector/SpacePad.h"

#include "model/Undo.h"
#include "ui/DragUndo.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

SpacePadFrame g_spacePadFrame;

namespace {

constexpr float kSpacePadBarWidth = 14.0f;

// std::clamp would hand a NaN straight through, so it becomes the lower bound here.
float SpacePadClamp(float v, float lo, float hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

} // namespace

void DrawSpacePad(ImVec2 centre, float radius, const char* id, float x, float y, float height,
                  void (*onMove)(float x, float y), void (*onReset)(), void (*onHeight)(float h), ImU32 colour)
{
    SpacePadFrame& f = g_spacePadFrame;
    f = SpacePadFrame();
    // Written as a negation so that a NaN radius is refused too; the frame record has been reset
    // by then and reads as not drawn.
    if (!(radius > 0.0f))
        return;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The gap of 4 and the bar of 14 add 18 pixels on the right, so shifting the disc left by half
    // of that centres the pair on centre.
    const ImVec2 c(centre.x - 9.0f, centre.y);
    f.drawn = true;
    f.disc = c;
    f.radius = radius;
    f.barMin = ImVec2(c.x + radius + 4.0f, c.y - radius);
    f.barMax = ImVec2(f.barMin.x + kSpacePadBarWidth, c.y + radius);

    ImGui::PushID(id);
    const ImVec2 saved = ImGui::GetCursorScreenPos();

    // The disc.
    ImGui::SetCursorScreenPos(ImVec2(c.x - radius, c.y - radius));
    ImGui::InvisibleButton("##disc", ImVec2(2.0f * radius, 2.0f * radius));
    const ImVec2 mp = ImGui::GetIO().MousePos;
    // The invisible button is a square, so a double click in its corners must be told apart from
    // one on the disc.
    const bool inDisc = (mp.x - c.x) * (mp.x - c.x) + (mp.y - c.y) * (mp.y - c.y) <= radius * radius;
    if (ImGui::IsItemHovered() && inDisc && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
        DragUndoEnd();
        if (onReset)
            onReset();
    } else {
        if (ImGui::IsItemActivated())
            DragUndoArm();
        // A threshold of 0 counts as dragging from the press on, so the dot jumps to the pointer
        // without any movement.
        if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f)) {
            const float nx = SpacePadClamp((mp.x - c.x) / radius, -1.0f, 1.0f);
            // Screen y grows downwards, so the difference is turned round: 25 pixels above the
            // centre at radius 50 gives 0.5. The axes are clamped separately, which lets a drag
            // reach corners such as (1, 1) outside the circle.
            const float ny = SpacePadClamp((c.y - mp.y) / radius, -1.0f, 1.0f);
            if (onMove && (nx != x || ny != y)) {
                DragUndoBeforeChange();
                onMove(nx, ny);
            }
        }
    }
    if (ImGui::IsItemDeactivated())
        DragUndoEnd();

    // The height bar.
    ImGui::SetCursorScreenPos(f.barMin);
    ImGui::InvisibleButton("##height", ImVec2(kSpacePadBarWidth, 2.0f * radius));
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
        DragUndoEnd();
        PushUndo();
        if (onHeight)
            onHeight(0.0f);
    } else {
        if (ImGui::IsItemActivated())
            DragUndoArm();
        if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f)) {
            const float h = SpacePadClamp((f.barMax.y - mp.y) / (f.barMax.y - f.barMin.y), 0.0f, 1.0f);
            if (onHeight && h != height) {
                DragUndoBeforeChange();
                onHeight(h);
            }
        }
    }
    if (ImGui::IsItemDeactivated())
        DragUndoEnd();
    if (ImGui::IsItemHovered() || ImGui::IsItemActive())
        ThemedTooltip("Height: %.0f%%", SpacePadClamp(height, 0.0f, 1.0f) * 100.0f);
    // Puts the layout cursor back where the caller had it, since both buttons moved it.
    ImGui::SetCursorScreenPos(saved);
    ImGui::PopID();

    // Drawing: disc, cross, the event's dot, the bar and its level.
    const float alpha = ImGui::GetStyle().Alpha;
    // Colours given straight to the draw list do not pick up the style alpha, so it is multiplied
    // in by hand.
    dl->AddCircleFilled(c, radius, Col::WithAlpha(Col::PanelDark, (int)(255.0f * alpha)), 64);
    dl->AddCircle(c, radius, Col::WithAlpha(Col::BorderLight, (int)(255.0f * alpha)), 64, 1.0f);
    const ImU32 guide = Col::WithAlpha(Col::TextDim, (int)(60.0f * alpha));
    dl->AddLine(ImVec2(c.x - radius, c.y), ImVec2(c.x + radius, c.y), guide);
    dl->AddLine(ImVec2(c.x, c.y - radius), ImVec2(c.x, c.y + radius), guide);
    const float px = SpacePadClamp(x, -1.0f, 1.0f), py = SpacePadClamp(y, -1.0f, 1.0f);
    dl->AddCircleFilled(ImVec2(c.x + px * radius, c.y - py * radius), 6.0f,
                        Col::WithAlpha(colour, (int)(255.0f * alpha)), 20);
    dl->AddRectFilled(f.barMin, f.barMax, Col::WithAlpha(Col::PanelDark, (int)(255.0f * alpha)), 3.0f);
    const float h = SpacePadClamp(height, 0.0f, 1.0f);
    if (h > 0.0f)
        dl->AddRectFilled(ImVec2(f.barMin.x, f.barMax.y - h * (f.barMax.y - f.barMin.y)), f.barMax,
                          Col::WithAlpha(colour, (int)(200.0f * alpha)), 3.0f);
}

void DrawPadWell(ImDrawList* drawList, ImVec2 min, ImVec2 max)
{
    if (!drawList || !(max.x > min.x) || !(max.y > min.y))
        return;
    DrawRecess(drawList, min, max, 4.0f, Col::PanelDark, false);
}
