// [SECTION] drawing
// [SECTION] painting
#include "ui/timeline/WeightIntensityLanes.h"

#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/GeneratorServices.h"
#include "model/ShapeSwitch.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "ui/events/DragUndo.h"
#include "ui/events/WeightCoverage.h"
#include "ui/events/CurveLane.h"
#include "ui/events/CurvePaint.h"
#include "ui/timeline/EventOrder.h"
#include "ui/timeline/Timeline.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/WeightColors.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

bool LaneAnchorValid()
{
    return ui.selectionAnchor >= 0 && ui.selectionAnchor < (int)eng.events.size();
}

// An event at 10 s with a sync offset of 0.5 s begins at 9.5 s on the lanes. Drawing, painting and
// click selection all use this start, so they agree on where an event lies.
float LaneEventStart(const SyncEvent& ev) { return ev.time - ev.syncOffset; }

void LaneLabel(ImDrawList* dl, ImFont* font, float labelX, float top, float height, const char* text)
{
    const float size = font->FontSize * 0.9f;
    dl->AddText(font, size, ImVec2(labelX + 4.0f, top + 0.5f * (height - size)), Col::TextMid, text);
}

void DrawBandGuides(ImDrawList* dl, const CurveLanesGeometry& g, ImFont* font)
{
    const float left = g.view.trackLeft, right = left + g.view.trackWidth;
    const float top = g.weightTop, h = g.laneHeight;
    dl->PushClipRect(ImVec2(left, top), ImVec2(right, top + h), true);
    const ImU32 line = Col::WithAlpha(Col::Text, 30);
    for (float f : {0.8f, 0.6f, 0.4f, 0.2f}) {
        const float y = std::floor(top + f * h); // a crisp pixel row
        dl->AddRectFilled(ImVec2(left, y), ImVec2(right, y + 1.0f), line);
    }
    const float size = font->FontSize * 0.85f;
    const float x0 = left + (LaneAnchorValid() ? 24.0f : 4.0f);
    for (const BandGuide& b : kBandGuides) {
        // Band values count up from the lane's bottom, so 0.75 in a 100 px lane is centred 25 px
        // below its top.
        const float y = top + (1.0f - b.value) * h - 0.5f * size;
        dl->AddText(font, size, ImVec2(x0, y), Col::WithAlpha(Col::Text, 95), b.name);
        const float w = font->CalcTextSizeA(size, FLT_MAX, 0.0f, b.frequency).x;
        dl->AddText(font, size, ImVec2(right - 4.0f - w, y), Col::WithAlpha(Col::Text, 80), b.frequency);
    }
    dl->PopClipRect();
}

} // namespace

// The guides help with painting, so they need draw mode and a lane mode other than 0. A lone
// selected Bed or Scatter turns them off because WeightLaneEligible refuses both; with several
// events selected the shapes are not looked at. DrawCurveLanes shows the lane's name when this is
// false.
bool WeightLaneShowsGuides()
{
    const int size = std::clamp(ui.timelineLaneMode, 0, 2);
    if (!ui.drawMode || size == 0)
        return false;
    if (ui.selectedEvents.size() == 1) {
        const int i = *ui.selectedEvents.begin();
        if (i >= 0 && i < (int)eng.events.size()) {
            const ShapeType s = eng.events.View()[(size_t)i].shape;
            if (s == ShapeType::Bed || s == ShapeType::Scatter)
                return false;
        }
    }
    return true;
}

// [SECTION] drawing

