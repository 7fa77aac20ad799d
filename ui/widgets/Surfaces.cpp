/*
 * Layers rectangles into sunken wells and raised cards, with shades derived from the current
 * surface. A well takes two passes: DrawRecess lays the frame and fill and returns the content
 * rectangle, the caller draws its content there, and DrawRecessOver adds the shadow on top.
 * DrawRecess snaps its corners, while DrawRecessOver uses the rectangle as given and so expects
 * the snapped one.
 */
#include "ui/widgets/Surfaces.h"

#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Theme.h"

#include <algorithm>
#include <cmath>

namespace {

int R(ImU32 c) { return (int)(c & 0xFF); }
int G(ImU32 c) { return (int)((c >> 8) & 0xFF); }
int B(ImU32 c) { return (int)((c >> 16) & 0xFF); }
int A(ImU32 c) { return (int)(c >> 24); }

// Accepts channel values outside 0..255, so callers can add freely: 250 + 40 ends at 255 instead
// of carrying into the next channel.
ImU32 Pack(int r, int g, int b, int a)
{
    auto cl = [](int v) { return (ImU32)std::clamp(v, 0, 255); };
    return cl(r) | (cl(g) << 8) | (cl(b) << 16) | (cl(a) << 24);
}

} // namespace

ImU32 CapAdd(ImU32 c, int amount)
{
    return Pack(R(c) + amount, G(c) + amount, B(c) + amount, A(c));
}

ImU32 CapShade(ImU32 c, float factor)
{
    auto m = [factor](int v) { return (int)std::min(255.0f, (float)v * factor); };
    return Pack(m(R(c)), m(G(c)), m(B(c)), A(c));
}

ImU32 CapSurface()
{
    // Zero counts as unset, so fully transparent black cannot serve as a surface.
    return g_capSurface ? g_capSurface : Col::Panel;
}

ImU32 WellFill(ImU32 colour)
{
    int hi = std::max({R(colour), G(colour), B(colour)});
    int lo = std::min({R(colour), G(colour), B(colour)});
    // A spread above 20 between channels counts as a real tint, which is only darkened: (60, 60,
    // 90) has a spread of 30. Near-greys are rebuilt from the surface instead.
    if (hi - lo > 20)
        return CapShade(colour, 0.78f);
    ImU32 surface = CapSurface();
    bool dark = IsDarkColour(surface);
    ImU32 base = CapShade(surface, dark ? 0.78f : 0.93f);
    // On dark surfaces, a control lighter than FrameBg gets a slightly lighter well: red 8 higher
    // lifts it by 4, 12 or more by 6, and a darker one by 0.
    int lift = dark ? std::min(12, std::max(0, R(colour) - R(Col::FrameBg))) / 2 : 0;
    return Col::WithAlpha(CapAdd(base, lift), A(colour));
}

float PixelScale()
{
    // The horizontal scale serves both axes. Falling back to 1 keeps DevicePixel and SnapPx from
    // dividing by zero.
    float s = ImGui::GetCurrentContext() ? ImGui::GetIO().DisplayFramebufferScale.x : 1.0f;
    return s > 0.0f ? s : 1.0f;
}

float SnapPx(float v)
{
    float s = PixelScale();
    // At scale 2, 10.3 becomes round(20.6) / 2 = 10.5.
    return std::round(v * s) / s; // std::round: halves away from zero
}

ImVec2 SnapPx(ImVec2 v) { return ImVec2(SnapPx(v.x), SnapPx(v.y)); }

FringeScope::FringeScope(ImDrawList* l) : list(l), saved(l->_FringeScale)
{
    list->_FringeScale = DevicePixel();
}

FringeScope::~FringeScope() { list->_FringeScale = saved; }

void DrawRaisedCard(ImDrawList* list, ImVec2 min, ImVec2 max, ImU32 fill, float rounding, bool border)
{
    FringeScope fringe(list);
    min = SnapPx(min);
    max = SnapPx(max);
    float px = DevicePixel();
    // Drawn before the card and 2 lower, so only its lower rim stays visible.
    list->AddRectFilled(ImVec2(min.x, min.y + 2), ImVec2(max.x, max.y + 2), IM_COL32(0, 0, 0, 80), rounding + 1);
    list->AddRectFilled(min, max, fill, rounding);
    // The highlight runs between the corner curves and is left out when the rounding leaves no
    // straight edge.
    if (max.x - rounding > min.x + rounding)
        list->AddRectFilled(ImVec2(min.x + rounding, min.y + 1), ImVec2(max.x - rounding, min.y + 1 + px),
                            IM_COL32(255, 255, 255, 30));
    if (border)
        list->AddRect(ImVec2(min.x + 1.5f, min.y + 1.5f), ImVec2(max.x - 1.5f, max.y - 1.5f),
                      Col::WithAlpha(Col::Text, 150), rounding, 0, 1.0f);
}

