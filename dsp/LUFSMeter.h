#pragma once
#include <cstdint>
#include <memory>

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

// The weight a channel of this role (a Downmix::Role value) carries in the
// loudness of a multichannel mix, as loudness meters give it to the matching
// WAVE speaker positions: 0 for the LFE, 1.41 for the side, rear and rear
// height channels, 1 for the front, centre, front height and unknown ones.
float ChannelWeight(int role);

// Integrated loudness of `count` planar channels of frameCount samples each,
// the mean square of channel c weighted by weights[c]; a weight of 0 leaves
// the channel out (it may then be null). With two channels weighted 1 this is
// Measure of the pair, to the bit. kNoMeasurement as Measure gives it.
float MeasureWeighted(const float* const* channels, const float* weights, int count, int64_t frameCount,
                      int sampleRate);

// MeasureWeighted over a signal handed in consecutive pieces, so hours of
// audio need not be held to be measured: Begin takes the weights and the
// whole length, Add the pieces (planar, every channel of the count, a
// weight-0 channel may be null), Result the reading, equal to the bit to
// MeasureWeighted over all the pieces joined. Frames past the length are
// ignored; kNoMeasurement before the length was reached.
struct Stream {
    Stream();
    ~Stream();
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;

    // False (and Result kNoMeasurement) when there is nothing to measure.
    bool Begin(const float* weights, int count, int64_t frameCount, int sampleRate);
    void Add(const float* const* channels, int64_t frames);
    float Result() const;

    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace LUFSMeter
