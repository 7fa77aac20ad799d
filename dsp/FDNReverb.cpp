#include "dsp/FDNReverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

// Oscillator increments as 2*pi*f (divided by the rate at Init).
constexpr float kOsc1Inc[8] = {1.9477875f, 2.7017698f, 4.2097344f, 2.3247786f,
                               3.3300881f, 4.4610615f, 2.953097f,  3.7070792f};
constexpr float kOsc2Inc[8] = {7.0999994f, 5.592035f, 8.230972f, 6.0946903f,
                               6.7230086f, 7.728318f, 5.215044f, 7.476991f};
constexpr float kOsc1StartDeg[8] = {0, 45, 90, 135, 180, 225, 270, 315};
constexpr float kOsc2StartDeg[8] = {180, 225, 270, 315, 0, 45, 90, 135};

// Where each diffuser tap lies inside its eighth of the stage's span.
constexpr float kTapFrac[3][8] = {
    {0.7928009f, 0.70806885f, 0.5707092f, 0.8641205f, 0.13111877f, 0.87753296f, 0.5491638f, 0.516449f},
    {0.26411438f, 0.9045868f, 0.9688568f, 0.1628418f, 0.7016907f, 0.5509186f, 0.8544922f, 0.18118286f},
    {0.4316101f, 0.78271484f, 0.8157959f, 0.793396f, 0.7851715f, 0.056488037f, 0.82250977f, 0.036026f},
};
constexpr float kTapSign[3][8] = {
    {+1, +1, -1, -1, -1, -1, -1, +1},
    {-1, +1, -1, +1, +1, -1, +1, -1},
    {+1, +1, -1, +1, -1, +1, -1, +1},
};

// Line length = d * kLineScale[j] + kLineOffset[j] (d times 2^(j/8)).
constexpr float kLineScale[8] = {1.0f, 1.0905077f, 1.1892071f, 1.2968396f,
                                 1.4142135f, 1.5422108f, 1.6817929f, 1.8340081f};
constexpr float kLineOffset[8] = {52, -15, 53, 11, 8, -29, -57, -24};
constexpr float kHouseholderSign[8] = {+1, -1, -1, +1, +1, -1, -1, +1};

constexpr float kDcPole = 0.9995f;
constexpr float kLineLimit = 8.0f;

float Clamp01(float v)
{
    if (!(v >= 0.0f)) return 0.0f; // NaN too
    return v > 1.0f ? 1.0f : v;
}

float OnePoleCoef(float hz, float rate) { return 1.0f - std::exp(-kTwoPi * hz / rate); }

// In-place 8-point Walsh-Hadamard transform in Sylvester order.
inline void Hadamard8(float* x)
{
    for (int h = 1; h < 8; h <<= 1)
        for (int i = 0; i < 8; i += h << 1)
            for (int j = i; j < i + h; j++) {
                float a = x[j], b = x[j + h];
                x[j] = a + b;
                x[j + h] = a - b;
            }
}

inline void SplitDelay(float v, int& whole, float& frac)
{
    whole = (int)v; // v is never negative here
    frac = v - (float)whole;
}

} // namespace

float FDNReverb::LoopLimitMs() const
{
    float e = 15360.0f / ((float)sampleRate * 0.002f) - 15.0f;
    return std::min(e, 135.0f);
}

