#pragma once
// Equal-power crossfade gains for every crossfade and loop seam.
#include <cmath>

// t = 0: all outgoing (gainOut 1); t = 1: all incoming. t is not clamped.
inline void XfGains(float t, float& gainIn, float& gainOut)
{
    const float halfPi = 1.5707963f;
    gainIn = std::sin(t * halfPi);
    gainOut = std::cos(t * halfPi);
}
