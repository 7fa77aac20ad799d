/*
 * Draws an event's curve as a filled lane with a line or a weight-coloured band, plus the coverage
 * rail. DrawCurveLane cuts the event to its visible span and builds a memo key from what the
 * picture depends on; when the memo cannot serve it, DrawCurveLaneMade samples the curve and emits
 * the geometry. Spans under 8 px skip the memo. WeightCurveBand, CoverageRail and kBandGuides also
 * serve the curve editor, so a change to them shows in both places. Several functions write
 * vertices straight into ImGui's buffers and must fill exactly what they reserve.
 */
#include "ui/events/CurveLane.h"

#include "model/SyncEvent.h"
#include "platform/NumConv.h"
#include "ui/widgets/DrawMemo.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Theme.h"
#include "ui/widgets/WeightColors.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Steps of 2 px below 360 px give at most 179 segments, wider spans about 120.
constexpr int kMaxSegments = 180;

ImU32 WeightColour(float v, int alpha) { return Col::WithAlpha(Col::WeightColor(v), alpha); }

float Length(ImVec2 v) { return std::sqrt(v.x * v.x + v.y * v.y); }
ImVec2 Sub(ImVec2 a, ImVec2 b) { return ImVec2(a.x - b.x, a.y - b.y); }
ImVec2 Add(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

// The visible part of the event's extent; false when there is none to draw.
bool VisibleSpan(float xStart, float xEnd, float clipMin, float clipMax, float* a, float* b)
{
    // Written as a negation so that a NaN extent is rejected too. The minimum of 2 also keeps
    // CurveLaneValue from dividing by zero.
    if (!(xEnd - xStart >= 2.0f)) return false;
    *a = std::max(clipMin, xStart);
    *b = std::min(clipMax, xEnd);
    return *b > *a;
}

DrawMemo& CurveMemo()
{
    // One memo shared by all lanes, created on first use.
    static DrawMemo s_curveMemo;
    return s_curveMemo;
}

} // namespace

CurveSteps CurveLaneSteps(float visibleWidth)
{
    CurveSteps s;
    // A 240 px span gives step 2 and 120 segments; 600 px gives step 5 and again 120.
    s.step = Num::ClampToInt<int>(visibleWidth / 120.0f, 0, INT32_MAX);
    if (s.step < 3) s.step = 2;
    s.segments = Num::ClampToInt<int>(visibleWidth / (float)s.step, 0, kMaxSegments);
    return s;
}

float CurveLaneValue(const Curve& curve, float x, float xStart, float xEnd, float scale, float offset)
{
    // Maps x over the event's whole extent, not the visible part, so scrolling does not shift the
    // curve: halfway gives sample position 127.5. NaN is replaced before CurveAt, as clamp would
    // keep it.
    const float t = (x - xStart) / (xEnd - xStart) * 255.0f;
    const float v = CurveAt(curve, std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 255.0f)) * scale + offset;
    return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}

ImVec2 BandNormal(const ImVec2* p, int n, int i, float hw)
{
    // The direction at a point runs between its two neighbours, or along the single adjoining
    // segment at an end. Needs n of at least 2.
    const ImVec2 t = i == 0 ? Sub(p[1], p[0]) : i == n - 1 ? Sub(p[n - 1], p[n - 2]) : Sub(p[i + 1], p[i - 1]);
    const float len = Length(t);
    // Coinciding points have no direction; a vertical normal avoids dividing by zero.
    if (len < 0.00001f) return ImVec2(0.0f, -hw);
    float f = 1.0f;
    if (i > 0 && i < n - 1) {
        const ImVec2 d0 = Sub(p[i], p[i - 1]), d1 = Sub(p[i + 1], p[i]);
        const float l0 = Length(d0), l1 = Length(d1);
        if (l0 >= 0.00001f && l1 >= 0.00001f) {
            const float cosine = (d0.x * d1.x + d0.y * d1.y) / (l0 * l1);
            // Half-angle formula: c is the cosine of half the turn, and 1 / c lengthens the normal
            // so the band keeps its width round a corner. A right angle has cosine 0, so c is 0.71
            // and f 1.41. The max absorbs rounding below -1.
            const float c = std::sqrt(std::max(0.0f, (cosine + 1.0f) * 0.5f));
            // A sharp turn would throw the mitre far out: cap it.
            f = c > 0.25f ? std::min(2.0f, 1.0f / c) : 2.0f;
        }
    }
    return ImVec2(-t.y / len * hw * f, t.x / len * hw * f);
}

