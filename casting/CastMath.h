#pragma once
// Small sums the casting files share; one copy so they cannot drift apart.
#include <algorithm>
#include <cmath>

// 0..1, NaN as 0.
inline float CastClamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// An alloy part's tilt toward its event's weight: 2 (W - srcW) within -1..1;
// -1 when not a number.
inline float AlloyTiltOf(float W, float srcW)
{
    const float t = 2.0f * (W - srcW);
    if (std::isnan(t))
        return -1.0f;
    return std::clamp(t, -1.0f, 1.0f);
}
