#pragma once
// True peak: the largest magnitude of the signal between the samples as well
// as at them, read from a 4x oversampled copy (the polyphase interpolator of
// ITU-R BS.1770 Annex 2), so a delivery check that measures true peak reads
// no more than this. Non-finite samples count as 0.
#include <cstdint>

namespace TruePeak {

// Linear true peak of `count` planar channels of `frames` samples each (the
// largest over all of them); 0 for no input. Reads only, allocates nothing.
float Measure(const float* const* channels, int count, int64_t frames);

// The same for one channel.
float MeasureChannel(const float* samples, int64_t frames);

} // namespace TruePeak
