#pragma once
// Per-frame statistics, flags and a perceptual hash of one fingerprint under a
// pixel mask: what the match pass compares instead of the raw thumbnails. Both
// movies of a pass are measured with the same mask and settings.
#include "conform/ConformMap.h"
#include "conform/PictureFingerprint.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace PictureConform {

struct Features {
    int32_t maskCount = 0;
    std::vector<uint8_t> thumbs; // kThumbBytes per frame, 0 outside the mask
    std::vector<float> mean;
    std::vector<float> stdDev;
    std::vector<float> diff;     // mean absolute change from the frame before
    std::vector<uint8_t> flat;   // filled, or too little detail to compare
    std::vector<uint8_t> filled;
    std::vector<uint8_t> cut;    // the shot changes before this frame
    std::vector<uint64_t> hash;  // DCT signs, bits 0..62; 0 when flat

    int32_t Frames() const { return (int32_t)mean.size(); }
    const uint8_t* Thumb(int32_t frame) const { return thumbs.data() + (size_t)frame * kThumbBytes; }
};

// Cosines of the 8 lowest frequencies along each thumbnail axis.
struct DctTables {
    float horizontal[8][kThumbWidth];
    float vertical[8][kThumbHeight];
};
// Built on first use; safe to call from several threads at once.
const DctTables& Dct();

// When cancel is raised the features come back incomplete; the caller checks
// the flag.
Features ComputeFeatures(const Fingerprint& fp, const std::vector<uint8_t>& mask, const Params& params,
                         const std::atomic<bool>* cancel = nullptr);

// Runs body over [0, count) in contiguous ranges, on worker threads when there
// are enough items to pay for them (about 64 each); threads <= 0 means one per
// hardware thread. A body's exception is rethrown here once all ranges are done.
void ParallelFor(int count, int threads, const std::function<void(int begin, int end)>& body);

// Differing bits of two hashes. Uses the CPU's popcount instruction when it
// has one (checked once at run time); the result is the same either way.
int HashDistance(uint64_t a, uint64_t b);
// The distances of `hash` to every entry of pool, into out.
void HashDistances(uint64_t hash, const uint64_t* pool, int count, uint8_t* out);
// Tests and benches: 0 forces the portable bit count, 1 the instruction (when
// the CPU has it), -1 (the default) chooses by the CPU check.
extern std::atomic<int> g_popcountMode;
bool PopcountInstructionUsed();

namespace detail {
// Whether a frame whose distance to the one before is e, with mean-luma jump
// dm, starts a new shot among neighbours of distance median localMedian.
bool CutByDistance(double e, double dm, double localMedian, const Params& params);
} // namespace detail

} // namespace PictureConform
