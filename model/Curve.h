#pragma once
// A 256-point curve spread evenly over an event's length: sample k sits at k/255
// of the event. Event weight and intensity, user shapes.
#include <array>

constexpr int kCurvePoints = 256;
using Curve = std::array<float, kCurvePoints>;
