#pragma once
// The event shapes with their default lengths, spreads and curves.
#include "model/Curve.h"

#include <cstdint>

enum class ShapeType : int32_t { Spot = 0, Bloom, Contour, Fill, Scatter, Clip, Bed };
constexpr int kShapeCount = 7;

extern const char* const kShapeNames[kShapeCount];
extern const float kShapeDurations[kShapeCount];
extern const float kShapeSpreads[kShapeCount];

// The display name of a shape; "?" for a value outside the enumeration.
const char* ShapeName(ShapeType shape);
inline bool IsValidShape(ShapeType s) { return (int)s >= 0 && (int)s < kShapeCount; }

// Raised-cosine intensity peaking at fraction `peak` of the event: falling for a
// peak at (or below) the start or NaN, rising for a peak at the end.
void RaisedCosineCurve(float peak, Curve& out);

// The default weight and intensity curves of a shape.
void BuildShapeCurves(ShapeType shape, float level, float peak, Curve& weight, Curve& intensity);
