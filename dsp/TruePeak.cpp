#include "dsp/TruePeak.h"

#include "dsp/SimdLanes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace TruePeak {

namespace {

// A 97-tap Kaiser-windowed sinc at the input's Nyquist frequency, split into
// four phases. Phase 0 is the sample itself (the sinc is zero at every other
// multiple of four), so only phases 1..3 are computed, 24 taps each. The
// transition band lies between about 19 and 29 kHz at 48 kHz, so the images
// of audio up to 19 kHz are gone and the passband is flat to 0.001 dB.
constexpr int kTruePeakTaps = 24;
constexpr int kTruePeakPhases = 4;
constexpr int kTruePeakCentre = kTruePeakTaps / 2 * kTruePeakPhases; // 48
constexpr double kTruePeakBeta = 8.0;

struct TruePeakFilter {
    float phase[kTruePeakPhases - 1][kTruePeakTaps];
    // No output can exceed the largest |sample| of its window by more than
    // this: the largest sum of |taps| of a phase, widened for the rounding of
    // 24 float products and sums (at most about 24 float epsilons of the sum
    // of their magnitudes, far less than the margin).
    double overshoot = 0.0;
    TruePeakFilter();
};

double BesselI0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64; k++) {
        const double t = x / (2.0 * k);
        term *= t * t;
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

TruePeakFilter::TruePeakFilter()
{
    constexpr double kPi = 3.14159265358979323846;
    const double norm = BesselI0(kTruePeakBeta);
    for (int p = 1; p < kTruePeakPhases; p++) {
        double h[kTruePeakTaps];
        double sum = 0.0;
        for (int k = 0; k < kTruePeakTaps; k++) {
            const int m = kTruePeakPhases * k + p - kTruePeakCentre; // offset from the centre
            const double x = kPi * m / kTruePeakPhases;
            const double r = (double)m / kTruePeakCentre;
            const double w = std::fabs(r) <= 1.0 ? BesselI0(kTruePeakBeta * std::sqrt(1.0 - r * r)) / norm : 0.0;
            h[k] = std::sin(x) / x * w;
            sum += h[k];
        }
        // Each phase passes a constant unchanged.
        for (int k = 0; k < kTruePeakTaps; k++)
            phase[p - 1][k] = (float)(h[k] / sum);
        double l1 = 0.0;
        for (int k = 0; k < kTruePeakTaps; k++)
            l1 += std::fabs((double)phase[p - 1][k]);
        overshoot = std::max(overshoot, l1 * (1.0 + 1e-5));
    }
}

const TruePeakFilter& Filter()
{
    static const TruePeakFilter s_filter;
    return s_filter;
}

// Sample i of the input, 0 outside it (mirror: the start reflected, x[-i]
// = x[i]); non-finite samples read 0 when sanitise is set.
inline float TruePeakSample(const float* x, int64_t frames, int64_t i, bool sanitise, bool mirror)
{
    if (mirror && i < 0)
        i = -i;
    if (i < 0 || i >= frames)
        return 0.0f;
    const float v = x[i];
    return (!sanitise || std::isfinite(v)) ? v : 0.0f;
}

// The three interpolated values of output n read through the bounds checks.
inline float TruePeakEdge(const TruePeakFilter& f, const float* x, int64_t frames, int64_t n, bool sanitise,
                          bool mirror)
{
    float s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (int k = 0; k < kTruePeakTaps; k++) {
        const float v = TruePeakSample(x, frames, n - k, sanitise, mirror);
        s1 += v * f.phase[0][k];
        s2 += v * f.phase[1][k];
        s3 += v * f.phase[2][k];
    }
    return std::max(std::fabs(s1), std::max(std::fabs(s2), std::fabs(s3)));
}

// The peak of the outputs from n whose windows lie inside x, four at once
// while four fit before end, each summed in the same order as one alone.
// Returns how many outputs it took.
inline int TruePeakInside(const TruePeakFilter& f, const float* x, int64_t n, int64_t end, float& peak)
{
    if (n + 3 < end) {
        using namespace Lanes;
        F4 a1 = F4Zero(), a2 = F4Zero(), a3 = F4Zero();
        for (int k = 0; k < kTruePeakTaps; k++) {
            const F4 v = F4Load(x + n - k);
            a1 = a1 + v * F4Splat(f.phase[0][k]);
            a2 = a2 + v * F4Splat(f.phase[1][k]);
            a3 = a3 + v * F4Splat(f.phase[2][k]);
        }
        float out[12];
        F4Store(out, a1), F4Store(out + 4, a2), F4Store(out + 8, a3);
        for (float o : out)
            peak = std::max(peak, std::fabs(o));
        return 4;
    }
    const float* w = x + n;
    float s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (int k = 0; k < kTruePeakTaps; k++) {
        const float v = w[-k];
        s1 += v * f.phase[0][k];
        s2 += v * f.phase[1][k];
        s3 += v * f.phase[2][k];
    }
    peak = std::max(peak, std::max(std::fabs(s1), std::max(std::fabs(s2), std::fabs(s3))));
    return 1;
}

} // namespace

