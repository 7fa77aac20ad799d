#pragma once
// True peak: the largest magnitude of the signal between the samples as well
// as at them, read from a 4x oversampled copy made by polyphase interpolation
// as ITU-R BS.1770 Annex 2 describes (our own, longer filter, flatter than
// the Annex's example). Non-finite samples count as 0.
#include <cstdint>
#include <vector>

namespace TruePeak {

// Linear true peak of `count` planar channels of `frames` samples each (the
// largest over all of them); 0 for no input. Reads only, allocates nothing.
// The signal is silent before the first sample, as BS.1770 meters such as
// libebur128 read it. mirrorStart also reads the start mirrored (sample -i
// = sample i), as FFmpeg's meter does through its resampler, and keeps the
// larger reading: a file that starts loud can ring 0.6 dB higher that way.
float Measure(const float* const* channels, int count, int64_t frames, bool mirrorStart = false);

// The same for one channel.
float MeasureChannel(const float* samples, int64_t frames, bool mirrorStart = false);

// Measure for a caller that only acts above level (a never-clip gain): the
// same value, to the bit, whenever that value is above level; otherwise some
// value no higher than level (and no higher than Measure's). Never below the
// largest finite |sample|, as Measure. Stretches whose samples are too small
// to ring past level are not read between the samples.
float MeasureAbove(const float* const* channels, int count, int64_t frames, bool mirrorStart, float level);

// Measure over a signal handed in consecutive pieces, so a file need not be
// held whole to be read: Finish gives exactly what Measure gives over all the
// pieces joined. Keeps 23 samples of history per channel.
struct Stream {
    struct Channel {
        std::vector<float> buf;  // 23 samples of history, then the piece
        float head[24] = {};     // the first 24 samples, for the mirrored start
    };
    std::vector<Channel> channels;
    bool mirrorStart = false;
    int64_t frames = 0;
    float peak = 0.0f;
    // For a caller that only acts above level, set after Begin: as
    // MeasureAbove, the reading is Measure's whenever it is above level, and
    // stretches that cannot ring past level or the reading so far are not
    // read between the samples. 0 reads between every pair.
    float level = 0.0f;

    void Begin(int count, bool mirror);
    void Add(const float* const* planes, int64_t count);
    float Finish();
};

} // namespace TruePeak
