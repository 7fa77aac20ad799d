/*
 * Computes a stereo reverb: pre-delay, a tone low-pass, a diffuser of eight channels, then eight
 * modulated delay lines that feed back through a mixing matrix. Init sets the rate and clears the
 * state, so it comes before UpdateParams, which only sets targets. Process moves the working
 * values towards those targets, gains and coefficients per sample, delay lengths through
 * UpdateBlockSmoothing whenever lineWrite reaches a multiple of 32. Diffused input enters the
 * lines and is also heard directly at a low level. Besides the stereo output, Process can deliver
 * single lines as extra outputs.
 */
#include "dsp/FDNReverb.h"

#include "dsp/SimdLanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

// Oscillator increments as 2*pi*f (divided by the rate at Init).
constexpr float kOsc1Inc[8] = {1.9477875f, 2.7017698f, 4.2097344f, 2.3247786f,
                               3.3300881f, 4.4610615f, 2.953097f,  3.7070792f};
// Divided by 2*pi, the first set runs at 0.31 to 0.71 Hz and the second at 0.83 to 1.31 Hz, a
// different rate for each line.
constexpr float kOsc2Inc[8] = {7.0999994f, 5.592035f, 8.230972f, 6.0946903f,
                               6.7230086f, 7.728318f, 5.215044f, 7.476991f};
// Starting angles lie 45 degrees apart from line to line, so the lines do not lengthen and shorten
// together.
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

// Pole of the output DC blocker y = pole * y1 + x - x1; at 48000 Hz its corner lies near 4 Hz.
constexpr float kDcPole = 0.9995f;
// Largest absolute value written into a delay line, a bound on what can circulate.
constexpr float kLineLimit = 8.0f;

float Clamp01(float v)
{
    if (!(v >= 0.0f)) return 0.0f; // NaN too
    return v > 1.0f ? 1.0f : v;
}

// Coefficient a for y += a * (x - y) with its cutoff at hz. 300 Hz at 48000 gives about 0.0385.
float OnePoleCoef(float hz, float rate) { return 1.0f - std::exp(-kTwoPi * hz / rate); }

// Truncation equals rounding down only because v is not negative; frac then lies in 0 to just
// under 1.
inline void SplitDelay(float v, int& whole, float& frac)
{
    whole = (int)v; // v is never negative here
    frac = v - (float)whole;
}

} // namespace

// Caps the loop time so that the base length stays within 7680 samples at high rates. The 15 ms
// taken off here is added back in UpdateParams. At 48000 Hz 145 is cut to 135; at 96000 Hz the
// result is 65.
float FDNReverb::LoopLimitMs() const
{
    float e = 15360.0f / ((float)sampleRate * 0.002f) - 15.0f;
    return std::min(e, 135.0f);
}

// Sets each current value equal to its target, so nothing glides until UpdateParams changes the
// targets.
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
    // Agrees with the whole-sample taps set above: the fractions are 0 and nothing is left to
    // glide.
    tapsSettled = true;

    for (int j = 0; j < kLines; j++) {
        lineTarget[j] = lineCurrent[j] = 2000.0f;
        float p1 = kOsc1StartDeg[j] * (kTwoPi / 360.0f);
        float p2 = kOsc2StartDeg[j] * (kTwoPi / 360.0f);
        osc1Sin[j] = std::sin(p1);
        osc1Cos[j] = std::cos(p1);
        osc2Sin[j] = std::sin(p2);
        osc2Cos[j] = std::cos(p2);
        // Sine and cosine of one sample's angle step. Process turns the oscillators with these
        // products and so needs no trigonometric calls of its own.
        float w1 = kOsc1Inc[j] / fs, w2 = kOsc2Inc[j] / fs;
        osc1IncSin[j] = std::sin(w1);
        osc1IncCos[j] = std::cos(w1);
        osc2IncSin[j] = std::sin(w2);
        osc2IncCos[j] = std::cos(w2);
        damp1[j] = damp2[j] = bassState[j] = 0.0f;
        extraY[j] = extraX[j] = 0.0f;
    }

    // The output gain starts at 0: Process stays silent until UpdateParams sets a target, then
    // fades in over a few milliseconds.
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
    // Per-sample steps with 5 ms and 50 ms time constants. At 48000 Hz the first covers about 63
    // percent of a change in 240 samples.
    smooth5ms = 1.0f - std::exp(-1.0f / (0.005f * fs));
    smooth50ms = 1.0f - std::exp(-1.0f / (0.05f * fs));
}

