// [SECTION] model
// [SECTION] drawing: card, pad
#include "ui/inspector/PanPad.h"

#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/events/DragUndo.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// Rewritten by each PanPad call. The pan view reads centre and r from it right afterwards to lay
// its scatter preview over the pad.
PanPadFrame g_panPadFrame;

// [SECTION] model

float PanPadRim(float radius)
{
    // A radius of 120 gives 13.2; the floor of 11 holds up to a radius of 100 and the cap of 16
    // from about 145.5.
    return std::clamp(0.11f * radius, 11.0f, 16.0f);
}

float PanPadWorkingRadius(float radius)
{
    const float r = radius - PanPadRim(radius);
    // A radius of 30 leaves 30 - 11 = 19, so 30 itself is returned; 32 leaves 21 and that is used.
    return r > 20.0f ? r : radius;
}

ImVec2 PanPadCentre(ImVec2 centre, bool heightStrip)
{
    // The strip takes a 4 px gap plus its 14 px width, 18 in all, so moving the well left by half
    // of that keeps the pair centred on the given point.
    return heightStrip ? ImVec2(centre.x - 9.0f, centre.y) : centre;
}

namespace {

// NaN needs its own branch, since std::clamp would hand it back unchanged.
float PanPadClampUnit(float v) { return std::isnan(v) ? -1.0f : std::clamp(v, -1.0f, 1.0f); }

} // namespace

PanShownValues PanPadShown(float x, float y, float height)
{
    PanShownValues v;
    v.x = PanPadClampUnit(x);
    v.y = PanPadClampUnit(y);
    v.height = std::isnan(height) ? 0.0f : std::clamp(height, 0.0f, 1.0f);
    return v;
}

// Weights each speaker by the inverse square of its distance, then scales the five to unit power.
// The added 0.18 keeps the division finite on top of a speaker. At front centre C weighs 1 /
// 0.0324 = 30.9, L and R 1 / 1.3924 = 0.72, which leaves C a gain of about 0.999 and L and R about
// 0.023 each.
void PanSpeakerGains(float x, float y, float gains[5])
{
    const PanShownValues v = PanPadShown(x, y, 0.0f);
    double sum = 0.0;
    for (int i = 0; i < 5; i++) {
        const float d = std::hypot(v.x - kPanSpeakers[i].x, v.y - kPanSpeakers[i].y);
        const float w = 1.0f / ((d + 0.18f) * (d + 0.18f));
        gains[i] = w;
        sum += (double)w * (double)w;
    }
    const float norm = (float)std::sqrt(sum);
    for (int i = 0; i < 5; i++)
        gains[i] /= norm;
}

ImVec2 PanPadPointerToPan(ImVec2 mouse, ImVec2 c, float r)
{
    // The y difference is taken the other way round because screen y grows downwards: with c.y 200
    // and r 100, a pointer at y 150 gives 0.5.
    return ImVec2(PanPadClampUnit((mouse.x - c.x) / r), PanPadClampUnit((c.y - mouse.y) / r));
}

float PanPuckRadius(float r)
{
    return std::max(0.1f * r, 4.5f);
}

ImVec2 PanToggleDot(ImVec2 centre, float half, bool manual, float x, float y)
{
    if (!manual)
        return ImVec2(centre.x, centre.y - half);
    return ImVec2(centre.x + PanPadClampUnit(x) * half, centre.y - PanPadClampUnit(y) * half);
}

// [SECTION] drawing: card, pad

void DrawPanCard(ImDrawList* drawList, ImVec2 min, ImVec2 max)
{
    // Written as negated comparisons so that NaN corners are turned away as well as empty or
    // inverted ones.
    if (!drawList || !(max.x > min.x) || !(max.y > min.y))
        return;
    min = SnapPx(min);
    max = SnapPx(max);
    const ImU32 h = Col::FrameHover;
    // Brightens one channel by 40. Capping at 215 first keeps the sum within 255, so 230 becomes
    // 255 and nothing carries into the neighbouring channel.
    auto lift = [](ImU32 c, int shift) { return (ImU32)(std::min((int)((c >> shift) & 0xFF), 215) + 40) << shift; };
    const ImU32 outer = lift(h, IM_COL32_R_SHIFT) | lift(h, IM_COL32_G_SHIFT) | lift(h, IM_COL32_B_SHIFT) |
                        ((ImU32)0xFF << IM_COL32_A_SHIFT);
    const float px = DevicePixel();
    drawList->AddRectFilled(min, max, outer, 5.0f);
    // The inner fill is inset by one device pixel, which leaves the lighter fill beneath visible
    // as a border. The corner radius shrinks by the same amount so both curves stay concentric.
    drawList->AddRectFilled(ImVec2(min.x + px, min.y + px), ImVec2(max.x - px, max.y - px),
                            Col::WithAlpha(Col::PanelDark, 0xFF), std::max(0.0f, 5.0f - px));
}

