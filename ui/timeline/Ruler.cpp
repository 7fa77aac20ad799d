/*
 * Draws the time ruler with its work area, picture and conform marks, ticks and In/Out flags, and
 * turns the pointer on it into scrubs and flag drags. DrawRuler paints first and reads the ruler's
 * own button last, so a drag shows its effect on the next frame's flags. The work area lives in ui
 * as two times where a negative value means unset, and the toggles and DragWorkAreaFlag keep In
 * before Out whenever both are set. Scrubbing moves the playhead, may scroll the view, and takes a
 * loaded picture along.
 */
#include "ui/timeline/Ruler.h"

#include "conform/ConformView.h"
#include "model/Engine.h"
#include "model/Timecode.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "ui/timeline/Timeline.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/TextFit.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kRulerHeight = 20.0f;
const ImU32 kConformRed = IM_COL32(222, 78, 66, 210);
const ImU32 kConformAmber = IM_COL32(232, 190, 60, 225);

bool RulerWorkAreaExists() { return ui.workAreaIn >= 0.0f && ui.workAreaOut >= 0.0f && ui.workAreaIn < ui.workAreaOut; }

void RulerSeek(float t)
{
    if (video.loaded)
        VideoSeek(video, t);
}

// The x of a flag (floor of its mapped time); false when outside the track.
bool RulerFlagX(const TimelineView& v, float point, float& x)
{
    // A negative point is an unset one and has no flag.
    if (point < 0.0f)
        return false;
    const float px = TimeToX(v, point);
    if (!(px >= v.trackLeft && px <= v.trackLeft + v.trackWidth))
        return false;
    // Whole pixels keep the 2 px bar sharp.
    x = std::floor(px);
    return true;
}

// A button of the label column: "[" or "]" and its tooltip; true when clicked.
bool RulerPointButton(const char* id, const char* glyph, ImVec2 pos, bool set, const char* clearTip,
                      const char* setTip)
{
    ImGui::SetCursorScreenPos(pos);
    ImGui::InvisibleButton(id, ImVec2(16.0f, 18.0f));
    const bool hovered = ImGui::IsItemHovered();
    const ImU32 c = hovered ? Col::Text : set ? Col::TextMid : Col::WithAlpha(Col::TextDim, 120);
    ImGui::GetWindowDrawList()->AddText(ImVec2(pos.x + 3.0f, pos.y + 1.0f), c, glyph);
    if (hovered)
        ThemedTooltip("%s", set ? clearTip : setTip);
    // Fires on the press, not on the release as an ordinary ImGui button does.
    return hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
}

} // namespace

float RulerMajorStep(float viewSpan, float trackWidth)
{
    static const float kSteps[] = {0.1f, 0.25f, 0.5f, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800};
    // Seconds covered by 80 px, the least distance wanted between labels. For 60 s on 1200 px that
    // is 4, so the step is 5 s and the labels stand 100 px apart. Past the table the step stays at
    // an hour, however tight that gets.
    const float need = 80.0f * viewSpan / trackWidth;
    for (float s : kSteps)
        if (s >= need)
            return s;
    return 3600.0f;
}

bool ConformSpanPixels(const TimelineView& v, float start, float end, float& x0, float& x1)
{
    const float left = v.trackLeft, right = v.trackLeft + v.trackWidth;
    float a = TimeToX(v, start), b = TimeToX(v, end);
    if (!(b >= left && a <= right)) // NaN spans are skipped too
        return false;
    a = std::clamp(a, left, right);
    b = std::clamp(b, left, right);
    // Keeps very short spans visible: 100..100.5 becomes 99.25..101.25. At the track's edge this
    // may stick out by up to 1 px.
    if (b - a < 2.0f) {
        const float c = 0.5f * (a + b);
        a = c - 1.0f;
        b = c + 1.0f;
    }
    x0 = a;
    x1 = b;
    return true;
}

