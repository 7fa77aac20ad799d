#pragma once
// The one small EQ of the program (low cut, high cut, two bells) as a value
// type, with the filters built from it: a biquad design for drawing and
// measuring responses, and trapezoidal state-variable sections for all audio.
// SvfRun glides its coefficients sample by sample so an EQ can change while a
// block plays. Nothing here allocates or locks; out-of-range settings design
// nothing (the section stays a pass-through) and no call reports failure.
#include <array>
#include <cmath>
#include <cstdint>

namespace DeconEQ {

// [SECTION] Band grid: 31 third-octave bands, centres 1000*10^((i-17)/10) Hz.
constexpr int kBandCount = 31;

// Exact centre of band i (i = 0..30; -1 and 31 are guard bands; the formula
// beyond). Edges are centre*10^(-1/20) and centre*10^(1/20).
double ExactCentre(int band);
// The 31 nominal centres (20 Hz .. 20 kHz) used for display and by the solver.
const std::array<float, kBandCount>& NominalCentres();

// [SECTION] Settings
struct Band
{
    float freq = 1000.0f;
    float gainDb = 0.0f;
    float q = 1.0f;
};

// The default value is the flat EQ: both cuts off, no bells.
struct Settings
{
    float lowCut = 0.0f;  // high-pass corner in Hz; <= 0 off
    float highCut = 0.0f; // low-pass corner in Hz; <= 0 off
    int32_t bandCount = 0; // bells in use, 0..2
    Band bands[2];

    // Whether the settings ask for any filtering at all (a NaN gain counts).
    bool Active() const;
};

// Cuts and bandCount equal, and the first bandCount bands equal; bands past
// bandCount take no part. NaN compares equal to NaN so unchanged settings
// never look changed.
bool operator==(const Settings& a, const Settings& b);
inline bool operator!=(const Settings& a, const Settings& b) { return !(a == b); }

// [SECTION] Biquad design (drawing and response evaluation)
struct Biquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0; // a0 = 1
};

struct BiquadChain
{
    int32_t count = 0;  // designed sections, packed: high-pass, low-pass, bell 1, bell 2
    Biquad sections[4]; // identity beyond count
};

BiquadChain Design(const Settings& settings, double sampleRate);

// Mean response in dB of the designed biquads over band `band` of the grid.
double BandResponseDb(const Settings& settings, int band, double sampleRate);

// [SECTION] State-variable filter sections
// Output = m0*input + m1*bandpass + m2*lowpass.
struct SvfSection
{
    double g = 0.1, k = 1.0, m0 = 1.0, m1 = 0.0, m2 = 0.0;

    bool IsIdentity() const { return m0 == 1.0 && m1 == 0.0 && m2 == 0.0; }
};

// Fixed slots: 0 low cut, 1 high cut, 2 band 1, 3 band 2 (never packed).
struct SvfSet
{
    SvfSection sections[4];

    bool IsIdentity() const
    {
        return sections[0].IsIdentity() && sections[1].IsIdentity() && sections[2].IsIdentity() &&
               sections[3].IsIdentity();
    }
};

SvfSet DesignSvf(const Settings& settings, double sampleRate);

// Integrator states of the four sections for one channel.
struct SvfState
{
    double ic1eq[4] = {0.0, 0.0, 0.0, 0.0};
    double ic2eq[4] = {0.0, 0.0, 0.0, 0.0};

    void Clear()
    {
        for (int i = 0; i < 4; i++)
            ic1eq[i] = ic2eq[i] = 0.0;
    }
    bool IsZero() const
    {
        for (int i = 0; i < 4; i++)
            if (ic1eq[i] != 0.0 || ic2eq[i] != 0.0)
                return false;
        return true;
    }
    // Flushes values below 1e-30 to 0; a non-finite value zeroes the whole
    // state. Called now and then (every 4096 samples), not per sample.
    void Tidy();
};

// Running coefficients: settled on `current`, or gliding linearly to `target`.
struct SvfRun
{
    SvfSet current;
    SvfSet target;
    SvfSet increment;
    double a1[4] = {1.0 / 1.11, 1.0 / 1.11, 1.0 / 1.11, 1.0 / 1.11};
    double a2[4] = {0.1 / 1.11, 0.1 / 1.11, 0.1 / 1.11, 0.1 / 1.11};
    double a3[4] = {0.01 / 1.11, 0.01 / 1.11, 0.01 / 1.11, 0.01 / 1.11};
    int32_t remaining = 0;
    bool bypass[4] = {true, true, true, true};

    // Derives a1..a3 and the bypass flags from `current`.
    void Coefs();
    // Starts a glide to `set` over n samples (n < 1 counts as 1). Bells pair
    // with the nearer new bell; silent sections fade without sweeping.
    void Retarget(const SvfSet& set, int n);
    // Jumps to `set` at once with no glide.
    void Jump(const SvfSet& set);
    // Advances the glide by one sample; lands exactly on `target`.
    void Step();

    bool Gliding() const { return remaining > 0; }

    // One sample of one channel through the four sections, in slot order.
    double Tick(SvfState& s, double x) const
    {
        for (int i = 0; i < 4; i++) {
            if (bypass[i]) {
                s.ic1eq[i] = 0.0;
                s.ic2eq[i] = 0.0;
                continue;
            }
            const SvfSection& c = current.sections[i];
            const double ic1 = s.ic1eq[i], ic2 = s.ic2eq[i];
            const double d = x - ic2;
            const double bp = a1[i] * ic1 + a2[i] * d;
            const double lp = ic2 + a2[i] * ic1 + a3[i] * d;
            s.ic1eq[i] = 2.0 * bp - ic1;
            s.ic2eq[i] = 2.0 * lp - ic2;
            x = c.m0 * x + c.m1 * bp + c.m2 * lp;
        }
        return x;
    }
};

// [SECTION] Offline filtering with fixed coefficients (render and export)
struct StreamFilter
{
    SvfRun run;
    SvfState state;
    int64_t processed = 0; // samples passed through so far
    bool active = false;   // false: pass-through

    void Begin(const Settings& settings, double sampleRate);
    // Filters n samples in place; non-finite input counts as silence.
    void Process(float* samples, int64_t n);
};

// Filters one mono buffer in place (nothing when the settings are inactive).
void ProcessBuffer(const Settings& settings, double sampleRate, float* samples, int64_t n);

} // namespace DeconEQ
