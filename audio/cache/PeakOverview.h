#pragma once
// The peak picture of a whole sound file in a chosen number of slices, shared
// by the Find waveform strip and the clip waveforms of the timeline. NaN and
// infinite samples count as silence, so every value is finite and a
// normalised picture stays within 0..1.
#include <atomic>
#include <cstdint>
#include <vector>

struct SourceFile;

namespace PeakOverview {

struct Options {
    int slices = 0;
    // true: every slice covers frames / slices frames (at least 1) and frames
    // after the last whole slice are not read; false: the slices share out
    // all the file's frames in proportion.
    bool wholeSlices = false;
    bool normalise = false; // scale so the largest peak becomes 1
    const std::atomic<bool>* cancel = nullptr; // tested between reads
};

struct Result {
    std::vector<float> peak; // largest |sample| of all channels per slice
    std::vector<float> rms;  // root mean square of all channels' samples per slice
};

// Reads an open file from its current position (its start) to the end or the
// first short read; slices not reached stay 0. False when the file has no
// frames or channels, slices is below 1, or it was cancelled.
bool Read(SourceFile& file, const Options& options, Result& out);

} // namespace PeakOverview
