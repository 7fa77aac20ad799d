// [SECTION] geometry
// [SECTION] drawing
// [SECTION] input
#include "ui/events/CurveEditor.h"

#include "model/EditCommands.h"
#include "model/UIState.h"
#include "ui/events/CurveLane.h"
#include "ui/events/CurvePaint.h"
#include "ui/events/DragUndo.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/WeightColors.h"

#include <algorithm>
#include <cmath>

namespace {

// Default stroke hook. EditableCurve calls it before the first sample of a stroke is written, so
// the undo step can hold the curve as it was; DragUndoEnd closes the step when the stroke ends.
void CurveStrokeUndo()
{
    DragUndoArm();
    DragUndoBeforeChange();
}

// One stroke at a time for the whole program.
bool sPainting = false;
// Identifies the stroke's curve by address only and is never dereferenced, so it may outlive the
// curve.
Curve* sPaintCurve = nullptr;
float sLastT = -1.0f, sLastV = -1.0f;
// 256 and -1 form an empty range: the max lies below the min until something is painted.
int sMinIdx = 256, sMaxIdx = -1;

ImFont* EditorLabelFont() { return ImGui::GetFont(); }
float EditorLabelSize() { return ImGui::GetFontSize() * 0.8f; }

// t is a sample position, 0..255, not a fraction. NaN becomes 0 because clamp would let it through
// to the vertex positions.
float EditorValueAt(const Curve& c, float t, float scale, float offset)
{
    const float v = CurveAt(c, t) * scale + offset;
    return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}

int EditorAlpha(float base, float opacity) { return std::clamp((int)(base * opacity), 0, 255); }

} // namespace

void (*g_curveStrokeBeginHook)() = CurveStrokeUndo;

// [SECTION] geometry

CurvePlot CurvePlotRect(ImVec2 pos, ImVec2 size)
{
    const float s = PixelScale(), d = 2.0f / s;
    CurvePlot p;
    p.min.x = SnapPx(SnapPx(pos.x) + 1.5f) + d + 0.9f;
    p.min.y = SnapPx(SnapPx(pos.y) + 1.5f) + 2.0f + d + 0.9f;
    p.max.x = SnapPx(SnapPx(pos.x + size.x) - 1.5f) - d - 0.9f;
    p.max.y = SnapPx(SnapPx(pos.y + size.y) - 1.0f) - d - 0.9f;
    // A tiny editor could turn the rectangle inside out. At least one unit each way keeps the
    // divisions by its width and height valid in drawing and painting.
    p.max.x = std::max(p.max.x, p.min.x + 1.0f);
    p.max.y = std::max(p.max.y, p.min.y + 1.0f);
    return p;
}

// Goes through CurvePlotRect, so markers line up with the drawn samples. The fraction is not
// clamped: a value outside 0..1 lands beside the plot.
float CurveLaneTimeX(ImVec2 pos, ImVec2 size, float fraction)
{
    const CurvePlot p = CurvePlotRect(pos, size);
    return p.min.x + std::max(p.max.x - p.min.x, 1.0f) * fraction;
}

ImVec2 CurveToggleSlot(ImVec2 pos, ImVec2 size, float /*opacity*/)
{
    ImVec2 innerMin, innerMax;
    RecessContentRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), &innerMin, &innerMax);
    const CurvePlot p = CurvePlotRect(pos, size);
    // "6k" is the frequency label on the top band row, the row this slot shares. The 3 matches the
    // label's right margin in DrawEditorBody, 4 is the gap and 16 the slot's own width.
    const float w = std::ceil(EditorLabelFont()->CalcTextSizeA(EditorLabelSize(), FLT_MAX, 0.0f, "6k").x);
    return ImVec2(std::floor(innerMax.x - 3.0f - w - 4.0f - 16.0f),
                  std::floor(p.min.y + 0.1f * (p.max.y - p.min.y) - 8.0f));
}

bool PowerToggleHit(const char* id, ImVec2 pos, bool* hovered, bool* held, float size)
{
    ImGui::SetCursorScreenPos(pos);
    const bool clicked = SafeInvisibleButton(id, ImVec2(size, size));
    // Hover and held state belong to ImGui's last item, so they are read before any other item is
    // submitted.
    if (hovered)
        *hovered = ImGui::IsItemHovered();
    if (held)
        *held = ImGui::IsItemActive();
    return clicked;
}

