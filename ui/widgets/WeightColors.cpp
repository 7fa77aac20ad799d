/*
 * Maps a weight to a colour by blending linearly between three global colours, with flat ends up
 * to 0.1 and from 0.9.
 */
#include "ui/widgets/WeightColors.h"

#include <cmath>

static constexpr uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return r | (g << 8) | (b << 16) | (255u << 24); }

uint32_t g_weightLow = Rgb(0x44, 0x01, 0x54);
uint32_t g_weightMid = Rgb(0x21, 0x91, 0x8C);
uint32_t g_weightHigh = Rgb(0xFD, 0xE7, 0x25);

namespace Col {

uint32_t WeightColor(float weight)
{
    // NaN is tested first because it fails both comparisons and would otherwise pass through.
    float w = std::isnan(weight) ? 0.0f : weight < 0.0f ? 0.0f : weight > 1.0f ? 1.0f : weight;
    uint32_t a = g_weightLow, b = g_weightLow;
    float t = 0.0f;
    if (w <= 0.1f) {
        a = b = g_weightLow;
    } else if (w >= 0.9f) {
        a = b = g_weightHigh;
    } else if (w < 0.5f) {
        // Weight 0.3 gives t = 0.5; with the initial colours red is 68 and 33 mixed to 50.5,
        // stored as 50.
        a = g_weightLow, b = g_weightMid, t = (w - 0.1f) / 0.4f;
    } else {
        a = g_weightMid, b = g_weightHigh, t = (w - 0.5f) / 0.4f;
    }
    uint32_t out = 200u << 24;
    for (int shift = 0; shift < 24; shift += 8) {
        const float x = (float)((a >> shift) & 0xFF), y = (float)((b >> shift) & 0xFF);
        out |= (uint32_t)(x * (1.0f - t) + y * t) << shift;
    }
    return out;
}

} // namespace Col
