#pragma once
// One file a delivery writer produced, as the export job lists it: where it
// is, the print identity it was stamped with and what it holds.
#include "documents/PrintIdentity.h"

#include <cstdint>
#include <string>

struct ExportedFile {
    std::string path;
    PrintIdentity identity;
    std::string kind;          // "mixdown", "stem", "track", "clip", "reverb"; session kinds for session files
    std::string channelLayout; // "stereo", "mono" or the layout's name
    int32_t channels = 0;
    int32_t sampleRate = 0;
    int32_t bitDepth = 24;
    double durationSec = 0.0;
    double t0 = 0.0; // time reference in seconds, as stamped
    int32_t eventIndex = -1; // the event a clip carries; -1 otherwise
};