float RulerSnapToSceneEdge(const TimelineView& v, float t, float pointerX, const std::vector<Scene>& scenes)
{
    // Snap distance in pixels, so it covers less time the further the view is zoomed in. An edge
    // exactly 6 px away does not snap.
    float best = 6.0f;
    float out = t;
    for (const Scene& sc : scenes)
        for (float edge : {sc.inTime, sc.outTime}) {
            const float d = std::fabs(TimeToX(v, edge) - pointerX);
            if (d < best) { // strictly nearer: the earlier candidate keeps a tie
                best = d;
                out = edge;
            }
        }
    return out;
}

void ToggleInPoint()
{
    if (ui.workAreaIn >= 0.0f) {
        ui.workAreaIn = -1.0f;
    } else {
        ui.workAreaIn = ui.playhead;
        // The newer point wins: with Out at 10, setting In at 12 clears Out instead of leaving an
        // inverted range.
        if (ui.workAreaOut >= 0.0f && ui.playhead >= ui.workAreaOut)
            ui.workAreaOut = -1.0f;
    }
    ui.activeScene = -1;
    ui.projectModified = true;
}

void ToggleOutPoint()
{
    if (ui.workAreaOut >= 0.0f) {
        ui.workAreaOut = -1.0f;
    } else {
        ui.workAreaOut = ui.playhead;
        // Mirror of ToggleInPoint: an Out at or before In clears In.
        if (ui.workAreaIn >= 0.0f && ui.playhead <= ui.workAreaIn)
            ui.workAreaIn = -1.0f;
    }
    ui.activeScene = -1;
    ui.projectModified = true;
}

// Unlike the toggles, a drag never clears the other point but stops 0.01 s short of it: with Out
// at 10, dragging In to 12 leaves it at 9.99. That stop need not fall on a frame.
void DragWorkAreaFlag(int which, float t, float fps)
{
    const float s = SnapToFrame(std::isnan(t) ? 0.0f : t, fps);
    const float in = ui.workAreaIn, out = ui.workAreaOut;
    if (which == 1) {
        ui.workAreaIn = out >= 0.0f && s >= out ? out - 0.01f : s;
        // Compared with the value before the drag step, so holding a flag still does not mark the
        // project modified.
        if (ui.workAreaIn != in)
            ui.projectModified = true;
    } else if (which == 2) {
        ui.workAreaOut = in >= 0.0f && s <= in ? in + 0.01f : s;
        if (ui.workAreaOut != out)
            ui.projectModified = true;
    }
}

