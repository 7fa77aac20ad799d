#pragma once
// The playhead over the whole panel, and the three invisible widgets that own
// the pointer over the track column after every lane: the seek area at the
// panel's top, and either the trace block (while the trace view covers the
// timeline) or the drop zone, which takes a library sound from the Material
// panel and places it as a clip at the playhead. Both zoom with the wheel and
// pan with a middle-button drag; the drop zone also runs the block gestures.
// While the transport plays, the view follows the playhead. UI thread only.
#include <imgui.h>

struct TimelineFrame;

// [SECTION] maths

// The zoom factor for a wheel of vertical delta w and horizontal delta wh:
// 1.18^-w for w up to 4 notches, 1.18^4 for -4 and below; 0 when the wheel
// does not zoom (no vertical delta, or a larger horizontal one).
float WheelZoomFactor(float w, float wh);
// The view start after a pan of dx pixels over a track of trackWidth px,
// held within lo..hi (NaN gives lo).
float PanViewStart(float start, float dx, float trackWidth, float span, float lo, float hi);
// The pan's bounds: 0..length - span, or in draw mode with a saved view the
// selection (s0, s1) with 5 % of its span of slack at either end.
void TimelinePanBounds(float length, float span, bool drawBounds, float s0, float s1, float* lo, float* hi);
// The view start that keeps playhead p in view while playing: a playhead
// before the view or 1.5 views ahead lands at 10 % of the view, one just past
// its end at 2 %; elsewhere the view stays. Clamped to the session.
float FollowViewStart(float p, float start, float span, float length);
// The drop mark's pulse 0.2..1 at library time t.
float DropMarkPulse(double t);

// [SECTION] the stage

// What the last frame drew, for tests and shots.
struct PlayheadZoneFrame {
    bool playheadDrawn = false;
    bool dropMark = false;    // the pulsing outside-drag mark in place of the playhead
    bool dropMarkBed = false; // labelled Bed (Option/Alt held), else Clips
    float pulse = 0.0f;
    float x = 0.0f, top = 0.0f, bottom = 0.0f;
    ImVec2 zoneMin, zoneMax; // the trace block's or drop zone's rectangle
    bool zoneHovered = false;
    bool dropRefused = false; // a drop was refused this frame (busy or export)
};
extern PlayheadZoneFrame g_playheadZone;

// An outside drag of audio files shows the drop mark: it hovers the window
// and neither the Library tab's panel nor a Bed's inspector.
bool ShowsDropMark();

// The playhead (or the drop mark), drawn after the lanes.
void DrawPlayhead(ImDrawList* dl, const TimelineFrame& f);
// The seek area, the trace block or drop zone with its drop, zoom, pan and
// block gestures, then the follow step. Lowers f.drawnResultCount when the
// block menu removed results.
void PlayheadZoneInteract(ImDrawList* dl, TimelineFrame& f);
