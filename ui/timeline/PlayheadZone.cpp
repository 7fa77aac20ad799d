// [SECTION] maths
// [SECTION] playhead and drop mark
// [SECTION] seek area, trace block and drop zone
#include "ui/timeline/PlayheadZone.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/timeline/FindServices.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TrackArea.h"
#include "ui/timeline/TrackGestures.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"

#include <algorithm>
#include <cmath>
#include <string>

PlayheadZoneFrame g_playheadZone;

// [SECTION] maths

float WheelZoomFactor(float w, float wh)
{
    // Written so that a NaN delta also ends in 0, which PhzZoomAndPan takes as no zoom.
    if (!(w != 0.0f) || !(std::fabs(w) >= std::fabs(wh)))
        return 0.0f;
    // Above 1 widens the view, below 1 narrows it: w = 2 gives about 0.72, w = -3 about 1.64.
    if (w > -4.0f)
        return std::pow(1.18f, -std::min(w, 4.0f));
    return 1.9387774f; // 1.18^4: a fast wheel zooms out no faster than four notches
}

float PanViewStart(float start, float dx, float trackWidth, float span, float lo, float hi)
{
    // Dragging right moves the view back: 100 px on a 1000 px track showing 20 s lowers the start
    // by 2 s.
    const float s = start - dx / trackWidth * span;
    if (std::isnan(s) || s < lo)
        return lo;
    return std::min(s, hi);
}

void TimelinePanBounds(float length, float span, bool drawBounds, float s0, float s1, float* lo, float* hi)
{
    // For a selection of 10..20 s and a 5 s view the slack is 0.5 s, so the start may run from 9.5
    // to 15.5. Both branches keep hi at or above lo, which PanViewStart relies on: it does not
    // check the order.
    if (drawBounds) {
        const float m = 0.05f * (s1 - s0);
        *lo = std::max(0.0f, s0 - m);
        *hi = std::max(*lo, s1 - span + m);
    } else {
        *lo = 0.0f;
        *hi = std::max(0.0f, length - span);
    }
    if (std::isnan(*lo))
        *lo = 0.0f;
    if (std::isnan(*hi))
        *hi = *lo;
}

float FollowViewStart(float p, float start, float span, float length)
{
    // Turns pages instead of scrolling steadily. With a view of 0..20 s, a playhead at 20.1 moves
    // the start to 19.7, while one at 35 counts as a jump and moves it to 33.
    float s = start;
    if (std::isnan(start) || start > p || p > start + 1.5f * span)
        s = p - 0.1f * span;
    else if (p > start + span)
        s = p - 0.02f * span;
    else
        return start;
    if (std::isnan(s))
        return 0.0f;
    // The inner max keeps the upper bound from going below 0 when the session is shorter than the
    // view; std::clamp needs ordered bounds.
    return std::clamp(s, 0.0f, std::max(0.0f, length - span));
}

// One pulse lasts 2 pi / 4, about 1.57 s.
float DropMarkPulse(double t) { return (float)(std::sin(4.0 * t) * 0.4 + 0.6); }

bool ShowsDropMark() { return ui.dropHovering && ui.dragHasAudio && !ui.libraryDropHover && !ui.bedDropHover; }

// [SECTION] playhead and drop mark

namespace {

void PhzDropMark(ImDrawList* dl, float x, float top, float bottom, float p)
{
    PlayheadZoneFrame& z = g_playheadZone;
    const ImU32 c = Col::DropGlow;
    const int glow = (int)(40.0f * p);
    if (glow > 0)
        dl->AddRectFilled(ImVec2(x - 6.0f, top), ImVec2(x + 6.0f, bottom), Col::WithAlpha(c, glow));
    dl->AddRectFilled(ImVec2(x - 2.0f, top), ImVec2(x + 2.0f, bottom), Col::WithAlpha(c, glow + 20));
    const int line = (int)(200.0f * p);
    if (line > 0)
        dl->AddLine(ImVec2(x + 0.5f, top), ImVec2(x + 0.5f, bottom), Col::WithAlpha(c, line), 2.0f);
    const int head = (int)(220.0f * p);
    if (head > 0)
        dl->AddTriangleFilled(ImVec2(x - 6.0f, top), ImVec2(x + 6.0f, top), ImVec2(x, top + 7.0f),
                              Col::WithAlpha(c, head));
    // Option (Alt here) makes a dropped file a bed layer instead of clips.
    z.dropMarkBed = ImGui::GetIO().KeyAlt;
    const std::string label = Utf8(z.dropMarkBed ? 0xE804 : 0xE805) + (z.dropMarkBed ? "  Bed" : "  Clips");
    ImFont* font = ui.smallFont ? ui.smallFont : ImGui::GetFont();
    const float size = ui.smallFont ? ui.smallFont->FontSize : ImGui::GetFontSize();
    const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0.0f, label.c_str());
    // The box is sized from the measured text, leaving 4 px at the sides and 2 px above and below.
    dl->AddRectFilled(ImVec2(x + 6.0f, top + 2.0f), ImVec2(x + 14.0f + ts.x, top + 6.0f + ts.y),
                      Col::WithAlpha(Col::PopupBg, 220), 4.0f);
    dl->AddText(font, size, ImVec2(x + 10.0f, top + 4.0f), Col::WithAlpha(c, 255), label.c_str());
}

} // namespace