void DrawRuler(ImDrawList* dl, TimelineFrame& f)
{
    TimelineView& v = f.view;
    const float top = f.rulerTop, bottom = f.rulerTop + kRulerHeight;
    const float left = v.trackLeft, right = v.trackLeft + v.trackWidth;
    const bool workArea = RulerWorkAreaExists();

    // Work area, picture strip, conform review.
    if (workArea) {
        // Both ends are clamped to the track, so a range wholly outside collapses to zero width
        // and is skipped.
        const float x0 = std::clamp(TimeToX(v, ui.workAreaIn), left, right);
        const float x1 = std::clamp(TimeToX(v, ui.workAreaOut), left, right);
        if (x1 > x0)
            dl->AddRectFilled(ImVec2(x0, top), ImVec2(x1, bottom), Col::RulerBg);
    }
    if (video.loaded) {
        const float x0 = std::clamp(TimeToX(v, video.offset), left, right);
        const float x1 = std::clamp(TimeToX(v, video.offset + video.duration), left, right);
        if (x0 < x1)
            dl->AddRectFilled(ImVec2(x0, top + 17.0f), ImVec2(x1, bottom), Col::VideoRegion);
    }
    const ConformView& cv = g_conformView;
    // The review is shown only over the picture it was made for; after another one is loaded its
    // times would mean nothing.
    if (video.loaded && cv.valid && cv.picturePath == ui.videoPath) {
        const std::string* tip = nullptr;
        const ImVec2 m = ImGui::GetMousePos();
        // The band reaches 2 px below the ruler to make the thin marks easier to hit, and is off
        // while any widget is held, so a scrub raises no tooltips.
        const bool tipRow = ImGui::IsWindowHovered() && !ImGui::IsAnyItemActive() && m.y >= top + 12.0f &&
                            m.y <= top + 22.0f;
        for (const ConformView::Span& s : cv.spans) {
            float x0, x1;
            if (!ConformSpanPixels(v, s.start, s.end, x0, x1))
                continue;
            dl->AddRectFilled(ImVec2(x0, top + 16.0f), ImVec2(x1, bottom), s.emphasis ? kConformRed : kConformAmber);
            // The last hit wins, and as marks are tested after spans, a mark's text takes
            // precedence over the span beneath it.
            if (tipRow && m.x >= x0 && m.x <= x1)
                tip = &s.text;
        }
        for (const ConformView::Mark& mk : cv.marks) {
            const float x = TimeToX(v, mk.time);
            if (!(x >= left && x <= right))
                continue;
            dl->AddTriangleFilled(ImVec2(x - 3.5f, top + 12.0f), ImVec2(x + 3.5f, top + 12.0f), ImVec2(x, bottom),
                                  kConformRed);
            if (tipRow && std::fabs(m.x - x) <= 4.0f)
                tip = &mk.text;
        }
        if (tip && !tip->empty())
            ImGui::SetTooltip("%s", tip->c_str());
    }

    // Ticks and labels.
    if (ui.smallFont)
        ImGui::PushFont(ui.smallFont);
    const float step = RulerMajorStep(v.viewSpan, v.trackWidth);
    const float end = v.viewStart + v.viewSpan;
    // Both loops run until they pass end, so an infinite value would never let them finish; the
    // span limit bounds the number of ticks.
    if (std::isfinite(step) && std::isfinite(v.viewStart) && std::isfinite(end) && end - v.viewStart < 1e7f) {
        const double fps = eng.fps > 0.0f ? eng.fps : 25.0;
        const ImU32 tickCol = Col::WithAlpha(Col::Text, 100), labelCol = Col::WithAlpha(Col::Text, 130);
        const ImU32 minorCol = Col::WithAlpha(Col::Text, 35);
        const double minor = step / 4.0;
        // Starts at a multiple of the step at or before the view, so ticks stay fixed to their
        // times while the view scrolls. With a view from 7.3 s and a 5 s step, minor ticks begin
        // at 6.25 and those left of the track are skipped.
        for (double t = std::floor(v.viewStart / minor) * minor; t <= end; t += minor) {
            const float x = TimeToX(v, (float)t);
            if (t < 0.0 || x < left || x > right)
                continue;
            dl->AddLine(ImVec2(x + 0.5f, top + 15.5f), ImVec2(x + 0.5f, top + 20.5f), minorCol);
        }
        for (double t = std::floor(v.viewStart / step) * step; t <= end; t += step) {
            const float x = TimeToX(v, (float)t);
            if (t < 0.0 || x < left || x > right)
                continue;
            dl->AddLine(ImVec2(x + 0.5f, top + 8.5f), ImVec2(x + 0.5f, top + 20.5f), tickCol);
            char label[16];
            // Only the text carries the start timecode; the tick's position stays in session time.
            Timecode::FormatSeconds(std::max(0.0, (double)eng.startTC + t), fps, eng.dropFrame, label, sizeof(label));
            dl->AddText(ImVec2(x + 2.0f, top), labelCol, label);
        }
    }

    // In and Out buttons.
    if (!f.traceBlocking) {
        const ImVec2 at(f.labelX + 2.0f, top + 1.0f);
        if (RulerPointButton("##gIn", "[", at, ui.workAreaIn >= 0.0f, "Clear In point", "Set In point (I)"))
            ToggleInPoint();
        if (RulerPointButton("##gOut", "]", ImVec2(f.labelX + 18.0f, at.y), ui.workAreaOut >= 0.0f, "Clear Out point",
                             "Set Out point (O)"))
            ToggleOutPoint();
    }
    // Popped only here because the button glyphs use the small font as well; the test must match
    // the one at the push.
    if (ui.smallFont)
        ImGui::PopFont();

    // Flags.
    const ImU32 bar = Col::WithAlpha(Col::Accent, 200), arm = Col::WithAlpha(Col::Accent, 230);
    float inX = 0.0f, outX = 0.0f;
    const bool inShown = RulerFlagX(v, ui.workAreaIn, inX);
    const bool outShown = RulerFlagX(v, ui.workAreaOut, outX);
    if (inShown) {
        // The In flag grows to the right of its time and the Out flag to the left, so both lie
        // inside the range they mark.
        dl->AddRectFilled(ImVec2(inX, top), ImVec2(inX + 2.0f, bottom), bar);
        dl->AddRectFilled(ImVec2(inX, top), ImVec2(inX + 7.0f, top + 2.0f), arm);
        dl->AddRectFilled(ImVec2(inX, top), ImVec2(inX + 2.0f, top + 7.0f), arm);
    }
    if (outShown) {
        dl->AddRectFilled(ImVec2(outX - 2.0f, top), ImVec2(outX, bottom), bar);
        dl->AddRectFilled(ImVec2(outX - 7.0f, top), ImVec2(outX, top + 2.0f), arm);
        dl->AddRectFilled(ImVec2(outX - 2.0f, top), ImVec2(outX, top + 7.0f), arm);
    }

    // Scrub and flag drags.
    ImGui::SetCursorScreenPos(ImVec2(left, top));
    ImGui::InvisibleButton("##ruler", ImVec2(v.trackWidth, kRulerHeight));
    const bool hovered = ImGui::IsItemHovered();
    const bool active = ImGui::IsItemActive();
    const bool released = ImGui::IsItemDeactivated();
    const float mx = ImGui::GetMousePos().x;
    const float t = XToTime(v, mx);
    // For an unset point these positions are meaningless, so the tests that use them ask for
    // workArea first.
    const float flagInX = std::floor(TimeToX(v, ui.workAreaIn)), flagOutX = std::floor(TimeToX(v, ui.workAreaOut));
    const bool flagDrag = ui.workAreaHandleDrag > 0; // a drag ending this frame neither scrubs nor snaps
    if (flagDrag) {
        // Watches the mouse button rather than the ruler's button, and this branch needs no hover,
        // so a drag goes on when the pointer leaves the ruler.
        if (!ImGui::IsMouseDown(ImGuiMouseButton_Left))
            ui.workAreaHandleDrag = 0;
        else
            DragWorkAreaFlag(ui.workAreaHandleDrag, t, v.fps);
    } else if (hovered && workArea && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        // In is tested first, so where the two grab zones overlap it is taken even if Out is
        // nearer.
        if (std::fabs(mx - flagInX) < 8.0f)
            ui.workAreaHandleDrag = 1;
        else if (std::fabs(mx - flagOutX) < 8.0f)
            ui.workAreaHandleDrag = 2;
    }
    const bool stopped = !ui.playing;
    // The press that has just grabbed a flag is excluded too, or it would also throw the playhead
    // to the pointer. During playback scrubbing is off, but flags can still be dragged.
    if (active && !flagDrag && ui.workAreaHandleDrag == 0 && stopped) {
        const ScrubResult r = ScrubTimeAt(v, mx, ImGui::GetIO().DeltaTime);
        // v refers to f.view itself, so a scroll caused by the scrub also reaches whatever uses
        // the frame's view afterwards.
        ui.viewStart = v.viewStart;
        ui.playhead = RulerSnapToSceneEdge(v, r.time, mx, eng.scenes);
        RulerSeek(ui.playhead);
    }
    if (released && !flagDrag && stopped) {
        // A scene edge the scrub snapped to is rounded to a frame here as well, and the picture is
        // sought again to match the final position.
        ui.playhead = ClampToTimeline(SnapToFrame(ui.playhead, v.fps), v.totalDuration);
        RulerSeek(ui.playhead);
    }
    if (workArea && hovered && (std::fabs(mx - flagInX) < 8.0f || std::fabs(mx - flagOutX) < 8.0f))
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
}
