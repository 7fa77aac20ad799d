/*
 * Measures a block's sample memory, readies its EQ for a run of frames, and evaluates its gain
 * curves at a given time. EQPrepare changes the EQ state but not eqNextFrame, while
 * AutomationGainAt only reads.
 */
#include "audio/CachedAudio.h"

#include <algorithm>
#include <cmath>

int64_t CachedAudio::SampleBytes() const
{
    // Capacity, not size, so reserved but unused memory counts too.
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
    const bool continues = frame == eqNextFrame;
    // A new target glides only when playback continues from the expected frame; after a seek it
    // applies at once.
    if (eqTargetGen != eqAppliedGen) {
        if (continues)
            eqRun.Retarget(eqTarget, glide);
        else
            eqRun.Jump(eqTarget);
        eqAppliedGen = eqTargetGen;
    }
    // A settled flat EQ needs no filtering; clearing eqActive makes the next active run start with
    // cleared filters.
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
    // Capping i at n - 2 keeps c[i + 1] in range: with n = 256, x = 255 gives i = 254, f = 1.
    // Needs n >= 2.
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
    // The negated test also turns NaN into 0.
    if (!(u > 0.0))
        u = 0.0;
    u = std::min(u, 1.0);
    float g = 1.0f;
    if (automation && automationCount > 1) {
        float a = Interp(automation, automationCount, u * (automationCount - 1)) * automationScale;
        a = std::isnan(a) ? 0.0f : std::clamp(a, 0.0f, 1.0f);
        // Without full range the curve never mutes: 0 gives 0.3, 0.5 gives 0.65.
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
