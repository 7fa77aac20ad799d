/*
 * Measures planar float audio, limits its peaks and scales it to a loudness or true-peak target.
 * Loudness and ceiling each take one measurement over the whole signal and turn it into a single
 * linear gain, with 1 meaning no change. The limiter instead walks sample by sample, carrying its
 * envelope in a MasterLimiterState. The ceiling has to run last, because it measures the peaks
 * that the earlier steps leave behind.
 */
#include "export/MasterLimiter.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/MixBlock.h"
#include "dsp/Downmix.h"
#include "dsp/LUFSMeter.h"
#include "dsp/Spatial.h"
#include "dsp/TruePeak.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The correction in dB from measured to target, clamped, and its log line.
// NaN (a non-finite target) lowers by the most rather than raising blindly.
float LoudnessCorrectionDb(float measured, float targetLUFS)
{
    float d = targetLUFS - measured;
    if (std::isnan(d))
        d = -kLoudnessMaxCorrectionDb;
    else
        d = std::clamp(d, -kLoudnessMaxCorrectionDb, kLoudnessMaxCorrectionDb);
    printf("[ExportWAV] LUFS normalise: %.1f \u2192 %.1f LUFS (%.1f dB)\n", measured, targetLUFS, d);
    return d;
}

// Frame counts the loudness meter takes (an int); a longer mix is measured
// over its first 12 hours at 48 kHz, which no delivery reaches.
int LoudnessFrames(int64_t frames)
{
    return (int)std::min<int64_t>(frames, 0x7FFFFFFF);
}

// The entry is copied into storage, so the returned pointer is valid only as long as the caller's
// object. An unlisted count gives null, which ends in equal weights.
const Downmix::TargetLayout* DeliveryLayoutForCount(size_t count, Downmix::TargetLayout& storage)
{
    int index = -1;
    switch (count) {
    case 2: index = 0; break;
    case 6: index = 1; break;
    case 12: index = 2; break;
    case 4: index = 3; break;
    case 8: index = 4; break;
    default: return nullptr;
    }
    storage = Downmix::GetTarget(index);
    return &storage;
}

// Integrated loudness of planar channels by their seats' weights; an AmbiX
// mix by its stereo decode, as a listener would hear it on two speakers.
float MeasureLayoutLoudness(const std::vector<std::vector<float>>& channels, int64_t frames, int rate,
                            const Downmix::TargetLayout* layout)
{
    const size_t count = channels.size();
    // The decode reads channels 0 to 3, hence the test for at least four. A layout whose roles do
    // not match the channels falls through to the weighted measurement with every weight at 1.
    if (layout && layout->ambisonic && count >= 4 && layout->roles.size() == count) {
        const Downmix::TargetLayout stereo = Downmix::GetTarget(0);
        std::vector<float> matrix;
        Spatial::DecodeFOA(stereo, matrix);
        std::vector<float> left((size_t)frames), right((size_t)frames);
        for (int64_t i = 0; i < frames; i++) {
            float l = 0.0f, r = 0.0f;
            for (int k = 0; k < 4; k++) {
                // matrix holds two rows of four: entries 0 to 3 feed the left speaker, 4 to 7 the
                // right.
                l += matrix[(size_t)k] * channels[(size_t)k][(size_t)i];
                r += matrix[(size_t)4 + k] * channels[(size_t)k][(size_t)i];
            }
            left[(size_t)i] = l;
            right[(size_t)i] = r;
        }
        return LUFSMeter::Measure(left.data(), right.data(), LoudnessFrames(frames), rate);
    }
    std::vector<const float*> pointers(count);
    std::vector<float> weights(count, 1.0f);
    for (size_t c = 0; c < count; c++) {
        pointers[c] = channels[c].data();
        if (layout && layout->roles.size() == count)
            weights[c] = LUFSMeter::ChannelWeight(layout->roles[c]);
    }
    return LUFSMeter::MeasureWeighted(pointers.data(), weights.data(), (int)count, frames, rate);
}

float ApplyCeiling(float* const* channels, int count, int64_t frames)
{
    if (count <= 0 || frames <= 0)
        return 1.0f;
    // Read as the strictest of the common checkers would: FFmpeg's mirrors
    // the start of the file, libebur128 starts from silence.
    const float g = TruePeakCeilingGain(TruePeak::Measure(channels, count, frames, true));
    if (g == 1.0f)
        return 1.0f;
    for (int c = 0; c < count; c++)
        for (int64_t i = 0; i < frames; i++)
            channels[c][i] *= g;
    return g;
}

} // namespace

float TruePeakCeilingGain(float peak)
{
    // Negated so that a NaN peak also yields 1. A peak of 1.0 gives 0.881, a step of -1.10 dB.
    if (!(peak > kTruePeakCeilingTarget))
        return 1.0f;
    const float g = kTruePeakCeilingTarget / peak;
    printf("[ExportWAV] True-peak ceiling: %.2f dBTP \u2192 %.2f dBTP (%.2f dB)\n", 20.0 * std::log10(peak),
           20.0 * std::log10(kTruePeakCeilingTarget), 20.0 * std::log10(g));
    return g;
}

float LoudnessGainFor(float measured, float targetLUFS)
{
    if (measured <= LUFSMeter::kNoMeasurement)
        return 1.0f;
    // From -20 LUFS to a target of -14 the correction is +6 dB, a factor of 10^(6/20) = 1.995.
    return std::pow(10.0f, LoudnessCorrectionDb(measured, targetLUFS) / 20.0f);
}

float LUFSNormalizeGain(const float* left, const float* right, int64_t frames, int sampleRate, float targetLUFS)
{
    if (frames <= 0)
        return 1.0f;
    const float measured = LUFSMeter::Measure(left, right, LoudnessFrames(frames), sampleRate);
    if (measured <= LUFSMeter::kNoMeasurement)
        return 1.0f;
    const float d = LoudnessCorrectionDb(measured, targetLUFS);
    return std::pow(10.0f, d / 20.0f);
}