namespace {

// Outputs whose windows lie inside the input are taken in runs of this many;
// a run whose window's largest |sample| times the filter's overshoot cannot
// pass what is already known is not computed at all.
constexpr int64_t kTruePeakRun = 64;

// The largest finite |sample| of x[from, to); nonFinite is set when a
// sample is not finite. Eight lanes side by side, since one running maximum
// waits on itself at every sample; a maximum is exact in any order. Kept
// out of line: inlined, its constants crowd the filter's registers.
[[gnu::noinline]] float TruePeakLargest(const float* x, int64_t from, int64_t to, bool& nonFinite)
{
    using namespace Lanes;
    const F4 zero = F4Zero(), largest = F4Splat(std::numeric_limits<float>::max());
    F4 m0 = zero, m1 = zero;
    M4 allFinite = zero <= zero; // every lane set
    int64_t i = from;
    for (; i + 8 <= to; i += 8) {
        const F4 a = F4Abs(F4Load(x + i)), b = F4Abs(F4Load(x + i + 4));
        // Unset for infinities and what is not a number.
        const M4 fa = a <= largest, fb = b <= largest;
        allFinite = allFinite & fa & fb;
        m0 = F4Max(m0, Select(fa, a, zero));
        m1 = F4Max(m1, Select(fb, b, zero));
    }
    bool finite = AllSet(allFinite);
    float lanes[8];
    F4Store(lanes, m0), F4Store(lanes + 4, m1);
    float m = 0.0f;
    for (float v : lanes)
        m = std::max(m, v);
    for (; i < to; i++) {
        const float a = std::fabs(x[i]);
        if (a <= std::numeric_limits<float>::max())
            m = std::max(m, a);
        else
            finite = false;
    }
    if (!finite)
        nonFinite = true;
    return m;
}

float TruePeakChannel(const float* x, int64_t frames, bool mirrorStart, float floor)
{
    if (!x || frames <= 0)
        return 0.0f;
    const TruePeakFilter& f = Filter();
    bool sanitise = false;
    float peak = TruePeakLargest(x, 0, frames, sanitise);
    // Output n holds the phases between input n - 12 and n - 11: every tap
    // of the window ending at n lies inside the input from n = 23 on.
    const int64_t last = frames + kTruePeakTaps - 1;
    for (int64_t n = 0; n < last; n++) {
        if (sanitise || n < kTruePeakTaps - 1 || n >= frames) {
            peak = std::max(peak, TruePeakEdge(f, x, frames, n, sanitise, false));
            if (mirrorStart && n < kTruePeakTaps - 1)
                peak = std::max(peak, TruePeakEdge(f, x, frames, n, sanitise, true));
            continue;
        }
        // A run of outputs from n reads x[n - 23, end); skipping it leaves
        // the largest reading as it is, since none of its outputs can be
        // larger than what is known (or than the floor the caller needs).
        // (The small constant covers the absolute rounding of sums that
        // fall below the normal floats.)
        const int64_t end = std::min(n + kTruePeakRun, frames);
        bool unused = false;
        const double bound = (double)TruePeakLargest(x, n - (kTruePeakTaps - 1), end, unused) * f.overshoot + 1e-30;
        if (bound <= (double)std::max(peak, floor)) {
            n = end - 1;
            continue;
        }
        while (n < end)
            n += TruePeakInside(f, x, n, end, peak);
        n--;
    }
    return peak;
}

} // namespace

float MeasureChannel(const float* x, int64_t frames, bool mirrorStart)
{
    return TruePeakChannel(x, frames, mirrorStart, 0.0f);
}

