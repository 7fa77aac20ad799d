#pragma once
// Sample sums the render, the levels and the stream analysis share, so a block
// measured one way is never measured another.
#include <cmath>
#include <cstdint>

// |x|, with NaN and infinity counted as silence so no level or overview ever
// holds a non-finite value.
inline float FiniteMag(float x)
{
    const float a = std::fabs(x);
    return a <= 3.0e38f ? a : 0.0f;
}

// Frames of a duration kept in single precision, as the planned blocks hold it.
inline int32_t FramesOfSeconds(int rate, double seconds) { return (int32_t)((double)rate * (double)(float)seconds); }