// Returns the stroke state to its initial values and leaves the undo step alone; EditableCurve
// calls DragUndoEnd itself after a normal end. If the mouse and Alt are still held, the next frame
// that may paint starts a new stroke.
void ResetCurveEditorStroke()
{
    sPainting = false;
    sPaintCurve = nullptr;
    sLastT = sLastV = -1.0f;
    sMinIdx = 256;
    sMaxIdx = -1;
}

// [SECTION] drawing

namespace {

void DrawEditorBody(ImDrawList* dl, const Curve& curve, ImU32 colour, bool weightMode, ImVec2 pos, ImVec2 size,
                    float offset, float scale, float opacity, const float* coverage, int coverageCount,
                    bool noInnerShadow)
{
    const ImVec2 wmin = SnapPx(pos), wmax = SnapPx(ImVec2(pos.x + size.x, pos.y + size.y));
    ImVec2 innerMin, innerMax;
    DrawRecess(dl, wmin, wmax, 3.0f, Col::CurveBg, false, &innerMin, &innerMax);
    dl->PushClipRect(wmin, wmax, true);
    const CurvePlot p = CurvePlotRect(pos, size);
    const float pw = p.max.x - p.min.x, ph = p.max.y - p.min.y;

    // Band names start right of this edge, so they move over when a rail is drawn. The rail takes
    // a tenth of the inner width, up to 16: 120 wide gives 12.
    float railRight = innerMin.x;
    if (coverage && coverageCount > 1) {
        const float rw = std::min(0.1f * (innerMax.x - innerMin.x), 16.0f);
        CoverageRail(dl, innerMin.x + 1.0f, innerMin.y, innerMax.y - innerMin.y, rw, coverage, coverageCount, opacity);
        railRight = innerMin.x + 1.0f + rw;
    }
    if (weightMode) {
        const ImU32 guide = Col::WithAlpha(Col::Text, EditorAlpha(30.0f, opacity));
        for (float v : {0.2f, 0.4f, 0.6f, 0.8f}) {
            const float y = std::floor(p.min.y + (1.0f - v) * ph); // a crisp pixel row
            dl->AddRectFilled(ImVec2(p.min.x, y), ImVec2(p.max.x, y + 1.0f), guide);
        }
    }

    // One quad per column of 2 px or more, never one per sample.
    int step = (int)(pw / 120.0f);
    // A 300 px plot gets step 2 and 150 columns; a 600 px plot gets step 5 and 120.
    if (step < 3)
        step = 2;
    // Rounded up so the columns reach the right edge; the last may be narrower, as its x is held
    // at p.max.x. A width of 301 gives 151 columns, the last 1 px wide.
    const int columns = std::clamp((int)std::ceil(pw / (float)step), 1, 4096);
    std::vector<ImVec2> pts((size_t)columns + 1);
    std::vector<float> vals((size_t)columns + 1);
    for (int k = 0; k <= columns; k++) {
        const float x = std::min(p.min.x + (float)(k * step), p.max.x);
        float t = (x - p.min.x) / pw;
        t = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
        vals[(size_t)k] = EditorValueAt(curve, t * 255.0f, scale, offset);
        pts[(size_t)k] = ImVec2(x, p.min.y + (1.0f - vals[(size_t)k]) * ph);
    }
    const ImU32 plainFill = Col::WithAlpha(colour, EditorAlpha(25.0f, opacity));
    for (int k = 0; k < columns; k++) {
        // One colour per column, taken from the mean of the values at its two sides.
        const ImU32 fill = weightMode ? Col::WithAlpha(Col::WeightColor(0.5f * (vals[(size_t)k] + vals[(size_t)k + 1])),
                                                       EditorAlpha(68.0f, opacity))
                                      : plainFill;
        const ImVec2 a = pts[(size_t)k], b = pts[(size_t)k + 1];
        dl->AddQuadFilled(a, b, ImVec2(b.x, p.max.y), ImVec2(a.x, p.max.y), fill);
    }
    if (weightMode)
        WeightCurveBand(dl, pts.data(), vals.data(), columns + 1, opacity, 1.8f, 235.0f);
    else
        dl->AddPolyline(pts.data(), columns + 1, Col::WithAlpha(colour, EditorAlpha(190.0f, opacity)), 0, 1.8f);
    // The half pixel centres the one-pixel line on a pixel row.
    const float mid = std::floor(p.min.y + 0.5f * ph) + 0.5f;
    dl->AddLine(ImVec2(p.min.x, mid), ImVec2(p.max.x, mid), Col::WithAlpha(Col::TextDim, 0x12));

    if (weightMode) {
        ImFont* font = EditorLabelFont();
        const float fs = EditorLabelSize();
        for (const BandGuide& b : kBandGuides) {
            const float y = p.min.y + (1.0f - b.value) * ph - 0.5f * fs;
            dl->AddText(font, fs, ImVec2(railRight + 4.0f, y), Col::WithAlpha(Col::Text, EditorAlpha(95.0f, opacity)),
                        b.name);
            const float w = font->CalcTextSizeA(fs, FLT_MAX, 0.0f, b.frequency).x;
            dl->AddText(font, fs, ImVec2(innerMax.x - 3.0f - w, y),
                        Col::WithAlpha(Col::Text, EditorAlpha(80.0f, opacity)), b.frequency);
        }
    }
    // Popped before the inner shadow, which is drawn last so that it lies over the curve.
    dl->PopClipRect();
    if (!noInnerShadow)
        DrawRecessOver(dl, innerMin, innerMax, false);
}

} // namespace

