/*
 * Draws a row of four drag sliders that edit the scatter fields of one event, picking one of two
 * tables by the event's scatterVoice. Each table row ties a SyncEvent member to its range, step,
 * formats and display scale, so a single loop serves both sets. A press arms the drag, the undo
 * step goes in ahead of a stored change, and the release runs the physics follow-up if that step
 * was pushed.
 */
#include "ui/inspector/InspectorRows.h"

#include "model/Engine.h"
#include "model/GeneratorServices.h"
#include "model/UIState.h"
#include "ui/events/DragUndo.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr ScatterSlider kSwarmSliders[4] = {
    {"##scLife", &SyncEvent::scatterLife, 0.0f, 1.0f, 0.005f, "Life %.0f%%", "%.0f%%", 100.0f, false, "Life"},
    {"##scFloat", &SyncEvent::scatterSwarmFloat, 0.0f, 1.0f, 0.005f, "Float %.0f%%", "%.0f%%", 100.0f, false, "Float"},
    {"##scSpeed", &SyncEvent::scatterSpeed, 0.0f, 1.0f, 0.005f, "Speed %.0f%%", "%.0f%%", 100.0f, false, "Speed"},
    {"##scLength", &SyncEvent::scatterLength, 0.02f, 4.0f, 0.01f, "%.2f s", "%.2f", 1.0f, true, "Length"},
};
// Bounce is stored up to 0.9 but scaled by 111.1, so its top end shows 0.9 x 111.1 = 99.99,
// printed as 100%.
constexpr ScatterSlider kFallSliders[4] = {
    {"##scThrow", &SyncEvent::scatterThrow, 0.0f, 1.0f, 0.005f, "Throw %.0f%%", "%.0f%%", 100.0f, false, "Throw"},
    {"##scBounce", &SyncEvent::scatterBounce, 0.0f, 0.9f, 0.005f, "Bounce %.0f%%", "%.0f%%", 111.1f, false, "Bounce"},
    {"##scFloat", &SyncEvent::scatterFloat, 0.0f, 1.0f, 0.005f, "Float %.0f%%", "%.0f%%", 100.0f, false, "Float"},
    {"##scLength", &SyncEvent::scatterLength, 0.02f, 4.0f, 0.01f, "%.2f s", "%.2f", 1.0f, true, "Length"},
};

} // namespace

// Voices other than 1 fall through to the second table. Both tables must keep four rows, because
// the drawing loop counts to four.
const ScatterSlider* ScatterSlidersFor(int32_t voice) { return voice == 1 ? kSwarmSliders : kFallSliders; }

void DrawMotionSliders(int ei, ImVec2 lanePos, float laneWidth, float top)
{
    if (!Commands::ValidEvent(ei))
        return;
    const ImGuiStyle& st = ImGui::GetStyle();
    ImGui::PushStyleColor(ImGuiCol_FrameBg, Col::FrameHover);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, Col::FrameActive);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, Col::FrameActive);
    ImGui::PushStyleColor(ImGuiCol_Text, Col::TextMid);
    // Four sliders and three gaps fill the lane: 412 wide with a spacing of 4 gives (412 - 12) / 4
    // = 100. The floor of 1 matters because ImGui reads a zero or negative item width as a
    // different layout request.
    const float sw = std::max((laneWidth - 3.0f * st.ItemSpacing.x) / 4.0f, 1.0f);
    const ScatterSlider* sliders = ScatterSlidersFor(Commands::Events()[(size_t)ei].scatterVoice);
    for (int k = 0; k < 4 && Commands::ValidEvent(ei); k++) {
        const ScatterSlider& s = sliders[k];
        const float stored = Commands::Events()[(size_t)ei].*s.field;
        float shown = (std::isnan(stored) ? s.min : stored) * s.scale;
        char text[48];
        std::snprintf(text, sizeof(text), s.wide, shown);
        const bool wide = sw >= std::ceil(ImGui::CalcTextSize(text).x) + 2.0f * st.FramePadding.x + 2.0f;
        ImGui::SetCursorPos(ImVec2(lanePos.x + (float)k * (sw + st.ItemSpacing.x), top));
        ImGui::SetNextItemWidth(sw);
        const ImGuiSliderFlags flags =
            ImGuiSliderFlags_AlwaysClamp | (s.logarithmic ? ImGuiSliderFlags_Logarithmic : ImGuiSliderFlags_None);
        const bool changed = Kit::DragFloat(s.id, &shown, s.speed * s.scale, s.min * s.scale, s.max * s.scale,
                                            wide ? s.wide : s.narrow, flags);
        // The press only arms the drag: a click that changes nothing leaves
        // no undo step and starts no simulation.
        if (ImGui::IsItemActivated())
            DragUndoArm();
        if (changed) {
            // Back from display units to stored ones. The second clamp catches the rounding of the
            // multiply and divide, which could land just outside the stored range.
            float v = shown / s.scale;
            v = std::isnan(v) ? s.min : std::clamp(v, s.min, s.max);
            // A stored NaN differs from any number, so the first reported change replaces it.
            if (v != Commands::Events()[(size_t)ei].*s.field) {
                DragUndoBeforeChange();
                eng.events[(size_t)ei].*s.field = v;
            }
        }
        if (ImGui::IsItemDeactivated()) {
            if (DragUndoPushed())
                ScatterAfterPhysicsEdit(ei);
            DragUndoEnd();
        }
        if (ImGui::IsItemHovered())
            ThemedTooltip("%s", s.label);
    }
    ImGui::PopStyleColor(4);
}
