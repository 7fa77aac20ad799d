// The REVERB section of the mixer panel: power, the space macro over its
// picture, and six knobs. Edits go straight to the render's reverb settings.
#include "ui/panels/MixerPanel.h"

#include "audio/output/ReverbUnit.h"
#include "model/UIState.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr float kRvPi = 3.14159265358979f;

// Scales the alpha a packed colour already has, held in its top byte, and rounds by adding 0.5:
// 255 at 0.35 gives 89.75, cut to 89. Because it multiplies, fading a faint colour makes it
// fainter still.
ImU32 RvFade(ImU32 colour, float opacity)
{
    const int a = (int)((float)(colour >> 24) * opacity + 0.5f);
    return Col::WithAlpha(colour, a);
}

// A room seen from its open side: the back wall shrinks toward the centre as
// the space grows.
void RvRoomPicture(ImDrawList* dl, ImVec2 min, ImVec2 max, float macro, bool on)
{
    // The off state lives in this base alpha. RvFade multiplies onto it below, so an off room
    // keeps the same relative shading: its outer fill ends at 22, against 89 when on.
    const int alpha = on ? 255 : 64;
    const ImU32 base = on ? IM_COL32(70, 55, 105, alpha) : IM_COL32(54, 54, 54, alpha);
    const ImVec2 c((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
    // The back wall's scale runs from 0.92 at macro 0 through 0.56 at 0.5 to 0.20 at 1, so it
    // neither fills the frame nor shrinks to a point. This relies on macro lying within 0..1.
    const float f = 1.0f - (0.72f * macro + 0.08f);
    const ImVec2 h((max.x - min.x) * 0.5f * f, (max.y - min.y) * 0.5f * f);
    const ImVec2 b0(c.x - h.x, c.y - h.y), b1(c.x + h.x, c.y + h.y);
    dl->AddRectFilled(min, max, RvFade(base, 0.35f), 3.0f);
    dl->AddRectFilled(b0, b1, RvFade(base, 0.7f));
    const ImU32 line = RvFade(base, 1.0f);
    dl->AddLine(min, b0, line);
    dl->AddLine(ImVec2(max.x, min.y), ImVec2(b1.x, b0.y), line);
    dl->AddLine(ImVec2(min.x, max.y), ImVec2(b0.x, b1.y), line);
    dl->AddLine(max, b1, line);
    dl->AddRect(b0, b1, line);
    // A few faint floor and wall lines give the depth.
    const ImU32 faint = RvFade(base, 0.4f);
    // t is one third, then two thirds of the way along the corner lines. The floor and left-wall
    // lines share the interpolation, so each pair meets on the lower left corner line at every
    // macro value.
    for (int k = 1; k < 3; k++) {
        const float t = (float)k / 3.0f;
        dl->AddLine(ImVec2(min.x + (b0.x - min.x) * t, max.y + (b1.y - max.y) * t),
                    ImVec2(max.x + (b1.x - max.x) * t, max.y + (b1.y - max.y) * t), faint);
        dl->AddLine(ImVec2(min.x + (b0.x - min.x) * t, min.y + (b0.y - min.y) * t),
                    ImVec2(min.x + (b0.x - min.x) * t, max.y + (b1.y - max.y) * t), faint);
    }
}

// One knob; true when it changed the value.
bool RvKnob(ImDrawList* dl, const Mixer::ReverbKnob& k, float& value, ImVec2 centre, float r, bool on)
{
    const float opacity = on ? 1.0f : 0.3f;
    const float span = k.maximum - k.minimum;
    // The knob works on this 0..1 position and converts back through span, so a table entry needs
    // its maximum above its minimum.
    float n = std::clamp((value - k.minimum) / span, 0.0f, 1.0f);
    if (!std::isfinite(n))
        n = 0.0f;
    bool changed = false;
    ImGui::SetCursorScreenPos(ImVec2(centre.x - r, centre.y - r));
    SafeInvisibleButton(k.id, ImVec2(2.0f * r, 2.0f * r));
    // The button is submitted even while the reverb is off; only the response to input is skipped,
    // so an off knob keeps its place and cannot change value.
    if (on) {
        const ImGuiIO& io = ImGui::GetIO();
        // The second press of a double-click resets the value. The drag branch leaves out the
        // activation frame, so a press alone does not move the knob.
        if (ImGui::IsItemActivated() && io.MouseDoubleClicked[0]) {
            value = k.reset;
            changed = true;
        } else if (ImGui::IsItemActive() && !ImGui::IsItemActivated() && (std::fabs(io.MouseDelta.x) > 0.2f || std::fabs(io.MouseDelta.y) > 0.2f)) {
            n = Mixer::KnobStep(n, io.MouseDelta.y);
            value = k.minimum + n * span;
            changed = true;
        }
        n = std::clamp((value - k.minimum) / span, 0.0f, 1.0f);
    }
    // The arc starts at 135 degrees and sweeps 270. Screen y grows downward, so that runs from
    // lower left over the top to lower right, and n = 0.5 points straight up.
    const float a0 = 0.75f * kRvPi, sweep = 1.5f * kRvPi;
    dl->PathArcTo(centre, r, a0, a0 + sweep, 32);
    dl->PathStroke(RvFade(Col::PanelLight, opacity), 0, 2.5f);
    // Close to the minimum the lit arc is left out; the dot drawn below still marks the position.
    if (n > 0.01f) {
        dl->PathArcTo(centre, r, a0, a0 + n * sweep, 32);
        dl->PathStroke(RvFade(Col::WithAlpha(Col::ReverbOn, 200), opacity), 0, 2.5f);
    }
    dl->AddCircleFilled(centre, std::max(r - 3.0f, 1.0f), RvFade(Col::Panel, opacity));
    const float a = a0 + n * sweep;
    dl->AddCircleFilled(ImVec2(centre.x + std::cos(a) * r, centre.y + std::sin(a) * r), 1.5f,
                        RvFade(Col::WithAlpha(Col::ReverbBright, 240), opacity));
    // The text is made after the input handling, so it shows the value a drag or reset gave in
    // this same frame.
    const std::string text = Mixer::KnobText(k, value);
    const ImVec2 ts = ImGui::CalcTextSize(text.c_str());
    dl->AddText(ImVec2(centre.x - ts.x * 0.5f, centre.y - ts.y * 0.5f), RvFade(Col::TextMid, opacity), text.c_str());
    const ImVec2 ls = ImGui::CalcTextSize(k.label);
    dl->AddText(ImVec2(centre.x - ls.x * 0.5f, centre.y + r + 2.0f), RvFade(Col::TextDim, opacity), k.label);
    return changed;
}

} // namespace

namespace Mixer {

// Replaces the whole parameter set, so callers load it, change fields and pass it back complete.
// Without a reverb unit the call does nothing.
void StoreReverb(const ReverbParams& params)
{
    if (mixer.reverbUnit)
        mixer.reverbUnit->params.Store(params);
}

// Works on one local copy of the settings: the power button, the macro and the knobs change it in
// that order, and it is stored once at the end if something changed. Each step therefore sees what
// the earlier ones did in the same frame. With no reverb unit the section shows default settings.
void DrawReverbSection(ImDrawList* dl, ImVec2 min, ImVec2 max)
{
    const ImGuiIO& io = ImGui::GetIO();
    ReverbParams p = mixer.reverbUnit ? mixer.reverbUnit->params.Load() : ReverbParams();
    bool changed = false;
    DrawRaisedCard(dl, min, max, Col::Bg, 4.0f, false);
    const ImVec2 ts = ImGui::CalcTextSize("REVERB");
    dl->AddText(ImVec2((min.x + max.x - ts.x) * 0.5f, min.y + 4.0f), Col::TextMid, "REVERB");

    // Power.
    const ImVec2 pw(max.x - 22.0f, min.y + 2.0f);
    ImGui::SetCursorScreenPos(pw);
    if (SafeInvisibleButton("##rvPower", ImVec2(18, 18))) {
        p.enabled = !p.enabled;
        changed = true;
    }
    if (ImGui::IsItemHovered() || ImGui::IsItemActive())
        dl->AddRectFilled(pw, ImVec2(pw.x + 18, pw.y + 18),
                          Col::WithAlpha(Col::TextDim, ImGui::IsItemActive() ? 153 : 102),
                          ImGui::GetStyle().FrameRounding);
    DrawIconCentered(dl, pw, ImVec2(pw.x + 18, pw.y + 18), "\xEF\x80\x91",
                     p.enabled ? Col::AccentSubtle : Col::WithAlpha(Col::TextDim, 96), ImGui::GetFontSize());
    // Read after the power button, so a click enables or greys everything below in the same frame.
    const bool on = p.enabled;

    // Space picture, its label and the macro drag over it.
    const float iw = std::max(max.x - min.x - 12.0f, 1.0f);
    const ImVec2 picMin(min.x + 6.0f, min.y + 22.0f);
    const float picH = std::clamp(iw * 0.4f, 24.0f, 64.0f);
    const ImVec2 picMax(picMin.x + iw, picMin.y + picH);
    // A non-finite macro is shown as 0. The cleaned value is only written back once a drag changes
    // it.
    float macro = std::isfinite(mixer.reverbMacro) ? std::clamp(mixer.reverbMacro, 0.0f, 1.0f) : 0.0f;
    ImGui::SetCursorScreenPos(picMin);
    SafeInvisibleButton("##rvspaceMx", ImVec2(iw, picH));
    if (on && ImGui::IsItemHovered())
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    // Only motion while held moves it; the press itself does not.
    if (on && ImGui::IsItemActive() && !ImGui::IsItemActivated() && std::fabs(io.MouseDelta.x) > 0.5f) {
        macro = MacroStep(macro, io.MouseDelta.x, iw);
        // A macro drag rewrites the six knob parameters, replacing values set by hand. The reverse
        // does not hold: turning a knob leaves the macro, and so the picture and label, where they
        // were.
        mixer.reverbMacro = macro;
        ReverbMacro(macro, p);
        changed = true;
    }
    RvRoomPicture(dl, picMin, picMax, macro, on);
    const std::string label = ReverbLabel(macro, on);
    const ImVec2 ls = ImGui::CalcTextSize(label.c_str());
    dl->AddText(ImVec2((picMin.x + picMax.x - ls.x) * 0.5f, picMax.y + 4.0f), on ? Col::TextMid : Col::TextDim,
                label.c_str());

    // Knobs, two rows of three.
    const float r = std::max(std::min((iw - 12.0f) / 6.0f, 15.0f), 4.0f);
    const float rowTop = picMax.y + 4.0f + ls.y + 8.0f;
    const float rowH = 2.0f * r + ImGui::GetFontSize() + 10.0f;
    for (int i = 0; i < 6; i++) {
        const int col = i % 3, row = i / 3;
        const ImVec2 c(picMin.x + iw * ((float)col + 0.5f) / 3.0f, rowTop + r + (float)row * rowH);
        // The table's member pointer binds v to a field of the local copy, so RvKnob writes
        // straight into the settings stored below.
        float& v = p.*(kReverbKnobs[i].field);
        if (RvKnob(dl, kReverbKnobs[i], v, c, r, on))
            changed = true;
    }

    // The reverb is stored with the project and the preferences: an edit
    // marks the project modified (it records no undo step).
    if (changed) {
        StoreReverb(p);
        ui.projectModified = true;
    }
}

} // namespace Mixer