namespace {

constexpr float kPanStripWidth = 14.0f;

ImU32 PanPadFade(ImU32 colour, float alpha)
{
    // Scales the alpha the colour already has: 200 at a style alpha of 0.5 becomes 100.
    return Col::WithAlpha(colour, (int)((float)((colour >> IM_COL32_A_SHIFT) & 0xFF) * alpha));
}

ImU32 PanPadMix(ImU32 a, ImU32 b, float t)
{
    const ImVec4 fa = ImGui::ColorConvertU32ToFloat4(a), fb = ImGui::ColorConvertU32ToFloat4(b);
    return ImGui::ColorConvertFloat4ToU32(ImVec4(fa.x + (fb.x - fa.x) * t, fa.y + (fb.y - fa.y) * t,
                                                 fa.z + (fb.z - fa.z) * t, fa.w + (fb.w - fa.w) * t));
}

// A small loudspeaker facing the pad: box and cone.
void DrawPanSpeakerIcon(ImDrawList* dl, ImVec2 at, float size, bool front, ImU32 ink)
{
    // For a front speaker the cone widens downwards, for a rear one upwards, so either faces a
    // well lying between the two rows.
    const float s = size * 0.5f, dir = front ? 1.0f : -1.0f;
    const ImVec2 boxMin(at.x - 0.22f * s, at.y - dir * 0.55f * s - 0.22f * s);
    dl->AddRectFilled(boxMin, ImVec2(boxMin.x + 0.44f * s, boxMin.y + 0.44f * s), ink, 1.0f);
    const float y0 = at.y - dir * 0.15f * s, y1 = at.y + dir * 0.6f * s;
    dl->AddQuadFilled(ImVec2(at.x - 0.22f * s, y0), ImVec2(at.x + 0.22f * s, y0), ImVec2(at.x + 0.6f * s, y1),
                      ImVec2(at.x - 0.6f * s, y1), ink);
}

} // namespace

