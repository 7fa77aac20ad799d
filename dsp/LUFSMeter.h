#pragma once
// Integrated loudness in the manner of ITU-R BS.1770: K-weighting, 400 ms
// blocks every 100 ms, absolute (-70 LUFS) and relative (-10 LU) gates.
// One pass over the input; allocates one value per 100 ms of input (the block
// powers), so it is not for the audio thread but measures hours of audio.

namespace LUFSMeter {

constexpr float kNoMeasurement = -100.0f;

// Integrated loudness in LUFS of frameCount samples of `left` and, when
// `right` is not null, of `right` as a second channel. kNoMeasurement when
// there is nothing to measure: empty input, silence, or a rate too low for
// the K-weighting (its shelf corner would lie above the Nyquist frequency).
float Measure(const float* left, const float* right, int frameCount, int sampleRate);

} // namespace LUFSMeter