void FDNReverb::Init(int rate)
{
    sampleRate = rate > 0 ? rate : 48000;
    const float fs = (float)sampleRate;

    std::memset(preBuf, 0, sizeof(preBuf));
    std::memset(diffBuf, 0, sizeof(diffBuf));
    std::memset(lineBuf, 0, sizeof(lineBuf));
    preWrite = 0;
    lineWrite = 0;
    for (int s = 0; s < kStages; s++) diffWrite[s] = 0;
    toneState[0] = toneState[1] = 0.0f;
    stereoY[0] = stereoY[1] = stereoX[0] = stereoX[1] = 0.0f;

    for (int s = 0; s < kStages; s++)
        for (int i = 0; i < kLines; i++) {
            tapTarget[s][i] = tapCurrent[s][i] = 100.0f;
            tapInt[s][i] = 100;
            tapFrac[s][i] = 0.0f;
            tapSign[s][i] = kTapSign[s][i];
        }
    tapsSettled = true;

    for (int j = 0; j < kLines; j++) {
        lineTarget[j] = lineCurrent[j] = 2000.0f;
        float p1 = kOsc1StartDeg[j] * (kTwoPi / 360.0f);
        float p2 = kOsc2StartDeg[j] * (kTwoPi / 360.0f);
        osc1Sin[j] = std::sin(p1);
        osc1Cos[j] = std::cos(p1);
        osc2Sin[j] = std::sin(p2);
        osc2Cos[j] = std::cos(p2);
        float w1 = kOsc1Inc[j] / fs, w2 = kOsc2Inc[j] / fs;
        osc1IncSin[j] = std::sin(w1);
        osc1IncCos[j] = std::cos(w1);
        osc2IncSin[j] = std::sin(w2);
        osc2IncCos[j] = std::cos(w2);
        damp1[j] = damp2[j] = bassState[j] = 0.0f;
        extraY[j] = extraX[j] = 0.0f;
    }

    outGainTarget = outGain = 0.0f;
    dampCoefTarget = dampCoef = 0.5f;
    feedbackTarget = feedback = 0.85f;
    diffMixTarget = diffMix = 0.7f;
    toneCoefTarget = toneCoef = 0.8f;
    bassTrimTarget = bassTrim = 1.0f;
    preDelayTarget = preDelay = 0.0f;
    preDelayInt = 0;
    preDelayFrac = 0.0f;
    modDepthTarget = modDepth = 0.04f;
    bassCoef = OnePoleCoef(300.0f, fs);
    smooth5ms = 1.0f - std::exp(-1.0f / (0.005f * fs));
    smooth50ms = 1.0f - std::exp(-1.0f / (0.05f * fs));
}

void FDNReverb::SetupDiffuser(float spanMs)
{
    const float d = spanMs / 2.0f / 1000.0f * (float)sampleRate;
    for (int s = 0; s < kStages; s++) {
        const float span = d / (float)(1 << s);
        for (int i = 0; i < kLines; i++) {
            float t = ((float)i + kTapFrac[s][i]) * span / 8.0f;
            t = std::clamp(t, 1.0f, (float)(kDiffLen - 1));
            if (t != tapTarget[s][i]) {
                tapTarget[s][i] = t;
                tapsSettled = false;
            }
        }
    }
}

void FDNReverb::SetupFeedback(float loopMs, float decaySeconds)
{
    const float d = loopMs / 1000.0f * (float)sampleRate;
    for (int j = 0; j < kLines; j++)
        lineTarget[j] = std::clamp(d * kLineScale[j] + kLineOffset[j], 64.0f, 16320.0f);
    float g = std::pow(10.0f, -3.0f * 1.5f * loopMs / 1000.0f / decaySeconds);
    feedbackTarget = std::min(g, 0.9995f);
}

void FDNReverb::UpdateParams(const ReverbParams& p)
{
    const float fs = (float)sampleRate;
    const float size = Clamp01(p.size);
    const float decay = Clamp01(p.decay);
    const float damping = Clamp01(p.damping);
    const float diffusion = Clamp01(p.diffusion);
    const float modulation = Clamp01(p.modulation);

    SetupDiffuser(130.0f * size + 30.0f);
    SetupFeedback(LoopLimitMs() * size + 15.0f, 0.3f + 9.7f * decay);

    float h = std::max(18000.0f * std::exp(-3.5f * damping), 200.0f);
    dampCoefTarget = OnePoleCoef(h, fs);
    float t = std::max(16000.0f * std::exp(-1.5f * damping), 3000.0f);
    toneCoefTarget = OnePoleCoef(t, fs);

    float pd = p.preDelay * fs;
    if (!(pd >= 0.0f)) pd = 0.0f; // NaN and negatives
    preDelayTarget = std::min(pd, (float)(kPreDelayLen - 1));

    diffMixTarget = 0.45f + 0.55f * diffusion;
    modDepthTarget = (0.06f * decay + 0.06f * size + 0.03f) * modulation + 0.005f;
    bassTrimTarget = 1.0f - 0.6f * std::pow(std::max(1.0f - size, 0.0f), 1.5f);
    float room = std::sqrt((0.7f * size + 0.3f) * (0.8f * decay + 0.2f));
    outGainTarget = std::min(3.0f / std::max(room, 0.15f), 5.0f);
}

