/*
 * Turns one EQ setting into filters in two forms: packed biquads whose response can be computed,
 * and state-variable sections that run on audio. Both designs share the same corner tests, so a
 * value out of range leaves a pass-through in either. On the audio side DesignSvf fills four fixed
 * slots, SvfRun takes them by Jump or by Retarget with one Step per sample, and Tick filters with
 * the coefficients that Coefs derives. StreamFilter wraps that path for fixed settings: Begin must
 * come before Process, and the position and integrator states carry over between calls.
 */
#include "dsp/DeconEQ.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace DeconEQ {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSqrt2 = 1.41421356237309504880;

double FormulaCentre(int band) { return 1000.0 * std::pow(10.0, (band - 17) / 10.0); }

// A corner is designed only strictly below 0.45 x rate.
bool CornerOk(float f, double rate) { return f > 0.0f && (double)f < 0.45 * rate; }

bool BandOk(const Band& b, double rate)
{
    return CornerOk(b.freq, rate) && b.q > 0.0f && std::isfinite(b.gainDb);
}

bool Finite(const Biquad& s)
{
    return std::isfinite(s.b0) && std::isfinite(s.b1) && std::isfinite(s.b2) && std::isfinite(s.a1) &&
           std::isfinite(s.a2);
}

bool Finite(const SvfSection& s)
{
    // Retarget divides by g and k and takes logarithms of the ratios, so both must be above zero.
    return std::isfinite(s.g) && std::isfinite(s.k) && std::isfinite(s.m0) && std::isfinite(s.m1) &&
           std::isfinite(s.m2) && s.g > 0.0 && s.k > 0.0;
}

bool SameFloat(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

Biquad Normalise(double b0, double b1, double b2, double a0, double a1, double a2)
{
    Biquad s;
    s.b0 = b0 / a0;
    s.b1 = b1 / a0;
    s.b2 = b2 / a0;
    s.a1 = a1 / a0;
    s.a2 = a2 / a0;
    return s;
}

// |H(e^jw)|^2 as numerator and denominator magnitudes.
void MagSquared(const Biquad& s, double w, double& num, double& den)
{
    const double c1 = std::cos(w), s1 = std::sin(w), c2 = std::cos(2.0 * w), s2 = std::sin(2.0 * w);
    const double nr = s.b0 + s.b1 * c1 + s.b2 * c2, ni = -(s.b1 * s1 + s.b2 * s2);
    const double dr = 1.0 + s.a1 * c1 + s.a2 * c2, di = -(s.a1 * s1 + s.a2 * s2);
    num = nr * nr + ni * ni;
    den = dr * dr + di * di;
}

} // namespace

// [SECTION] Band grid

double ExactCentre(int band)
{
    // Built on first use; entry 0 holds guard band -1, hence the shift by one here and in the
    // lookup.
    static const std::array<double, kBandCount + 2> s_table = [] {
        std::array<double, kBandCount + 2> t{};
        for (int i = 0; i < kBandCount + 2; i++)
            t[i] = FormulaCentre(i - 1);
        return t;
    }();
    if (band >= -1 && band <= kBandCount)
        return s_table[band + 1];
    return FormulaCentre(band);
}

const std::array<float, kBandCount>& NominalCentres()
{
    static const std::array<float, kBandCount> s_nominal = {
        20.0f,   25.0f,   31.5f,   40.0f,   50.0f,   63.0f,   80.0f,    100.0f,   125.0f,   160.0f,   200.0f,
        250.0f,  315.0f,  400.0f,  500.0f,  630.0f,  800.0f,  1000.0f,  1250.0f,  1600.0f,  2000.0f,  2500.0f,
        3150.0f, 4000.0f, 5000.0f, 6300.0f, 8000.0f, 10000.0f, 12500.0f, 16000.0f, 20000.0f};
    return s_nominal;
}

// [SECTION] Settings

