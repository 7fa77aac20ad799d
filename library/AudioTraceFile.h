#pragma once
// Sound trace of a region of a sound file (the analysis itself is dsp/AudioTrace.h).
#include "dsp/AudioTrace.h"

#include <string>

namespace AudioTrace {

// Traces the region (seconds; at most the first 60 s of it) of the file. A file
// that does not open, an empty region or a region past the end give an invalid
// result. Reads the region block by block, mixing each to mono as it goes.
Result TraceFile(const std::string& path, float regionStart, float regionLength);

} // namespace AudioTrace
