// Varispeed of rendered blocks and their native channels.
#include "audio/AudioMixerState.h"

#include "dsp/Lanczos16.h"
#include "model/ResultBlock.h"

#include <algorithm>
#include <cmath>

// Resamples every channel of the block to exactly `frames` frames. A ratio that is NaN, not
// positive or above 4 leaves the block as it was. block.frames is not updated here.
void AudioMixerState::VarispeedLanczos(CachedAudio& block, double ratio, int frames)
{
    if (frames < 1 || !(ratio > 0.0) || ratio > 4.0)
        return;
    const int64_t srcLen = (int64_t)block.left.size();
    const bool two = !block.right.empty();
    std::vector<float> outL((size_t)frames), outR(two ? (size_t)frames : 0);
    // A right channel of another length is read over its own length.
    if (two && (int64_t)block.right.size() != srcLen) {
        Lanczos16::VariOut(ratio, srcLen, block.left.data(), nullptr, 0, srcLen, 0, frames, outL.data(), nullptr);
        const int64_t rl = (int64_t)block.right.size();
        Lanczos16::VariOut(ratio, rl, block.right.data(), nullptr, 0, rl, 0, frames, outR.data(), nullptr);
    } else {
        Lanczos16::VariOut(ratio, srcLen, block.left.data(), two ? block.right.data() : nullptr, 0, srcLen, 0, frames,
                           outL.data(), two ? outR.data() : nullptr);
    }
    block.left.swap(outL);
    block.right.swap(outR);
    // The native channels get the same ratio and output length as the mix, each read over its own
    // length, so they stay aligned with it.
    for (std::vector<float>& ch : block.nativeChannels) {
        std::vector<float> o((size_t)frames);
        const int64_t n = (int64_t)ch.size();
        Lanczos16::VariOut(ratio, n, ch.data(), nullptr, 0, n, 0, frames, o.data(), nullptr);
        ch.swap(o);
    }
}

// Attaches the source's own channels to a block that was already rendered, repeating the reversal
// and varispeed on them. The block is changed only in the last four assignments, so an early
// return leaves it untouched.
void AudioMixerState::LoadNativeForBlock(CachedAudio& block, const ResultBlock& result, int rate)
{
    if (result.silent || result.sketch || result.filepath.empty() || result.procMode == ProcMode::Alloy ||
        result.procMode == ProcMode::Scatter || block.frames <= 0)
        return;
    // Stand-in: fills rebuild their native channels from their chunks once
    // the fill walk exists; until then only region reads carry them.
    if (result.procMode == ProcMode::Fill)
        return;
    std::vector<std::vector<float>> channels;
    std::vector<Downmix::Role> roles;
    bool bFormat = false;
    if (!ReadNative(result.filepath, result.sourceOffset, result.sourceDuration, rate, channels, roles, &bFormat))
        return;
    // Reversing comes before the varispeed, so the output starts from the region's end, and a cut
    // to block.frames falls on the region's beginning.
    if (result.reversed)
        for (std::vector<float>& ch : channels)
            std::reverse(ch.begin(), ch.end());
    // A pitched block was varispeeded before its channels came: follow it.
    if (std::fabs(result.pitchShift) > 0.01f) {
        // Semitones to speed: +12 gives 2.0, -12 gives 0.5, +7 gives about 1.498. Shifts of 0.01
        // or less keep the channels at the length they were read.
        const double ratio = std::exp2((double)result.pitchShift / 12.0);
        for (std::vector<float>& ch : channels) {
            std::vector<float> o((size_t)block.frames);
            const int64_t n = (int64_t)ch.size();
            Lanczos16::VariOut(ratio, n, ch.data(), nullptr, 0, n, 0, block.frames, o.data(), nullptr);
            ch.swap(o);
        }
    }
    block.nativeChannels = std::move(channels);
    block.nativeRoles = std::move(roles);
    block.nativeAmbiX = bFormat;
    block.nativeLoaded = true;
}
