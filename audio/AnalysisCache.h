#pragma once
// The render cache's on-disk analysis record of a streamed source.
// Stand-in: only the spectrum fields live here so far, and nothing reads or
// writes the cache file; the streaming work adds the rest in place.
#include <cstdint>
#include <vector>

namespace AnalysisCache {

struct Analysis {
    // Masking-reduction spectrum in its compact form: hop in seconds (0 =
    // none), levels in hundredths of a dB (31 per frame, frame by frame) and
    // tonality in hundredths (exactly 31 when present).
    float spectrumHop = 0.0f;
    std::vector<int16_t> spectrumLevels;
    std::vector<int16_t> spectrumTonality;
};

} // namespace AnalysisCache