// Works from the values passed in and never re-reads them: a pan or height sent through a callback
// shows once the caller passes it back in a later call. The speakers, pad and strip handle input
// first, and the puck is painted last, over the well.
void PanPad(ImVec2 centre, float radius, const char* id, float x, float y, float height,
            void (*onPan)(float x, float y), void (*onReset)(), void (*onHeight)(float height), ImU32 colour)
{
    PanPadFrame& f = g_panPadFrame;
    // Cleared ahead of the argument check, so a rejected call leaves drawn false instead of the
    // previous pad's data.
    f = PanPadFrame();
    if (!(radius > 0.0f) || !onPan || !onReset || !id)
        return;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Draw list colours ignore the style's alpha, so it is applied by hand through PanPadFade.
    // This is what dims the pad inside a disabled block.
    const float alpha = ImGui::GetStyle().Alpha;
    const float rim = PanPadRim(radius);
    const float r = PanPadWorkingRadius(radius);
    const ImVec2 c = PanPadCentre(centre, onHeight != nullptr);
    const PanShownValues v = PanPadShown(x, y, height);
    f.drawn = true;
    f.centre = c;
    f.r = r;
    const ImVec2 saved = ImGui::GetCursorScreenPos();
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    char itemId[96];

    // The well and its marks, clipped to itself.
    const ImVec2 wellMin(c.x - r, c.y - r), wellMax(c.x + r, c.y + r);
    ImVec2 inMin, inMax;
    DrawRecess(dl, wellMin, wellMax, 4.0f, PanPadFade(Col::CurveBg, alpha), false, &inMin, &inMax);
    dl->PushClipRect(inMin, inMax, true);
    dl->AddCircleFilled(c, 0.92f * r, PanPadFade(Col::WithAlpha(Col::Text, 10), alpha), 64);
    dl->AddCircleFilled(c, 0.46f * r, PanPadFade(Col::WithAlpha(Col::Text, 12), alpha), 48);
    dl->AddCircle(c, 0.46f * r, PanPadFade(Col::WithAlpha(Col::BorderLight, 110), alpha), 48, 1.0f);
    dl->AddCircle(c, 0.92f * r, PanPadFade(Col::WithAlpha(Col::BorderLight, 150), alpha), 64, 1.0f);
    const ImU32 guide = PanPadFade(Col::WithAlpha(Col::TextDim, 40), alpha);
    dl->AddLine(ImVec2(c.x - 0.92f * r, c.y), ImVec2(c.x + 0.92f * r, c.y), guide);
    dl->AddLine(ImVec2(c.x, c.y - 0.92f * r), ImVec2(c.x, c.y + 0.92f * r), guide);
    // Half the length of a guide line at half the well's reach, ended on the 0.92 circle:
    // sqrt(0.8464 - 0.25) = 0.772 of r.
    const float chord = std::sqrt(0.92f * 0.92f - 0.25f) * r;
    for (float k : {-0.5f, 0.5f}) {
        dl->AddLine(ImVec2(c.x + k * r, c.y - chord), ImVec2(c.x + k * r, c.y + chord), guide);
        dl->AddLine(ImVec2(c.x - chord, c.y + k * r), ImVec2(c.x + chord, c.y + k * r), guide);
    }
    dl->PopClipRect();

    ImGui::PushID(id);
    // Speakers: a press snaps the pan to the speaker, one step when it moves.
    PanSpeakerGains(v.x, v.y, f.gains);
    const float icon = 1.15f * rim;
    for (int i = 0; i < 5; i++) {
        const PanSpeaker& s = kPanSpeakers[i];
        const bool front = s.y > 0.0f;
        // Icons sit 1 px outside the well, above it for the front row and below it for the rear.
        // Pulling x in by 0.45 of an icon keeps the corner ones almost within the well's width.
        const ImVec2 at(c.x + s.x * (r - 0.45f * icon), front ? c.y - r - 0.5f * icon - 1.0f : c.y + r + 0.5f * icon + 1.0f);
        f.speakerMin[i] = ImVec2(at.x - 0.5f * icon, at.y - 0.5f * icon);
        f.speakerMax[i] = ImVec2(at.x + 0.5f * icon, at.y + 0.5f * icon);
        ImGui::SetCursorScreenPos(f.speakerMin[i]);
        std::snprintf(itemId, sizeof(itemId), "%s_%s", id, s.label);
        ImGui::InvisibleButton(itemId, ImVec2(icon, icon));
        // True just on the frame of the press, so moving the mouse while the button is held sends
        // no further pan. A pan already on the speaker records no undo step.
        if (ImGui::IsItemActivated()) {
            DragUndoArm();
            if (s.x != v.x || s.y != v.y) {
                DragUndoBeforeChange();
                onPan(s.x, s.y);
            }
        }
        if (ImGui::IsItemDeactivated())
            DragUndoEnd();
        const float g = f.gains[i];
        // The squared gains sum to 1, so g * g is the speaker's share of the power: a gain of 0.5
        // moves the ink a quarter of the way to full text colour.
        const ImU32 ink = ImGui::IsItemHovered() ? Col::Text : PanPadMix(Col::TextDim, Col::Text, g * g);
        if (g > 0.05f)
            dl->AddCircleFilled(at, 0.62f * icon, PanPadFade(Col::WithAlpha(Col::Accent, (int)(70.0f * g)), alpha), 24);
        DrawPanSpeakerIcon(dl, at, icon, front, PanPadFade(ink, alpha));
    }

    // The pad: a press places the pan under the pointer, the drag follows;
    // the step is pushed at the first change.
    ImGui::SetCursorScreenPos(wellMin);
    ImGui::InvisibleButton(id, ImVec2(2.0f * r, 2.0f * r));
    if (ImGui::IsItemActivated())
        DragUndoArm();
    // Also true on the frame of the press, so a plain click places the pan. Once the caller passes
    // the new pan back, holding the pointer still sends nothing more.
    if (ImGui::IsItemActive()) {
        const ImVec2 p = PanPadPointerToPan(mouse, c, r);
        if (p.x != v.x || p.y != v.y) {
            DragUndoBeforeChange();
            onPan(p.x, p.y);
        }
    }
    if (ImGui::IsItemDeactivated())
        DragUndoEnd();
    // The invisible button takes the left mouse button by default, so the right click is read
    // separately and arms no drag. Recording the undo step is left to onReset.
    if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Right))
        onReset();

    // The height strip: a drag sets the height, a right-click returns it to 0.
    if (onHeight) {
        f.strip = true;
        f.stripMin = ImVec2(c.x + r + 4.0f, c.y - r);
        f.stripMax = ImVec2(f.stripMin.x + kPanStripWidth, c.y + r);
        ImGui::SetCursorScreenPos(f.stripMin);
        std::snprintf(itemId, sizeof(itemId), "%s_hgt", id);
        ImGui::InvisibleButton(itemId, ImVec2(kPanStripWidth, 2.0f * r));
        if (ImGui::IsItemActivated())
            DragUndoArm();
        if (ImGui::IsItemActive()) {
            // Runs from 0 at the bottom edge to 1 at the top: on a strip 200 px high, a pointer 50
            // px above the bottom gives 0.25. Past either end the clamp below holds it.
            const float t = (f.stripMax.y - mouse.y) / (f.stripMax.y - f.stripMin.y);
            const float hNew = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
            if (hNew != v.height) {
                DragUndoBeforeChange();
                onHeight(hNew);
            }
        }
        if (ImGui::IsItemDeactivated())
            DragUndoEnd();
        if (ImGui::IsItemHovered()) {
            // A strip already at 0 changes nothing and records nothing.
            if (ImGui::IsMouseClicked(ImGuiMouseButton_Right) && v.height != 0.0f) {
                // A right click has no armed drag behind it, so the undo step is pushed here,
                // before onHeight changes the event.
                PushUndo();
                ui.projectModified = true;
                onHeight(0.0f);
            }
            std::snprintf(f.tooltip, sizeof(f.tooltip), "Height: %.0f%%", 100.0f * v.height);
            // The text holds a percent sign, so it goes in as an argument and not as the format.
            ThemedTooltip("%s", f.tooltip);
        }
        const float w = kPanStripWidth * 0.5f;
        dl->AddRectFilled(f.stripMin, f.stripMax, PanPadFade(Col::WithAlpha(Col::CurveBg, 0xFF), alpha), w);
        dl->AddRect(f.stripMin, f.stripMax, PanPadFade(Col::WithAlpha(Col::BorderLight, 90), alpha), w, 0, 1.0f);
        if (v.height > 0.001f) {
            const float top = f.stripMax.y - v.height * (f.stripMax.y - f.stripMin.y);
            // The cap on the top edge keeps the fill at least 2 px tall, so a height just above 0
            // stays visible.
            dl->AddRectFilled(ImVec2(f.stripMin.x + 2.0f, std::min(top, f.stripMax.y - 4.0f)),
                              ImVec2(f.stripMax.x - 2.0f, f.stripMax.y - 2.0f),
                              PanPadFade(Col::WithAlpha(colour ? colour : kPanDefaultPuck, 0xC8), alpha), w - 2.0f);
        }
    }
    ImGui::PopID();
    // Puts the cursor back where the caller had it, since placing the items moved it.
    ImGui::SetCursorScreenPos(saved);

    // The puck: larger as it rises, its shadow drifting off and fading.
    const float base = PanPuckRadius(r);
    // From 0.6 of base on the floor to the whole of base at full height: a base of 10 gives 6, 8
    // at half height, then 10.
    const float pr = base * (0.6f + 0.4f * v.height);
    // Uses the full base and not the current size, so changing the height never shifts the puck
    // sideways. With r 100 the base is 10 and the puck's centre stays within 86.5 of the well's
    // centre.
    const float keep = base + 3.5f;
    f.puck = ImVec2(std::clamp(c.x + v.x * r, c.x - r + keep, c.x + r - keep),
                    std::clamp(c.y - v.y * r, c.y - r + keep, c.y + r - keep));
    f.puckRadius = pr;
    f.puckFill = colour ? Col::WithAlpha(colour, 0xFF) : kPanDefaultPuck;
    dl->PushClipRect(inMin, inMax, true);
    const float off = 1.6f * base * v.height;
    // The shadow's alpha falls from 110 at height 0 to 44 at height 1, while its offset grows to
    // 1.6 of base along both axes.
    dl->AddCircleFilled(ImVec2(f.puck.x + off, f.puck.y + off), pr + 1.0f,
                        IM_COL32(0, 0, 0, (int)(110.0f * (1.0f - 0.6f * v.height) * alpha)), 24);
    dl->AddCircleFilled(f.puck, pr, PanPadFade(f.puckFill, alpha), 24);
    const ImU32 rimInk = colour ? Col::WithAlpha(Col::Text, 0xD2) : Col::WithAlpha(kPanDefaultPuck, 0x6E);
    dl->AddCircle(f.puck, pr, PanPadFade(rimInk, alpha), 24, 1.2f);
    dl->PopClipRect();
    DrawRecessOver(dl, inMin, inMax, false);
}
