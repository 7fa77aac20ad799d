#pragma once
// Two measures of matched or open stretches. The coherent residual is what is
// left of the difference between new and old picture once a global change of
// tone (and, by mode, of sharpness) is allowed for and frame noise averaged
// away: changed titles, framing or take. The loose similarity is the mean
// correlation of a few evenly spaced frame pairs of two ranges.
#include "conform/FrameFeatures.h"

#include <cstdint>
#include <vector>

namespace PictureConform::detail {

namespace Soften {
inline constexpr float k1[3] = {0.25f, 0.5f, 0.25f};
inline constexpr float k2[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
// A thumbnail as 576 floats, convolved along rows then columns with a kernel
// of `taps` entries, edges clamped. taps 0 copies.
void Apply(const uint8_t* thumb, const float* kernel, int taps, float* out);
} // namespace Soften

// -1 when the segment can't be measured. Mode 0 compares as is; 1 and 2
// soften the old picture (k1, k2), 3 and 4 the new one. typicalMap (576
// floats), pixelSums (576 doubles), frameCount and partsSize may be null;
// the sums and the count are added to.
float CoherentResidual(const Fingerprint& oldFp, const Fingerprint& newFp, const std::vector<uint8_t>& mask,
                       const Features& oldF, const Features& newF, int32_t start, int32_t end, int32_t offset, int mode,
                       const float* typicalMap, double* pixelSums, int32_t* frameCount, int32_t* partsSize,
                       bool temporal);

// Mean correlation of `samples` evenly spaced pairs of the two ranges (ends
// exclusive), flat frames skipped; 0 when no pair was compared.
double LooseSimilarity(const Features& oldF, int32_t oldStart, int32_t oldEnd, const Features& newF, int32_t newStart,
                       int32_t newEnd, int samples);

} // namespace PictureConform::detail
