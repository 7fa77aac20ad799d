// The alloy generator's signal stages.
#include "dsp/AlloyDSP.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

constexpr double kPi = 3.14159265358979323846;
// Twice the Q of the two sections of a fourth-order Butterworth filter.
constexpr double kButterTwoQ[2] = {1.082392200292394, 2.613125929752753};

struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

Biquad Normalised(double b0, double b1, double b2, double a0, double a1, double a2)
{
    // Every coefficient is divided by a0 here, so RunBiquad can run its recursion without a0. a0
    // must not be zero.
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// section picks one of the two entries of kButterTwoQ, so it must be 0 or 1. f has to stay below
// half the rate; both users of Butterworth4 hold it to 0.45 of the rate first.
Biquad ButterSection(bool highPass, double f, int rate, int section)
{
    const double w = 2.0 * kPi * f / rate;
    const double alpha = std::sin(w) / kButterTwoQ[section];
    const double cw = std::cos(w);
    if (highPass)
        return Normalised((1.0 + cw) / 2.0, -(1.0 + cw), (1.0 + cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
    return Normalised((1.0 - cw) / 2.0, 1.0 - cw, (1.0 - cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha);
}

// Transposed direct form II with double state, stored back as float.
void RunBiquad(const Biquad& q, float* x, size_t n)
{
    double z1 = 0.0, z2 = 0.0;
    for (size_t i = 0; i < n; i++) {
        const double in = x[i];
        const double y = q.b0 * in + z1;
        z1 = q.b1 * in - q.a1 * y + z2;
        z2 = q.b2 * in - q.a2 * y;
        x[i] = (float)y;
    }
}

// Runs the two second-order sections one after the other over the same buffer, which together give
// the fourth-order slope. Each section starts from zero state, so a buffer has to be filtered
// whole; splitting it into blocks would restart the filter at each block.
void Butterworth4(bool highPass, double f, int rate, float* x, size_t n)
{
    for (int s = 0; s < 2; s++)
        RunBiquad(ButterSection(highPass, f, rate, s), x, n);
}

// A one-pole follower of |x| with separate rise and fall coefficients.
struct Follower {
    // The coefficients are exp(-1 / (seconds * rate)), so after the given time a step has covered
    // about 63 % of its way. 0.02 s at 48000 is a time constant of 960 samples. Both times and the
    // rate must be positive.
    double rise, fall, e = 0.0;
    Follower(double riseSeconds, double fallSeconds, int rate)
        : rise(std::exp(-1.0 / (riseSeconds * rate))), fall(std::exp(-1.0 / (fallSeconds * rate)))
    {
    }
    double Step(double x)
    {
        const double a = std::fabs(x);
        // The branch compares against the envelope before this sample, so a louder input uses the
        // rise and an equal or quieter one the fall.
        const double c = a > e ? rise : fall;
        e = c * e + (1.0 - c) * a;
        return e;
    }
};

// Indices past the end read as zero, so callers may run beyond a short source without a check. A
// mono source returns its left channel at full level; a stereo one is averaged so that both cases
// have comparable level.
float MonoAt(const AlloyDSP::Source& s, size_t i)
{
    const float l = i < s.samplesL.size() ? s.samplesL[i] : 0.0f;
    if (s.samplesR.empty())
        return l;
    const float r = i < s.samplesR.size() ? s.samplesR[i] : 0.0f;
    return (l + r) * 0.5f;
}

bool Loaded(const AlloyDSP::Source* s) { return s && s->loaded; }

// Normalised correlation of two band-passed mono mixes; 0 when either is silent.
double BandCorrelation(const AlloyDSP::Source& a, const AlloyDSP::Source& b, double f, int rate, int32_t frames)
{
    // The comparison stops at the shorter source, since zeros past its end would add nothing to xy
    // but still enlarge the other energy and pull the result towards 0.
    const size_t n = std::min({(size_t)frames, a.samplesL.size(), b.samplesL.size()});
    if (n == 0)
        return 0.0;
    const double w = 2.0 * kPi * f / rate;
    // A band-pass with a Q of 1.41 centred on f, so just the region around the crossover decides
    // the result.
    const double alpha = std::sin(w) / 2.82;
    const Biquad q = Normalised(alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * std::cos(w), 1.0 - alpha);
    std::vector<float> x(n), y(n);
    for (size_t i = 0; i < n; i++) {
        x[i] = MonoAt(a, i);
        y[i] = MonoAt(b, i);
    }
    RunBiquad(q, x.data(), n);
    RunBiquad(q, y.data(), n);
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (size_t i = 0; i < n; i++) {
        xy += (double)x[i] * y[i];
        xx += (double)x[i] * x[i];
        yy += (double)y[i] * y[i];
    }
    // Written as a negated comparison so that NaN energy also lands here and returns 0, which
    // MixAndLevel reads as no need to invert.
    if (!(xx > 0.0) || !(yy > 0.0))
        return 0.0;
    return xy / std::sqrt(xx * yy);
}

} // namespace

namespace AlloyDSP {

// Takes eight numbers from a linear congruential generator: three pairs for the pitches, then one
// for each crossover. The order of the draws and the generator constants decide what a stored seed
// sounds like, so changing either changes every existing result.
Draws SeedDraws(uint32_t seed, float curveMean)
{
    float x[8];
    uint32_t s = seed;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        // The top 24 bits fit a float's mantissa exactly, so v is in 0 to just below 1 and can't
        // round up to 1.
        v = (float)(s >> 8) / 16777216.0f;
    }
    Draws d;
    for (int k = 0; k < 3; k++) {
        // The first number of a pair sets the size and the second the direction. A draw of 0.5
        // gives 3 semitones, downwards if its partner is below 0.5.
        const float size = 1.0f + 4.0f * x[2 * k];
        d.semitones[k] = x[2 * k + 1] < 0.5f ? -size : size;
    }
    double lower, upper;
    if (curveMean >= 0.0f) {
        const double p = std::min(1.0, std::max(0.0, (double)curveMean));
        // A higher curve mean moves both crossovers up, and the draws spread them by a factor of
        // 1.25 either way. At mean 0 lower falls between 96 and 150 Hz and upper between 1280 and
        // 2000; at mean 1 the ranges are 416 to 650 and 4960 to 7750.
        lower = 120.0 * std::pow(4.333333333333333, p) * std::pow(1.25, 2.0 * x[6] - 1.0);
        upper = 1600.0 * std::pow(3.875, p) * std::pow(1.25, 2.0 * x[7] - 1.0);
    } else {
        lower = 160.0 * std::pow(2.5, (double)x[6]);
        upper = 1800.0 * std::pow(2.5, (double)x[7]);
    }
    d.lower = (float)lower;
    d.upper = (float)std::max(upper, 4.0 * (double)d.lower);
    return d;
}

// The result counts from skipFrames, not from the head of the buffer, which is how PrepareDrawer
// expects its startFrame. At most the first second after the skip is searched.
int32_t LeadInStart(const Source& s, int rate)
{
    const size_t skip = (size_t)std::max(0, s.skipFrames);
    if (s.samplesL.size() <= skip || rate < 1)
        return 0;
    const size_t n = std::min((size_t)rate, s.samplesL.size() - skip);
    std::vector<double> e(n);
    Follower f(0.001, 0.02, rate);
    // Starting below zero lets the first frame become the peak even in silence; the threshold
    // after the loop then sorts silence out.
    double peak = -1.0;
    size_t iPeak = 0;
    for (size_t i = 0; i < n; i++) {
        e[i] = f.Step(MonoAt(s, skip + i));
        if (e[i] > peak) {
            peak = e[i];
            iPeak = i;
        }
    }
    if (peak < 1e-5)
        return 0;
    size_t i25 = 0;
    // This search ends at iPeak at the latest, because the envelope there equals the peak. The
    // distance between the two is the attack time from a quarter of the peak upwards.
    while (i25 < n && !(e[i25] >= 0.25 * peak))
        i25++;
    const double rise = iPeak > i25 ? (double)(iPeak - i25) : 0.0;
    if (rise > 0.5 * rate)
        return 0;
    size_t start = iPeak;
    // The follower falls with a 20 ms time constant, so even a source that stops dead at its peak
    // needs about 9 ms to get down to 0.63. If the level never drops that far, start reaches n and
    // the cap on the return value applies.
    while (start < n && e[start] > 0.63 * peak)
        start++;
    return (int32_t)std::min<double>((double)start, std::trunc(0.6 * rate));
}

// Works on each channel in turn: cut the pre-roll, low-pass, then read at the new speed.
// startFrame must not be negative and ratio must be positive, as the read position is assumed to
// start in the buffer and move forward.
void PrepareDrawer(Source& s, int rate, double ratio, int32_t startFrame, int32_t frames)
{
    const size_t skip = (size_t)std::max(0, s.skipFrames);
    const size_t count = (size_t)std::max<int32_t>(0, frames);
    auto one = [&](std::vector<float>& v) {
        std::vector<float> src(v.begin() + (std::ptrdiff_t)std::min(skip, v.size()), v.end());
        if (ratio > 1.0) {
            // Content above this frequency would fold back once the pitch is raised. With ratio 2
            // at 48000 the cutoff is 10800 Hz, which ends up at 21600 after the read. The filter
            // has run through the lead-in by the time startFrame is reached, so its own start is
            // not heard.
            const double f = std::min(0.45 * rate, 0.45 * rate / ratio);
            Butterworth4(false, f, rate, src.data(), src.size());
        }
        std::vector<float> out(count, 0.0f);
        const size_t n = src.size();
        for (size_t i = 0; i < count; i++) {
            // Source position of output frame i. With startFrame 100 and ratio 1.5, frame 3 reads
            // at 104.5, halfway between samples 104 and 105.
            const double d = (double)startFrame + (double)i * ratio;
            const double fl = std::floor(d);
            // The interpolation needs two samples after fl. Positions grow with i, so once one is
            // too late the rest are too, and they keep the zeros out was filled with.
            if (fl + 2.0 >= (double)n)
                break;
            const size_t k = (size_t)fl;
            const double t = d - fl;
            // Catmull-Rom cubic through p1 and p2, with the first sample standing in for its
            // missing predecessor. At t = 0 it returns p1 exactly, so a ratio of 1 copies the
            // samples unchanged.
            const double p0 = src[k == 0 ? 0 : k - 1], p1 = src[k], p2 = src[k + 1], p3 = src[k + 2];
            out[i] = (float)(p1 + 0.5 * t * (p2 - p0 + t * (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3 +
                                                             t * (3.0 * (p1 - p2) + p3 - p0))));
        }
        v = std::move(out);
    };
    one(s.samplesL);
    if (!s.samplesR.empty())
        one(s.samplesR);
    // The pre-roll is gone from the buffers now. Leaving the old count would make a later reader
    // skip it a second time.
    s.skipFrames = 0;
}

void BandPass(std::vector<float>& samples, int part, float lower, float upper, int rate)
{
    // Both crossovers are held to 0.45 of the rate, where the filter design still works.
    // Neighbouring bands get the same capped value, so they still meet at one frequency.
    const double cap = 0.45 * rate;
    const double lo = std::min((double)lower, cap), hi = std::min((double)upper, cap);
    if (part == 0) {
        Butterworth4(false, lo, rate, samples.data(), samples.size());
    } else if (part == 1) {
        Butterworth4(true, lo, rate, samples.data(), samples.size());
        Butterworth4(false, hi, rate, samples.data(), samples.size());
    } else if (part == 2) {
        Butterworth4(true, hi, rate, samples.data(), samples.size());
    }
}

// Each band is filtered, flattened by its own envelope, weighted by curve or tilt and summed; the
// sum then takes the shape's contour and is scaled to a target RMS. Both outputs are overwritten.
// The band parts must already have gone through PrepareDrawer, because they are read from index 0,
// while the shape is read from its skipFrames.
double MixAndLevel(const RenderInput& in, std::vector<float>& left, std::vector<float>& right)
{
    const int32_t N = std::max(0, in.frames);
    const int rate = in.rate;
    left.assign((size_t)N, 0.0f);
    right.clear();
    if (in.stereo)
        right.assign((size_t)N, 0.0f);
    if (N == 0)
        return 0.977;

    // Polarity: a band that cancels its neighbour around their crossover is
    // turned over.
    bool inverted[3] = {};
    // Both tests compare with the mid band, which itself is never turned over, so the two outer
    // bands can be decided independently. Weak negative correlation down to -0.3 is left alone.
    if (Loaded(in.parts[0]) && Loaded(in.parts[1]) &&
        BandCorrelation(*in.parts[0], *in.parts[1], std::min(0.45 * rate, (double)in.lower), rate, N) < -0.3)
        inverted[0] = true;
    if (Loaded(in.parts[1]) && Loaded(in.parts[2]) &&
        BandCorrelation(*in.parts[1], *in.parts[2], std::min(0.45 * rate, (double)in.upper), rate, N) < -0.3)
        inverted[2] = true;

    // Curve gains of the three bands at the 32 points.
    double curveGain[3][32];
    if (in.curve) {
        for (int j = 0; j < 32; j++) {
            // A curve value of 0, 0.5 or 1 centres on the low, mid or high band, with a Gaussian
            // overlap to the others. At 0.5 the weights are 0.411, 1 and 0.411, which end as gains
            // of about 0.59, 1.52 and 0.59.
            const double w = std::min(1.0, std::max(0.0, (double)in.curve[j]));
            const double x = 2.0 * w;
            double g[3], G[3];
            for (int k = 0; k < 3; k++)
                g[k] = std::exp(-(x - k) * (x - k) / 1.125);
            const double mu = (g[0] + g[1] + g[2]) / 3.0;
            for (int k = 0; k < 3; k++)
                G[k] = std::pow(10.0, 14.0 * (g[k] - mu) / 20.0);
            // Scales the three gains so that their squares add up to 3, the same as three gains of
            // 1. Moving along the curve then shifts the balance without changing the summed power
            // of equally loud bands.
            const double norm = std::sqrt(3.0 / (G[0] * G[0] + G[1] * G[1] + G[2] * G[2]));
            for (int k = 0; k < 3; k++)
                curveGain[k][j] = G[k] * norm;
        }
    }

    std::vector<float> band((size_t)N);
    std::vector<float> gain((size_t)N);
    for (int k = 0; k < 3; k++) {
        const Source* p = in.parts[k];
        if (!Loaded(p))
            continue;
        // Level envelope of the band, so every band holds its own level.
        std::fill(band.begin(), band.end(), 0.0f);
        std::copy_n(p->samplesL.begin(), std::min(p->samplesL.size(), (size_t)N), band.begin());
        BandPass(band, k, in.lower, in.upper, rate);
        Follower f(0.02, 0.2, rate);
        double sum = 0.0;
        for (int32_t i = 0; i < N; i++) {
            const double e = f.Step(band[(size_t)i]);
            gain[(size_t)i] = (float)e;
            sum += e;
        }
        // The mean envelope is the band's reference level. The floor keeps a silent band from
        // dividing by zero.
        const double M = std::max(1e-12, sum / N);
        double stat = 1.0;
        if (!in.curve)
            stat = k == 0 ? std::pow(10.0, -6.0 * in.tilt / 20.0) : k == 2 ? std::pow(10.0, 6.0 * in.tilt / 20.0) : 1.0;
        if (inverted[k])
            stat = -stat;
        for (int32_t i = 0; i < N; i++) {
            // Envelope peaks are pushed down and dips lifted, leaving 15 % of the movement in dB.
            // At ten times the mean the gain is 0.14; at a tenth it would be 7.1 and is held to
            // 5.62, so gaps and noise aren't raised without bound.
            double g = std::min(5.62, std::pow(std::max(0.01, gain[(size_t)i] / M), -0.85));
            if (in.curve) {
                // Spreads the 32 points over the whole render. The last frame gives t = 31, and
                // holding j to 30 makes that u = 1 between points 30 and 31 instead of a read past
                // the end.
                const double t = (double)i / std::max(1, N - 1) * 31.0;
                const int j = std::min((int)t, 30);
                const double u = t - j;
                g *= curveGain[k][j] + (curveGain[k][j + 1] - curveGain[k][j]) * u;
            }
            // From here gain holds the finished gain, sign included, in place of the envelope. The
            // right channel reuses it, so the envelope of the left drives both and the stereo
            // image stays put.
            gain[(size_t)i] = (float)(g * stat);
        }
        for (int32_t i = 0; i < N; i++)
            left[(size_t)i] += band[(size_t)i] * gain[(size_t)i];
        if (in.stereo) {
            const std::vector<float>& src = p->samplesR.empty() ? p->samplesL : p->samplesR;
            // For a mono part band still holds the filtered left channel, so it can be added to
            // the right as it is.
            if (!p->samplesR.empty()) {
                std::fill(band.begin(), band.end(), 0.0f);
                std::copy_n(src.begin(), std::min(src.size(), (size_t)N), band.begin());
                BandPass(band, k, in.lower, in.upper, rate);
            }
            for (int32_t i = 0; i < N; i++)
                right[(size_t)i] += band[(size_t)i] * gain[(size_t)i];
        }
    }

    // Shape: the shape part's loudness contour, looked at slightly ahead.
    double Rs = 0.0, Q = 0.0;
    const Source* shape = in.parts[3];
    if (Loaded(shape)) {
        const size_t skip = (size_t)std::max(0, shape->skipFrames);
        std::vector<float> Z((size_t)N);
        Follower fast(0.002, 0.08, rate);
        double sq = 0.0, sumZ = 0.0;
        for (int32_t i = 0; i < N; i++) {
            const double x = MonoAt(*shape, skip + (size_t)i);
            sq += x * x;
            Q = std::max(Q, std::fabs(x));
            Z[(size_t)i] = (float)fast.Step(x);
            sumZ += Z[(size_t)i];
        }
        Rs = std::sqrt(sq / N);
        if (in.intLead) {
            // Relative to its own slow contour: the shape's movement, not its
            // overall swell, leads the alloy.
            const double a = std::max(1e-9, 0.1 * sumZ / N);
            Follower slow(0.15, 0.4, rate);
            sumZ = 0.0;
            for (int32_t i = 0; i < N; i++) {
                const double S = slow.Step(MonoAt(*shape, skip + (size_t)i));
                Z[(size_t)i] = (float)((Z[(size_t)i] + a) / (S + a));
                sumZ += Z[(size_t)i];
            }
        }
        // Dividing by the mean makes the contour average about 1, so it moves the mix without
        // setting its overall level; that is done further down.
        const double MZ = std::max(1e-12, sumZ / N);
        const double c = std::exp(-1.0 / (0.001 * rate));
        // The contour is read 2 ms ahead, 96 frames at 48000, to make up for the 1 ms smoothing of
        // h, so attacks are not late. Near the end the index stays on the last frame.
        const int32_t la = (int32_t)std::trunc(0.002 * rate);
        double h = 0.0;
        for (int32_t i = 0; i < N; i++) {
            h = c * h + (1.0 - c) * Z[(size_t)std::min(i + la, N - 1)] / MZ;
            left[(size_t)i] = (float)(left[(size_t)i] * h);
            if (in.stereo)
                right[(size_t)i] = (float)(right[(size_t)i] * h);
        }
    }

    // Level from the shape's crest factor.
    const bool shaped = Rs > 1e-7 && Q > 0.0;
    // With peak 0.5 and RMS 0.1, crest is 7.925, the target stays 0.1 and the returned ceiling is
    // 0.79. With peak 0.9 and RMS 0.05, crest is 28.5, so the target drops to about 0.034 to fit
    // the peaks under 0.977.
    const double crest = shaped ? 1.585 * Q / Rs : 0.0;
    const double target = shaped ? std::min(0.1, 0.977 / crest) : 0.1;
    double sq = 0.0;
    for (float v : left)
        sq += (double)v * v;
    for (float v : right)
        sq += (double)v * v;
    const double rms = std::sqrt(sq / ((double)N * (in.stereo ? 2 : 1)));
    // A practically silent mix is left unscaled, since the division would lift its residue to full
    // level.
    if (rms > 1e-9) {
        const double s = target / rms;
        for (float& v : left)
            v = (float)(v * s);
        for (float& v : right)
            v = (float)(v * s);
    }
    return shaped ? std::min(crest * target, 0.977) : 0.977;
}

// Both channels share one gain, so limiting doesn't shift the image. The fades and the clamp come
// after the limiter and can only lower a finite sample's magnitude, so they keep what it achieved.
// ceiling must be positive.
void LimitAndFade(std::vector<float>& left, std::vector<float>& right, double ceiling, int rate)
{
    const int32_t N = (int32_t)left.size();
    const bool stereo = right.size() == left.size() && N > 0;

    // Peak limiter: the smallest gain within the next W frames, released
    // slowly.
    const int32_t W = std::max(1, (int32_t)std::trunc(0.002 * rate));
    std::vector<double> g((size_t)N);
    for (int32_t i = 0; i < N; i++) {
        const double l = std::fabs((double)left[(size_t)i]);
        const double pk = stereo ? std::max(l, std::fabs((double)right[(size_t)i])) : l;
        g[(size_t)i] = pk > ceiling ? ceiling / pk : 1.0;
    }
    // Sliding minimum over i .. i + W through a monotonic index queue.
    std::vector<int32_t> q((size_t)N);
    size_t qh = 0, qt = 0;
    int32_t next = 0;
    const double rc = std::exp(-1.0 / (0.05 * rate));
    double h = 1.0;
    for (int32_t i = 0; i < N; i++) {
        const int32_t last = std::min(N - 1, i + W);
        for (; next <= last; next++) {
            // An older frame whose gain is not smaller than the new one leaves the window first
            // and can't be the minimum again.
            while (qt > qh && g[(size_t)q[qt - 1]] >= g[(size_t)next])
                qt--;
            q[qt++] = next;
        }
        // Frames before i have left the window. The newest index pushed is never below i, so the
        // queue can't run empty.
        while (q[qh] < i)
            qh++;
        const double m = g[(size_t)q[qh]];
        // The gain drops at once, up to W frames before the peak that needs it, and recovers over
        // 50 ms. h never exceeds m, and m covers frame i itself, so the frame ends up at or under
        // the ceiling.
        h = m < h ? m : rc * h + (1.0 - rc) * m;
        if (h != 1.0) {
            left[(size_t)i] = (float)(left[(size_t)i] * h);
            if (stereo)
                right[(size_t)i] = (float)(right[(size_t)i] * h);
        }
    }

    // Ends: short raised-cosine fades, then a hard clamp.
    const int32_t F = std::min(N / 4, (int32_t)std::trunc(0.005 * rate));
    auto scale = [&](int32_t i, double s) {
        left[(size_t)i] = (float)(left[(size_t)i] * s);
        if (stereo)
            right[(size_t)i] = (float)(right[(size_t)i] * s);
    };
    if (F > 0) {
        for (int32_t i = 0; i < F; i++)
            scale(i, (1.0 - std::cos(i * kPi / F)) / 2.0);
        for (int32_t i = N - F; i < N; i++)
            scale(i, (1.0 - std::cos((N - 1 - i) * kPi / F)) / 2.0);
    }
    // NaN from a corrupt source becomes silence rather than reaching the mix.
    auto clampSample = [](float v) { return v > 0.977f ? 0.977f : v < -0.977f ? -0.977f : v == v ? v : 0.0f; };
    for (float& v : left)
        v = clampSample(v);
    for (float& v : right)
        v = clampSample(v);
}

void Render(const RenderInput& in, std::vector<float>& left, std::vector<float>& right)
{
    // The ceiling depends on the shape part, so it is handed from the first half to the second.
    const double ceiling = MixAndLevel(in, left, right);
    LimitAndFade(left, right, ceiling, in.rate);
}

} // namespace AlloyDSP
