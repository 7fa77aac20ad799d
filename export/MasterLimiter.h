#pragma once
// The last processing of a delivered mixdown and of a bounce: an optional
// loudness correction to a target, the master limiter (a linked peak limiter
// with no look-ahead followed by a soft clip that keeps every sample under
// 0.891, -1.0 dBFS) and the true-peak ceiling, which lowers the whole file
// by one gain when the signal between the samples would still pass -1 dBTP.
// Everything works in place on planar float channels and cannot fail.
#include <cstdint>
#include <vector>

struct AudioMixerState;
namespace Downmix {
struct TargetLayout;
}

// Loudness corrections are clamped to this many dB either way.
inline constexpr float kLoudnessMaxCorrectionDb = 30.0f;
// Gains closer than this to 1 are not applied.
inline constexpr float kLoudnessGainEpsilon = 0.0001f;
// The soft clip: magnitudes above the knee bend towards knee + depth.
inline constexpr float kSoftClipKnee = 0.84f;
inline constexpr float kSoftClipDepth = 0.051f;
inline constexpr float kSoftClipSteepness = 10.0f;
// -1.0 dBTP, the ceiling delivery checks hold a mix to.
inline constexpr float kTruePeakCeiling = 0.89125094f;

// The linear gain that brings a stereo mix (right may be null for mono) to
// targetLUFS: 1 when there is nothing to measure; the correction is clamped
// to +-30 dB and logged. Does not change the buffers.
float LUFSNormalizeGain(const float* left, const float* right, int64_t frames, int sampleRate, float targetLUFS);

// Brings planar channels to targetLUFS in place, measured over all channels
// with their loudness weights (LFE left out, surrounds 1.41), an AmbiX mix by
// its stereo decode. layout names the seats; when null it follows from the
// channel count of the delivery layouts (2 Stereo, 4 AmbiX, 6 5.1, 8 7.1,
// 12 7.1.4; any other count weighs every channel 1). The gain reaches every
// sample of every channel, also those past frames.
// Returns the gain given (1 when none).
float ApplyLUFSNormalizeMulti(std::vector<std::vector<float>>& channels, int64_t frames, int sampleRate,
                              float targetLUFS, const Downmix::TargetLayout* layout = nullptr);

// The limiter's own state for one pass over a file: the threshold is the
// mixer's, attack and release follow from the rate of the audio limited, the
// envelope starts at 0. The playback limiter's fields are not touched.
struct MasterLimiterState {
    float threshold = 0.85f;
    float attack = 0.0f;
    float release = 0.0f;
    float env = 0.0f;
};
MasterLimiterState MasterLimiterFor(float threshold, int sampleRate);

// Limits planar channels in place, linked (one envelope over all channels);
// every channel holds at least frames samples. Non-finite samples become 0.
void LimitChannels(MasterLimiterState& state, float* const* channels, int count, int64_t frames);

// The master limiter over a stereo pair and over any number of channels, with
// the threshold of mixer and the time constants of sampleRate.
void ApplyMasterLimiter(const AudioMixerState& mixer, float* left, float* right, int64_t frames, int sampleRate);
void ApplyMasterLimiterMulti(const AudioMixerState& mixer, std::vector<std::vector<float>>& channels, int64_t frames,
                             int sampleRate);

// The level the ceiling step lowers a file to, and the true peak above which
// it does: 0.1 dB under the ceiling. FFmpeg's meter, whose interpolator is
// flat closer to the Nyquist frequency than ours, reads up to 0.06 dB above
// ours on clipped noise; libebur128's reads below ours.
inline constexpr float kTruePeakCeilingTarget = 0.88104887f; // -1.1 dBTP

// The two level decisions of the steps above, for a mix measured in pieces:
// the gain that brings a measured loudness to targetLUFS (1 for
// kNoMeasurement; clamped and logged as the correction is), and the gain the
// ceiling gives a file of this true peak (1 when it is not above the target;
// logged when it is not 1).
float LoudnessGainFor(float measuredLUFS, float targetLUFS);
float TruePeakCeilingGain(float truePeak);

// After the limiter: when the true peak of the channels is above the target,
// multiplies every sample by one gain that brings it to the target and logs
// the step. Returns the gain applied (1 when none).
float ApplyTruePeakCeiling(float* left, float* right, int64_t frames);
float ApplyTruePeakCeilingMulti(std::vector<std::vector<float>>& channels, int64_t frames);