float ApplyLUFSNormalizeMulti(std::vector<std::vector<float>>& channels, int64_t frames, int sampleRate,
                              float targetLUFS, const Downmix::TargetLayout* layout)
{
    if (channels.empty())
        return 1.0f;
    float gain = 1.0f;
    if (frames > 0) {
        // Cut to the shortest channel, so the measurement reads no channel past its end.
        for (const std::vector<float>& ch : channels)
            frames = std::min<int64_t>(frames, (int64_t)ch.size());
        Downmix::TargetLayout byCount;
        if (!layout)
            layout = DeliveryLayoutForCount(channels.size(), byCount);
        const float measured = MeasureLayoutLoudness(channels, frames, sampleRate, layout);
        if (measured > LUFSMeter::kNoMeasurement)
            gain = std::pow(10.0f, LoudnessCorrectionDb(measured, targetLUFS) / 20.0f);
    }
    // The epsilon is about 0.0009 dB. Within it the samples stay bit for bit as they were; a mix
    // with nothing to measure also leaves here, its gain still 1.
    if (std::fabs(gain - 1.0f) < kLoudnessGainEpsilon)
        return 1.0f;
    for (std::vector<float>& ch : channels)
        for (float& s : ch)
            s *= gain;
    return gain;
}

MasterLimiterState MasterLimiterFor(float threshold, int sampleRate)
{
    MasterLimiterState s;
    s.threshold = threshold;
    // In double: 1 - e^-x in single precision loses the release coefficient's
    // fourth digit (0.000104189 for 0.000104161 at 48 kHz).
    if (sampleRate > 0) {
        // Time constants of 2 ms and 200 ms, at 48 kHz 96 and 9,600 samples; the attack is then
        // 0.01036. With a rate of 0 or less both coefficients stay 0 and the envelope does not
        // move.
        s.attack = (float)-std::expm1(-1.0 / (0.002 * sampleRate));
        s.release = (float)-std::expm1(-1.0 / (0.2 * sampleRate));
    }
    return s;
}

// Follows the loudest channel with a one-pole envelope and gives all channels the same gain, so
// limiting does not shift the image. The envelope is written back to state: consecutive pieces
// passed with one state come out like a single call.
void LimitChannels(MasterLimiterState& state, float* const* channels, int count, int64_t frames)
{
    if (!channels || count <= 0 || frames <= 0)
        return;
    float env = std::isfinite(state.env) ? state.env : 0.0f;
    const float threshold = state.threshold, attack = state.attack, release = state.release;
    for (int64_t i = 0; i < frames; i++) {
        float peak = 0.0f;
        for (int c = 0; c < count; c++) {
            float& s = channels[c][i];
            // A non-finite sample would hold the envelope at infinity and
            // silence the rest of the file.
            if (!std::isfinite(s))
                s = 0.0f;
            peak = std::max(peak, std::fabs(s));
        }
        // Rises with attack, falls with release. From 0, with a steady peak of 1 at 48 kHz, the
        // envelope takes about 182 samples to pass a threshold of 0.85; until then the gain is 1
        // and only the soft clip holds the peaks.
        env += (peak - env) * (env < peak ? attack : release);
        // Ends the decay in silence before it reaches denormal numbers, which are slow on many
        // processors.
        if (env < 1e-15f)
            env = 0.0f;
        // An envelope of 1.7 over a threshold of 0.85 gives 0.5. SoftClip runs on every sample,
        // also when g is 1.
        const float g = env > threshold ? threshold / env : 1.0f;
        for (int c = 0; c < count; c++)
            channels[c][i] = SoftClip(channels[c][i] * g);
    }
    state.env = env;
}

void ApplyMasterLimiter(const AudioMixerState& mixer, float* left, float* right, int64_t frames, int sampleRate)
{
    if (frames <= 0 || !left || !right)
        return;
    // Each call starts with an envelope of 0, so audio cut into pieces needs one shared state and
    // LimitChannels instead.
    MasterLimiterState state = MasterLimiterFor(mixer.limiterThreshold, sampleRate);
    float* channels[2] = {left, right};
    LimitChannels(state, channels, 2, frames);
}

void ApplyMasterLimiterMulti(const AudioMixerState& mixer, std::vector<std::vector<float>>& channels, int64_t frames,
                             int sampleRate)
{
    if (channels.empty() || frames <= 0)
        return;
    std::vector<float*> pointers;
    pointers.reserve(channels.size());
    for (std::vector<float>& ch : channels) {
        frames = std::min<int64_t>(frames, (int64_t)ch.size());
        pointers.push_back(ch.data());
    }
    MasterLimiterState state = MasterLimiterFor(mixer.limiterThreshold, sampleRate);
    LimitChannels(state, pointers.data(), (int)pointers.size(), frames);
}

float ApplyTruePeakCeiling(float* left, float* right, int64_t frames)
{
    if (!left || !right)
        return 1.0f;
    float* channels[2] = {left, right};
    return ApplyCeiling(channels, 2, frames);
}

float ApplyTruePeakCeilingMulti(std::vector<std::vector<float>>& channels, int64_t frames)
{
    std::vector<float*> pointers;
    pointers.reserve(channels.size());
    for (std::vector<float>& ch : channels) {
        // Only the common length is measured and scaled, unlike the loudness gain, which reaches
        // each channel's full length.
        frames = std::min<int64_t>(frames, (int64_t)ch.size());
        pointers.push_back(ch.data());
    }
    return ApplyCeiling(pointers.data(), (int)pointers.size(), frames);
}