// Each stage spans half of the one before, and tap i falls inside the i-th eighth of that span.
// For 160 ms at 48000 Hz the first span is 3840 samples, an eighth is 480, and tap 0 lands near
// 380.5.
void FDNReverb::SetupDiffuser(float spanMs)
{
    const float d = spanMs / 2.0f / 1000.0f * (float)sampleRate;
    for (int s = 0; s < kStages; s++) {
        const float span = d / (float)(1 << s);
        for (int i = 0; i < kLines; i++) {
            float t = ((float)i + kTapFrac[s][i]) * span / 8.0f;
            // The lower bound of one sample matters to Process, which may store new input before
            // reading the taps.
            t = std::clamp(t, 1.0f, (float)(kDiffLen - 1));
            // Only a real change restarts the glide, so repeating the same parameters keeps the
            // cheaper whole-sample reads.
            if (t != tapTarget[s][i]) {
                tapTarget[s][i] = t;
                tapsSettled = false;
            }
        }
    }
}

// Sets the line lengths from one base length and the loop gain from the wanted decay time.
// decaySeconds must be above 0; UpdateParams passes at least 0.3.
void FDNReverb::SetupFeedback(float loopMs, float decaySeconds)
{
    const float d = loopMs / 1000.0f * (float)sampleRate;
    for (int j = 0; j < kLines; j++)
        lineTarget[j] = std::clamp(d * kLineScale[j] + kLineOffset[j], 64.0f, 16320.0f);
    // Loses 60 dB over decaySeconds, taking one trip round the loop as 1.5 times loopMs. 150 ms
    // and 10 s give 10^-0.0675, about 0.856.
    float g = std::pow(10.0f, -3.0f * 1.5f * loopMs / 1000.0f / decaySeconds);
    // Held below 1 so that the tail keeps dying away even for short loops and long decays.
    feedbackTarget = std::min(g, 0.9995f);
}

// Writes targets only, so the audio changes gradually as Process follows them. The five unit-range
// parameters are clamped first, NaN becoming 0.
void FDNReverb::UpdateParams(const ReverbParams& p)
{
    const float fs = (float)sampleRate;
    const float size = Clamp01(p.size);
    const float decay = Clamp01(p.decay);
    const float damping = Clamp01(p.damping);
    const float diffusion = Clamp01(p.diffusion);
    const float modulation = Clamp01(p.modulation);

    // Size moves the diffuser span from 30 to 160 ms, and the loop from 15 to 150 ms at 48000 Hz;
    // decay covers 0.3 to 10 s.
    SetupDiffuser(130.0f * size + 30.0f);
    SetupFeedback(LoopLimitMs() * size + 15.0f, 0.3f + 9.7f * decay);

    // More damping lowers both cutoffs: the one inside the loop from 18000 to about 544 Hz, the
    // input tone from 16000 to about 3570 Hz.
    float h = std::max(18000.0f * std::exp(-3.5f * damping), 200.0f);
    dampCoefTarget = OnePoleCoef(h, fs);
    float t = std::max(16000.0f * std::exp(-1.5f * damping), 3000.0f);
    toneCoefTarget = OnePoleCoef(t, fs);

    // The parameter is in seconds, the target in samples. The cap keeps the read within the ring.
    float pd = p.preDelay * fs;
    if (!(pd >= 0.0f)) pd = 0.0f; // NaN and negatives
    preDelayTarget = std::min(pd, (float)(kPreDelayLen - 1));

    diffMixTarget = 0.45f + 0.55f * diffusion;
    // The constant term leaves a little movement, 0.005, even with modulation at 0; the largest
    // depth is 0.155.
    modDepthTarget = (0.06f * decay + 0.06f * size + 0.03f) * modulation + 0.005f;
    // Small rooms lose bass in the loop: size 0 gives 0.4, size 1 gives 1, no trim.
    bassTrimTarget = 1.0f - 0.6f * std::pow(std::max(1.0f - size, 0.0f), 1.5f);
    // Small, short settings get more gain to make up for their weaker tail. Size and decay at 1
    // give 3; both at 0 give room 0.245 and would give about 12, cut to 5.
    float room = std::sqrt((0.7f * size + 0.3f) * (0.8f * decay + 0.2f));
    outGainTarget = std::min(3.0f / std::max(room, 0.15f), 5.0f);
}

