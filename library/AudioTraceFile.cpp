/*
 * Decodes a time region of a sound file into one mono buffer and passes it to Analyze at the
 * file's own sample rate. The region is converted from seconds to frames and clipped to the file,
 * then read in blocks whose channels are averaged. Every early exit returns a default Result.
 */
#include "library/AudioTraceFile.h"

#include "model/SoundFile.h"
#include "platform/NumConv.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace AudioTrace {

namespace {

constexpr int64_t kReadFrames = 8192;

} // namespace

Result TraceFile(const std::string& path, float regionStart, float regionLength)
{
    SoundFileReader in(path);
    if (!in.sf || in.info.frames <= 0 || in.info.channels <= 0 || in.info.samplerate <= 0)
        return Result{};
    const int64_t frames = in.info.frames;
    const int channels = in.info.channels;
    const double rate = in.info.samplerate;

    // NaN is caught first because std::max and std::min would pass it on to the frame conversion.
    // A negative start moves to 0 without shortening the length.
    const double startS = std::isnan(regionStart) ? 0.0 : std::max((double)regionStart, 0.0);
    const double lenS = std::isnan(regionLength) ? 0.0 : std::min((double)regionLength, (double)kMaxRegionSeconds);
    const int64_t first = std::min(Num::ToI64(startS * rate), frames);
    // At 48000 Hz, a 10 s file read from 8 s for 5 s gives first 384000 and count 96000. A start
    // past the end gives 0.
    const int64_t count = std::min(frames - first, Num::ToI64(lenS * rate));
    if (count <= 0)
        return Result{};
    if (sf_seek(in.sf, first, SEEK_SET) < 0)
        return Result{};

    // The region grows as it is read, so a header that lies about its length
    // cannot make us allocate more than the file holds.
    std::vector<float> mono;
    std::vector<float> block((size_t)(kReadFrames * channels));
    const float scale = 1.0f / (float)channels;
    int64_t left = count;
    while (left > 0) {
        const sf_count_t want = (sf_count_t)std::min(left, kReadFrames);
        const sf_count_t got = sf_readf_float(in.sf, block.data(), want);
        // A read that stops early still leaves the frames gathered so far to be analysed.
        if (got <= 0)
            break;
        const size_t base = mono.size();
        mono.resize(base + (size_t)got);
        for (sf_count_t f = 0; f < got; f++) {
            const float* fr = &block[(size_t)(f * channels)];
            float s = 0.0f;
            for (int c = 0; c < channels; c++)
                s += fr[c];
            const float v = s * scale;
            mono[base + (size_t)f] = std::isfinite(v) ? v : 0.0f;
        }
        left -= got;
    }
    if (mono.empty())
        return Result{};
    return Analyze(mono.data(), (int64_t)mono.size(), (float)rate);
}

} // namespace AudioTrace
