#include "dsp/LUFSMeter.h"

#include <cmath>
#include <vector>

namespace LUFSMeter {

namespace {

constexpr double kHalfPi = 1.57079632679489661923;
constexpr double kAbsoluteGate = 1.1724653045822981e-7; // -70 LUFS as a block power

struct Biquad
{
    double b0, b1, b2, a1, a2;
};

bool Finite(const Biquad& s)
{
    return std::isfinite(s.b0) && std::isfinite(s.b1) && std::isfinite(s.b2) && std::isfinite(s.a1) &&
           std::isfinite(s.a2);
}

// The two K-weighting stages for rate fs from their analog prototypes. False
// when a prototype corner lies at or above the Nyquist frequency: the
// bilinear design is then meaningless (tan passes its pole), so the meter
// reports no measurement instead of filtering with non-finite coefficients.
bool DesignKWeighting(double fs, Biquad& shelf, Biquad& highPass)
{
    const double angle1 = 5284.078578647628 / fs; // pi x 1681.97 Hz / fs
    const double angle2 = 119.8061151453059 / fs; // pi x 38.135 Hz / fs
    if (!(angle1 < kHalfPi) || !(angle2 < kHalfPi))
        return false;

    double K = std::tan(angle1);
    double Q = 0.7071752369554196;
    const double Vh = 1.58489319246111, Vb = 1.25872093023786;
    double a0 = 1.0 + K / Q + K * K;
    shelf.b0 = (Vh + Vb * K / Q + K * K) / a0;
    shelf.b1 = 2.0 * (K * K - Vh) / a0;
    shelf.b2 = (Vh - Vb * K / Q + K * K) / a0;
    shelf.a1 = 2.0 * (K * K - 1.0) / a0;
    shelf.a2 = (1.0 - K / Q + K * K) / a0;

    // The high-pass numerator stays 1, -2, 1 as in the BS.1770 reference
    // coefficients: dividing it by a0 too would read every signal about
    // 0.04 LU low at 48 kHz against conforming meters.
    K = std::tan(angle2);
    Q = 0.5003270373238773;
    a0 = 1.0 + K / Q + K * K;
    highPass.b0 = 1.0;
    highPass.b1 = -2.0;
    highPass.b2 = 1.0;
    highPass.a1 = 2.0 * (K * K - 1.0) / a0;
    highPass.a2 = (1.0 - K / Q + K * K) / a0;
    return Finite(shelf) && Finite(highPass);
}

// Transposed direct form II in double; the first stage's output is rounded to
// single precision before the second stage.
struct KState
{
    double z1 = 0.0, z2 = 0.0, w1 = 0.0, w2 = 0.0;

    float Run(const Biquad& s1, const Biquad& s2, float in)
    {
        const double x = (double)in;
        const double y = s1.b0 * x + z1;
        z1 = s1.b1 * x - s1.a1 * y + z2;
        z2 = s1.b2 * x - s1.a2 * y;
        const double x2 = (double)(float)y;
        const double y2 = s2.b0 * x2 + w1;
        w1 = s2.b1 * x2 - s2.a1 * y2 + w2;
        w2 = s2.b2 * x2 - s2.a2 * y2;
        return (float)y2;
    }
};

// Both channels in one loop: two independent recursions keep the core busy.
void KWeight(const float* left, const float* right, int n, const Biquad& s1, const Biquad& s2, float* outL,
             float* outR)
{
    KState l, r;
    if (right) {
        for (int i = 0; i < n; i++) {
            outL[i] = l.Run(s1, s2, left[i]);
            outR[i] = r.Run(s1, s2, right[i]);
        }
    } else {
        for (int i = 0; i < n; i++)
            outL[i] = l.Run(s1, s2, left[i]);
    }
}

double MeanSquare(const float* v, int n)
{
    // Four partial sums: the same result on every machine, and no serial
    // dependency on one accumulator.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += (double)v[i] * v[i];
        s1 += (double)v[i + 1] * v[i + 1];
        s2 += (double)v[i + 2] * v[i + 2];
        s3 += (double)v[i + 3] * v[i + 3];
    }
    for (; i < n; i++)
        s0 += (double)v[i] * v[i];
    return ((s0 + s1) + (s2 + s3)) / n;
}

} // namespace

float Measure(const float* left, const float* right, int frameCount, int sampleRate)
{
    if (frameCount <= 0 || sampleRate <= 0 || !left)
        return kNoMeasurement;
    const double fs = (double)sampleRate;
    Biquad shelf, highPass;
    if (!DesignKWeighting(fs, shelf, highPass))
        return kNoMeasurement;

    const int channels = right ? 2 : 1;
    std::vector<float> weighted[2];
    for (int c = 0; c < channels; c++)
        weighted[c].resize((size_t)frameCount);
    KWeight(left, right, frameCount, shelf, highPass, weighted[0].data(), right ? weighted[1].data() : nullptr);

    int B = (int)(0.4 * fs), H = (int)(0.1 * fs);
    if (B < 2)
        B = 1;
    if (H < 2)
        H = 1;

    std::vector<double> powers;
    auto blockPower = [&](int start, int len) {
        double z = 0.0;
        for (int c = 0; c < channels; c++)
            z += MeanSquare(weighted[c].data() + start, len);
        return z;
    };
    if (frameCount < B) {
        powers.push_back(blockPower(0, frameCount));
    } else {
        powers.reserve((size_t)((frameCount - B) / H + 1));
        for (int start = 0; start <= frameCount - B; start += H)
            powers.push_back(blockPower(start, B));
    }

    double sum = 0.0;
    int kept = 0;
    for (double z : powers)
        if (z > kAbsoluteGate)
            sum += z, kept++;
    if (kept == 0)
        return kNoMeasurement;
    const double relative = sum / kept / 10.0;
    sum = 0.0;
    kept = 0;
    for (double z : powers)
        if (z > kAbsoluteGate && z > relative)
            sum += z, kept++;
    if (kept == 0)
        return kNoMeasurement;
    const double lufs = -0.691 + 10.0 * std::log10(sum / kept);
    // Non-finite input can make the power infinite: no measurement then.
    return std::isfinite(lufs) ? (float)lufs : kNoMeasurement;
}

} // namespace LUFSMeter
