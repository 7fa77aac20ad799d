/*
 * Shows one file's peaks as a zoomable strip and turns mouse input over it into a view window, a
 * marked range and playback. Each frame first asks for or collects the file's peaks, then applies
 * the input, then draws, so the picture already shows that frame's view and marks. View and marks
 * live in the wave and are kept in seconds. The state of a drag lives in file statics that carry
 * it from press to release, so the step function must see those frames in order and serves one
 * strip at a time.
 */
#include "ui/inspector/MaterialWaveStrip.h"

#include "ui/inspector/MaterialPanel.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Set once a held press has begun to change the marks. Release reads it to tell such a gesture
// from a mere press inside the range.
bool s_waveDragging = false;
float s_waveDragFrom = 0.0f;
int s_waveMode = 0; // 0 none or a new range, 1 moving the start, 2 moving the end, 3 pressed inside
float s_wavePressX = 0.0f;

// The view with an empty window read as the whole file.
void WaveStripView(const MaterialWave& w, float& start, float& span)
{
    if (w.viewEnd <= w.viewStart + 0.0001f) {
        start = 0.0f;
        span = std::max(0.0001f, w.duration);
        return;
    }
    start = w.viewStart;
    span = std::max(0.0001f, w.viewEnd - w.viewStart);
}

} // namespace

bool MaterialRangeIsValid(const MaterialWave& wave)
{
    // Cleared marks are -1 and fail the first test. A press that has not moved yet has equal marks
    // and fails the second.
    return wave.markIn >= 0.0f && wave.markOut > wave.markIn + 0.002f;
}

void ResetMaterialStrip()
{
    // The two remembered positions can stay stale, because a new gesture writes them before
    // reading them.
    s_waveDragging = false;
    s_waveMode = 0;
}

int MaterialStripColumnAlpha(const MaterialWave& wave, float t0)
{
    if (!MaterialRangeIsValid(wave))
        return 150;
    // A column is judged by its left edge alone: inside the range it is bright, outside it is
    // dimmed.
    return (t0 >= wave.markIn && t0 <= wave.markOut) ? 215 : 70;
}

float MaterialStripColumnPeak(const MaterialWave& wave, float t0, float t1)
{
    const int n = (int)wave.peaks.size();
    if (n == 0 || !(wave.duration > 0.0f))
        return 0.0f;
    // With 4000 peaks over 10 s, 2.5 s gives 0.25 * 3999, so index 999.
    const int i0 = (int)(std::clamp(t0 / wave.duration, 0.0f, 1.0f) * (float)(n - 1));
    const int i1 = (int)(std::clamp(t1 / wave.duration, 0.0f, 1.0f) * (float)(n - 1));
    float p = 0.0f;
    // Zoomed in, both ends can fall on the same index. The inner max still reads one peak then, so
    // the column does not drop to zero.
    for (int i = i0; i < std::min(n, std::max(i0 + 1, i1)); i++)
        p = std::max(p, wave.peaks[(size_t)i]);
    return p;
}

