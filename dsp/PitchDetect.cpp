/*
 * Finds the lag at which the signal best matches itself, turns it into a pitch, then refines it.
 * DetectPitchHybrid runs DetectPitchYIN first and gives up if that finds nothing. A low pitch is
 * measured again over a longer stretch averaged down by four; a higher one moves to the spectral
 * peak near it and is averaged with its harmonics. When a refinement fails, the first estimate and
 * its confidence stand.
 */
#include "dsp/PitchDetect.h"

#include "platform/NumConv.h"

#include <kiss_fftr.h>

#include <cmath>
#include <vector>

namespace {

constexpr int kMinSamples = 128;
constexpr int kMaxYinInput = 8192;
// Also the confidence bar for both passes in DetectPitchHybrid, so changing it moves more than the
// dip test.
constexpr float kYinThreshold = 0.15f;
constexpr float kHybridLowHz = 160.0f;
constexpr int kDecimateMinSamples = 16384;
constexpr int kDecimateMaxSamples = 32768;
constexpr int kSpecFft = 16384;
constexpr int kSpecBins = kSpecFft / 2; // bins 0..8192 are kept

// Offset of the extremum of the parabola through (-1, a), (0, b), (1, c); 0 when
// the three points are (nearly) on a line.
inline double ParabolaOffset(double a, double b, double c, double eps)
{
    const double den = a - 2.0 * b + c;
    if (std::fabs(den) <= eps)
        return 0.0;
    return 0.5 * (a - c) / den;
}

struct SpecPeak {
    bool ok = false;
    double freq = 0.0;
};

// Largest magnitude within [lo, hi], refined by a parabola; rejected when it is
// tiny, at the edge, or not a local maximum.
SpecPeak FindPeak(const std::vector<float>& mag, int lo, int hi, double binHz)
{
    SpecPeak r;
    if (lo > hi)
        return r;
    int best = lo;
    for (int k = lo + 1; k <= hi; k++)
        if (mag[k] > mag[best])
            best = k;
    const float peak = mag[best];
    // Written as !(>=) so that NaN is rejected too; the bin limits keep both neighbours inside
    // mag.
    if (!(peak >= 1e-10f) || best < 2 || best > kSpecBins - 2)
        return r;
    const float left = mag[best - 1], right = mag[best + 1];
    // The largest bin at the end of the range may be just the flank of a higher peak outside it.
    if (peak < left || peak < right)
        return r;
    const double delta = ParabolaOffset(left, peak, right, 0.5e-9);
    const double f = ((double)best + delta) * binHz;
    if (!(f > 0.0))
        return r;
    r.ok = true;
    r.freq = f;
    return r;
}

inline float MagAt(const std::vector<float>& mag, double freq, double binHz)
{
    const int k = Num::ClampToInt<int>(std::round(freq / binHz), 0, kSpecBins);
    return mag[k];
}

} // namespace

float DetectPitchYIN(const float* samples, int count, float sampleRate, float& confidence)
{
    confidence = 0.0f;
    if (!samples || count < kMinSamples || !(sampleRate > 0.0f))
        return 0.0f;
    // Half the input, because samples[j + tau] reaches index 2W - 2. Work grows with W squared:
    // about 17 million differences at the cap.
    const int W = (count < kMaxYinInput ? count : kMaxYinInput) / 2;

    std::vector<float> d(W, 0.0f);
    for (int tau = 1; tau < W; tau++) {
        float sum = 0.0f;
        for (int j = 0; j < W; j++) {
            const float diff = samples[j] - samples[j + tau];
            sum += diff * diff;
        }
        d[tau] = sum;
    }
    // Cumulative-mean normalisation, in place.
    std::vector<float> dn(W, 1.0f);
    float running = 0.0f;
    for (int tau = 1; tau < W; tau++) {
        running += d[tau];
        // Divides by the mean of d[1..tau]: with d[1] = 4 and d[2] = 2, dn[2] = 2 * 2 / 6 = 0.67.
        // Silence gives 1 everywhere, which ends as unvoiced.
        dn[tau] = running > 0.0f ? d[tau] * (float)tau / running : 1.0f;
    }

    int tauMin = Num::ToInt<int>(sampleRate / 10000.0f);
    if (tauMin < 3) tauMin = 2;
    int tauMax = Num::ToInt<int>(sampleRate / 30.0f);
    if (tauMax > W - 1) tauMax = W - 1;
    if (tauMin >= tauMax)
        return 0.0f;

    int tau = -1;
    // Takes the first dip below the threshold, not the deepest: multiples of the period dip as
    // well, and choosing one would report a pitch octaves or more too low. The inner loop then
    // walks down to the bottom of that dip.
    for (int t = tauMin; t < tauMax; t++) {
        if (dn[t] < kYinThreshold) {
            while (t + 1 < W && dn[t + 1] < dn[t])
                t++;
            tau = t;
            break;
        }
    }
    if (tau < 0) {
        int best = tauMin;
        for (int t = tauMin + 1; t < tauMax; t++)
            if (dn[t] < dn[best])
                best = t;
        if (dn[best] > 0.5f)
            return 0.0f;
        tau = best;
    }
    if (tau < 1)
        return 0.0f;

    // Whole lags are coarse: at 48 kHz, lags 109 and 110 are 440.4 and 436.4 Hz.
    double refined = tau;
    if (tau < W - 1)
        refined += ParabolaOffset(dn[tau - 1], dn[tau], dn[tau + 1], 0.5e-9);

    float dmin = dn[tau];
    if (std::isnan(dmin)) dmin = 0.0f;
    float conf = 1.0f - dmin;
    if (conf < 0.0f) conf = 0.0f;
    if (conf > 1.0f) conf = 1.0f;
    const double pitch = sampleRate / refined;
    if (!std::isfinite(pitch) || !(pitch > 0.0))
        return 0.0f; // non-finite input
    confidence = conf;
    return (float)pitch;
}

