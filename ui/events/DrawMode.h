#pragma once
// Draw mode: the timeline's curve lanes paint without a modifier and the view
// is framed on the selected event, the view and lane size it replaced kept to
// give back when the mode ends. One set of rules for every way in and out:
// the D command, the timeline toolbar, the inspector and the event rows.
// UI thread only.

// Whether draw mode may be switched on: exactly one event selected, the
// anchor names an event and that event has a curve to draw
// (EventHasDrawableCurve).
bool DrawModeAllowed();

// Switches draw mode on or off. On (only when allowed): saves the view and
// the lane size, sets the lanes to their largest size, stores the selection's
// span and frames it. Off: gives back what was saved.
void ToggleDrawMode();
// The inspector's way in: with nothing selected only the flag is set;
// otherwise as ToggleDrawMode switching on, for the whole selection.
void StartDrawModeOnSelection();
// Leaves draw mode, giving back the saved view and lane size.
void EndDrawMode();
// Frames the stored selection span again (the toolbar's fit button in draw
// mode); nothing when the span is empty.
void FrameDrawModeSelection();

// The view framing a span s0..s1 on a timeline of `length` seconds: 5 % of
// the span before it, 110 % of it shown, never under 0.5 s nor over the
// length (at least 0.5 s). False, and nothing written, when s1 <= s0.
bool FrameSpan(float s0, float s1, float length, float* viewStart, float* viewSpan);
