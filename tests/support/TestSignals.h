#pragma once
// Reference signals made in code for the loudness and level tests: a tone at
// a level in dBFS and pink noise over a fixed white sequence, the same bits
// on every run.
#include <cmath>
#include <cstdint>
#include <vector>

namespace TestSignals {

constexpr double kPi = 3.14159265358979323846;

// A sine of freq Hz at dbfs (peak), phase in radians.
inline std::vector<float> Tone(double freq, double dbfs, int rate, double seconds, double phase = 0.0)
{
    const double amp = std::pow(10.0, dbfs / 20.0);
    std::vector<float> v((size_t)(seconds * rate));
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (float)(amp * std::sin(2.0 * kPi * freq * (double)i / rate + phase));
    return v;
}

// Pink noise (Paul Kellett's filter over a fixed white sequence); seed picks
// another sequence for an uncorrelated channel.
inline std::vector<float> Pink(int rate, double seconds, double gain, uint32_t seed = 12345)
{
    std::vector<float> v((size_t)(seconds * rate));
    uint32_t s = seed;
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (float& out : v) {
        s = s * 1664525u + 1013904223u;
        const double w = (s >> 8) / 8388608.0 - 1.0;
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        out = (float)(gain * (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362));
        b6 = w * 0.115926;
    }
    return v;
}

} // namespace TestSignals