void DrawCurveLanes(ImDrawList* dl, const CurveLanesGeometry& g, ImFont* labelFont)
{
    static OnScreenEvents s_weightCache, s_intensityCache;
    static std::vector<int> s_weightVis, s_intensityVis;
    ImFont* font = labelFont ? labelFont : ImGui::GetFont();
    const TimelineView& v = g.view;
    const float left = v.trackLeft, right = left + v.trackWidth, h = g.laneHeight;
    const std::vector<SyncEvent>& events = eng.events.View();

    // Weight lane: unselected events first, then the selected ones over them.
    float top = g.weightTop;
    dl->AddRectFilled(ImVec2(left, top), ImVec2(right, top + h), Col::CurveBg);
    s_weightVis = EventsOnScreen(s_weightCache, nullptr, v, left, v.trackWidth);
    for (int pass = 0; pass < 2; pass++) {
        for (int i : s_weightVis) {
            const SyncEvent& ev = events[(size_t)i];
            if (ev.shape == ShapeType::Clip || ev.shape == ShapeType::Bed)
                continue;
            const bool selected = ui.selectedEvents.count(i) != 0;
            if (selected != (pass == 1))
                continue;
            const float x0 = TimeToX(v, LaneEventStart(ev)), x1 = TimeToX(v, LaneEventStart(ev) + ev.duration);
            // Muting wins over weightAny: an event with both set is drawn at 0.2, not 0.45.
            const float alpha = ev.muted ? 0.2f : ev.weightAny ? 0.45f : 1.0f;
            // Coverage is looked up only for selected events in draw mode; otherwise the null
            // pointer goes with a band count of 0.
            const WeightCoverage* cov = selected && ui.drawMode ? WeightCoverageFor(ev) : nullptr;
            DrawCurveLane(dl, ev.weight, x0, x1, top, h, left, right, g_weightMid, selected, 1.0f, ev.weightOffset,
                          true, alpha, cov ? cov->values : nullptr, cov ? kCoverageBands : 0, left);
        }
    }
    if (WeightLaneShowsGuides())
        DrawBandGuides(dl, g, font);
    else
        LaneLabel(dl, font, g.labelX, top, h, "Weight");
    dl->AddLine(ImVec2(g.labelX, top + h + 0.5f), ImVec2(right, top + h + 0.5f), Col::WithAlpha(Col::Border, 80));

    // Intensity lane: Bed events have an intensity to show, Clips none.
    top = g.IntensityTop();
    dl->AddRectFilled(ImVec2(left, top), ImVec2(right, top + h), Col::CurveBg);
    s_intensityVis = EventsOnScreen(s_intensityCache, nullptr, v, left, v.trackWidth);
    for (int pass = 0; pass < 2; pass++) {
        for (int i : s_intensityVis) {
            const SyncEvent& ev = events[(size_t)i];
            if (ev.shape == ShapeType::Clip)
                continue;
            const bool selected = ui.selectedEvents.count(i) != 0;
            if (selected != (pass == 1))
                continue;
            const float x0 = TimeToX(v, LaneEventStart(ev)), x1 = TimeToX(v, LaneEventStart(ev) + ev.duration);
            // This lane passes the event's scale and no offset, where the weight lane passes its
            // offset and a scale of 1. LaneStrokeFrame undoes the same mapping when painting, so
            // the two have to change together.
            DrawCurveLane(dl, ev.intensity, x0, x1, top, h, left, right, Col::Intensity, selected, ev.intensityScale,
                          0.0f, false, ev.muted ? 0.2f : 1.0f, nullptr, 0, 0.0f);
        }
    }
    LaneLabel(dl, font, g.labelX, top, h, "Intensity");
    dl->AddLine(ImVec2(g.labelX, top + h + 0.5f), ImVec2(right, top + h + 0.5f), Col::Border);
}

// [SECTION] painting