void DrawPlayhead(ImDrawList* dl, const TimelineFrame& f)
{
    PlayheadZoneFrame& z = g_playheadZone;
    // Cleared before the early return, so a playhead outside the track reports nothing drawn; x,
    // top and bottom then keep their older values.
    z.playheadDrawn = z.dropMark = z.dropMarkBed = false;
    const float x = TimeToX(f.view, ui.playhead);
    // The negated test also turns away a NaN position.
    if (!(x >= f.view.trackLeft && x <= f.view.trackLeft + f.view.trackWidth))
        return;
    const float top = f.panelPos.y + 2.0f;
    // Down to the track well's bottom; the expanded events lane has no well.
    float bottom = f.lane.expanded ? f.bottomBarTop : g_trackArea.wellMax.y;
    // A well bottom above the panel's top is unusable, so the line then runs down to the bottom
    // bar.
    if (bottom < top)
        bottom = f.bottomBarTop;
    z.x = x;
    z.top = top;
    z.bottom = bottom;
    if (ShowsDropMark()) {
        z.dropMark = true;
        z.pulse = DropMarkPulse(ImGui::GetTime());
        PhzDropMark(dl, x, top, bottom, z.pulse);
        return;
    }
    z.playheadDrawn = true;
    dl->AddRectFilled(ImVec2(x - 1.0f, top), ImVec2(x + 1.0f, bottom), Col::WithAlpha(Col::Playhead, 15));
    if ((Col::Playhead >> 24) == 0)
        return;
    dl->AddLine(ImVec2(x + 0.5f, top), ImVec2(x + 0.5f, bottom), Col::Playhead);
    dl->AddTriangleFilled(ImVec2(x - 4.0f, top), ImVec2(x + 4.0f, top), ImVec2(x, top + 5.0f), Col::Playhead);
}

// [SECTION] seek area, trace block and drop zone

