/*
 * Maps between seconds and track pixels through a TimelineView, a per-call copy of the ui and
 * engine values. The mappings divide by viewSpan and trackWidth, so neither may be zero.
 * ScrubTimeAt scrolls only the view it is given, so its caller must carry viewStart back to ui.
 */
#include "ui/timeline/TimelineView.h"

#include "model/Engine.h"
#include "model/UIState.h"

#include <algorithm>
#include <cmath>

TimelineView CurrentTimelineView(float trackLeft, float trackWidth)
{
    TimelineView v;
    v.viewStart = ui.viewStart;
    v.viewSpan = ui.viewSpan;
    v.trackLeft = trackLeft;
    v.trackWidth = trackWidth;
    v.totalDuration = eng.totalDuration;
    v.fps = eng.fps;
    return v;
}

float TimeToX(const TimelineView& v, float t) { return (t - v.viewStart) / v.viewSpan * v.trackWidth + v.trackLeft; }

float XToTimeRaw(const TimelineView& v, float x) { return (x - v.trackLeft) / v.trackWidth * v.viewSpan + v.viewStart; }

float ClampToTimeline(float t, float length)
{
    if (std::isnan(t))
        return 0.0f;
    const float hi = length > 0.0f ? length : 0.0f; // NaN length counts as 0
    return std::clamp(t, 0.0f, hi);
}

float XToTime(const TimelineView& v, float x) { return ClampToTimeline(XToTimeRaw(v, x), v.totalDuration); }

float SnapRate(float fps) { return fps > 0.0f ? fps : 25.0f; }

// At 25 fps, 1.03 s is frame 25.75, which rounds to 26 and gives 1.04 s.
float SnapToFrame(float t, float fps)
{
    const float r = SnapRate(fps);
    return std::round(t * r) / r;
}

ScrubResult ScrubTimeAt(TimelineView& v, float x, float frameSeconds)
{
    ScrubResult out;
    const float left = v.trackLeft, right = v.trackLeft + v.trackWidth;
    float d = 0.0f;
    if (x < left + 24.0f)
        d = x - (left + 24.0f);
    else if (x > right - 24.0f)
        d = x - (right - 24.0f);
    if (d != 0.0f && v.viewSpan < v.totalDuration) {
        // Speed is in view spans per second: 60 px into the edge zone gives 0.5, so a 10 s span
        // moves 0.1 s in a 0.02 s frame.
        float s = std::fabs(d) / 120.0f;
        s = std::isnan(s) ? 0.15f : std::clamp(s, 0.15f, 3.0f);
        float start = v.viewStart + (d < 0.0f ? -s : s) * v.viewSpan * frameSeconds;
        const float hi = std::max(0.0f, v.totalDuration - v.viewSpan);
        start = std::isnan(start) ? 0.0f : std::clamp(start, 0.0f, hi);
        // At either end of the timeline the start no longer moves, so snapping applies again.
        out.scrolled = start != v.viewStart;
        v.viewStart = start;
    }
    const float cx = std::clamp(x, left + 1.0f, std::max(left + 1.0f, right - 1.0f));
    float t = XToTimeRaw(v, cx);
    if (!out.scrolled)
        t = SnapToFrame(t, v.fps);
    // Clamped last because snapping can round past the end: 10.03 s at 25 fps becomes 10.04.
    out.time = ClampToTimeline(t, v.totalDuration);
    return out;
}

float TimelineLabelWidth(float w1, float w2, float w3)
{
    const float a = std::ceil(w1 + 22.0f);
    const float icon = (float)(int)(w3 + 0.99999f);
    const float b = std::max(56.0f, icon + w2 + 18.0f);
    return std::max(a, std::ceil(b));
}