namespace {

// The events painted by the current stroke, so every Scatter among them is
// simulated again once when it ends.
std::vector<int> s_strokeEvents;

// Picks the curve, the eligibility rule and the stroke flag, so both lanes share one painting
// path.
enum class LaneKind : int32_t { Weight = 0, Intensity = 1 };

bool WeightLaneEligible(const SyncEvent& ev, bool selected)
{
    return selected && ev.shape != ShapeType::Scatter && ev.shape != ShapeType::Clip && ev.shape != ShapeType::Bed &&
           !ev.weightAny;
}

// A Bloom qualifies in whatever intensity mode it has, because LaneStrokeFrame turns it into a
// Contour before writing its curve.
bool IntensityLaneEligible(const SyncEvent& ev, bool selected)
{
    return selected && ev.shape != ShapeType::Clip &&
           (ev.shape == ShapeType::Bloom || ev.intensityMode == IntensityMode::Drawn);
}

// Does no range check: i must be a valid event index.
bool LaneEligible(LaneKind kind, int i)
{
    const SyncEvent& ev = eng.events.View()[(size_t)i];
    const bool selected = ui.selectedEvents.count(i) != 0;
    return kind == LaneKind::Weight ? WeightLaneEligible(ev, selected) : IntensityLaneEligible(ev, selected);
}

bool& LaneStrokeFlag(LaneKind kind) { return kind == LaneKind::Weight ? ui.weightStrokeActive : ui.intensityStrokeActive; }

// One painted frame: the first eligible event (by index) under the pointer
// time takes the brush.
void LaneStrokeFrame(LaneKind kind, const CurveLanesGeometry& g, float top, ImVec2 mouse)
{
    // Cleared on each painted frame and set again only after a write, so no pointer from an
    // earlier frame lingers while the pointer is over nothing paintable. EndLaneStroke smooths
    // only when it is set.
    ui.strokeCurve = nullptr;
    const TimelineView& v = g.view;
    const float t = XToTimeRaw(v, mouse.x);
    const int n = (int)eng.events.size();
    for (int i = 0; i < n; i++) {
        const SyncEvent& ev = eng.events.View()[(size_t)i];
        const float a = LaneEventStart(ev), b = a + ev.duration;
        if (!(t >= a && t <= b) || !LaneEligible(kind, i))
            continue;
        const float x0 = TimeToX(v, a), x1 = TimeToX(v, b);
        // An event narrower than 2 px cannot be painted, which also keeps the division below away
        // from zero. It ends the frame instead of passing the brush to a later event.
        if (!(x1 - x0 >= 2.0f))
            return;
        const float u = std::clamp((mouse.x - x0) / (x1 - x0), 0.0f, 1.0f);
        float y = 1.0f - (mouse.y - top) / g.laneHeight;
        y = std::isnan(y) ? 0.0f : std::clamp(y, 0.0f, 1.0f);
        if (kind == LaneKind::Weight) {
            // Takes out the offset the lane is drawn with, so the curve appears under the pointer:
            // painting at 0.7 with an offset of 0.2 stores 0.5.
            y = std::clamp(y - ev.weightOffset, 0.0f, 1.0f);
        } else if (ev.intensityScale > 0.001f) {
            // Likewise for the scale: at 0.5, painting at 0.4 stores 0.8, and anything above 0.5
            // stores 1. A scale of 0.001 or less is not divided by.
            y = std::clamp(y / ev.intensityScale, 0.0f, 1.0f);
        }
        // std::clamp passes a NaN through, so one coming from weightOffset is stopped here, before
        // it reaches the curve.
        if (std::isnan(y))
            y = 0.0f;
        // Runs once per stroke, on the first frame that finds something to paint, and has to come
        // before both the shape change and the curve write.
        if (!ui.strokeUndoPushed) {
            DragUndoBeforeChange();
            ui.strokeUndoPushed = true;
        }
        if (kind == LaneKind::Intensity && ev.shape == ShapeType::Bloom) {
            // A Bloom's intensity follows its peak: painted, it becomes a
            // Contour that keeps the curve (and its layers).
            ChangeEventShape(i, ShapeType::Contour, false, true);
            if (eng.events.View()[(size_t)i].shape == ShapeType::Bloom)
                return; // refused (a trace analysis runs): paint nothing
        }
        // ev is not used past ChangeEventShape; the event is looked up again by its index.
        SyncEvent& edit = eng.events[(size_t)i];
        Curve& curve = kind == LaneKind::Weight ? edit.weight : edit.intensity;
        {
            // The inner braces release the guard right after the write, before the video seek.
            CurveWriteGuard curves;
            PaintCurveStroke(curve, u, y, ui.strokeLastX, ui.strokeLastY, ui.strokeDirtyLo, ui.strokeDirtyHi);
        }
        ui.projectModified = true;
        ui.strokeLastX = u;
        ui.strokeLastY = y;
        ui.strokeCurve = &curve;
        if (std::find(s_strokeEvents.begin(), s_strokeEvents.end(), i) == s_strokeEvents.end())
            s_strokeEvents.push_back(i);
        if (video.loaded)
            VideoSeek(video, t); // the picture follows the brush
        return;
    }
}

void EndLaneStroke(LaneKind kind)
{
    // A job or an export that started meanwhile owns the session: the curve
    // stays as painted rather than being written under it.
    const bool guarded = ui.busyRunning.load(std::memory_order_relaxed) || ui.exportRunning;
    // A low end above the high end means no samples were touched: a stroke starts at 256 and -1.
    if (!guarded && ui.strokeCurve && ui.strokeDirtyHi >= ui.strokeDirtyLo) {
        CurveWriteGuard curves;
        SmoothCurveRange(*ui.strokeCurve, ui.strokeDirtyLo, ui.strokeDirtyHi);
    }
    LaneStrokeFlag(kind) = false;
    ui.strokeCurve = nullptr;
    DragUndoEnd();
    // Only the intensity lane needs this, since the weight lane refuses Scatter events. The
    // indices were noted earlier in the stroke, so range and shape are tested again.
    if (kind == LaneKind::Intensity && !guarded)
        for (int i : s_strokeEvents)
            if (i >= 0 && i < (int)eng.events.size() && eng.events.View()[(size_t)i].shape == ShapeType::Scatter)
                ScatterAfterPhysicsEdit(i);
    s_strokeEvents.clear();
    // Painting moved the picture to the brush; this takes it back to the playhead.
    if (video.loaded)
        VideoSeek(video, ui.playhead);
}

void LaneInteract(LaneKind kind, const CurveLanesGeometry& g, float top)
{
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetCursorScreenPos(ImVec2(g.view.trackLeft, top));
    SafeInvisibleButton(kind == LaneKind::Weight ? "##wlane" : "##ilane", ImVec2(g.view.trackWidth, g.laneHeight));
    const bool hovered = ImGui::IsItemHovered(), active = ImGui::IsItemActive();
    const bool clicked = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);