namespace {

// Wheel zoom around the time under the pointer and the middle-button pan,
// shared by the trace block and the drop zone.
void PhzZoomAndPan(const TimelineFrame& f, bool zoom, bool drawBounds)
{
    const ImGuiIO& io = ImGui::GetIO();
    const float length = std::isfinite(eng.totalDuration) ? eng.totalDuration : 0.0f;
    if (zoom) {
        const float factor = WheelZoomFactor(io.MouseWheel, io.MouseWheelH);
        // The time under the pointer is handed over as the centre of the zoom.
        if (factor > 0.0f)
            ui.ZoomTimeline(factor, XToTimeRaw(f.view, io.MousePos.x), length);
    }
    // Adds this frame's movement to the current start, so a long drag builds up step by step and
    // stays within the bounds throughout.
    if (ImGui::IsMouseDragging(ImGuiMouseButton_Middle) && io.MouseDelta.x != 0.0f) {
        float lo, hi;
        TimelinePanBounds(length, ui.viewSpan, drawBounds, ui.drawModeRange[0], ui.drawModeRange[1], &lo, &hi);
        ui.viewStart = PanViewStart(ui.viewStart, io.MouseDelta.x, f.view.trackWidth, ui.viewSpan, lo, hi);
    }
}

void PhzSeekArea(TimelineFrame& f)
{
    ImGui::SetCursorScreenPos(ImVec2(f.view.trackLeft, f.panelPos.y));
    ImGui::InvisibleButton("##seek", ImVec2(std::max(f.view.trackWidth, 1.0f), 20.0f));
    // The button is submitted during playback too and still occupies its strip; only the scrub and
    // the snap on release are skipped.
    if (ui.playing)
        return;
    if (ImGui::IsItemActive()) {
        // Scrubs on a copy and writes its start back to ui, so f.view stays as it was for the rest
        // of the frame.
        TimelineView v = f.view;
        v.viewStart = ui.viewStart;
        const ScrubResult r = ScrubTimeAt(v, ImGui::GetIO().MousePos.x, ImGui::GetIO().DeltaTime);
        ui.viewStart = v.viewStart;
        ui.playhead = r.time;
    }
    // Free movement while held, whole frames on release. The clamp comes last because rounding to
    // a frame could step past the end.
    if (ImGui::IsItemDeactivated())
        ui.playhead = ClampToTimeline(SnapToFrame(ui.playhead, f.view.fps), f.view.totalDuration);
}

void PhzDrop(const TimelineFrame& f, bool hovered)
{
    const ImGuiPayload* payload = ImGui::GetDragDropPayload();
    if (!payload || !payload->IsDataType("MATERIAL_FILE"))
        return;
    DropTargetStyle style;
    // Applies to the item submitted last, so the drop zone's button must directly precede the call
    // to PhzDrop.
    if (ImGui::BeginDragDropTarget()) {
        if (ImGui::AcceptDragDropPayload("MATERIAL_FILE")) {
            // The payload has been accepted by now, so a refused drop still ends the drag; it
            // leaves only a message for three seconds.
            if (ui.busyRunning.load() || ui.exportRunning) {
                ui.statusText = ui.exportRunning ? "Export in progress - edits wait until it finishes"
                                                 : "Busy - try again in a moment";
                ui.statusSeconds = 3.0f;
                g_playheadZone.dropRefused = true;
            } else {
                // The clip lands at the playhead, wherever the pointer let go.
                PushUndo();
                FindPlaceClipAt(g_findDragHit, ui.playhead);
            }
        }
        ImGui::EndDragDropTarget();
    }
    const PlayheadZoneFrame& z = g_playheadZone;
    // Drawn for as long as such a drag is under way, brighter once the pointer is over the zone,
    // so the target can be seen from afar.
    ImGui::GetWindowDrawList()->AddRect(ImVec2(z.zoneMin.x + 3.0f, z.zoneMin.y + 3.0f),
                                        ImVec2(z.zoneMax.x - 3.0f, z.zoneMax.y - 3.0f),
                                        Col::WithAlpha(Col::Accent, hovered ? 180 : 70), 6.0f, 0, 2.0f);
    (void)f;
}

} // namespace

void PlayheadZoneInteract(ImDrawList* dl, TimelineFrame& f)
{
    PlayheadZoneFrame& z = g_playheadZone;
    z.zoneHovered = z.dropRefused = false;
    // Goes before the zone, which starts at the same top edge: where widgets overlap, ImGui lets
    // the one submitted first take the hover.
    PhzSeekArea(f);

    const float top = f.panelPos.y;
    // ImGui asserts on an invisible button without size, hence the minimum of 1 px here and in the
    // width.
    const float h = std::max(f.panelHeight - f.bottomBarHeight, 1.0f);
    z.zoneMin = ImVec2(f.view.trackLeft, top);
    z.zoneMax = ImVec2(f.view.trackLeft + f.view.trackWidth, top + h);
    ImGui::SetCursorScreenPos(z.zoneMin);
    const ImVec2 size(std::max(f.view.trackWidth, 1.0f), h);
    if (f.traceBlocking) {
        ImGui::InvisibleButton("##traceBlock", size);
        z.zoneHovered = ImGui::IsItemHovered();
        if (z.zoneHovered)
            PhzZoomAndPan(f, true, false);
    } else {
        ImGui::InvisibleButton("##tlzone", size);
        z.zoneHovered = ImGui::IsItemHovered();
        PhzDrop(f, z.zoneHovered);
        if (z.zoneHovered) {
            const TrackAreaFrame& a = g_trackArea;
            // Shift and the wheel over overflowing rows scroll them instead.
            const bool rowsScroll = a.rowsShown && a.rows.maxScroll > 0.0f && ImGui::GetIO().KeyShift &&
                                    ImGui::GetIO().MousePos.y >= a.innerMin.y;
            PhzZoomAndPan(f, !rowsScroll, ui.drawMode && ui.drawModeViewSaved);
        }
        // Called without hover as well, so a gesture whose pointer has left the zone still gets
        // its frames.
        RunTrackGestures(dl, f, z.zoneHovered);
    }

    // Comes last and so has the final word: a pan or zoom that loses the playhead during playback
    // is corrected in the same frame.
    if (ui.playing) {
        const float length = std::isfinite(eng.totalDuration) ? eng.totalDuration : 0.0f;
        ui.viewStart = FollowViewStart(ui.playhead, ui.viewStart, ui.viewSpan, length);
    }
}
