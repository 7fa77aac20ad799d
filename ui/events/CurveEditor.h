#pragma once
// The curve editor of the inspector's weight and intensity lanes and the
// scatter stage: one event curve (256 samples over the event)
// drawn in a recess as a filled area and a line, plain or coloured by sound
// weight, with band guides and the coverage rail for a weight curve. Alt-drag
// paints (one undo step a stroke, smoothed where it painted when it ends); a
// drag without Alt reports its vertical movement for the caller to offset the
// whole curve. The geometry functions let the tab place markers and a menu
// button over an editor. UI thread only.
#include "model/Curve.h"

#include <imgui.h>

// Runs as a stroke paints its first point (an undo step by default; null:
// nothing).
extern void (*g_curveStrokeBeginHook)();

// Draws the editor at pos, size and edits curve in place. Shown value =
// clamp(sample * valueScale + valueOffset, 0, 1). Returns true on the frames
// it painted. deltaOut (may be null) gets the frame's vertical mouse movement
// (pixels, down positive) while the editor is dragged without Alt, read-only
// or not. coverage (coverageCount values, may be null) draws the rail.
bool EditableCurve(const char* id, Curve& curve, ImU32 colour, ImDrawList* dl, bool readOnly, bool weightMode,
                   ImVec2 pos, ImVec2 size, float valueOffset, float valueScale, float opacity, float* deltaOut,
                   const float* coverage, int coverageCount, bool noInnerShadow);

struct CurvePlot {
    ImVec2 min, max; // width and height at least 1
};
// The plot rectangle inside an editor at pos, size (device-pixel snapped).
CurvePlot CurvePlotRect(ImVec2 pos, ImVec2 size);
// The x of a fraction (0..1) of the event on an editor's plot.
float CurveLaneTimeX(ImVec2 pos, ImVec2 size, float fraction);
// The top-left corner of the 16 x 16 slot for a menu button on an editor: left
// of the frequency labels, centred on the top band row, whole pixels.
ImVec2 CurveToggleSlot(ImVec2 pos, ImVec2 size, float opacity);
// An invisible square button of side `size` at the screen position; true when
// clicked. hovered and held (may be null) get its state.
bool PowerToggleHit(const char* id, ImVec2 pos, bool* hovered, bool* held, float size);

// Ends a stroke without smoothing (undo, redo, a build starting: its curve
// may be gone).
void ResetCurveEditorStroke();
