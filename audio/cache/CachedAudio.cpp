/*
 * Keeps a cached block playable without rendering it again: its EQ filters carry on from one call
 * to the next, its gain is read from stored curves, and its length can be cut to a new frame
 * count. A cut rebuilds the played chunk list from the full one in chunks, which stays untouched,
 * so a later call can lengthen the block again within the audio it holds.
 */
#include "audio/cache/CachedAudio.h"

#include <algorithm>
#include <cmath>

int64_t CachedAudio::SampleBytes() const
{
    // Capacity rather than size, because a vector that was shrunk still holds its memory.
    int64_t n = (int64_t)left.capacity() + (int64_t)right.capacity() + (int64_t)tailLeft.capacity() +
                (int64_t)tailRight.capacity();
    for (const auto& ch : nativeChannels)
        n += (int64_t)ch.capacity();
    return n * (int64_t)sizeof(float);
}

bool CachedAudio::EQPrepare(int64_t frame, int glide)
{
    if (eqStates.size() < (size_t)kEQChannels)
        return false;
    // Only a call that starts where the last one ended may glide to a new target; after a seek the
    // EQ jumps.
    const bool continues = frame == eqNextFrame;
    if (eqTargetGen != eqAppliedGen) {
        if (continues)
            eqRun.Retarget(eqTarget, glide);
        else
            eqRun.Jump(eqTarget);
        eqAppliedGen = eqTargetGen;
    }
    if (!eqRun.Gliding() && eqRun.current.IsIdentity()) {
        eqActive = false;
        return false;
    }
    // A jump or a fresh start must not carry old filter memory.
    if (!continues || !eqActive)
        for (DeconEQ::SvfState& s : eqStates)
            s.Clear();
    eqActive = true;
    return true;
}

namespace {

// Linear interpolation of a curve at fractional index x, clamped inside it.
float Interp(const float* c, int n, double x)
{
    // Stopping at n - 2 keeps c[i + 1] valid, so n must be at least 2; x = n - 1 reads the last
    // point with f = 1.
    const int i = std::clamp((int)std::floor(std::clamp(x, 0.0, (double)(n - 1))), 0, n - 2);
    const double f = std::clamp(x - (double)i, 0.0, 1.0);
    return (float)((double)c[i] + ((double)c[i + 1] - (double)c[i]) * f);
}

} // namespace

float CachedAudio::AutomationGainAt(float time, bool withDecon) const
{
    if (!(duration > 0.0f))
        return 1.0f;
    double u = (double)time / (double)duration;
    // Written negated so that a NaN also becomes 0.
    if (!(u > 0.0))
        u = 0.0;
    u = std::min(u, 1.0);
    float g = 1.0f;
    if (automation && automationCount > 1) {
        float a = Interp(automation, automationCount, u * (automationCount - 1)) * automationScale;
        a = std::isnan(a) ? 0.0f : std::clamp(a, 0.0f, 1.0f);
        // Without full range the curve only dips to 0.3: a = 0.5 gives 0.65.
        g = automationFullRange ? a : 0.3f + 0.7f * a;
    } else if (hasIntensity) {
        g = Interp(intensityCurve, 256, u * 255.0);
    }
    if (hasFillGain) {
        const float span = fillGainSpan > 0.0f ? fillGainSpan : duration;
        double v = (double)time / (double)span;
        v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
        g *= Interp(fillGainCurve, 128, v * 127.0);
    }
    if (withDecon && hasDeconGain)
        g *= Interp(deconGainCurve, 32, u * 31.0);
    return g;
}

void CachedAudio::FitToPlayedFrames(int want, float dur, bool rebuildOverview)
{
    int64_t avail = streamed ? (int64_t)planFrames : (int64_t)left.size();
    if (!streamed && stereo)
        avail = std::min<int64_t>(avail, (int64_t)right.size());
    const int n = (int)std::max<int64_t>(1, std::min<int64_t>(avail, want));
    frames = n;
    duration = dur;

    fillChunks.clear();
    spliceAt.clear();
    spliceWidth.clear();
    int64_t pos = 0; // net frames played so far
    for (const FillChunk& c : chunks) {
        // A chunk starts c.x frames before pos, overlapping the previous one.
        if (!fillChunks.empty() && pos - c.x >= n)
            break;
        fillChunks.push_back(c);
        if (c.x > 0) {
            const float at = (float)(pos - c.x / 2) / (float)n;
            if (at > 0.0f && at < 1.0f) {
                spliceAt.push_back(at);
                spliceWidth.push_back((float)c.x / (float)n);
            }
        }
        pos += (int64_t)c.l - c.x;
    }
    if (!fillChunks.empty() && pos > n) {
        // With n = 1000 and two chunks of l = 600, the second with x = 100, pos ends at 1100 and
        // the last l becomes 500. It keeps at least one frame past its overlap.
        FillChunk& last = fillChunks.back();
        last.l = (int32_t)std::max<int64_t>((int64_t)n + last.l - pos, (int64_t)last.x + 1);
    }
    chunkCount = (int32_t)fillChunks.size();
    spliceCount = (int32_t)spliceAt.size();

    for (std::vector<float>& ch : nativeChannels)
        if (ch.size() > (size_t)n)
            ch.resize((size_t)n);

    if (rebuildOverview) {
        if (!finePeak.empty())
            WaveformFromFineEnv(n);
        else if (!streamed)
            BuildWaveformOverview();
    }
}