void FDNReverb::UpdateBlockSmoothing()
{
    const float a = 1.0f - std::pow(1.0f - smooth50ms, 32.0f);

    preDelay += a * (preDelayTarget - preDelay);
    SplitDelay(preDelay, preDelayInt, preDelayFrac);

    for (int j = 0; j < kLines; j++)
        lineCurrent[j] += a * (lineTarget[j] - lineCurrent[j]);

    if (tapsSettled)
        return;
    bool settled = true;
    for (int s = 0; s < kStages; s++)
        for (int i = 0; i < kLines; i++) {
            float& cur = tapCurrent[s][i];
            cur += a * (tapTarget[s][i] - cur);
            if (std::fabs(tapTarget[s][i] - cur) >= 0.01f)
                settled = false;
            SplitDelay(cur, tapInt[s][i], tapFrac[s][i]);
        }
    if (settled) {
        // Close enough: read whole samples from now on.
        for (int s = 0; s < kStages; s++)
            for (int i = 0; i < kLines; i++) {
                tapCurrent[s][i] = tapTarget[s][i];
                tapInt[s][i] = (int)(tapTarget[s][i] + 0.5f);
                tapFrac[s][i] = 0.0f;
            }
        tapsSettled = true;
    }
}

void FDNReverb::Process(const float* inL, const float* inR, float* outL, float* outR, int frameCount,
                        float* const* extraOut, int extraCount)
{
    if (frameCount <= 0)
        return;
    const int nExtra = extraOut ? std::clamp(extraCount, 0, kMaxExtraOut) : 0;
    const float k5 = smooth5ms;
    constexpr int kDiffMask = kDiffLen - 1;
    constexpr int kLineMask = kLineLen - 1;

    for (int n = 0; n < frameCount; n++) {
        if ((lineWrite & 31) == 0)
            UpdateBlockSmoothing();

        // 1. Per-sample parameter glide.
        outGain += k5 * (outGainTarget - outGain);
        dampCoef += k5 * (dampCoefTarget - dampCoef);
        feedback += k5 * (feedbackTarget - feedback);
        diffMix += k5 * (diffMixTarget - diffMix);
        toneCoef += k5 * (toneCoefTarget - toneCoef);
        bassTrim += k5 * (bassTrimTarget - bassTrim);
        modDepth += k5 * (modDepthTarget - modDepth);

        // 2. Input and pre-delay.
        float x[2] = {inL ? inL[n] : 0.0f, inR ? inR[n] : 0.0f};
        for (int ch = 0; ch < 2; ch++) {
            if (!std::isfinite(x[ch]))
                x[ch] = 0.0f;
            preBuf[ch][preWrite] = x[ch];
            if (preDelayInt > 0) {
                int r0 = preWrite - preDelayInt;
                if (r0 < 0) r0 += kPreDelayLen;
                float v = preBuf[ch][r0];
                if (preDelayFrac >= 0.001f) {
                    int r1 = r0 - 1;
                    if (r1 < 0) r1 += kPreDelayLen;
                    v += preDelayFrac * (preBuf[ch][r1] - v);
                }
                x[ch] = v;
            }
        }
        if (++preWrite == kPreDelayLen)
            preWrite = 0;

        // 3. Tone.
        toneState[0] += toneCoef * (x[0] - toneState[0]);
        toneState[1] += toneCoef * (x[1] - toneState[1]);
        const float gL = toneState[0], gR = toneState[1];

        // 4. Injection.
        float c[8] = {gL, gR,
                      0.92f * gL + 0.08f * gR, 0.92f * gR + 0.08f * gL,
                      0.84f * gL + 0.16f * gR, 0.84f * gR + 0.16f * gL,
                      0.76f * gL + 0.24f * gR, 0.76f * gR + 0.24f * gL};

        // 5. Diffuser.
        float d[8];
        for (int i = 0; i < 8; i++) d[i] = c[i];
        for (int s = 0; s < kStages; s++) {
            const int w = diffWrite[s];
            float r[8];
            for (int i = 0; i < 8; i++) {
                float* buf = diffBuf[s][i];
                buf[w] = d[i];
                const float v0 = buf[(w - tapInt[s][i]) & kDiffMask];
                if (tapsSettled) {
                    r[i] = v0;
                } else {
                    const float v1 = buf[(w - tapInt[s][i] - 1) & kDiffMask];
                    r[i] = v0 + tapFrac[s][i] * (v1 - v0);
                }
            }
            Hadamard8(r);
            for (int i = 0; i < 8; i++)
                d[i] = r[i] * 0.35355339f * tapSign[s][i];
            diffWrite[s] = (w + 1) & kDiffMask;
        }

        // 6. Line inputs.
        float u[8];
        for (int j = 0; j < 8; j++)
            u[j] = (1.0f - diffMix) * c[j] + diffMix * d[j];

        // 7. Modulated reads.
        float a[8];
        for (int j = 0; j < 8; j++) {
            float s1 = osc1Sin[j] * osc1IncCos[j] + osc1Cos[j] * osc1IncSin[j];
            float c1 = osc1Cos[j] * osc1IncCos[j] - osc1Sin[j] * osc1IncSin[j];
            osc1Sin[j] = s1;
            osc1Cos[j] = c1;
            float s2 = osc2Sin[j] * osc2IncCos[j] + osc2Cos[j] * osc2IncSin[j];
            float c2 = osc2Cos[j] * osc2IncCos[j] - osc2Sin[j] * osc2IncSin[j];
            osc2Sin[j] = s2;
            osc2Cos[j] = c2;
            float delay = lineCurrent[j] * (1.0f + modDepth * (s1 + 0.75f * s2));
            delay = std::clamp(delay, 1.0f, (float)(kLineLen - 2));
            const int di = (int)delay;
            const float df = delay - (float)di;
            const float* buf = lineBuf[j];
            const float v0 = buf[(lineWrite - di) & kLineMask];
            const float v1 = buf[(lineWrite - di - 1) & kLineMask];
            a[j] = v0 + df * (v1 - v0);
        }

        // 8-10. Householder mix, damping, bass trim, write back.
        float sum = 0.0f;
        for (int j = 0; j < 8; j++) sum += a[j];
        const float K = 0.25f * sum;
        for (int j = 0; j < 8; j++) {
            float v = kHouseholderSign[j] * (a[j] - K);
            damp1[j] += dampCoef * (v - damp1[j]);
            damp2[j] += dampCoef * (damp1[j] - damp2[j]);
            const float w = damp2[j];
            bassState[j] += bassCoef * (w - bassState[j]);
            float y = feedback * (w - (1.0f - bassTrim) * bassState[j]) + u[j];
            if (!std::isfinite(y))
                y = 0.0f;
            else
                y = std::clamp(y, -kLineLimit, kLineLimit);
            lineBuf[j][lineWrite] = y;
        }

        // 11. Keep the oscillators on the unit circle.
        if ((lineWrite & 1023) == 1023) {
            for (int j = 0; j < 8; j++) {
                float k1 = 1.5f - 0.5f * (osc1Sin[j] * osc1Sin[j] + osc1Cos[j] * osc1Cos[j]);
                osc1Sin[j] *= k1;
                osc1Cos[j] *= k1;
                float k2 = 1.5f - 0.5f * (osc2Sin[j] * osc2Sin[j] + osc2Cos[j] * osc2Cos[j]);
                osc2Sin[j] *= k2;
                osc2Cos[j] *= k2;
            }
        }
        lineWrite = (lineWrite + 1) & kLineMask;

        // 12. Per-line returns.
        for (int ch = 0; ch < nExtra; ch++) {
            const float xi = (0.07f * d[ch] + a[ch]) * 0.25f * outGain;
            float y = kDcPole * extraY[ch] + xi - extraX[ch];
            if (!std::isfinite(y)) y = 0.0f;
            extraY[ch] = y;
            extraX[ch] = std::isfinite(xi) ? xi : 0.0f;
            if (extraOut[ch])
                extraOut[ch][n] = y;
        }

        // 13. Stereo return.
        const float L = a[0] + a[2] + a[4] + a[6] + 0.07f * (d[0] + d[2] + d[4] + d[6]);
        const float R = a[1] + a[3] + a[5] + a[7] + 0.07f * (d[1] + d[3] + d[5] + d[7]);
        const float xs[2] = {0.25f * (L + 0.18f * R) * outGain, 0.25f * (R + 0.18f * L) * outGain};
        float ys[2];
        for (int ch = 0; ch < 2; ch++) {
            float y = kDcPole * stereoY[ch] + xs[ch] - stereoX[ch];
            if (!std::isfinite(y)) y = 0.0f;
            stereoY[ch] = y;
            stereoX[ch] = std::isfinite(xs[ch]) ? xs[ch] : 0.0f;
            ys[ch] = y;
        }
        if (outL) outL[n] = ys[0];
        if (outR) outR[n] = ys[1];
    }
}