namespace {

// The peak of the outputs whose whole window lies in x[0, count): output j
// reads x[j - 23 .. j], for j from 23 on; each summed in the order Measure
// sums it. With a floor above 0, a run that cannot pass known nor the floor
// is not computed, as in TruePeakChannel: the largest reading is the same
// whenever it is above the floor. Without one every output is read.
float TruePeakInterior(const TruePeakFilter& f, const float* x, int64_t count, float known, float floor)
{
    float peak = 0.0f;
    if (!(floor > 0.0f)) {
        for (int64_t n = kTruePeakTaps - 1; n < count; n += TruePeakInside(f, x, n, count, peak)) {
        }
        return peak;
    }
    for (int64_t n = kTruePeakTaps - 1; n < count;) {
        const int64_t end = std::min(n + kTruePeakRun, count);
        bool unused = false;
        const double bound = (double)TruePeakLargest(x, n - (kTruePeakTaps - 1), end, unused) * f.overshoot + 1e-30;
        if (bound <= (double)std::max(std::max(peak, known), floor)) {
            n = end;
            continue;
        }
        while (n < end)
            n += TruePeakInside(f, x, n, end, peak);
    }
    return peak;
}

} // namespace

void Stream::Begin(int count, bool mirror)
{
    channels.assign((size_t)std::max(count, 0), Channel());
    for (Channel& c : channels)
        c.buf.assign(kTruePeakTaps - 1, 0.0f);
    mirrorStart = mirror;
    frames = 0;
    peak = 0.0f;
    level = 0.0f;
}

void Stream::Add(const float* const* planes, int64_t count)
{
    if (!planes || count <= 0)
        return;
    const TruePeakFilter& f = Filter();
    const size_t keep = kTruePeakTaps - 1;
    for (size_t c = 0; c < channels.size(); c++) {
        Channel& ch = channels[c];
        const float* x = planes[c];
        ch.buf.resize(keep + (size_t)count);
        // Non-finite samples read 0, as Measure reads a channel holding any.
        for (int64_t i = 0; i < count; i++) {
            const float v = x[i];
            const bool finite = std::isfinite(v);
            ch.buf[keep + (size_t)i] = finite ? v : 0.0f;
            if (finite)
                peak = std::max(peak, std::fabs(v));
            if (frames + i < 24)
                ch.head[frames + i] = finite ? v : 0.0f;
        }
        peak = std::max(peak, TruePeakInterior(f, ch.buf.data(), (int64_t)ch.buf.size(), peak, level));
        std::copy(ch.buf.end() - (std::ptrdiff_t)keep, ch.buf.end(), ch.buf.begin());
        ch.buf.resize(keep);
    }
    frames += count;
}

float Stream::Finish()
{
    if (frames <= 0)
        return 0.0f;
    const TruePeakFilter& f = Filter();
    const size_t keep = kTruePeakTaps - 1;
    for (Channel& ch : channels) {
        // The outputs past the last sample read silence after it.
        ch.buf.resize(2 * keep, 0.0f);
        peak = std::max(peak, TruePeakInterior(f, ch.buf.data(), (int64_t)ch.buf.size(), peak, level));
        if (mirrorStart) {
            const int64_t known = std::min<int64_t>(frames, 24);
            for (int64_t n = 0; n < kTruePeakTaps - 1; n++)
                peak = std::max(peak, TruePeakEdge(f, ch.head, known, n, false, true));
        }
        ch.buf.assign(keep, 0.0f);
    }
    return peak;
}

float Measure(const float* const* channels, int count, int64_t frames, bool mirrorStart)
{
    float peak = 0.0f;
    if (!channels)
        return peak;
    for (int c = 0; c < count; c++)
        peak = std::max(peak, TruePeakChannel(channels[c], frames, mirrorStart, 0.0f));
    return peak;
}

float MeasureAbove(const float* const* channels, int count, int64_t frames, bool mirrorStart, float level)
{
    float peak = 0.0f;
    if (!channels)
        return peak;
    // A channel need only be read where it could pass both the level and the
    // channels read before it.
    for (int c = 0; c < count; c++)
        peak = std::max(peak, TruePeakChannel(channels[c], frames, mirrorStart, std::max(level, peak)));
    return peak;
}

} // namespace TruePeak
