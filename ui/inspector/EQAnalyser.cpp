/*
 * Turns the newest samples of a stereo ring into 31 smoothed band levels. Prepare must succeed
 * first, because it builds the plan, window and bin weights that Analyse reads. Analyse adds the
 * power of both channels and writes raw dB values, and Ballistics moves the displayed levels
 * towards them. lastSignal, stamped by Analyse, tells Ballistics whether to hold.
 */
#include "ui/inspector/EQAnalyser.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>

namespace EQAnalyser {

Analyzer::Analyzer()
{
    for (float& l : levels)
        l = kFloorDb;
}

Analyzer::~Analyzer()
{
    if (plan)
        kiss_fftr_free(plan);
}

int SizeForRate(int rate)
{
    if (rate < 8000)
        return 0;
    // The larger size keeps the bins equally narrow at high rates: 48000 / 4096 and 96000 / 8192
    // both give 11.7 Hz.
    return rate <= 64000 ? 4096 : 8192;
}

double BandCentre(int j)
{
    return std::pow(10.0, 1.3 + j / 10.0);
}

void ResetLevels(Analyzer& a)
{
    for (float& l : a.levels)
        l = kFloorDb;
}

bool Prepare(Analyzer& a, int rate)
{
    const int n = SizeForRate(rate);
    if (n == 0)
        return false;
    if (a.plan && a.n == n && a.rate == rate)
        return true;
    if (a.plan)
        kiss_fftr_free(a.plan);
    // The old plan is already freed, so a failed allocation leaves plan null; Analyse then returns
    // false and the next Prepare tries again.
    a.plan = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    if (!a.plan)
        return false;
    a.n = n;
    a.rate = rate;
    a.left.assign((size_t)n, 0.0f);
    a.right.assign((size_t)n, 0.0f);
    a.window.assign((size_t)n, 0.0f);
    a.scratch.assign((size_t)n, 0.0f);
    a.spectrum.assign((size_t)(n / 2 + 1) * 2, 0.0f);
    a.power.assign((size_t)(n / 2 + 1), 0.0);
    double sumSq = 0.0;
    for (int i = 0; i < n; i++) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / n);
        a.window[(size_t)i] = (float)w;
        sumSq += w * w;
    }
    // Scales one-sided bin powers so that they sum to the mean square of the signal. A full-scale
    // sine gives 0.5 per channel, so in both channels it reads about 0 dB.
    a.norm = 2.0 / (n * sumSq);
    const double bw = (double)rate / n, nyquist = rate * 0.5;
    for (int j = 0; j < kBands; j++) {
        std::vector<BinWeight>& bins = a.bandBins[j];
        bins.clear();
        const double c = BandCentre(j);
        const double lo = c * std::pow(10.0, -1.0 / 20.0);
        const double hi = std::min(nyquist, c * std::pow(10.0, 1.0 / 20.0));
        if (!(lo < hi))
            continue;
        // Each bin is weighted by the share of its width inside the band. Band 0 at 48 kHz spans
        // 17.8 to 22.4 Hz and takes only bin 2, at 0.39. Starting at 1 leaves DC out.
        const int first = std::max(1, (int)std::floor(lo / bw));
        const int last = std::min((int)std::ceil(hi / bw) + 1, n / 2);
        for (int b = first; b <= last; b++) {
            const double overlap = std::min((b + 0.5) * bw, hi) - std::max((b - 0.5) * bw, lo);
            const double w = overlap / bw;
            if (w > 0.0)
                bins.push_back({b, (float)w});
        }
    }
    ResetLevels(a);
    return true;
}

void Claim(Analyzer& a, int event, int64_t tapCount)
{
    if (event == a.event)
        return;
    a.event = event;
    a.lastSignal = -1e9;
    ResetLevels(a);
    a.readPos = tapCount;
}