void RecessContentRect(ImVec2 min, ImVec2 max, ImVec2* outInnerMin, ImVec2* outInnerMax)
{
    ImVec2 a = SnapPx(min), b = SnapPx(max);
    // At scale 1, corners (10, 10) and (50, 30) give (12, 12) and (49, 29); at scale 2 they give
    // (11.5, 11.5) and (48.5, 29).
    if (outInnerMin) *outInnerMin = SnapPx(ImVec2(a.x + 1.5f, a.y + 1.5f));
    if (outInnerMax) *outInnerMax = SnapPx(ImVec2(b.x - 1.5f, b.y - 1.0f));
}

void DrawRecess(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, ImU32 tint, bool strong,
                ImVec2* outInnerMin, ImVec2* outInnerMax)
{
    FringeScope fringe(list);
    min = SnapPx(min);
    max = SnapPx(max);
    float px = DevicePixel();
    ImU32 s = CapSurface();
    ImU32 lip, edge, fill;
    if (IsDarkColour(s)) {
        lip = CapAdd(s, strong ? 40 : 28);
        edge = CapShade(s, 0.62f);
        fill = CapShade(tint, strong ? 0.25f : 0.5f);
    } else {
        // Capping at 225 before adding 30 keeps each channel within 255. The alpha of 0 is
        // replaced by the tint's below.
        lip = Pack(std::min(R(s), 225) + 30, std::min(G(s), 225) + 30, std::min(B(s), 225) + 30, 0);
        edge = CapShade(s, 0.82f);
        fill = CapShade(tint, 0.78f);
    }
    lip = Col::WithAlpha(lip, A(tint));
    edge = Col::WithAlpha(edge, A(tint));
    // Painted back to front: the edge stops 1 short of the bottom, leaving a strip of lip there,
    // and the fill is inset so the edge shows at the top and sides.
    list->AddRectFilled(min, max, lip, rounding);
    list->AddRectFilled(min, ImVec2(max.x, max.y - 1), edge, rounding);
    list->AddRectFilled(ImVec2(min.x + px, min.y + px), ImVec2(max.x - px, max.y - 1), fill,
                        std::max(0.0f, rounding - px));
    ImVec2 innerMin, innerMax;
    RecessContentRect(min, max, &innerMin, &innerMax);
    if (A(tint) != 0)
        list->AddRectFilled(innerMin, innerMax, tint);
    if (outInnerMin) *outInnerMin = innerMin;
    if (outInnerMax) *outInnerMax = innerMax;
}

void DrawRecessOver(ImDrawList* list, ImVec2 innerMin, ImVec2 innerMax, bool strong)
{
    float px = DevicePixel();
    float height = innerMax.y - innerMin.y;
    // A well under four device pixels high has no room for the shadow lines.
    if (height < 4.0f * px)
        return;
    FringeScope fringe(list);
    list->AddRectFilled(innerMin, ImVec2(innerMax.x, innerMin.y + px), IM_COL32(0, 0, 0, strong ? 200 : 130));
    ImU32 side = IM_COL32(0, 0, 0, strong ? 170 : 100);
    list->AddRectFilled(innerMin, ImVec2(innerMin.x + px, innerMax.y), side);
    list->AddRectFilled(ImVec2(innerMax.x - px, innerMin.y), innerMax, side);
    float h = strong ? 2.0f : 1.5f;
    // The soft shadow under the top line needs a height above 6 when strong and 4.5 otherwise, so
    // it stays in the upper part of the well.
    if (height > 3.0f * h) {
        ImU32 top = IM_COL32(0, 0, 0, strong ? 90 : 50), bottom = IM_COL32(0, 0, 0, 0);
        list->AddRectFilledMultiColor(ImVec2(innerMin.x, innerMin.y + px), ImVec2(innerMax.x, innerMin.y + px + h),
                                      top, top, bottom, bottom);
    }
    list->AddRectFilled(ImVec2(innerMin.x, innerMax.y - px), innerMax, IM_COL32(0, 0, 0, strong ? 120 : 70));
}
