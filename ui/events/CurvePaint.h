#pragma once
// The brush that paints a curve freehand and the smoothing applied when a
// stroke ends. Both change the 256 values of a curve in place; values are
// written as given (callers pass 0..1).
#include "model/Curve.h"

// Paints from the previous pointer position (prevX negative: the stroke's
// first dab) to (x, y), both fractions of the curve's length and value range,
// with a brush three samples wide either side. lo..hi is widened to every
// sample changed; the caller empties it (hi below lo) when a stroke begins.
void PaintCurveStroke(Curve& curve, float x, float y, float prevX, float prevY, int& lo, int& hi);

// Smooths samples first..last (limited to the curve) with a seven-tap
// Gaussian, twice. Neighbours outside the range are read, never written.
void SmoothCurveRange(Curve& curve, int first, int last);
