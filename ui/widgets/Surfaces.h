#pragma once
// Sunken wells (fields, lists, lanes), raised cards (popovers) and the colour
// helpers that derive shades from packed palette colours. Every rectangle is
// snapped to device pixels; the draw list's anti-aliasing fringe is one
// device pixel while drawing.
#include <imgui.h>

// Adds amount to R, G and B, each clamped to 0..255; alpha unchanged.
ImU32 CapAdd(ImU32 colour, int amount);
// Multiplies R, G and B by factor, capped at 255 and truncated; alpha unchanged.
ImU32 CapShade(ImU32 colour, float factor);
// The fill of a well for a control of that colour on the current surface.
ImU32 WellFill(ImU32 colour);
// The surface controls are drawn on: g_capSurface, or Col::Panel when unset.
ImU32 CapSurface();

void DrawRaisedCard(ImDrawList* list, ImVec2 min, ImVec2 max, ImU32 fill, float rounding, bool border);
// Draws the well and returns its content rectangle through the out-arguments
// (either may be null).
void DrawRecess(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, ImU32 tint, bool strong,
                ImVec2* outInnerMin = nullptr, ImVec2* outInnerMax = nullptr);
// The inner shadow, drawn over content already drawn into the content rectangle.
void DrawRecessOver(ImDrawList* list, ImVec2 innerMin, ImVec2 innerMax, bool strong);
void RecessContentRect(ImVec2 min, ImVec2 max, ImVec2* outInnerMin, ImVec2* outInnerMax);

// Device-pixel snapping: the framebuffer scale (1 when not positive), one
// device pixel in points, and a coordinate rounded to the pixel grid (halves
// away from zero).
float PixelScale();
inline float DevicePixel() { return 1.0f / PixelScale(); }
float SnapPx(float v);
ImVec2 SnapPx(ImVec2 v);

// Sets a draw list's anti-aliasing fringe to one device pixel for its lifetime.
struct FringeScope {
    ImDrawList* list;
    float saved;
    explicit FringeScope(ImDrawList* l);
    ~FringeScope();
    FringeScope(const FringeScope&) = delete;
    FringeScope& operator=(const FringeScope&) = delete;
};
