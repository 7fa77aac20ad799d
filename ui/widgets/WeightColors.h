#pragma once
// The three colours of the sound-weight gradient (preferences) and the colour
// of one weight. Packed like the palette (red in the lowest byte). UI thread.
#include <cstdint>

extern uint32_t g_weightLow;  // weight 0.1 and below
extern uint32_t g_weightMid;  // weight 0.5
extern uint32_t g_weightHigh; // weight 0.9 and above

namespace Col {
// The weight is clamped to 0..1 (NaN reads as 0); alpha is always 200.
uint32_t WeightColor(float weight);
} // namespace Col
