/*
 * Turns a frame number of a cached block into one linear gain. PrepareBlockEnvelope works out once
 * what stays constant over the block, namely level, fade lengths and start frame, and
 * BlockEnvelopeAt then multiplies the level by the two fade shapes and by BlockCurveGain. A prep
 * that never became active yields 0 for each frame, so the prepare step must come first. Nothing
 * is kept between calls.
 */
#include "export/BlockEnvelope.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>

namespace {

// Curve value at v (0..points-1), linear between the two points around it.
float EnvCurveAt(const float* curve, int points, double v)
{
    // k stops at points - 2 so that curve[k + 1] stays inside the curve: with 256 points, v = 255
    // gives k = 254 and a fraction of 1, which reads the last point exactly.
    const int last = std::max(points - 2, 0);
    v = std::min(v, (double)std::max(points - 1, 0));
    const int k = std::clamp(Num::ToInt<int>(v), 0, last);
    const float a = curve[k];
    const float b = points > 1 ? curve[k + 1] : a;
    return a + (b - a) * (float)(v - (double)k);
}

float EnvFadeInShape(float x)
{
    // g is 0 at both ends, so the shape runs exactly from 0 to 1. At x = 0.5, g is 0.25 and s
    // about 0.839, giving a gain near 0.70, close to an equal-power fade.
    const float g = x * (1.0f - x);
    const float s = x + g + 1.4196f * g * g;
    return s * s;
}

} // namespace

void BlockFadeLengths(const CachedAudio& block, float duration, float requestIn, float requestOut, float& fadeIn,
                      float& fadeOut)
{
    const float cap = 0.45f * duration;
    float minIn = 0.015f;
    float longestIn = cap;
    if (block.syncTransient) {
        // The fade-in ends before the synced transient so the hit keeps its edge.
        minIn = 0.0015f;
        longestIn = std::min(std::max(block.audioSyncOffset, 0.0015f), cap);
    }
    // NaN is tested by name because it fails every ordered comparison; it gets the minimum. In a
    // short block the minimum also wins over the 45 % cap, which the fit below then corrects.
    fadeIn = (std::isnan(requestIn) || requestIn < minIn) ? minIn : std::min(requestIn, std::max(minIn, longestIn));
    fadeOut = (std::isnan(requestOut) || requestOut < 0.015f) ? 0.015f : std::min(requestOut, std::max(0.015f, cap));
    const float sum = fadeIn + fadeOut;
    // A block of 0.02 s gets two minimum fades of 0.015 s, 0.03 s together; 0.018 s is allowed, so
    // both shrink by 0.6 to 0.009 s and keep their proportion.
    if (sum > 0.9f * duration) {
        const float k = sum > 0.0f ? 0.9f * duration / sum : 0.0f;
        fadeIn *= k;
        fadeOut *= k;
    }
}

void BlockFadeRequests(const AudioMixerState& mixer, int blockIndex, float& fadeIn, float& fadeOut)
{
    fadeIn = blockIndex >= 0 && (size_t)blockIndex < mixer.blockFadeIn.size() ? mixer.blockFadeIn[(size_t)blockIndex]
                                                                               : 0.04f;
    fadeOut = blockIndex >= 0 && (size_t)blockIndex < mixer.blockFadeOut.size()
                  ? mixer.blockFadeOut[(size_t)blockIndex]
                  : 0.05f;
}

int64_t BlockStartFrame(double start, double renderStart, int rate)
{
    return Num::ToInt<int64_t>((start - renderStart) * (double)rate);
}

BlockEnvPrep PrepareBlockEnvelope(const CachedAudio& block, int blockIndex, const AudioMixerState& mixer, float gain,
                                  int rate, double renderStart)
{
    BlockEnvPrep p;
    if (block.muted || block.frames <= 0)
        return p;
    p.level = gain * block.gain * block.levelGain * block.eventGain;
    // Filled in before the level test, so a block that is merely too quiet still reports where it
    // starts.
    p.startOffset = BlockStartFrame((double)block.start, renderStart, rate);
    // NaN compares false: a NaN level stays inactive too.
    if (!(p.level >= 1e-6f))
        return p;
    float requestIn, requestOut;
    BlockFadeRequests(mixer, blockIndex, requestIn, requestOut);
    BlockFadeLengths(block, block.duration, requestIn, requestOut, p.fadeIn, p.fadeOut);
    p.invRate = rate > 0 ? 1.0f / (float)rate : 0.0f;
    p.invDuration = block.duration > 0.0f ? 1.0f / block.duration : 0.0f;
    p.active = true;
    return p;
}

float BlockCurveGain(const CachedAudio& block, double t, float d, bool skipIntensity)
{
    float g = 1.0f;
    // Without a positive duration there is no position on a curve, so the curves are passed over
    // and the gain stays 1.
    const bool some = d > 0.0f;
    if (block.automation && block.automationCount >= 2 && !skipIntensity) {
        if (some) {
            const int n = block.automationCount;
            float c = EnvCurveAt(block.automation, n, t / (double)d * (double)(n - 1)) * block.automationScale;
            // std::clamp would let NaN through, hence the separate test.
            c = std::isnan(c) ? 0.0f : std::clamp(c, 0.0f, 1.0f);
            // A Fill event never falls silent on its contour; a Bed may.
            g = block.automationFullRange ? c : 0.3f + 0.7f * c;
        }
    } else if (!skipIntensity && block.hasIntensity && some) {
        g = EnvCurveAt(block.intensityCurve, 256, t / (double)d * 255.0);
    }
    if (block.hasFillGain && some) {
        // With a positive span the curve is stretched over that many seconds instead of the
        // block's duration, then holds its last point: a span of 2 s read at t = 3 s gives 1.5,
        // limited to 1, so point 127.
        const double r = block.fillGainSpan > 0.0f ? 1.0 / (double)block.fillGainSpan : 1.0 / (double)d;
        g *= EnvCurveAt(block.fillGainCurve, 128, std::min(1.0, r * t) * 127.0);
    }
    if (block.hasDeconGain && some)
        g *= EnvCurveAt(block.deconGainCurve, 32, t / (double)d * 31.0);
    return g;
}

float BlockEnvelopeAt(const CachedAudio& block, const BlockEnvPrep& prep, int64_t frame)
{
    if (!prep.active)
        return 0.0f;
    const double t = (double)frame * (double)prep.invRate;
    const float d = block.duration;
    float g = prep.level;
    if (prep.fadeIn > 0.0f && t < (double)prep.fadeIn)
        g *= EnvFadeInShape((float)(t / (double)prep.fadeIn));
    if (prep.fadeOut > 0.0f && (double)d - t < (double)prep.fadeOut) {
        // Frames held past the duration stay silent rather than rising again.
        const float y = std::max(0.0f, (float)(((double)d - t) / (double)prep.fadeOut));
        // The plain fade-out falls much faster than the crossfade shape: halfway through, the
        // fourth power leaves 0.0625 where the other leaves about 0.70.
        g *= block.xfadeOut ? EnvFadeInShape(y) : y * y * y * y;
    }
    g *= BlockCurveGain(block, t, d, prep.skipIntensity);
    return std::isnan(g) ? 0.0f : g;
}
