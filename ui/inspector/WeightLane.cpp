/*
 * Shows an event's weight curve with a small menu button over it and applies what the user does
 * there: a drag shifts the weight offset, a double click returns it to zero, and the menu toggles
 * the bypass or, for a Contour, starts a trace from sound. Within a frame the menu's hit area is
 * placed first, then the popup, the curve and the menu glyph on top. Menu choices, drags and
 * double clicks are only noted while drawing and applied once the lane is drawn.
 */
#include "ui/inspector/InspectorRows.h"

#include "model/Engine.h"
#include "model/InspectorServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/events/CurveEditor.h"
#include "ui/events/WeightCoverage.h"
#include "ui/picture/TraceSound.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/WeightColors.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

float DraggedWeightOffset(float offset, float d, float h)
{
    // A drag as long as the lane is high shifts the offset by 1: from 0.2, d = 30 in a lane of 120
    // gives 0.2 - 0.25 = -0.05. Heights below 1 count as 1, so a collapsed lane cannot divide by
    // zero.
    const float v = offset - d / std::max(h, 1.0f);
    // std::clamp would pass a NaN through, so it is caught first and becomes the lower limit.
    return std::isnan(v) ? -1.0f : std::clamp(v, -1.0f, 1.0f);
}

void ToggleWeightBypass(int ei)
{
    if (!Commands::ValidEvent(ei))
        return;
    PushUndo();
    // The new state comes from ei alone and is given to the whole selection. If ei is off and
    // another selected event is already on, both end up on rather than swapping.
    const bool bypass = !Commands::Events()[(size_t)ei].weightAny;
    {
        SyncEvent& ev = eng.events[(size_t)ei];
        ev.weightAny = bypass;
        // An unlocked event is cast again by the next build, so the changed weighting can take
        // effect.
        ev.locked = false;
    }
    for (int i : ui.selectedEvents)
        if (i != ei && Commands::ValidEvent(i)) {
            SyncEvent& ev = eng.events[(size_t)i];
            ev.weightAny = bypass;
            ev.locked = false;
        }
    ui.projectModified = true;
}

void DrawWeightLane(int ei, ImDrawList* dl, ImVec2 pos, ImVec2 size, float alpha)
{
    if (!Commands::ValidEvent(ei))
        return;
    const WeightCoverage* coverage = WeightCoverageFor(Commands::Events()[(size_t)ei]);

    // The menu's hit area comes before the curve so it wins the hover.
    const ImVec2 slot = CurveToggleSlot(pos, size, alpha);
    // A 20 by 20 box around the slot: a slot at (100, 50) gives (98, 48) to (118, 68).
    const ImVec2 hitMin(slot.x - 2.0f, slot.y - 2.0f), hitMax(slot.x + 18.0f, slot.y + 18.0f);
    bool menuHovered = false, menuHeld = false;
    if (PowerToggleHit("##weightmore", hitMin, &menuHovered, &menuHeld, 20.0f))
        ImGui::OpenPopup("##weightmenu");

    bool chooseBypass = false, chooseTrace = false;
    if (ImGui::IsPopupOpen("##weightmenu")) {
        PopupStyle style;
        if (ImGui::BeginPopup("##weightmenu")) {
            const SyncEvent& ev = Commands::Events()[(size_t)ei];
            const std::string bypass = Utf8(ev.weightAny ? 0xF205 : 0xF204) + "  Bypass Weight curve";
            if (ImGui::MenuItem(bypass.c_str()))
                chooseBypass = true;
            if (ev.shape == ShapeType::Contour) {
                ImGui::Separator();
                // A trace still reading its file shows here as work going on.
                const bool tracing = TraceSoundBusy();
                const std::string trace =
                    Utf8(0xF140) + (tracing ? "  Tracing\xE2\x80\xA6" : "  Trace from Sound\xE2\x80\xA6");
                // Greyed out while a trace is still reading or a blocking job runs, so neither can
                // be joined by a second trace from here.
                if (ImGui::MenuItem(trace.c_str(), nullptr, false,
                                    !tracing && !ui.busyRunning.load(std::memory_order_relaxed)))
                    chooseTrace = true;
            }
            ImGui::EndPopup();
        }
    }

    const SyncEvent& ev = Commands::Events()[(size_t)ei];
    const bool bypassed = ev.weightAny;
    float drag = 0.0f;
    // A bypassed curve is drawn at 0.45 of the alpha and gets no drag pointer, so drag stays 0 and
    // the offset cannot move. Without coverage the curve is drawn with no bands.
    EditableCurve("##cW", eng.events[(size_t)ei].weight, g_weightMid, dl, ev.shape == ShapeType::Spot || bypassed, true,
                  pos, size, ev.weightOffset, 1.0f, bypassed ? 0.45f * alpha : alpha, bypassed ? nullptr : &drag,
                  coverage ? coverage->values : nullptr, coverage ? kCoverageBands : 0, false);
    // IsItemHovered asks about the last item submitted, so this must stay directly after the
    // curve.
    const bool doubleClicked = !bypassed && ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);

    // The menu glyph over the curve.
    if (menuHovered || menuHeld)
        dl->AddRectFilled(hitMin, hitMax, Col::WithAlpha(Col::Text, menuHeld ? 0x22 : 0x14), 3.0f);
    DrawIconCentered(dl, hitMin, hitMax, Utf8(0xF141).c_str(),
                     menuHovered || menuHeld ? Col::Text : Col::WithAlpha(Col::TextDim, 0x96),
                     0.85f * ImGui::GetFontSize());
    const ImVec2 mp = ImGui::GetIO().MousePos;
    // Set after the curve so that the arrow replaces a cursor the curve may have chosen. The plain
    // rectangle test also covers moments when the hit area itself reports no hover.
    if (menuHovered || menuHeld || (mp.x >= hitMin.x && mp.x < hitMax.x && mp.y >= hitMin.y && mp.y < hitMax.y))
        ImGui::SetMouseCursor(ImGuiMouseCursor_Arrow);

    if (drag != 0.0f) {
        SyncEvent& e = eng.events[(size_t)ei];
        e.weightOffset = DraggedWeightOffset(e.weightOffset, drag, size.y);
        e.locked = false;
        ui.projectModified = true;
    }
    // The test for a nonzero offset keeps a double click on an unshifted curve from marking the
    // project modified.
    if (doubleClicked && Commands::Events()[(size_t)ei].weightOffset != 0.0f) {
        eng.events[(size_t)ei].weightOffset = 0.0f;
        ui.projectModified = true;
    }

    // Chosen in the popup, done after it.
    if (chooseBypass)
        ToggleWeightBypass(ei);
    if (chooseTrace)
        TraceSoundIntoEvent(ei);
}