// Builds a soft-edged strip: each point gets four vertices across the line, transparent, full,
// full, transparent. The outer two lie one unit beyond the core, and that ramp does the
// anti-aliasing. The points and values arrays must both hold n entries.
void WeightCurveBand(ImDrawList* list, const ImVec2* points, const float* values, int n, float alpha,
                     float thickness, float alphaBase)
{
    if (n <= 1) return;
    // Four vertices a point: 16-bit indices hold bands of up to 16,383 points.
    n = std::min(n, 16383);
    const int opacity = Num::ClampToInt<int>(alpha * alphaBase, 0, 255);
    // Half the opaque core, with one unit of the thickness left to the soft edges: 1.8 gives 0.4,
    // while 1.5 would give 0.25 and is raised to 0.35.
    const float hw = std::max(0.35f, (thickness - 1.0f) * 0.5f);
    std::vector<ImU32> colours((size_t)n);
    std::vector<ImVec2> normals((size_t)n);
    for (int i = 0; i < n; i++) {
        colours[(size_t)i] = WeightColour(values[i], opacity);
        normals[(size_t)i] = BandNormal(points, n, i, hw);
    }

    // 18 indices a segment: three quads of two triangles each.
    const int vtx = n * 4, idx = (n - 1) * 18;
    // Reserving can move the buffers and restart the vertex index, so the write pointers and
    // _VtxCurrentIdx are read only after it.
    list->PrimReserve(idx, vtx);
    const ImVec2 uv = list->_Data->TexUvWhitePixel;
    ImDrawVert* v = list->_VtxWritePtr;
    for (int i = 0; i < n; i++) {
        const ImVec2 p = points[i], nrm = normals[(size_t)i];
        const float len = Length(nrm);
        const ImVec2 f = len < 0.00001f ? ImVec2(0.0f, 1.0f) : ImVec2(nrm.x / len, nrm.y / len);
        // Same colour with zero alpha, so the edge fades out without shifting towards black.
        const ImU32 full = colours[(size_t)i], clear = full & ~IM_COL32_A_MASK;
        const ImVec2 pos[4] = {Sub(Sub(p, nrm), f), Sub(p, nrm), Add(p, nrm), Add(Add(p, nrm), f)};
        const ImU32 col[4] = {clear, full, full, clear};
        for (int k = 0; k < 4; k++, v++) {
            v->pos = pos[k];
            v->uv = uv;
            v->col = col[k];
        }
    }
    const unsigned int base = list->_VtxCurrentIdx;
    ImDrawIdx* out = list->_IdxWritePtr;
    for (int i = 0; i + 1 < n; i++) {
        const unsigned int a = base + (unsigned int)i * 4, b = a + 4;
        for (unsigned int e = 0; e < 3; e++) { // lower edge, core, upper edge
            // For the first segment the core, e = 1, uses vertices 1, 2, 6 and 1, 6, 5 counted
            // from base.
            const ImDrawIdx quad[6] = {(ImDrawIdx)(a + e), (ImDrawIdx)(a + e + 1), (ImDrawIdx)(b + e + 1),
                                       (ImDrawIdx)(a + e), (ImDrawIdx)(b + e + 1), (ImDrawIdx)(b + e)};
            for (ImDrawIdx q : quad) *out++ = q;
        }
    }
    // Direct writes bypass ImGui's own bookkeeping. Without these updates the next primitive would
    // overwrite the band or index the wrong vertices.
    list->_VtxWritePtr = v;
    list->_IdxWritePtr = out;
    list->_VtxCurrentIdx += (unsigned int)vtx;
}

