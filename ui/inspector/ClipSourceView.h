#pragma once
// The clip source view of the inspector: the clip's whole file with the region
// it plays, on which the user trims either edge, slips the region, draws the
// fades, moves the sync mark, zooms and scrolls. Edits go straight into the
// event, its result block and the mixer's cached blocks, so they are heard at
// once; the audio is re-rendered in the background at the release. The window
// and drag maths are plain functions below, so tests drive them without a
// frame. UI thread.
#include "ui/events/ClipGeom.h"

#include <imgui.h>

#include <cstdint>
#include <string>

struct SyncEvent;

// Draws and edits the view of the event's file in min..max. Does nothing for
// an invalid index, an area narrower than 40 px or a waveform area lower
// than 24 px.
void DrawClipSourceView(int eventIndex, ImVec2 min, ImVec2 max);

namespace ClipSourceView {

// Drag modes, hovered or running.
enum class Mode : int32_t { None = 0, Head = 1, Tail = 2, Slip = 3, FadeIn = 4, FadeOut = 5, Mark = 6, Strip = 7 };

// [SECTION] the view window: the visible part of the file in view seconds
// (a mirrored view draws file time s at L - s).

struct Window {
    float v0 = 0.0f, v1 = 0.0f;
    bool free = false;     // the user zoomed or scrolled: it no longer follows the region
    bool mirrored = false; // the clip plays backwards
};

// The region's ends in view seconds: mirrored, L - end .. L - start.
void RegionInView(float fileLength, float offset, float length, bool mirrored, float* a, float* b);
// Shortest span: 0.05 s, or 2 px per peak value when longer; at most L.
float MinSpan(float viewWidth, float fileLength, int peakCount);
// Frames the region (view seconds a..b) with a margin of max(b - a, 0.5 s),
// clamped to the file; not free.
Window Framed(float fileLength, float a, float b, bool mirrored);
// The same part of the file seen from the other end.
Window Mirrored(const Window& w, float fileLength);
// The window to show for this frame, given the one kept: reset when the
// event or file changed, mirrored when only the direction did.
Window Refit(const Window& kept, bool sameClip, float fileLength, float a, float b, bool mirrored);
// Wheel over the view: zooms by 1.18 per step (clamped to +-4) about the view
// time under the pointer, or scrolls by 0.06 x span per step; both free it.
void Zoom(Window& w, float wheel, float anchor, float minSpan, float fileLength);
void Scroll(Window& w, float wheel);
// A middle drag of `seconds` of view to the right moves the window left.
void Pan(Window& w, float seconds);
// Double-click: the whole file shows framed region, anything else the whole file.
void ToggleWhole(Window& w, float fileLength, float a, float b);
// A window that is not free frames the region again once it leaves it.
void Follow(Window& w, float fileLength, float a, float b);
// Span within minSpan..max(minSpan, L) about its middle, start within 0..L - span.
void Clamp(Window& w, float minSpan, float fileLength);

// [SECTION] hovering

// Where things are, in pixels, for one frame.
struct HoverGeom {
    float x0 = 0, x1 = 0, y0 = 0, y1 = 0; // the waveform area
    float stripTop = 0;                   // the overview strip's top
    float bandX0 = 0, bandX1 = 0;         // the band, left to right (left is the clip's head)
    float fadeInPx = 0, fadeOutPx = 0;    // fade widths from the head and tail edges
    float fadeInSec = 0, fadeOutSec = 0;
    float markX = 0;
    bool mirrored = false;
    bool blocked = false;   // a blocking job or an export runs
    bool scrollable = false; // the file is longer than the span
};

// The mode a press at mouse would start; None outside the view.
Mode HoverMode(const HoverGeom& g, ImVec2 mouse);

// [SECTION] dragging

// What a drag started from.
struct Drag {
    Mode mode = Mode::None;
    ClipGeom geom;          // at the press
    ClipBase base;          // at the press
    float off = 0, len = 0, sync = 0; // offset, region length and sync offset at the press
    float fileLength = 0;
    float sessionLength = 0;
    float fps = 25.0f;
    float nsPrev = 0;       // sync offset applied by the previous frame of a mark drag
};

Drag StartDrag(Mode mode, const SyncEvent& ev, float fileLength, float sessionLength, float fps);
// One frame of a drag: m is the view seconds the pointer has moved right since
// the press, f the file time under it. Returns the change of the sync offset
// (mark drags; 0 otherwise): the cached blocks move by minus it.
float ApplyDrag(SyncEvent& ev, Drag& d, float m, float f);
// Whether a finished mark drag left the region as the press found it.
bool RegionUnchanged(const SyncEvent& ev, const Drag& d);
// The tooltip of a moved drag; empty for the strip.
std::string DragTooltip(Mode mode, const SyncEvent& ev, float fileLength, float fps, bool dropFrame);

// [SECTION] the overview strip

// Thumb width: max(20, span / L x strip width), at most the strip.
float ThumbWidth(float span, float fileLength, float stripWidth);
// Thumb left edge from the strip's left.
float ThumbLeft(float v0, float span, float fileLength, float stripWidth);
// Window start of a thumb drag of dx pixels from a press at window start v0At.
float StripDragStart(float v0At, float dx, float span, float fileLength, float stripWidth);
// Window start that centres the thumb on a press x pixels from the strip's left.
float StripCentreOn(float x, float span, float fileLength, float stripWidth);

// [SECTION] test hooks

// Calls made by the view's releases and frames since the start.
struct Counts {
    int recache = 0;       // RecacheClipEdit
    int fadeSync = 0;      // SyncClipFadesToMixer
    int clipUpdates = 0;   // Engine::UpdateClipResult at releases
    int blockUpdates = 0;  // frames whose result block was updated
    int blockSkips = 0;    // frames that found the results mutex held
    int markShifts = 0;    // frames that moved cached blocks
};
const Counts& CallCounts();
// Where the last frame drew things, in screen pixels (drawn: the view was live).
struct Layout {
    bool drawn = false;
    ImVec2 areaMin, areaMax;   // the waveform area (the recess)
    ImVec2 innerMin, innerMax; // the recess's content, where view seconds map to x
    ImVec2 stripMin, stripMax;
    float bandX0 = 0, bandX1 = 0, markX = 0;
    float fadeInX = 0, fadeOutX = 0; // the fade handles
    float thumbX0 = 0, thumbX1 = 0;  // equal when no thumb is drawn
    float fileLength = 0;
};
const Layout& LastLayout();
// The view's window and the running drag's mode, as the last frame left them.
Window CurrentWindow();
Mode CurrentDrag();
// Forgets the window and any drag (a new session in tests).
void Reset();

} // namespace ClipSourceView
