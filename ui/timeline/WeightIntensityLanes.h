#pragma once
// The Weight and Intensity lanes below the events lane: every event's weight
// and intensity curve over its span, selected ones emphasised, the weight
// coverage rail and the band guides in draw mode; and the strokes that paint
// the curves with Alt held or in draw mode, a click elsewhere selecting the
// event under the pointer. UI thread; curves are written under the curve
// rule (CurveWriteGuard), since cached blocks read intensity curves on the
// audio thread.
#include "ui/events/CurveLane.h"
#include "ui/timeline/TimelineView.h"

#include <imgui.h>

// Where the two lanes lie this frame.
struct CurveLanesGeometry {
    TimelineView view;
    float labelX = 0.0f;       // the label column's left edge
    float weightTop = 0.0f;    // the Weight lane's top; the Intensity lane follows after 1 px
    float laneHeight = 24.0f;  // each lane's height
    float IntensityTop() const { return weightTop + laneHeight + 1.0f; }
};

// The band guide table (kBandGuides) is in ui/events/CurveLane.h, shared
// with the curve editor.

// Whether the Weight lane shows the band guides this frame: draw mode on, the
// lanes at size 1 or 2, and not exactly one Bed or Scatter selected.
bool WeightLaneShowsGuides();

// Draws both lanes, their separators and labels.
void DrawCurveLanes(ImDrawList* dl, const CurveLanesGeometry& g, ImFont* labelFont);
// The lanes' buttons "##wlane" and "##ilane": strokes and selecting clicks.
void CurveLanesInteract(const CurveLanesGeometry& g);
// Ends a stroke without smoothing and forgets its curve (undo, redo, a build
// starting: the curve it points at may be gone).
void ResetCurveLaneStroke();