float CoverageSegmentValue(const float* values, int n, int s)
{
    const int j = s * n / 20;
    // Takes at least one value even when n is below 20, so neighbouring segments may share one:
    // with n = 8, segment 5 reads value 2. With n = 40 each segment reads two. The largest wins,
    // so a short peak is not averaged away.
    const int e = std::min(std::max(j + 1, (s + 1) * n / 20), n);
    float v = 0.0f;
    for (int k = j; k < e; k++)
        if (values[k] > v) v = std::min(values[k], 1.0f); // NaN never compares greater
    return v;
}

void CoverageRail(ImDrawList* list, float x, float y, float height, float width, const float* values, int n,
                  float alpha)
{
    // The negated comparisons reject NaN sizes as well.
    if (!(height > 4.0f) || !(width > 1.0f) || !values || n < 2) return;
    const int groove = Num::ToInt<int>(40.0f * alpha);
    if (groove > 0) list->AddRectFilled(ImVec2(x, y + 2), ImVec2(x + 1, y + height - 2), Col::WithAlpha(Col::TextDim, groove));
    const float sh = height / 20.0f, bh = std::max(2.0f, sh - 2.0f);
    for (int s = 0; s < 20; s++) {
        const float v = CoverageSegmentValue(values, n, s);
        if (v <= 0.001f) continue;
        const int opacity = Num::ToInt<int>((v * 130.0f + 90.0f) * alpha);
        if (opacity <= 0) continue;
        // Segment 0 is the lowest. At height 100 each slot is 5 high and its bar 3, so the first
        // bar runs from y + 96 to y + 99.
        const float y0 = y + (1.0f - (float)(s + 1) / 20.0f) * height + (sh - bh) * 0.5f;
        // The power below 1 lengthens the bars of weak values: at width 16, v = 0.5 gives about 10
        // instead of 8.5, and v = 1 gives 15.
        list->AddRectFilled(ImVec2(x, y0), ImVec2(x + 2 + (width - 3) * std::pow(v, 0.7f), y0 + bh),
                            Col::WithAlpha(Col::Text, opacity), 1.0f);
    }
}

void DrawCurveLaneMade(ImDrawList* list, const Curve& curve, float xStart, float xEnd, float top, float height,
                       float clipMin, float clipMax, ImU32 colour, bool emphasised, float scale, float offset,
                       bool weightColoured, float alpha, const float* coverage, int coverageCount, float railX)
{
    float a = 0, b = 0;
    if (!VisibleSpan(xStart, xEnd, clipMin, clipMax, &a, &b)) return;
    if (coverage && coverageCount >= 2) CoverageRail(list, railX + 3, top, height, 16, coverage, coverageCount, alpha);
    const CurveSteps st = CurveLaneSteps(b - a);
    const int m = st.segments;
    // The rail is already drawn by now, so a span too narrow for a segment still shows its
    // coverage.
    if (m == 0) return;

    // Sized by kMaxSegments, the limit CurveLaneSteps clamps to; raising one without the other
    // would overrun these arrays.
    ImVec2 pts[kMaxSegments + 1];
    float vals[kMaxSegments + 1];
    for (int k = 0; k <= m; k++) {
        const float x = a + (float)k * (float)st.step;
        vals[k] = CurveLaneValue(curve, x, xStart, xEnd, scale, offset);
        pts[k] = ImVec2(x, top + (1.0f - vals[k]) * height);
    }

    const float bottom = top + height;
    const ImVec2 uv = list->_Data->TexUvWhitePixel;
    const ImU32 plainFill = Col::WithAlpha(colour, Num::ToInt<int>((emphasised ? 55.0f : 30.0f) * alpha));
    const int weightFill = Num::ToInt<int>((emphasised ? 80.0f : 50.0f) * alpha);
    // Must match the loop exactly: m quads of six indices and four vertices.
    list->PrimReserve(m * 6, m * 4);
    for (int k = 0; k < m; k++) {
        const ImU32 fill = weightColoured ? WeightColour((vals[k] + vals[k + 1]) * 0.5f, weightFill) : plainFill;
        list->PrimQuadUV(pts[k], pts[k + 1], ImVec2(pts[k + 1].x, bottom), ImVec2(pts[k].x, bottom), uv, uv, uv, uv,
                         fill);
    }

    if (weightColoured) {
        WeightCurveBand(list, pts, vals, m + 1, alpha, emphasised ? 1.5f : 1.2f, emphasised ? 215.0f : 150.0f);
    } else {
        const ImU32 line = Col::WithAlpha(colour, Num::ToInt<int>((emphasised ? 220.0f : 140.0f) * alpha));
        list->AddPolyline(pts, m + 1, line, ImDrawFlags_None, emphasised ? 1.8f : 1.2f);
    }
}