    // The intensity lane is armed without looking at the selection, and LaneStrokeFrame sorts out
    // the events itself. The weight lane needs an eligible selected event, so without one its
    // clicks still select, even in draw mode.
    bool anyEligible = kind == LaneKind::Intensity;
    if (!anyEligible)
        for (int i : ui.selectedEvents)
            if (i >= 0 && i < (int)eng.events.size() && LaneEligible(kind, i)) {
                anyEligible = true;
                break;
            }
    const bool armed = anyEligible && (io.KeyAlt || ui.drawMode);
    const bool guarded = ui.busyRunning.load(std::memory_order_relaxed) || ui.exportRunning;
    // armed and canPaint differ while a job or export runs: the hand cursor still shows, but a
    // click selects instead of painting.
    const bool canPaint = armed && !guarded;
    if (hovered && armed)
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

    if (active && io.KeyAlt)
        Kit::ClaimAltForDrag();
    bool& stroking = LaneStrokeFlag(kind);
    if (active && canPaint) {
        // The first frame of a stroke resets all the shared stroke state, which both lanes use,
        // before anything is painted.
        if (!stroking) {
            stroking = true;
            ui.strokeUndoPushed = false;
            ui.strokeLastX = ui.strokeLastY = -1.0f;
            ui.strokeDirtyLo = 256;
            ui.strokeDirtyHi = -1;
            ui.strokeCurve = nullptr;
            s_strokeEvents.clear();
            DragUndoArm();
        }
        LaneStrokeFrame(kind, g, top, io.MousePos);
    } else if (!active && stroking) {
        // The stroke ends when the lane is released, not when painting stops being allowed. If Alt
        // is let go outside draw mode with the button still down, neither branch runs and the
        // stroke stays open until then.
        EndLaneStroke(kind);
    }

    if (!canPaint && clicked) {
        const float t = XToTimeRaw(g.view, io.MousePos.x);
        const std::vector<SyncEvent>& events = eng.events.View();
        for (int i = 0; i < (int)events.size(); i++) {
            const float a = LaneEventStart(events[(size_t)i]);
            // Where events overlap, the one with the lowest index is selected, as in painting.
            if (t >= a && t <= a + events[(size_t)i].duration) {
                ui.SelectOnlyWithGroup(i, events, io.KeyAlt);
                break;
            }
        }
    }
}

} // namespace

void CurveLanesInteract(const CurveLanesGeometry& g)
{
    LaneInteract(LaneKind::Weight, g, g.weightTop);
    LaneInteract(LaneKind::Intensity, g, g.IntensityTop());
}

// Drops a stroke without smoothing its curve or simulating Scatter events again, unlike
// EndLaneStroke. The flags are read before they are cleared, so DragUndoEnd runs only if a stroke
// was open. Clearing strokeCurve matters because it points into an event, which may not outlive
// the reset.
void ResetCurveLaneStroke()
{
    if (ui.weightStrokeActive || ui.intensityStrokeActive)
        DragUndoEnd();
    ui.weightStrokeActive = ui.intensityStrokeActive = false;
    ui.strokeUndoPushed = false;
    ui.strokeLastX = ui.strokeLastY = -1.0f;
    ui.strokeDirtyLo = 256;
    ui.strokeDirtyHi = -1;
    ui.strokeCurve = nullptr;
    s_strokeEvents.clear();
}