// One step of the delay-length glides, called by Process between runs so that the lengths stay
// fixed within a run.
void FDNReverb::UpdateBlockSmoothing()
{
    // Folds 32 per-sample steps into one: what remains after them is (1 - smooth50ms)^32. At 48000
    // Hz a is about 0.013. The 32 must match kRunMax.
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
            // One tap still 0.01 or more away keeps the whole set gliding, as Process chooses its
            // read mode for all taps together.
            if (std::fabs(tapTarget[s][i] - cur) >= 0.01f)
                settled = false;
            SplitDelay(cur, tapInt[s][i], tapFrac[s][i]);
        }
    if (settled) {
        // Close enough: read whole samples from now on.
        for (int s = 0; s < kStages; s++)
            for (int i = 0; i < kLines; i++) {
                // Snapping shifts a tap by at most half a sample, plus the small remainder of the
                // glide, and removes the need for interpolation.
                tapCurrent[s][i] = tapTarget[s][i];
                tapInt[s][i] = (int)(tapTarget[s][i] + 0.5f);
                tapFrac[s][i] = 0.0f;
            }
        tapsSettled = true;
    }
}

// Process runs in stretches of at most 32 samples between two steps of the
// block smoothing, in two phases. The input side (pre-delay, tone, injection,
// diffuser) feeds nothing back, so it is worked four samples at a time, each
// channel's samples side by side; the network is then worked sample by
// sample with its eight lines side by side. Every lane does the operations of
// the sample-by-sample, line-by-line form in their order, so the output bits
// are that form's; sums across lines are taken one line after the other, as
// written there.
namespace {

using Lanes::F4;
using Lanes::I4;
using Lanes::M4;

// Tied to the mask 31 in Process and to the exponent 32 in UpdateBlockSmoothing; the three have to
// change together.
constexpr int kRunMax = 32;

struct F8 {
    F4 lo, hi;
};

inline F8 Load8(const float* p) { return {Lanes::F4Load(p), Lanes::F4Load(p + 4)}; }
inline void Store8(float* p, F8 a)
{
    Lanes::F4Store(p, a.lo);
    Lanes::F4Store(p + 4, a.hi);
}
inline F8 Splat8(float x) { return {Lanes::F4Splat(x), Lanes::F4Splat(x)}; }
inline F8 operator+(F8 a, F8 b) { return {a.lo + b.lo, a.hi + b.hi}; }
inline F8 operator-(F8 a, F8 b) { return {a.lo - b.lo, a.hi - b.hi}; }
inline F8 operator*(F8 a, F8 b) { return {a.lo * b.lo, a.hi * b.hi}; }

// std::clamp(x, lo, hi): lo below, hi above, x itself otherwise (a NaN too).
inline F4 Clamp4(F4 x, F4 lo, F4 hi) { return Lanes::Select(x < lo, lo, Lanes::Select(hi < x, hi, x)); }
inline F8 Clamp8(F8 x, float lo, float hi)
{
    const F4 l = Lanes::F4Splat(lo), h = Lanes::F4Splat(hi);
    return {Clamp4(x.lo, l, h), Clamp4(x.hi, l, h)};
}
// x where it is finite, 0 elsewhere.
inline F8 FiniteOrZero8(F8 x)
{
    return {Lanes::Select(Lanes::Finite(x.lo), x.lo, Lanes::F4Zero()),
            Lanes::Select(Lanes::Finite(x.hi), x.hi, Lanes::F4Zero())};
}

// Position index[k] of line k, for every k.
inline F8 GatherLines(const float (*lines)[FDNReverb::kLineRow], const int32_t* index)
{
    return {Lanes::F4Set(lines[0][index[0]], lines[1][index[1]], lines[2][index[2]], lines[3][index[3]]),
            Lanes::F4Set(lines[4][index[4]], lines[5][index[5]], lines[6][index[6]], lines[7][index[7]])};
}

// Four consecutive samples of a circular line from position at on.
inline F4 LoadRing4(const float* line, int at, int mask)
{
    // Four samples that do not cross the end of the ring load at once; otherwise each index wraps
    // by itself. at must already lie in 0..mask.
    if (at + 3 <= mask)
        return Lanes::F4Load(line + at);
    return Lanes::F4Set(line[at], line[(at + 1) & mask], line[(at + 2) & mask], line[(at + 3) & mask]);
}

// The first count (1 to 4) lanes of x into p.
inline void StorePart4(float* p, F4 x, int count)
{
    // A short count leaves the positions after it untouched, which in a delay line still hold old
    // samples that later reads need.
    if (count >= 4) {
        Lanes::F4Store(p, x);
        return;
    }
    alignas(16) float t[4];
    Lanes::F4Store(t, x);
    for (int q = 0; q < count; q++)
        p[q] = t[q];
}

// Eight channels of four samples (rows[channel]) as four samples of eight
// channels (out[sample][channel]), the first count samples.
inline void SamplesOf(const F4* rows, float (*out)[8], int count)
{
    // Works on copies, since the transpose changes its arguments. Four-by-four blocks of channels
    // 0 to 3 and 4 to 7 become the two halves of each output row.
    F4 a = rows[0], b = rows[1], c = rows[2], d = rows[3];
    F4 e = rows[4], f = rows[5], g = rows[6], h = rows[7];
    Lanes::Transpose(a, b, c, d);
    Lanes::Transpose(e, f, g, h);
    const F4 lo[4] = {a, b, c, d}, hi[4] = {e, f, g, h};
    for (int q = 0; q < count; q++) {
        Lanes::F4Store(out[q], lo[q]);
        Lanes::F4Store(out[q] + 4, hi[q]);
    }
}

} // namespace

