#pragma once
// Which stretch of a chosen file a layer plays: where it starts, how long it
// runs, where its sync point lies and how long its fades should be, chosen by
// the event's shape.
#include "model/Curve.h"
#include "model/ShapeType.h"

#include <cstdint>
#include <functional>
#include <vector>

struct AudioFileInfo;
struct UsedSegment;

// All in seconds.
struct SourceRegion {
    float offset = 0.0f;    // start of the region in the file
    float length = 0.0f;
    float syncPoint = 0.0f; // transient or loudest point, from the region start (0 for fills)
    float fadeIn = 0.0f;
    float fadeOut = 0.0f;
};

// The region of file (its path and duration are read) for a layer of length
// seconds. A file no longer than the layer is used whole; a Fill gets a random
// stretch; Spot, Scatter, Clip and Bed one of the file's detected sound
// regions (regions overlapping usedSegments of the same sound are rarely
// drawn); Bloom and Contour the stretch whose energy best follows the 16-value
// profile, or else the intensity curve times scale (a random stretch when
// neither is given or the file's energy is unknown). fallbackPeak (0..1) is
// the wanted peak position when no profile value exceeds -1. seed is the
// pass's draw state, advanced in place. curve, usedSegments and profile may
// be null.
SourceRegion ChooseSourceRegion(const AudioFileInfo& file, float length, ShapeType shape, float scale,
                                uint32_t& seed, const Curve* curve, float fallbackPeak,
                                const std::vector<UsedSegment>* usedSegments, const float* profile);

// The contour fit's search over starts 0..free: a coarse grid of 12 to 240
// starts (20 per second of free span), then six finer steps around the best
// when the grid step exceeds 10 ms. Returns the first start of the highest
// score.
float SearchContourStart(float free, const std::function<double(float start)>& score);