WaveStripResult MaterialStripStep(MaterialWave& w, const WaveStripInput& in)
{
    WaveStripResult out;
    // Stores the whole-file window in the wave itself, where the helper would only report it.
    if (w.viewEnd <= w.viewStart + 0.0001f) {
        w.viewStart = 0.0f;
        w.viewEnd = w.duration;
    }
    float v0 = 0.0f, span = 1.0f;
    WaveStripView(w, v0, span);
    const float width = std::max(1.0f, in.width);
    auto timeAt = [&](float x) { return v0 + (x - in.left) / width * span; };
    auto xAt = [&](float t) { return in.left + (t - v0) / span * width; };
    const float maxStart = [&] { return std::max(0.0f, w.duration - span); }();

    if (std::fabs(in.wheel) > 0.01f) {
        const float at = timeAt(in.mouseX);
        float next = span * (in.wheel > 0.0f ? kWaveZoomStep : 1.0f / kWaveZoomStep);
        next = std::clamp(next, kWaveMinSpan, std::max(kWaveMinSpan, w.duration));
        // Keeps the time under the pointer in place. With a view of 0..10 s and the pointer at 5
        // s, one step in gives a span of 7.8 s and a start of 5 - 0.5 * 7.8 = 1.1 s, so 5 s is
        // still in the middle.
        float s = at - (at - v0) / span * next;
        s = std::clamp(s, 0.0f, std::max(0.0f, w.duration - next));
        w.viewStart = s;
        w.viewEnd = s + next;
        WaveStripView(w, v0, span);
    }
    if (in.panDx != 0.0f) {
        // Dragging right shows earlier sound: 10 px on a 200 px strip showing 4 s moves the view
        // back 0.2 s.
        const float s = std::clamp(v0 - in.panDx / width * span, 0.0f, maxStart);
        w.viewStart = s;
        w.viewEnd = s + span;
        WaveStripView(w, v0, span);
    }
    if (in.rightClick) {
        // Works in two stages: the first click drops the range and keeps the zoom, and a click
        // without a range shows the whole file.
        if (MaterialRangeIsValid(w)) {
            w.markIn = w.markOut = -1.0f;
        } else {
            w.viewStart = 0.0f;
            w.viewEnd = w.duration;
        }
    }

    const bool valid = MaterialRangeIsValid(w);
    if (in.pressed) {
        s_waveMode = 0;
        if (valid) {
            // The edges are tested before the inside, so a press within 5 px of one grabs it. The
            // start wins when both are in reach.
            const float xa = xAt(w.markIn), xb = xAt(w.markOut);
            if (std::fabs(in.mouseX - xa) <= 5.0f)
                s_waveMode = 1;
            else if (std::fabs(in.mouseX - xb) <= 5.0f)
                s_waveMode = 2;
            else if (in.mouseX > xa && in.mouseX < xb)
                s_waveMode = 3;
        }
        s_wavePressX = in.mouseX;
    }
    if (in.held) {
        // A press inside leaves the marks alone until it moves more than 3 px, so a plain click
        // can replay the range. After that it becomes a new range, counted from where the press
        // began.
        if (s_waveMode == 3 && std::fabs(in.mouseX - s_wavePressX) > 3.0f) {
            s_waveMode = 0;
            s_waveDragging = true;
            s_waveDragFrom = timeAt(s_wavePressX);
        }
        if (s_waveMode == 1 || s_waveMode == 2) {
            const float t = std::clamp(timeAt(in.mouseX), 0.0f, std::max(0.0f, w.duration));
            (s_waveMode == 1 ? w.markIn : w.markOut) = t;
            // Dragging the start of 2..3 s to 3.5 s gives 3..3.5 s, and the gesture goes on as a
            // move of the end. This keeps the marks ordered.
            if (w.markIn > w.markOut) {
                std::swap(w.markIn, w.markOut);
                s_waveMode = s_waveMode == 1 ? 2 : 1;
            }
            s_waveDragging = true;
        } else if (s_waveMode == 0) {
            if (!s_waveDragging) {
                s_waveDragging = true;
                s_waveDragFrom = timeAt(in.mouseX);
            }
            const float t = timeAt(in.mouseX);
            w.markIn = std::min(t, s_waveDragFrom);
            w.markOut = std::max(t, s_waveDragFrom);
        }
    }
    if (in.released) {
        if (s_waveMode == 3) {
            out.act = WaveStripAct::Audition;
        } else if ((s_waveMode == 1 || s_waveMode == 2) && s_waveDragging) {
            out.act = WaveStripAct::Audition;
        } else if (s_waveDragging) {
            // A range under 1% of the view counts as a click: below 0.1 s in a 10 s view. It plays
            // from the middle of that tiny range and leaves no marks.
            if (w.markOut - w.markIn < 0.01f * span) {
                out.act = WaveStripAct::PlayFrom;
                out.playFrom = std::clamp((w.markIn + w.markOut) * 0.5f, 0.0f, std::max(0.0f, w.duration));
                w.markIn = w.markOut = -1.0f;
            } else {
                out.act = WaveStripAct::Audition;
            }
        }
        s_waveDragging = false;
        s_waveMode = 0;
    }
    return out;
}