bool Settings::Active() const
{
    if (lowCut > 0.0f || highCut > 0.0f)
        return true;
    if (bandCount <= 0)
        return false;
    if (!(bands[0].gainDb == 0.0f))
        return true;
    if (bandCount == 1)
        return false;
    return !(bands[1].gainDb == 0.0f);
}

bool operator==(const Settings& a, const Settings& b)
{
    // bandCount is compared as it stands, so 2 and 3 differ although both put two bells to work.
    if (!SameFloat(a.lowCut, b.lowCut) || !SameFloat(a.highCut, b.highCut) || a.bandCount != b.bandCount)
        return false;
    const int n = std::min<int32_t>(a.bandCount, 2);
    for (int i = 0; i < n; i++) {
        if (!SameFloat(a.bands[i].freq, b.bands[i].freq) || !SameFloat(a.bands[i].gainDb, b.bands[i].gainDb) ||
            !SameFloat(a.bands[i].q, b.bands[i].q))
            return false;
    }
    return true;
}

// [SECTION] Biquad design

BiquadChain Design(const Settings& settings, double sampleRate)
{
    BiquadChain chain;
    if (!(sampleRate > 0.0))
        return chain;
    auto add = [&](const Biquad& s) {
        // Extreme but finite settings (a gain of 1e30 dB) can overflow; such a
        // section is left out rather than poisoning the chain.
        if (Finite(s))
            chain.sections[chain.count++] = s;
    };
    if (CornerOk(settings.lowCut, sampleRate)) {
        const double w0 = 2.0 * kPi * settings.lowCut / sampleRate;
        // sin(w0) / (2Q) with Q = 1/sqrt(2) reduces to sin(w0) / sqrt(2), the Butterworth case
        // with a 3 dB loss at the corner.
        const double cw = std::cos(w0), alpha = std::sin(w0) / kSqrt2;
        add(Normalise((1.0 + cw) / 2.0, -(1.0 + cw), (1.0 + cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha));
    }
    if (CornerOk(settings.highCut, sampleRate)) {
        const double w0 = 2.0 * kPi * settings.highCut / sampleRate;
        const double cw = std::cos(w0), alpha = std::sin(w0) / kSqrt2;
        add(Normalise((1.0 - cw) / 2.0, 1.0 - cw, (1.0 - cw) / 2.0, 1.0 + alpha, -2.0 * cw, 1.0 - alpha));
    }
    const int bells = std::min<int32_t>(settings.bandCount, 2);
    for (int i = 0; i < bells; i++) {
        const Band& b = settings.bands[i];
        if (!BandOk(b, sampleRate) || b.gainDb == 0.0f)
            continue;
        // A is the square root of the peak gain, because the numerator gets alpha x A and the
        // denominator alpha / A: at -6 dB A is about 0.708 and the centre gain A x A about 0.5.
        const double A = std::pow(10.0, b.gainDb / 40.0);
        const double w0 = 2.0 * kPi * b.freq / sampleRate;
        const double cw = std::cos(w0), alpha = std::sin(w0) / (2.0 * b.q);
        add(Normalise(1.0 + alpha * A, -2.0 * cw, 1.0 - alpha * A, 1.0 + alpha / A, -2.0 * cw, 1.0 - alpha / A));
    }
    return chain;
}

double BandResponseDb(const Settings& settings, int band, double sampleRate)
{
    const BiquadChain chain = Design(settings, sampleRate);
    if (chain.count == 0)
        return 0.0;
    const double fc = ExactCentre(band);
    const double lo = fc * std::pow(10.0, -1.0 / 20.0), hi = fc * std::pow(10.0, 1.0 / 20.0);
    double meanPower = 0.0;
    for (int j = 0; j < 5; j++) {
        // The points sit in the middle of five equal log-frequency steps, at fractions 0.1, 0.3,
        // 0.5, 0.7 and 0.9 of the band, so the third falls on the centre.
        const double f = lo * std::pow(hi / lo, (j + 0.5) / 5.0);
        const double w = 2.0 * kPi * f / sampleRate;
        double db = 0.0;
        for (int s = 0; s < chain.count; s++) {
            double num = 0.0, den = 0.0;
            MagSquared(chain.sections[s], w, num, den);
            // Cascaded sections multiply, so their dB values add; -200 stands in for an exact
            // zero, where the logarithm has no finite value.
            db += (num > 0.0 && den > 0.0) ? 10.0 * std::log10(num / den) : -200.0;
        }
        meanPower += std::pow(10.0, db / 10.0);
    }
    return 10.0 * std::log10(meanPower / 5.0);
}

// [SECTION] State-variable design

SvfSet DesignSvf(const Settings& settings, double sampleRate)
{
    SvfSet set;
    if (!(sampleRate > 0.0))
        return set;
    auto put = [&](int slot, const SvfSection& s) {
        if (Finite(s))
            set.sections[slot] = s;
    };
    if (CornerOk(settings.lowCut, sampleRate)) {
        SvfSection s;
        // The tangent prewarps the corner so that trapezoidal integration puts it at the requested
        // frequency; the 0.45 x rate limit keeps g below tan(0.45 pi), about 6.3.
        s.g = std::tan(kPi * settings.lowCut / sampleRate);
        s.k = kSqrt2;
        s.m0 = 1.0;
        s.m1 = -s.k;
        s.m2 = -1.0;
        put(0, s);
    }
    if (CornerOk(settings.highCut, sampleRate)) {
        SvfSection s;
        s.g = std::tan(kPi * settings.highCut / sampleRate);
        s.k = kSqrt2;
        s.m0 = 0.0;
        s.m1 = 0.0;
        s.m2 = 1.0;
        put(1, s);
    }
    const int bells = std::min<int32_t>(settings.bandCount, 2);
    for (int i = 0; i < bells; i++) {
        const Band& b = settings.bands[i];
        if (!BandOk(b, sampleRate))
            continue;
        const double A = std::pow(10.0, b.gainDb / 40.0);
        SvfSection s;
        s.g = std::tan(kPi * b.freq / sampleRate);
        s.k = 1.0 / (b.q * A);
        s.m0 = 1.0;
        // At the centre the bandpass output is input / k, so the total gain is 1 + (A x A - 1) = A
        // x A, the wanted peak.
        s.m1 = s.k * (A * A - 1.0);
        s.m2 = 0.0;
        put(2 + i, s);
    }
    return set;
}

// [SECTION] State and running coefficients

void SvfState::Tidy()
{
    for (int i = 0; i < 4; i++) {
        if (!std::isfinite(ic1eq[i]) || !std::isfinite(ic2eq[i])) {
            Clear();
            return;
        }
        // A decaying tail would otherwise shrink into subnormal doubles, which many processors
        // handle slowly.
        if (std::fabs(ic1eq[i]) < 1e-30)
            ic1eq[i] = 0.0;
        if (std::fabs(ic2eq[i]) < 1e-30)
            ic2eq[i] = 0.0;
    }
}

void SvfRun::Coefs()
{
    for (int i = 0; i < 4; i++) {
        const SvfSection& s = current.sections[i];
        a1[i] = 1.0 / (1.0 + s.g * (s.g + s.k));
        a2[i] = s.g * a1[i];
        a3[i] = s.g * a2[i];
        // An identity section is skipped only once the glide is over: while it fades in its
        // integrators must already run, and Tick zeroes the state of a bypassed section.
        bypass[i] = s.IsIdentity() && remaining == 0;
    }
}

void SvfRun::Retarget(const SvfSet& setIn, int n)
{
    if (n < 1)
        n = 1;
    SvfSet set = setIn;
    SvfSection* cur = current.sections;
    SvfSection* nxt = set.sections;

    // Each running bell glides to the nearer new bell instead of sweeping
    // across the spectrum.
    auto distance = [](const SvfSection& c, const SvfSection& t) {
        if (c.IsIdentity() || t.IsIdentity())
            return 0.0;
        return std::fabs(std::log(t.g / c.g)) + std::fabs(std::log(t.k / c.k));
    };
    // Distances are log ratios of g and k, so equal ratios count alike. With bells running at 200
    // and 2000 Hz and new ones at 2000 and 200 Hz with the same k, crossed is 0 and the new pair
    // is swapped; a tie keeps the slots.
    const double straight = distance(cur[2], nxt[2]) + distance(cur[3], nxt[3]);
    const double crossed = distance(cur[2], nxt[3]) + distance(cur[3], nxt[2]);
    if (straight > crossed)
        std::swap(nxt[2], nxt[3]);

    // A section fading out keeps its frequency and Q; one fading in starts at
    // its final frequency and Q.
    for (int i = 0; i < 4; i++) {
        if (nxt[i].IsIdentity()) {
            nxt[i].g = cur[i].g;
            nxt[i].k = cur[i].k;
        } else if (cur[i].IsIdentity()) {
            cur[i].g = nxt[i].g;
            cur[i].k = nxt[i].k;
        }
    }

    target = set;
    for (int i = 0; i < 4; i++) {
        const SvfSection& c = current.sections[i];
        const SvfSection& t = target.sections[i];
        SvfSection& d = increment.sections[i];
        d.g = (t.g - c.g) / n;
        d.k = (t.k - c.k) / n;
        d.m0 = (t.m0 - c.m0) / n;
        d.m1 = (t.m1 - c.m1) / n;
        d.m2 = (t.m2 - c.m2) / n;
    }
    // Coefs reads remaining for the bypass flags, so it has to be set first.
    remaining = n;
    Coefs();
}

void SvfRun::Jump(const SvfSet& set)
{
    current = set;
    target = set;
    increment = SvfSet();
    // A default SvfSection is an identity with g, k and m0 above zero, so the increments must be
    // cleared explicitly.
    for (SvfSection& d : increment.sections)
        d = SvfSection{0.0, 0.0, 0.0, 0.0, 0.0};
    remaining = 0;
    Coefs();
}

void SvfRun::Step()
{
    if (remaining <= 0)
        return;
    remaining--;
    if (remaining == 0) {
        // The last step copies the target instead of adding, so rounding errors from the additions
        // do not remain: with n = 4 there are three additions and one copy.
        current = target;
    } else {
        for (int i = 0; i < 4; i++) {
            SvfSection& c = current.sections[i];
            const SvfSection& d = increment.sections[i];
            c.g += d.g;
            c.k += d.k;
            c.m0 += d.m0;
            c.m1 += d.m1;
            c.m2 += d.m2;
        }
    }
    Coefs();
}

// [SECTION] Offline filtering

void StreamFilter::Begin(const Settings& settings, double sampleRate)
{
    // Reset ahead of the early returns, so a filter used before starts from silence whichever way
    // this goes.
    state.Clear();
    processed = 0;
    active = false;
    if (!settings.Active())
        return;
    const SvfSet set = DesignSvf(settings, sampleRate);
    // Settings can be active yet design nothing, for example a lone low cut at or above 0.45 x
    // rate; the samples then pass untouched.
    if (set.IsIdentity())
        return;
    run.Jump(set);
    active = true;
}

void StreamFilter::Process(float* samples, int64_t n)
{
    if (active && samples && n > 0) {
        for (int64_t i = 0; i < n; i++) {
            const float in = samples[i];
            const double x = std::isfinite(in) ? (double)in : 0.0;
            samples[i] = (float)run.Tick(state, x);
            // Counting from the start of the stream makes the clean-up fall on the same samples
            // however the audio is cut: with calls of 1000 samples it first runs at index 95 of
            // the fifth call, sample 4095.
            if (((processed + i) & 4095) == 4095)
                state.Tidy();
        }
    }
    if (n > 0)
        processed += n;
}

void ProcessBuffer(const Settings& settings, double sampleRate, float* samples, int64_t n)
{
    if (!samples || !settings.Active())
        return;
    StreamFilter f;
    f.Begin(settings, sampleRate);
    f.Process(samples, n);
}

} // namespace DeconEQ
