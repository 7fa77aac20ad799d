#pragma once
// The checks the matcher runs on its second pass's regions before it trusts
// them: per new frame whether another offset fits about as well (ambiguous)
// and whether the picture under the chosen offset differs from the old one
// (suspect), each with the reasons why. Marks are only ever added.
#include "conform/FrameFeatures.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace PictureConform {

// Reason bits of a region. 0x08 is never set by the matcher and 0x80 only by
// the EDL confirmation.
enum Reason : uint8_t {
    OffsetAmbiguous = 0x01,
    EdgeAmbiguous = 0x02,
    MotionMismatch = 0x04,
    ResidualHigh = 0x10,
    Flicker = 0x20,
    CoherentDifference = 0x40,
};

namespace detail {

struct Verdict {
    std::vector<uint8_t> ambiguous, suspect, reasons; // per new frame
};

// A frame score that never leaves the scale: an old frame outside the old
// movie scores mismatchScore.
double VerifyScore(const Features& oldF, const Features& newF, int32_t f, int32_t offset, const Params& params);
// How far offset own leads offset other at new frame f (own's score in
// ownScore). The bonus of a cut pair counts only for an offset whose picture
// fits at least as well as the other's: after a trimmed head the old cut
// lines up with the new one under the offset of the shot before.
double VerifyLead(const Features& oldF, const Features& newF, int32_t f, int32_t own, int32_t other,
                  const Params& params, double& ownScore);

// Per pair of consecutive real frames the median absolute thumbnail change
// over the mask, then the median of those: the change noise alone makes.
float NoiseThreshold(const Features& f, const std::vector<uint8_t>& mask);

// regions: matched, in new order, not overlapping. When cancel is raised the
// verdict comes back incomplete; the caller checks the flag.
Verdict Verify(const Fingerprint& oldFp, const Fingerprint& newFp, const std::vector<uint8_t>& mask,
               const Features& oldF, const Features& newF, const std::vector<Region>& regions, const Params& params,
               const std::atomic<bool>* cancel);

} // namespace detail
} // namespace PictureConform
