/*
 * Stateless colour arithmetic: one routine swaps the red and blue bytes, the other interpolates
 * byte by byte between three anchor colours.
 */
#include "export/interchange/RPPSessionExtras.h"

uint32_t RppColorFromPacked(uint32_t packed)
{
    const uint32_t r = packed & 0xFF, g = (packed >> 8) & 0xFF, b = (packed >> 16) & 0xFF;
    return (r << 16) | (g << 8) | b;
}

uint32_t RppWeightBlend(float w, uint32_t low, uint32_t mid, uint32_t high)
{
    // Written as a negation so that a NaN weight also becomes 1 and gives high.
    if (!(w < 1.0f))
        w = 1.0f;
    if (w <= 0.1f)
        return low & 0xFFFFFF;
    if (w >= 0.9f)
        return high & 0xFFFFFF;
    uint32_t a = mid, b = high;
    float t = (w - 0.5f) / 0.4f;
    if (w < 0.5f) {
        a = low;
        b = mid;
        t = (w - 0.1f) / 0.4f;
    }
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const float ca = (float)((a >> shift) & 0xFF), cb = (float)((b >> shift) & 0xFF);
        out |= (uint32_t)(ca * (1.0f - t) + cb * t) << shift;
    }
    return out;
}
