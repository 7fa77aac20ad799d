#pragma once
// One search of the new movie's frames in the old movie under one pixel mask:
// candidates by hash and correlation, runs of constant offset grown from them,
// a best path over the offsets on offer, and the path's confirmed stretches as
// matched regions. The picture matcher runs it once per mask.
#include "conform/FrameFeatures.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <vector>

namespace PictureConform::detail {

// A path entry for a frame left unmatched.
inline constexpr int32_t kU = INT32_MIN;

struct Run {
    int32_t offset = 0;       // new frame minus old frame
    int32_t start = 0, end = 0; // new frames, end exclusive
    int32_t strong = 0;
    double corrSum = 0.0;
};

struct PassResult {
    Features oldFeatures;
    Features newFeatures;
    std::vector<int32_t> path; // offset per new frame, kU when unmatched
    std::vector<Region> regions;
    std::vector<Run> runs;
};

// The normalised cross-correlation of frame a of fa and frame b of fb, 0 when
// either has no spread.
float Correlation(const Features& fa, int32_t a, const Features& fb, int32_t b);
// How well new frame f shows old frame f - offset, by picture alone.
double PictureScore(const Features& oldF, const Features& newF, int32_t f, int32_t offset, const Params& params);
// True when new frame f and old frame f - offset are both shot cuts.
bool CutPair(const Features& oldF, const Features& newF, int32_t f, int32_t offset);
// PictureScore with the bonus of a cut pair.
double FrameScore(const Features& oldF, const Features& newF, int32_t f, int32_t offset, const Params& params);

// The old frames the candidate search keeps for new frame f, best first;
// empty for a flat frame.
std::vector<int32_t> Candidates(const Features& oldF, const Features& newF, int32_t f, const Params& params);

// One offset per new frame (or kU) from the frames' candidate offsets, frame
// f's ascending at offsets[offStart[f]] .. offsets[offStart[f + 1]] with their
// frame scores beside them in scores: a constant offset is kept unless the
// scores favour another by more than the switch cost. A raised cancel flag
// ends it early with an incomplete path; the caller checks the flag.
std::vector<int32_t> BestPath(const std::vector<size_t>& offStart, const std::vector<int32_t>& offsets,
                              const std::vector<double>& scores, const Params& params,
                              const std::atomic<bool>* cancel = nullptr);

// The matched regions of a path's stretches of one offset; a stretch with
// fewer than minStrongFrames strong frames is set back to kU in path.
std::vector<Region> ConfirmStretches(const Features& oldF, const Features& newF, std::vector<int32_t>& path,
                                     const Params& params);

// cancel may be null and progress empty; progress is called from worker
// threads during the candidate search.
PassResult MatchPass(const Fingerprint& oldFp, const Fingerprint& newFp, const std::vector<uint8_t>& mask,
                     const Params& params, const std::atomic<bool>* cancel, const std::function<void(float)>& progress,
                     float progressFrom, float progressTo);

} // namespace PictureConform::detail
