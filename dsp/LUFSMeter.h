#pragma once
// Integrated loudness in the manner of ITU-R BS.1770: K-weighting, 400 ms
// blocks every 100 ms, absolute (-70 LUFS) and relative (-10 LU) gates.
// One pass over the input; allocates one value per 100 ms of input (the block
// powers), so it is not for the audio thread but measures hours of audio.

namespace LUFSMeter {

constexpr float kNoMeasurement = -100.0f;
constexpr double kAbsoluteGate = 1.1724653045822981e-7; // -70 LUFS as a block power

struct Biquad {
    double b0, b1, b2, a1, a2;
};
// The two K-weighting stages for rate fs (the high-pass numerator is 1, -2,
// 1 as in the reference coefficients). False when a corner lies at or above
// the Nyquist frequency.
bool DesignKWeighting(double fs, Biquad& shelf, Biquad& highPass);

// Integrated loudness in LUFS of frameCount samples of `left` and, when
// `right` is not null, of `right` as a second channel. kNoMeasurement when
// there is nothing to measure: empty input, silence, or a rate too low for
// the K-weighting (its shelf corner would lie above the Nyquist frequency).
float Measure(const float* left, const float* right, int frameCount, int sampleRate);

} // namespace LUFSMeter
