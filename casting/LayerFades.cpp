#include "casting/LayerFades.h"

#include "casting/CastMath.h"
#include "casting/CastRandom.h"
#include "library/AudioFileInfo.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/ShellServices.h"
#include "model/SyncEvent.h"

#include <algorithm>
#include <cmath>

namespace {


// A curve at a position of the event, read within the event.
float CurveAtPos(const Curve& c, float p) { return CurveAt(c, CastClamp01(p) * 255.0f); }

float Intensity(const SyncEvent& ev, float p) { return CurveAtPos(ev.intensity, p) * ev.intensityScale; }

// v limited to [lo, max(lo, hi)]; not a number gives lo.
float Limit(float v, float lo, float hi) { return std::isnan(v) ? lo : std::clamp(v, lo, std::max(lo, hi)); }

// More steps than any walk within one event takes, so ends that are not
// numbers cannot keep a walk going.
constexpr int kMaxWalk = 4096;

} // namespace

void Engine::ComputeCurveFades(const SyncEvent& ev, float from, float to, float threshold, float length,
                               float& fadeIn, float& fadeOut)
{
    const float thr = 0.4f * (1.0f - threshold) + threshold;
    float g = 0.0f, h = 0.0f;
    if (from < to) {
        // Quiet stretches at each end, up to where the event gets loud.
        for (int k = 0; k < kMaxWalk; k++) {
            const float p = from + (float)k / 256.0f;
            if (!(p < to) || Intensity(ev, p) >= thr)
                break;
            g = p - from;
        }
        for (int k = 0; k < kMaxWalk; k++) {
            const float p = to - (float)k / 256.0f;
            if (!(p > from) || Intensity(ev, p) >= thr)
                break;
            h = to - p;
        }
    }
    const float span = std::max(0.01f, to - from);
    fadeIn = Limit(g / span * length, 0.01f, 0.4f * length);
    fadeOut = Limit(h / span * length, 0.02f, 0.4f * length);
}

void Engine::ComputeContentAwareFades(const SyncEvent& ev, float eventStart, const AudioFileInfo& file,
                                      float layerWeight, float start, float length, float& fadeIn, float& fadeOut)
{
    const float c = MaterialContinuity(file);
    const float D = std::max(0.001f, ev.duration);
    const float s0 = CastClamp01((start - eventStart) / D);
    const float span = std::max(0.001f, CastClamp01((start + length - eventStart) / D) - s0);
    // How well the layer's weight matches the event's over the layer.
    float m[48];
    float M = 0.0f;
    for (int i = 0; i < 48; i++) {
        const float p = s0 + ((float)i + 0.5f) / 48.0f * span;
        const float w = CastClamp01(CurveAtPos(ev.weight, p) + ev.weightOffset);
        const float d = layerWeight - w;
        m[i] = std::exp(-5.0f * d * d);
        if (m[i] > M)
            M = m[i];
    }
    if (M < 0.01f) {
        fadeIn = fadeOut = 0.4f * length;
        return;
    }
    const float B = 0.35f * c + 0.15f;
    fadeIn = std::max(0.04f + 0.2f * c, (1.0f - m[0] / M) * length * B);
    fadeOut = std::max(0.06f + 0.2f * c, (1.0f - m[47] / M) * length * B);
    const float limit = (0.8f + 0.12f * c) * length;
    if (fadeIn + fadeOut > limit) {
        const float scale = limit / (fadeIn + fadeOut);
        fadeIn *= scale;
        fadeOut *= scale;
    }
}

void Engine::ComputeIntensityGain(const SyncEvent& ev, ResultBlock& block)
{
    block.hasIntGain = true;
    const float a = block.startTime - (ev.time - ev.syncOffset);
    const float D = std::max(0.001f, ev.duration);
    const float L = block.duration;
    float* g = block.intGain;
    for (int i = 0; i < kCurvePoints; i++) {
        const float p = CastClamp01(((float)i / 255.0f * L + a) / D);
        const float I = Intensity(ev, p);
        g[i] = CastClamp01(ev.hasTraceGain ? CurveAtPos(ev.traceGain, p) * I : I);
    }
    if (L <= 0.0f)
        return;
    // One-pole smoothing forward and backward (no lag), about 0.25 s.
    float k = 1.0f - std::exp(-4.0f * L / 255.0f);
    k = std::isnan(k) ? 0.01f : std::clamp(k, 0.01f, 1.0f);
    float F[kCurvePoints];
    float y = g[0];
    for (int i = 0; i < kCurvePoints; i++) {
        y += (g[i] - y) * k;
        F[i] = y;
    }
    float z = F[kCurvePoints - 1];
    for (int i = kCurvePoints - 1; i >= 0; i--) {
        z += (F[i] - z) * k;
        g[i] = (F[i] + z) * 0.5f;
    }
}

void ApplyPitchVariationSource(ResultBlock& block, float amount, uint32_t& seed)
{
    if (!(amount >= 0.001f))
        return;
    const float r = CastRandom(seed);
    const float shift = amount * (2.0f * r - 1.0f) * 24.0f;
    block.pitchVarShift = shift;
    block.pitchShift += shift;
    const float ratio = std::pow(2.0f, shift / 12.0f);
    if (std::fabs(ratio - 1.0f) < 0.001f)
        return;
    // The sync point s seconds into the block stays on the same moment of the
    // source.
    const float s = block.audioSyncOffset;
    const float offset = block.sourceOffset - (ratio - 1.0f) * s;
    if (offset >= 0.0f) {
        block.sourceOffset = offset;
        block.sourceDuration *= ratio;
        return;
    }
    // That moment is too early in the file for the new speed: start at the
    // file's beginning and move the block so the sync point keeps its time.
    const float moved = (block.sourceOffset + s) / ratio;
    block.sourceOffset = 0.0f;
    block.sourceDuration *= ratio;
    block.startTime += s - moved;
    block.audioSyncOffset = moved;
}

bool ExtendShortSourceLayer(ResultBlock& block, float fileDuration)
{
    if (!g_extendShortSources.load(std::memory_order_relaxed) || !(fileDuration > 0.0f) || block.procMode == ProcMode::Alloy ||
        block.procMode == ProcMode::Scatter || !(block.duration > 0.0f))
        return false;
    if (!(fileDuration < 0.9f * block.duration && 0.9f * block.duration > block.sourceDuration))
        return false;
    block.procMode = ProcMode::Fill;
    block.fillLoop = fileDuration < 2.0f;
    block.sourceOffset = 0.0f;
    block.sourceDuration = fileDuration;
    block.fillChunks.clear();
    return true;
}
