#pragma once
// Switching an event between related shapes while remembering what it was
// under each, and writing a sound trace into an event. UI thread.
#include "dsp/AudioTrace.h"
#include "model/ShapeType.h"

// Switches event i to `shape` within its family (Spot, Bloom, Contour; Fill,
// Bed). Coming back to a shape brings back its layers and their audio when the
// event's length and weight are unchanged. curveOnly keeps the layers (a Bloom
// turned Contour by painting its intensity). Refused silently when not allowed.
void ChangeEventShape(int i, ShapeType shape, bool pushUndo, bool curveOnly);

// Writes a valid trace into event i's timing (unless it belongs to a scene)
// and curves, and asks for the event to be cast or simulated again. `time` < 0
// keeps the event's time.
void ApplySoundTrace(int i, const AudioTrace::Result& r, float time);