float DetectPitchHybrid(const float* samples, int count, float sampleRate, float& confidence)
{
    float conf1 = 0.0f;
    const float p1 = DetectPitchYIN(samples, count, sampleRate, conf1);
    confidence = 0.0f;
    if (!(p1 > 0.0f) || conf1 < kYinThreshold)
        return 0.0f;

    if (p1 < kHybridLowHz) {
        confidence = conf1;
        if (count < kDecimateMinSamples)
            return p1;
        // Up to 32768 samples become 8192, so the second pass spans four times the time at the
        // same cost.
        const int n = (count < kDecimateMaxSamples ? count : kDecimateMaxSamples) / 4;
        std::vector<float> dec(n);
        for (int i = 0; i < n; i++) {
            const float* s = samples + 4 * i;
            dec[i] = (s[0] + s[1] + s[2] + s[3]) * 0.25f;
        }
        float conf2 = 0.0f;
        const float p2 = DetectPitchYIN(dec.data(), n, sampleRate * 0.25f, conf2);
        // The second pass counts only within a semitone (100 cents) of the first, which rules out
        // octave jumps.
        if (p2 > 0.0f && conf2 > kYinThreshold && std::fabs(1200.0 * std::log2((double)p2 / p1)) < 100.0) {
            confidence = conf2;
            return p2;
        }
        return p1;
    }

    // Spectral refinement of the fundamental, checked against its harmonics.
    confidence = conf1;
    kiss_fftr_cfg cfg = kiss_fftr_alloc(kSpecFft, 0, nullptr, nullptr);
    if (!cfg)
        return p1;
    const int N = count < kMaxYinInput ? count : kMaxYinInput;
    std::vector<float> buf(kSpecFft, 0.0f);
    const double twoPi = 6.283185307179586;
    // The Hann window limits leakage between bins; the rest of buf stays zero, which spaces the
    // bins more finely than N samples alone would.
    for (int j = 0; j < N; j++)
        buf[j] = samples[j] * (float)(0.5 * (1.0 - std::cos(twoPi * j / N)));
    std::vector<kiss_fft_cpx> spec(kSpecBins + 1);
    kiss_fftr(cfg, buf.data(), spec.data());
    kiss_fftr_free(cfg);
    std::vector<float> mag(kSpecBins + 1);
    for (int k = 0; k <= kSpecBins; k++)
        mag[k] = std::sqrt(spec[k].r * spec[k].r + spec[k].i * spec[k].i);

    const double v = (double)sampleRate / kSpecFft;
    const int A = Num::RoundToInt<int>(p1 / v);
    // Searches 6% either side, at least 2 bins: 440 Hz at 48 kHz is bin 150, give or take 9.
    int B = Num::ToInt<int>(0.06 * p1 / v);
    if (B < 3) B = 2;
    const int lo = A - B > 1 ? A - B : 1;
    const int hi = A + B < kSpecBins - 1 ? A + B : kSpecBins - 1;
    const SpecPeak fund = FindPeak(mag, lo, hi, v);
    if (!fund.ok)
        return p1;
    const double f0 = fund.freq;

    double wsum = MagAt(mag, f0, v);
    double fsum = wsum * f0;
    int agreeing = 0;
    for (int k = 2; k <= 6 && k * f0 <= 0.45 * sampleRate; k++) {
        const double fk0 = k * f0;
        const int c = Num::RoundToInt<int>(fk0 / v);
        int w = Num::ToInt<int>(0.03 * fk0 / v);
        if (w < 3) w = 2;
        const int hlo = c - w > 1 ? c - w : 1;
        const int hhi = c + w < kSpecBins - 1 ? c + w : kSpecBins - 1;
        const SpecPeak h = FindPeak(mag, hlo, hhi, v);
        if (!h.ok)
            continue;
        // Each harmonic votes for the fundamental, weighted by its magnitude: 440 Hz at weight 2
        // and a second harmonic at 882 Hz with weight 1 give (880 + 441) / 3 = 440.3 Hz.
        const double est = h.freq / k;
        if (std::fabs(est - f0) / f0 < 0.02) {
            agreeing++;
            const double wk = MagAt(mag, h.freq, v);
            wsum += wk;
            fsum += wk * est;
        }
    }
    const double pitch = wsum > 0.0 ? fsum / wsum : f0;
    float bonus = 0.05f * agreeing;
    // Three agreeing harmonics already reach the cap.
    if (bonus > 0.15f) bonus = 0.15f;
    confidence = conf1 + bonus < 1.0f ? conf1 + bonus : 1.0f;
    return (float)pitch;
}
