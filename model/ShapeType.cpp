/*
 * Holds the default tables of the shapes and builds their curves. The tables are indexed by the
 * numeric value of ShapeType, so their order must follow the enumeration. BuildShapeCurves fills
 * both curves, calling RaisedCosineCurve for the intensity of a Bloom or Scatter and using
 * constants for the other intensities.
 */
#include "model/ShapeType.h"

#include <cmath>
#include <iterator>

const char* const kShapeNames[kShapeCount] = {"Spot", "Bloom", "Contour", "Fill", "Scatter", "Clip", "Bed"};
const float kShapeDurations[kShapeCount] = {1.5f, 4.0f, 4.0f, 8.0f, 4.0f, 2.0f, 8.0f};
const float kShapeSpreads[kShapeCount] = {0.0f, 0.3f, 0.3f, 0.1f, 0.5f, 0.0f, 0.0f};
static_assert(std::size(kShapeNames) == kShapeCount, "one name per shape");

const char* ShapeName(ShapeType shape)
{
    return IsValidShape(shape) ? kShapeNames[(int)shape] : "?";
}

void RaisedCosineCurve(float peak, Curve& out)
{
    const double pi = 3.14159265358979323846;
    // A peak within 0.001 of either end becomes a plain slope, which keeps both divisions below
    // away from zero.
    const bool falling = std::isnan(peak) || peak < 0.0f || std::fmin(peak, 1.0f) < 0.001f;
    const bool rising = !falling && std::fmin(peak, 1.0f) > 0.999f;
    const double p = falling || rising ? 0.0 : (double)peak;
    for (int k = 0; k < kCurvePoints; k++) {
        const double t = k / (double)(kCurvePoints - 1);
        double v;
        if (falling)
            v = (std::cos(pi * t) + 1.0) * 0.5;
        else if (rising)
            v = (1.0 - std::cos(pi * t)) * 0.5;
        else {
            // The distance from the peak is measured as a fraction of its own side, so both ends
            // reach 0. With p = 0.25, t = 0.125 gives u = 0.5 and v = 0.5.
            const double u = t <= p ? 1.0 - t / p : (t - p) / (1.0 - p);
            v = (std::cos(pi * u) + 1.0) * 0.5;
        }
        out[k] = (float)v;
    }
}

void BuildShapeCurves(ShapeType shape, float level, float peak, Curve& weight, Curve& intensity)
{
    switch (shape) {
    case ShapeType::Spot:
        weight.fill(level);
        intensity.fill(0.65f);
        break;
    case ShapeType::Bloom:
        weight.fill(0.5f);
        RaisedCosineCurve(peak, intensity);
        break;
    case ShapeType::Contour:
    case ShapeType::Fill:
        weight.fill(0.5f);
        intensity.fill(0.5f);
        break;
    case ShapeType::Scatter:
        weight.fill(level);
        RaisedCosineCurve(peak, intensity);
        break;
    case ShapeType::Clip:
    case ShapeType::Bed:
        weight.fill(0.5f);
        intensity.fill(1.0f);
        break;
    default:
        weight.fill(level);
        intensity.fill(0.5f);
        break;
    }
}