void MaterialWaveStrip(ImDrawList* dl, ImVec2 p, ImVec2 size, const FindHit& hit)
{
    const ImVec2 q(p.x + size.x, p.y + size.y);
    ImGui::SetCursorScreenPos(p);
    // ImGui asserts on a zero-sized button, hence the minimum of 1.
    ImGui::InvisibleButton("##matwave", ImVec2(std::max(1.0f, size.x), std::max(1.0f, size.y)),
                           ImGuiButtonFlags_MouseButtonLeft);
    const bool hovered = ImGui::IsItemHovered();
    const bool pressed = ImGui::IsItemActivated();
    const bool held = ImGui::IsItemActive();
    const bool released = ImGui::IsItemDeactivated();
    const ImU32 tint = Col::CurveBg ? Col::CurveBg : Col::Lane;
    DrawRecess(dl, p, q, 3.0f, tint, false);

    // Step 2: a hit that rests is read.
    if (g_wave.path != hit.path) {
        const double now = g_materialClock ? g_materialClock() : ImGui::GetTime();
        // A change of hit restarts the wait, so stepping quickly through the list does not request
        // a read for every hit passed.
        if (g_wave.pendingPath != hit.path) {
            g_wave.pendingPath = hit.path;
            g_wave.pendingSince = now;
        } else if (now - g_wave.pendingSince > kWaveRestSeconds) {
            MaterialRequestWave(hit.path, hit.duration);
        }
    }
    // Step 3: a finished read lands.
    MaterialPollWave();
    // The wave still belongs to another file, so its peaks are not drawn and the input cannot
    // change its marks.
    if (g_wave.path != hit.path) {
        DrawRecessOver(dl, p, q, false);
        return;
    }
    if (!g_wave.ready || g_wave.peaks.empty() || !(g_wave.duration > 0.001f)) {
        const char* text = "reading\xE2\x80\xA6";
        const ImVec2 ts = ImGui::CalcTextSize(text);
        const ImVec2 at(p.x + (size.x - ts.x) * 0.5f, p.y + (size.y - ts.y) * 0.5f);
        dl->AddText(at, Col::WithAlpha(Col::TextDim, 140), text);
        g_materialFrame.stripReading = ImVec4(at.x, at.y, at.x + ts.x, at.y + ts.y);
        DrawRecessOver(dl, p, q, false);
        return;
    }

    WaveStripInput in;
    in.left = p.x;
    in.width = size.x;
    in.mouseX = ImGui::GetIO().MousePos.x;
    in.pressed = pressed;
    in.held = held;
    in.released = released;
    // Wheel, pan and right click need the pointer over the strip, while a left drag goes on
    // outside it.
    if (hovered) {
        in.rightClick = ImGui::IsMouseClicked(ImGuiMouseButton_Right);
        in.wheel = ImGui::GetIO().MouseWheel;
        if (ImGui::IsMouseDragging(ImGuiMouseButton_Middle))
            in.panDx = ImGui::GetIO().MouseDelta.x;
    }
    const WaveStripResult r = MaterialStripStep(g_wave, in);
    if (r.act == WaveStripAct::Audition)
        FindAudition(hit);
    else if (r.act == WaveStripAct::PlayFrom)
        MaterialPlayRange(hit, r.playFrom, 20.0f);

    float v0 = 0.0f, span = 1.0f;
    WaveStripView(g_wave, v0, span);
    const float mid = (p.y + q.y) * 0.5f;
    const int cols = std::max(0, (int)size.x);
    for (int x = 0; x < cols; x++) {
        const float t0 = v0 + (float)x / size.x * span;
        const float t1 = v0 + (float)(x + 1) / size.x * span;
        // Half the column's height: a peak of 1 on a 40 px strip gives 18 px each way. The 0.5
        // floor keeps silence visible as a thin line.
        const float h = std::max(0.5f, MaterialStripColumnPeak(g_wave, t0, t1) * (size.y - 4.0f) * 0.5f);
        dl->AddLine(ImVec2(p.x + (float)x + 0.5f, mid - h), ImVec2(p.x + (float)x + 0.5f, mid + h),
                    Col::WithAlpha(Col::Text, MaterialStripColumnAlpha(g_wave, t0)));
    }
    const bool valid = MaterialRangeIsValid(g_wave);
    if (valid) {
        // Clipped to the strip. A range wholly outside the view ends with xb not beyond xa and is
        // not drawn.
        const float xa = std::max(p.x, p.x + (g_wave.markIn - v0) / span * size.x);
        const float xb = std::min(q.x, p.x + (g_wave.markOut - v0) / span * size.x);
        if (xb > xa) {
            dl->AddRectFilled(ImVec2(xa, p.y + 1.0f), ImVec2(xb, q.y - 1.0f), Col::WithAlpha(Col::Accent, 40));
            dl->AddLine(ImVec2(xa, p.y), ImVec2(xa, q.y), Col::WithAlpha(Col::Accent, 230));
            dl->AddLine(ImVec2(xb, p.y), ImVec2(xb, q.y), Col::WithAlpha(Col::Accent, 230));
        }
    }
    if (span < 0.999f * g_wave.duration) {
        char label[48];
        std::snprintf(label, sizeof(label), "%.1f-%.1fs", v0, v0 + span);
        const ImVec2 ts = ImGui::CalcTextSize(label);
        dl->AddText(ImVec2(q.x - 3.0f - ts.x, p.y + (size.y - ts.y) * 0.5f), Col::WithAlpha(Col::TextDim, 120), label);
    }
    DrawRecessOver(dl, p, q, false);

    if (hovered) {
        // The edges are taken unclipped here, with the same 5 px reach as a press, so the hand
        // appears where a click would replay the range.
        const float xa = p.x + (g_wave.markIn - v0) / span * size.x;
        const float xb = p.x + (g_wave.markOut - v0) / span * size.x;
        const float mx = in.mouseX;
        const bool inside = valid && mx > xa + 5.0f && mx < xb - 5.0f;
        ImGui::SetMouseCursor(!s_waveDragging && inside ? ImGuiMouseCursor_Hand : ImGuiMouseCursor_ResizeEW);
    }
}
