#pragma once
// From the fingerprints of the current picture and of a new version of it to
// the whole conform map: comparability checks, the compared pixels, two match
// passes, the verification, and the layout of kept, replaced, new and removed
// picture.
#include "conform/ConformMap.h"
#include "conform/PictureFingerprint.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace PictureConform {

// Intermediate results for diagnosis; the conform job passes none.
struct MatchDebug {
    std::vector<uint8_t> mask;
};

// Never throws for bad input: every failure is the map's status. progress
// may be called from worker threads, and cancel and progress may be null or
// empty.
ConformMap Match(const Fingerprint& oldFp, const Fingerprint& newFp, const Params& params,
                 const std::atomic<bool>* cancel, const std::function<void(float)>& progress, MatchDebug* debug);

namespace detail {
// The compared pixels: border rows and columns off, and the band rows of
// both movies off unless that leaves 287 or fewer pixels.
std::vector<uint8_t> MatchMask(const Fingerprint& oldFp, const Fingerprint& newFp, const Params& params,
                               std::vector<uint8_t>* borderFree);
} // namespace detail

} // namespace PictureConform