// [SECTION] input

bool EditableCurve(const char* id, Curve& curve, ImU32 colour, ImDrawList* dl, bool readOnly, bool weightMode,
                   ImVec2 pos, ImVec2 size, float valueOffset, float valueScale, float opacity, float* deltaOut,
                   const float* coverage, int coverageCount, bool noInnerShadow)
{
    if (!dl)
        dl = ImGui::GetWindowDrawList();
    // Drawn before input is handled, so a point painted now shows on the next frame.
    DrawEditorBody(dl, curve, colour, weightMode, pos, size, valueOffset, valueScale, opacity, coverage, coverageCount,
                   noInnerShadow);

    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetCursorScreenPos(pos);
    SafeInvisibleButton(id, size);
    // ImGui keeps the item active while the button is held, even outside the editor, which is why
    // the painted time and value are clamped below.
    const bool hovered = ImGui::IsItemHovered(), active = ImGui::IsItemActive();
    const bool guarded = ui.busyRunning.load(std::memory_order_relaxed) || ui.exportRunning;
    const bool mayPaint = active && !guarded && !readOnly;
    const bool paints = mayPaint && io.KeyAlt;
    if (active && io.KeyAlt)
        Kit::ClaimAltForDrag();

    bool painted = false;
    if (paints) {
        // A new stroke also starts when another curve is painted. The last point goes to -1,
        // outside 0..1, so this stroke is not joined to the previous one.
        if (!sPainting || sPaintCurve != &curve) {
            if (g_curveStrokeBeginHook)
                g_curveStrokeBeginHook();
            sPainting = true;
            sPaintCurve = &curve;
            sLastT = sLastV = -1.0f;
            sMinIdx = 256;
            sMaxIdx = -1;
        }
        const CurvePlot p = CurvePlotRect(pos, size);
        float t = (io.MousePos.x - p.min.x) / (p.max.x - p.min.x);
        t = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
        float v = 1.0f - (io.MousePos.y - p.min.y) / (p.max.y - p.min.y);
        v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
        // Inverts the shown mapping so the curve passes under the pointer: with scale 0.5 and
        // offset 0.2, a shown 0.6 stores 0.8. At a scale of 0.01 or less the division would blow
        // up, so the shown value is stored as it is.
        if (valueScale > 0.01f) {
            v = (v - valueOffset) / valueScale;
            v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
        }
        {
            // The guard covers just the write to the samples and is released at the end of this
            // block.
            CurveWriteGuard curves;
            PaintCurveStroke(curve, t, v, sLastT, sLastV, sMinIdx, sMaxIdx);
        }
        ui.projectModified = true;
        sLastT = t;
        sLastV = v;
        painted = true;
    } else if (sPainting && sPaintCurve == &curve && !readOnly) {
        // Released, Alt let go, or a job started: the stroke ends here. A job
        // owns the session: the curve then stays as painted.
        if (sMaxIdx >= sMinIdx && !guarded) {
            CurveWriteGuard curves;
            SmoothCurveRange(curve, sMinIdx, sMaxIdx);
        }
        ResetCurveEditorStroke();
        DragUndoEnd();
    }

    if (deltaOut) {
        if (hovered && !io.KeyAlt)
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
        *deltaOut = active && !guarded && !io.KeyAlt ? io.MouseDelta.y : 0.0f;
    }
    return painted;
}
