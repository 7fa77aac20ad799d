#pragma once
// Casting's draws: one 32-bit linear congruential state per pass, advanced in
// place, so a pass repeats for the same seed.
#include <cstdint>

// Advances seed and returns a value in [0, 1].
inline float CastRandom(uint32_t& seed)
{
    seed = seed * 1103515245u + 12345u;
    return (float)(seed >> 16) / 65535.0f;
}
