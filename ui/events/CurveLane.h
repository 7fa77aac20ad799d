#pragma once
// Drawing of curve lanes: one event's weight or intensity curve over its
// extent as a filled area and a line, plain or coloured by sound weight, with
// an optional coverage rail beside it; the weight-coloured band and the rail
// on their own, which the inspector's curve views use too. UI thread only.
#include "model/Curve.h"

#include <imgui.h>

struct SyncEvent;

// Draws curve over xStart..xEnd in the lane top..top+height, cut to the
// visible clipMin..clipMax (screen pixels). Each value v shows as
// clamp(v * scale + offset, 0, 1), 0 at the lane's bottom. colour's alpha is
// ignored; emphasised draws stronger; weightColoured colours by the value;
// alpha scales every opacity. coverage (coverageCount values, may be null)
// draws a rail at railX. Unchanged lanes are replayed from a draw memo.
void DrawCurveLane(ImDrawList* list, const Curve& curve, float xStart, float xEnd, float top, float height,
                   float clipMin, float clipMax, ImU32 colour, bool emphasised, float scale, float offset,
                   bool weightColoured, float alpha, const float* coverage, int coverageCount, float railX);

// The same drawing without the memo.
void DrawCurveLaneMade(ImDrawList* list, const Curve& curve, float xStart, float xEnd, float top, float height,
                       float clipMin, float clipMax, ImU32 colour, bool emphasised, float scale, float offset,
                       bool weightColoured, float alpha, const float* coverage, int coverageCount, float railX);

// An anti-aliased band through n points whose colour follows the weight of
// values[i] at every point, at opacity trunc(alpha * alphaBase), thickness
// pixels wide plus a one-pixel soft edge each side.
void WeightCurveBand(ImDrawList* list, const ImVec2* points, const float* values, int n, float alpha,
                     float thickness, float alphaBase);

// A small bar chart of n coverage values (0..1, the first at the bottom) in
// the box at (x, y), width by height, over a thin groove.
void CoverageRail(ImDrawList* list, float x, float y, float height, float width, const float* values, int n,
                  float alpha);

// Whether the event has a curve to show and draw: never for Spot, Clip or
// muted events; a Scatter only with a drawn path; Bloom and Contour unless
// their weight is bypassed (a Contour with a drawn path always); Fill and Bed
// always.
bool EventHasDrawableCurve(const SyncEvent& event);

// [SECTION] the maths, exposed for tests

// Segment width (pixels) and count for a visible span of the given width:
// about 120 segments, never steps under 2 px. segments is 0 when nothing fits.
struct CurveSteps {
    int step = 2;
    int segments = 0;
};
CurveSteps CurveLaneSteps(float visibleWidth);

// The shown value (0..1) of the curve at screen x.
float CurveLaneValue(const Curve& curve, float x, float xStart, float xEnd, float scale, float offset);

// Offset from points[i] to the band's edge: the normal scaled by the half
// width hw, mitred at inner points up to twice hw.
ImVec2 BandNormal(const ImVec2* points, int n, int i, float hw);

// The value of rail segment s (0..19, 0 at the bottom): the largest of its
// values clamped to 0..1 (NaN counts as 0).
float CoverageSegmentValue(const float* values, int n, int s);

// The band guide table of the Weight lanes and the curve editor: level, left
// and right label.
struct BandGuide {
    float value;
    const char* name;
    const char* frequency;
};
extern const BandGuide kBandGuides[5];