// Accepts any block length. Null inputs count as silence and null outputs are skipped. Each run
// reads its input before writing output, so a buffer may serve as both.
void FDNReverb::Process(const float* inL, const float* inR, float* outL, float* outR, int frameCount,
                        float* const* extraOut, int extraCount)
{
    if (frameCount <= 0)
        return;
    const int nExtra = extraOut ? std::clamp(extraCount, 0, kMaxExtraOut) : 0;
    const float k5 = smooth5ms;
    constexpr int kDiffMask = kDiffLen - 1;
    constexpr int kLineMask = kLineLen - 1;
    const F8 householderSign = Load8(kHouseholderSign);
    const I4 lineMask = Lanes::I4Splat(kLineMask);
    const I4 one = Lanes::I4Splat(1);
    const F8 o1is = Load8(osc1IncSin), o1ic = Load8(osc1IncCos);
    const F8 o2is = Load8(osc2IncSin), o2ic = Load8(osc2IncCos);

    // The state the stretches carry, held here while Process runs.
    float gOut = outGain, gDamp = dampCoef, gFb = feedback, gDiff = diffMix, gTone = toneCoef, gBass = bassTrim,
          gMod = modDepth;
    float tone0 = toneState[0], tone1 = toneState[1];
    F8 o1s = Load8(osc1Sin), o1c = Load8(osc1Cos), o2s = Load8(osc2Sin), o2c = Load8(osc2Cos);
    F8 d1 = Load8(damp1), d2 = Load8(damp2), bs = Load8(bassState);
    F8 eY = Load8(extraY), eX = Load8(extraX);
    float sY0 = stereoY[0], sY1 = stereoY[1], sX0 = stereoX[0], sX1 = stereoX[1];

    for (int n0 = 0; n0 < frameCount;) {
        // Runs are aligned to lineWrite, not to the caller's blocks, so the glides step at the
        // same samples however the audio is cut up. With lineWrite at 20, 100 frames become runs
        // of 12, 32, 32 and 24.
        if ((lineWrite & 31) == 0)
            UpdateBlockSmoothing();
        const int len = std::min(frameCount - n0, kRunMax - (lineWrite & 31));
        // Rounded up to whole groups of four: 5 samples take 2 groups, and the spare lanes are
        // dropped through count.
        const int groups = (len + 3) / 4;

        // Per-sample glides and the input through pre-delay and tone; the
        // lanes past len stay 0.
        alignas(16) float sOut[kRunMax], sDamp[kRunMax], sFb[kRunMax], sDiff[kRunMax], sBass[kRunMax],
            sMod[kRunMax];
        alignas(16) float gl[kRunMax] = {}, gr[kRunMax] = {};
        for (int k = 0; k < len; k++) {
            // The glides run ahead for the whole run and are kept per sample, because the diffuser
            // and network loops below use them later.
            gOut += k5 * (outGainTarget - gOut);
            gDamp += k5 * (dampCoefTarget - gDamp);
            gFb += k5 * (feedbackTarget - gFb);
            gDiff += k5 * (diffMixTarget - gDiff);
            gTone += k5 * (toneCoefTarget - gTone);
            gBass += k5 * (bassTrimTarget - gBass);
            gMod += k5 * (modDepthTarget - gMod);
            sOut[k] = gOut, sDamp[k] = gDamp, sFb[k] = gFb, sDiff[k] = gDiff, sBass[k] = gBass, sMod[k] = gMod;

            const int n = n0 + k;
            float x[2] = {inL ? inL[n] : 0.0f, inR ? inR[n] : 0.0f};
            for (int ch = 0; ch < 2; ch++) {
                // A NaN or infinity is replaced before it is stored, so it cannot enter the
                // pre-delay or the filters after it.
                if (!std::isfinite(x[ch]))
                    x[ch] = 0.0f;
                preBuf[ch][preWrite] = x[ch];
                // With less than one whole sample of pre-delay the input passes straight through
                // and the fraction is ignored.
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
            tone0 += gTone * (x[0] - tone0);
            tone1 += gTone * (x[1] - tone1);
            gl[k] = tone0;
            gr[k] = tone1;
        }
        // These lanes are loaded with the last group but were not filled above.
        for (int k = len; k < groups * 4; k++)
            sDiff[k] = 0.0f;

        // Injection, diffuser and line inputs, four samples a lane group.
        // The taps are the run's own: copied, so that the stores into the
        // lines are not taken to change them.
        const bool settled = tapsSettled;
        int taps[kStages][8];
        F4 fracs[kStages][8], signs[kStages][8];
        for (int s = 0; s < kStages; s++)
            for (int i = 0; i < 8; i++) {
                taps[s][i] = tapInt[s][i];
                fracs[s][i] = Lanes::F4Splat(tapFrac[s][i]);
                signs[s][i] = Lanes::F4Splat(tapSign[s][i]);
            }
        // One over the square root of eight, which offsets the energy growth of the eight-way
        // butterfly mix below.
        const F4 diffScale = Lanes::F4Splat(0.35355339f);
        alignas(16) float uS[kRunMax][8], dS[kRunMax][8];
        for (int g = 0; g < groups; g++) {
            const int k = 4 * g;
            const F4 X = Lanes::F4Load(gl + k), Y = Lanes::F4Load(gr + k);
            // Even channels lean to the left input and odd ones to the right, with weights that
            // sum to 1. The stereo return gathers even and odd lines the same way, which keeps the
            // sides apart.
            F4 c[8] = {X,
                       Y,
                       Lanes::F4Splat(0.92f) * X + Lanes::F4Splat(0.08f) * Y,
                       Lanes::F4Splat(0.92f) * Y + Lanes::F4Splat(0.08f) * X,
                       Lanes::F4Splat(0.84f) * X + Lanes::F4Splat(0.16f) * Y,
                       Lanes::F4Splat(0.84f) * Y + Lanes::F4Splat(0.16f) * X,
                       Lanes::F4Splat(0.76f) * X + Lanes::F4Splat(0.24f) * Y,
                       Lanes::F4Splat(0.76f) * Y + Lanes::F4Splat(0.24f) * X};
            const int count = std::min(4, len - k);
            F4 d[8] = {c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]};
            for (int s = 0; s < kStages; s++) {
                // diffWrite and lineWrite start at 0 and advance by the same len, so a run does
                // not cross a multiple of 32. With a ring length that is such a multiple, the
                // straight store below needs no wrap.
                const int w = (diffWrite[s] + k) & kDiffMask;
                F4 r[8];
                for (int i = 0; i < 8; i++) {
                    float* buf = diffBuf[s][i];
                    const int t = taps[s][i];
                    const int at = (w - t) & kDiffMask;
                    F4 v0, v1;
                    // With a tap of 1, lanes 1 to 3 read samples 0 to 2 of this same group, so the
                    // store has to precede the load. While gliding, the second read lies one
                    // sample further back, hence t + 1.
                    if ((settled ? t : t + 1) <= kDiffLen - 4) {
                        // Every read lies at least one sample back and not
                        // among the positions these four samples overwrite
                        // later, so the four are stored first.
                        StorePart4(buf + w, d[i], count);
                        v0 = LoadRing4(buf, at, kDiffMask);
                        if (!settled)
                            v1 = LoadRing4(buf, (at - 1) & kDiffMask, kDiffMask);
                    } else {
                        // Reads reach round to positions ahead: sample by sample.
                        alignas(16) float in[4], o0[4], o1[4];
                        Lanes::F4Store(in, d[i]);
                        // Writes and reads alternate, so each read still finds the old sample in a
                        // slot that a later write of this group will replace.
                        for (int q = 0; q < 4; q++) {
                            if (q < count)
                                buf[(w + q) & kDiffMask] = in[q];
                            o0[q] = buf[(at + q) & kDiffMask];
                            o1[q] = buf[(at + q - 1) & kDiffMask];
                        }
                        v0 = Lanes::F4Load(o0);
                        v1 = Lanes::F4Load(o1);
                    }
                    // v1 is left unset on the fast path when settled, so it may be used only in
                    // the gliding case.
                    r[i] = settled ? v0 : v0 + fracs[s][i] * (v1 - v0);
                }
                // Hadamard mix in three passes, pairing channels 1, 2 and then 4 apart, so each
                // output holds all eight inputs with plus or minus signs.
                for (int h = 1; h < 8; h <<= 1)
                    for (int i = 0; i < 8; i += h << 1)
                        for (int j = i; j < i + h; j++) {
                            const F4 a = r[j], b = r[j + h];
                            r[j] = a + b;
                            r[j + h] = a - b;
                        }
                for (int i = 0; i < 8; i++)
                    d[i] = r[i] * diffScale * signs[s][i];
            }
            // Blends undiffused and diffused input for the lines. The diffused part d is also kept
            // on its own for the outputs.
            const F4 mix = Lanes::F4Load(sDiff + k);
            const F4 keep = Lanes::F4Splat(1.0f) - mix;
            F4 u[8];
            for (int j = 0; j < 8; j++)
                u[j] = keep * c[j] + mix * d[j];
            SamplesOf(u, uS + k, count);
            SamplesOf(d, dS + k, count);
        }
        for (int s = 0; s < kStages; s++)
            diffWrite[s] = (diffWrite[s] + len) & kDiffMask;

        // The network, sample by sample.
        const F8 current = Load8(lineCurrent);
        for (int k = 0; k < len; k++) {
            const int n = n0 + k;
            // Modulated reads.
            const F8 s1 = o1s * o1ic + o1c * o1is;
            const F8 c1 = o1c * o1ic - o1s * o1is;
            const F8 s2 = o2s * o2ic + o2c * o2is;
            const F8 c2 = o2c * o2ic - o2s * o2is;
            o1s = s1, o1c = c1, o2s = s2, o2c = c2;
            // Each line swings around its smoothed length. At length 2000 and depth 0.04 the
            // furthest excursion is 7 percent, 1860 to 2140 samples.
            F8 delay = current * (Splat8(1.0f) + Splat8(sMod[k]) * (s1 + Splat8(0.75f) * s2));
            // At least 1, because this sample's slot is not written yet; at most kLineLen - 2,
            // because the interpolation also reads one sample further back.
            delay = Clamp8(delay, 1.0f, (float)(kLineLen - 2));
            const I4 diLo = Lanes::TruncToInt(delay.lo), diHi = Lanes::TruncToInt(delay.hi);
            const F8 df = {delay.lo - Lanes::ToFloat(diLo), delay.hi - Lanes::ToFloat(diHi)};
            const I4 wr = Lanes::I4Splat(lineWrite);
            alignas(16) int32_t at0[8], at1[8];
            // The mask also wraps negative differences, so no separate test is needed just after
            // lineWrite returns to 0.
            Lanes::I4Store(at0, (wr - diLo) & lineMask);
            Lanes::I4Store(at0 + 4, (wr - diHi) & lineMask);
            Lanes::I4Store(at1, (wr - diLo - one) & lineMask);
            Lanes::I4Store(at1 + 4, (wr - diHi - one) & lineMask);
            const F8 v0 = GatherLines(lineBuf, at0);
            const F8 v1 = GatherLines(lineBuf, at1);
            const F8 a = v0 + df * (v1 - v0);
            alignas(16) float av[8];
            Store8(av, a);

            // Householder mix, damping, bass trim, write back.
            float sum = 0.0f;
            for (int j = 0; j < 8; j++) sum += av[j];
            // Subtracting a quarter of the sum from each of eight lines preserves energy: a lone 1
            // becomes 0.75 and seven times -0.25, whose squares add up to 1. The sign flips do not
            // alter that.
            const float K = 0.25f * sum;
            const F8 v = householderSign * (a - Splat8(K));
            const F8 dc = Splat8(sDamp[k]);
            // Two low-passes in series; the second takes the value the first has just produced.
            d1 = d1 + dc * (v - d1);
            d2 = d2 + dc * (d1 - d2);
            bs = bs + Splat8(bassCoef) * (d2 - bs);
            // bs follows the lows of the damped signal, and the trim removes a share of them: 0
            // percent at trim 1, 60 at 0.4. New input is added after the loop gain, so it enters
            // at full level.
            const F8 y = Splat8(sFb[k]) * (d2 - Splat8(1.0f - sBass[k]) * bs) + Load8(uS[k]);
            const F8 yc = Clamp8(y, -kLineLimit, kLineLimit);
            alignas(16) float yv[8];
            // Finiteness is tested on y, not on the clamped value, since clamping would turn an
            // infinity into an ordinary 8 instead of 0.
            Store8(yv, {Lanes::Select(Lanes::Finite(y.lo), yc.lo, Lanes::F4Zero()),
                        Lanes::Select(Lanes::Finite(y.hi), yc.hi, Lanes::F4Zero())});
            for (int j = 0; j < 8; j++)
                lineBuf[j][lineWrite] = yv[j];

            // Keep the oscillators on the unit circle.
            if ((lineWrite & 1023) == 1023) {
                // Rounding slowly changes the radius. This approximates one over its length
                // without a square root: a squared radius of 1.002 gives the factor 0.999.
                const F8 k1 = Splat8(1.5f) - Splat8(0.5f) * (o1s * o1s + o1c * o1c);
                o1s = o1s * k1;
                o1c = o1c * k1;
                const F8 k2 = Splat8(1.5f) - Splat8(0.5f) * (o2s * o2s + o2c * o2c);
                o2s = o2s * k2;
                o2c = o2c * k2;
            }
            lineWrite = (lineWrite + 1) & kLineMask;

            const float* dv = dS[k];
            const float outGainNow = sOut[k];

            // Per-line returns.
            if (nExtra > 0) {
                // Same mix and level as the stereo return, but for one line at a time and without
                // crossfeed, followed by its own DC blocker.
                const F8 xi = (Splat8(0.07f) * Load8(dv) + a) * Splat8(0.25f) * Splat8(outGainNow);
                const F8 ey = FiniteOrZero8(Splat8(kDcPole) * eY + xi - eX);
                const F8 ex = FiniteOrZero8(xi);
                alignas(16) float yo[8], xo[8], keepY[8], keepX[8];
                Store8(yo, ey);
                Store8(xo, ex);
                Store8(keepY, eY);
                Store8(keepX, eX);
                // Only the requested channels advance their filter state; the others keep theirs.
                // A null entry within the count still advances, so its filter stays current.
                for (int ch = 0; ch < nExtra; ch++) {
                    keepY[ch] = yo[ch];
                    keepX[ch] = xo[ch];
                    if (extraOut[ch])
                        extraOut[ch][n] = yo[ch];
                }
                eY = Load8(keepY);
                eX = Load8(keepX);
            }

            // Stereo return.
            const float L = av[0] + av[2] + av[4] + av[6] + 0.07f * (dv[0] + dv[2] + dv[4] + dv[6]);
            const float R = av[1] + av[3] + av[5] + av[7] + 0.07f * (dv[1] + dv[3] + dv[5] + dv[7]);
            const float xs0 = 0.25f * (L + 0.18f * R) * outGainNow, xs1 = 0.25f * (R + 0.18f * L) * outGainNow;
            float y0 = kDcPole * sY0 + xs0 - sX0;
            // A bad result is zeroed before it becomes filter state, otherwise it would return in
            // each later sample.
            if (!std::isfinite(y0)) y0 = 0.0f;
            sY0 = y0;
            sX0 = std::isfinite(xs0) ? xs0 : 0.0f;
            float y1 = kDcPole * sY1 + xs1 - sX1;
            if (!std::isfinite(y1)) y1 = 0.0f;
            sY1 = y1;
            sX1 = std::isfinite(xs1) ? xs1 : 0.0f;
            if (outL) outL[n] = y0;
            if (outR) outR[n] = y1;
        }
        n0 += len;
    }

    // Returns the local copies to the object so that the next call continues from here. The write
    // positions and buffers were updated in place.
    outGain = gOut, dampCoef = gDamp, feedback = gFb, diffMix = gDiff, toneCoef = gTone, bassTrim = gBass;
    modDepth = gMod;
    toneState[0] = tone0, toneState[1] = tone1;
    Store8(osc1Sin, o1s), Store8(osc1Cos, o1c), Store8(osc2Sin, o2s), Store8(osc2Cos, o2c);
    Store8(damp1, d1), Store8(damp2, d2), Store8(bassState, bs);
    Store8(extraY, eY), Store8(extraX, eX);
    stereoY[0] = sY0, stereoY[1] = sY1, stereoX[0] = sX0, stereoX[1] = sX1;
}