bool Analyse(Analyzer& a, const TapView& tap, double now, float measured[kBands])
{
    a.fftRuns = 0;
    const int n = a.n;
    if (!a.plan || n <= 0 || tap.size < n || tap.count == a.readPos || tap.count < n)
        return false;
    // The mask replaces a modulo, so size must be a power of two. With size 8192, count 10000 and
    // n 4096 the slots run 5904 to 8191, then 0 to 1807.
    const int64_t mask = tap.size - 1;
    const int64_t from = tap.count - n;
    for (int i = 0; i < n; i++) {
        const size_t slot = (size_t)((from + i) & mask);
        a.left[(size_t)i] = tap.left[slot];
        a.right[(size_t)i] = tap.right[slot];
    }
    a.readPos = tap.count;
    std::fill(a.power.begin(), a.power.end(), 0.0);
    kiss_fft_cpx* spec = reinterpret_cast<kiss_fft_cpx*>(a.spectrum.data());
    for (const std::vector<float>* ch : {&a.left, &a.right}) {
        bool any = false;
        for (int i = 0; i < n; i++) {
            const float s = (*ch)[(size_t)i];
            // One NaN or infinity would spread to every bin, so it counts as silence.
            const float v = std::isfinite(s) ? s * a.window[(size_t)i] : 0.0f;
            a.scratch[(size_t)i] = v;
            any |= v != 0.0f;
        }
        if (!any)
            continue;
        kiss_fftr(a.plan, a.scratch.data(), spec);
        a.fftRuns++;
        for (int b = 0; b <= n / 2; b++)
            a.power[(size_t)b] += ((double)spec[b].r * spec[b].r + (double)spec[b].i * spec[b].i) * a.norm;
    }
    double total = 0.0;
    for (int j = 0; j < kBands; j++) {
        double p = 0.0;
        for (const BinWeight& bw : a.bandBins[j])
            p += bw.weight * a.power[(size_t)bw.bin];
        total += p;
        measured[j] = p > 1e-20 ? (float)(10.0 * std::log10(p)) : -200.0f;
    }
    // 1e-10 is -100 dB, the meter floor, so fainter noise does not renew the hold.
    if (a.fftRuns > 0 && total > 1e-10)
        a.lastSignal = now;
    return true;
}

bool Ballistics(float levels[kBands], const float measured[kBands], bool fresh, double lastSignal, double dt,
                double now)
{
    // A stalled frame counts as 0.1 s at most. Attack is capped at 1, reached at 0.04 s, so a rise
    // cannot overshoot.
    dt = std::clamp(std::isfinite(dt) ? dt : 0.0, 0.0, 0.1);
    const float attack = (float)std::min(25.0 * dt, 1.0);
    const bool hold = !fresh && now - lastSignal < kHoldSeconds;
    bool moving = false;
    for (int j = 0; j < kBands; j++) {
        const float target = fresh ? std::max(measured[j], kFloorDb) : kFloorDb;
        float& level = levels[j];
        // A held level stays put. Otherwise it falls 36 dB per second, 0.6 dB in a 60 Hz frame,
        // and stops at the target.
        if (!hold && level < target)
            level += (target - level) * attack;
        else
            level = std::max(level - kFallDbPerSecond * (float)dt, hold ? level : target);
        moving |= level > kFloorDb;
    }
    return moving;
}

float WeightOfHz(float hz)
{
    static const float s_f[5] = {20.0f, 150.0f, 750.0f, 2000.0f, 6000.0f};
    static const float s_w[5] = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};
    if (std::isnan(hz))
        return 0.0f;
    hz = std::max(hz, 1.0f);
    const int k = hz <= 150.0f ? 0 : (hz <= 750.0f ? 1 : (hz <= 2000.0f ? 2 : 3));
    // Interpolates on a log axis: 300 Hz lies 0.43 of the way from 150 to 750 and gives 0.39.
    // Above 6 kHz the last segment extrapolates until the clamp.
    const float t = std::log(hz / s_f[k]) / std::log(s_f[k + 1] / s_f[k]);
    return std::clamp(s_w[k] + (s_w[k + 1] - s_w[k]) * t, 0.0f, 1.0f);
}

} // namespace EQAnalyser
