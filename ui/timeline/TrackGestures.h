#pragma once
// What the pointer does on the track area's blocks: trims and fades of clip
// blocks by their edges, selection by clicks (Shift for a range, Alt without
// the linked group, a double-click auditions the block alone), the rubber
// band over the rows and the right-click block menu with its fill-chunk
// pick. Runs inside the drop zone, only on the blocks the frame drew. Drags
// write the session only in frames holding the session lock; a frame without
// it leaves them pending. UI thread only.
#include <imgui.h>

#include <cstdint>

struct TimelineFrame;

enum class ClipHandle : int32_t {
    None = 0,
    FadeIn,
    FadeOut,
    TrimLeft,
    TrimRight,
};

// The handle of a clip block from x0 to x1 (unclipped), row top `top` and
// height rowH under pointer (px, py). A fade wider than 14 px is grabbed
// within 4 px of its end; a narrower one in the upper 45 % of the block's
// first (last) 10 px, which also asks for the hint triangle (*hint). Else a
// trim within 5 px of an edge.
ClipHandle ClipHandleAt(float px, float py, float x0, float x1, float top, float rowH, float fadeIn, float fadeOut,
                        float duration, bool* hint);
// A dragged fade: at most 45 % of the block, never negative, NaN gives 0.
float ClipFadeDragValue(float v, float duration);

// The block gestures, after the drop zone's drop, zoom and pan. zoneHovered:
// the drop zone is this frame's hovered item (it is the last item submitted).
void RunTrackGestures(ImDrawList* dl, TimelineFrame& f, bool zoneHovered);
// The rubber band's rectangle, once it has moved over 3 px.
void DrawTrackBand(ImDrawList* dl, const TimelineFrame& f);
// Ends every gesture holding block or event indices, and forgets the
// remembered audition and fill chunk (undo, redo, a build starting).
void ResetTrackGestures();
