#pragma once
// A 256-point curve spread evenly over an event's length: sample k sits at k/255
// of the event. Event weight and intensity, user shapes.
#include "platform/NumConv.h"

#include <array>
#include <cmath>

constexpr int kCurvePoints = 256;
using Curve = std::array<float, kCurvePoints>;

// The curve at x (0..255, position times 255): samples j = floor(x), limited
// to 0..254, and j + 1, linearly interpolated.
inline float CurveAt(const Curve& c, float x)
{
    const int j = Num::ClampToInt<int>(std::floor(x), 0, kCurvePoints - 2);
    const float f = x - (float)j;
    return c[(size_t)j] + (c[(size_t)j + 1] - c[(size_t)j]) * f;
}
