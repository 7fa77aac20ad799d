#pragma once
// The timeline's time-to-pixel mapping: the visible span, the track column it
// is drawn into and the session's length and frame rate, taken once per frame.
// Plain functions over a copy, so gestures and tests use them without a frame.
#include <cstdint>

struct TimelineView {
    float viewStart = 0.0f;     // first visible time, s
    float viewSpan = 30.0f;     // visible duration, s
    float trackLeft = 0.0f;     // x of viewStart
    float trackWidth = 1.0f;    // pixels of the visible span
    float totalDuration = 0.0f; // session length, s
    float fps = 25.0f;          // session frame rate; 0 or less snaps at 25
};

// The view of `ui` and `eng` over the given track column.
TimelineView CurrentTimelineView(float trackLeft, float trackWidth);

float TimeToX(const TimelineView& v, float t);
// Pointer x to time, clamped to 0..max(0, totalDuration); NaN gives 0.
float XToTime(const TimelineView& v, float x);
// The same without the clamp (band ranges and end drags clamp on their own).
float XToTimeRaw(const TimelineView& v, float x);
// Frames per second to snap at: the rate, or 25 when it is not above 0.
float SnapRate(float fps);
// Rounds half away from zero to the nearest frame.
float SnapToFrame(float t, float fps);
// t clamped to 0..max(0, length), NaN to 0.
float ClampToTimeline(float t, float length);

// The ruler's and the seek area's scrub: near an edge of the track the view
// scrolls (v.viewStart changes) by a speed that grows with the distance,
// frameSeconds being the frame's time step; the returned time is snapped to a
// frame unless the view scrolled this frame.
struct ScrubResult {
    float time = 0.0f;
    bool scrolled = false;
};
ScrubResult ScrubTimeAt(TimelineView& v, float x, float frameSeconds);

// The lane-label column's width from the measured widths of "Whooshes" (w1)
// and "Scenes" (w2) in the label font and of the scene icon (w3); never below 56.
float TimelineLabelWidth(float w1, float w2, float w3);
