#pragma once
// Independent readings of delivered mixes: FFmpeg's ebur128 filter on a file
// and libebur128 on planar buffers, for the levels tests.
#include "dsp/Downmix.h"

#include <cmath>
#include <string>
#include <vector>

namespace LoudnessOracle {

struct FfmpegReading {
    bool ok = false;         // ffmpeg ran, exited 0 and printed its readings
    double integrated = 0.0; // LUFS
    double truePeak = 0.0;   // linear, the largest over the file
    std::string output;      // for failure messages
};
// ffmpeg -af ebur128=peak=true on the file; the channel layout comes from the
// file's channel mask.
FfmpegReading Ffmpeg(const std::string& path);
// The same for several files at once (ffmpeg's start-up dominates short files).
std::vector<FfmpegReading> Ffmpeg(const std::vector<std::string>& paths);

// libebur128's integrated loudness, each channel labelled by its role so that
// it carries the weight our meter gives that role (-100 when nothing passes
// the gates).
double EburIntegrated(const std::vector<std::vector<float>>& channels, const std::vector<Downmix::Role>& roles,
                      int rate);
// libebur128's true peak, linear, the largest over the channels.
double EburTruePeak(const std::vector<std::vector<float>>& channels, int rate);

inline double Db(double linear) { return 20.0 * std::log10(linear); }

} // namespace LoudnessOracle
