#pragma once
// The view controls at the right end of the timeline's bottom bar: draw mode,
// the curve-lane size, zoom out, zoom in and fit (which is the Audio Focus
// toggle outside draw mode). While the trace view covers the timeline only
// the zoom and fit buttons show. UI thread only.

// The toolbar's width for buttons h pixels high (h = the bar's button size).
float TimelineToolbarWidth(float h, bool traceBlocking);

// Draws the toolbar's buttons left to right from (x, y), h high, 4 px apart,
// and acts on their clicks.
void DrawTimelineToolbar(float x, float y, float h, bool traceBlocking);

// The curve-lane size button's label for a size step (clamped to 0..2).
const char* CurveLaneSizeLabel(int sizeStep);