void DrawCurveLane(ImDrawList* list, const Curve& curve, float xStart, float xEnd, float top, float height,
                   float clipMin, float clipMax, ImU32 colour, bool emphasised, float scale, float offset,
                   bool weightColoured, float alpha, const float* coverage, int coverageCount, float railX)
{
    float a = 0, b = 0;
    if (!VisibleSpan(xStart, xEnd, clipMin, clipMax, &a, &b)) return;
    // So few segments are drawn directly, without hashing the curve for a key.
    if (b - a < 8.0f) {
        DrawCurveLaneMade(list, curve, xStart, xEnd, top, height, clipMin, clipMax, colour, emphasised, scale, offset,
                          weightColoured, alpha, coverage, coverageCount, railX);
        return;
    }
    // The key must hold everything DrawCurveLaneMade reads. An input left out would let an old
    // picture be replayed after that input changed. The theme generation stands for the palette
    // colours, which are not arguments.
    DrawMemoKey k;
    k.AddListLook(list);
    k.Add((uint32_t)g_themeGen);
    k.AddFloat(xStart);
    k.AddFloat(xEnd);
    k.AddFloat(top);
    k.AddFloat(height);
    k.AddFloat(clipMin);
    k.AddFloat(clipMax);
    k.Add(colour);
    k.AddBool(emphasised);
    k.AddFloat(scale);
    k.AddFloat(offset);
    k.AddBool(weightColoured);
    k.AddFloat(alpha);
    k.AddFloat(railX);
    k.Add((uint32_t)coverageCount);
    k.AddBool(coverage != nullptr);
    // Hashes the samples rather than the address, because curves are edited in place.
    k.Add64(MemoContentHash(curve.data(), sizeof(float) * curve.size(), kMemoSeedData));
    if (coverage && coverageCount > 0)
        k.Add64(MemoContentHash(coverage, sizeof(float) * (size_t)coverageCount, 0));
    // The weight colours are preferences, changed without a theme change.
    if (weightColoured) {
        k.Add(g_weightLow);
        k.Add(g_weightMid);
        k.Add(g_weightHigh);
    }
    DrawMemoUse use;
    // True means there is nothing left to draw, and End is not called. Otherwise the drawing has
    // to stay between Begin and End.
    if (use.Begin(CurveMemo(), list, k)) return;
    DrawCurveLaneMade(list, curve, xStart, xEnd, top, height, clipMin, clipMax, colour, emphasised, scale, offset,
                      weightColoured, alpha, coverage, coverageCount, railX);
    use.End();
}

// A muted event has none. weightAny removes a Bloom's curve, but a Contour keeps one if its
// intensity is Drawn; a Scatter depends on Drawn alone, and Fill and Bed qualify regardless of
// both.
bool EventHasDrawableCurve(const SyncEvent& event)
{
    if (event.muted) return false;
    const bool drawnPath = event.intensityMode == IntensityMode::Drawn;
    switch (event.shape) {
    case ShapeType::Scatter: return drawnPath;
    case ShapeType::Bloom: return !event.weightAny;
    case ShapeType::Contour: return !event.weightAny || drawnPath;
    case ShapeType::Fill:
    case ShapeType::Bed: return true;
    default: return false; // Spot, Clip, and any value outside the shapes
    }
}

// Each value is the middle of a band 0.2 high, so the labels fall between the editor's guide lines
// at 0.2, 0.4, 0.6 and 0.8. CurveToggleSlot relies on the top row being at 0.9.
const BandGuide kBandGuides[5] = {
    {0.9f, "Air", "6k"}, {0.7f, "High", "2k"}, {0.5f, "Mid", "750"}, {0.3f, "Low", "150"}, {0.1f, "Sub", "20"},
};
