#pragma once
// Mixing a scatter layer's hits from their prepared slices: each hit
// resampled with a six-lobe windowed-sinc kernel at its rate, shaped by its
// fades, panned, and (with a depth) moved through the world with distance
// loss, air absorption and Doppler shift. The same functions write stems
// when given a SpaceOut. Pure computations over the caller's buffers; the
// only shared state is the sinc table, built once.
#include "model/ResultBlock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace Scatter {

// The kernel at x = i / 512 for x in 0..6: sinc(x) sinc(x / 6).
struct SincTable {
    static constexpr int kSize = 3073;
    static constexpr int kSteps = 512;
    float v[kSize];
    SincTable();
};
// Built on first use, shared by every thread for the life of the process.
const SincTable& Sinc();

// Slices by (source index, slice start in whole ms): mono samples at the mix
// rate after the per-source level.
using SliceMap = std::map<std::pair<int32_t, int64_t>, std::vector<float>>;
// The slice a hit plays, as a SliceMap key.
std::pair<int32_t, int64_t> SliceKeyOf(const ScatterHit& hit);

// Where a render writes stems: the stem count and the weights of one hit
// position (lateral a, depth b, elevation c) over the stems.
struct SpaceOut {
    int32_t channels = 0;
    std::function<void(float a, float b, float c, float* gains)> stemGains;
};
constexpr int kMaxStems = 32;

// The stem weights of a hit at progress 0..1 of its life.
void HitGains(const ScatterHit& hit, float progress, const SpaceOut& space, float* gains);

// 1.3 for an in-world hit that moves (head-room for its Doppler shift), else 1.
inline double MoveFactor(const ScatterHit& h)
{
    const float d = h.lateralEnd - h.lateral;
    return h.depth > 0.0f && (d > 0.001f || d < -0.001f) ? 1.3 : 1.0;
}

// A hit's slice as a lookup returns it; data null when it has none.
struct SliceRef {
    const float* data = nullptr;
    int64_t count = 0;
};
using SliceLookup = std::function<SliceRef(const ScatterHit&)>;

// Stem buffers of a render: `count` buffers of the window's frames.
struct StemBufs {
    float* const* bufs = nullptr;
    int count = 0;
};

// Adds one hit played from its slice into buffers that begin at output frame
// `offset` and hold `frames` frames. Any buffer may be null.
void MixSlice(const ScatterHit& hit, int offset, int frames, double rate, bool stereo, const float* slice,
              int64_t count, float* left, float* right, const SpaceOut* space, StemBufs stems);

// The in-world part of MixSlice: `step` is the hit's clamped rate, `span`
// the source frames it reads, outFrames its played length and `start` its
// first frame relative to the buffers.
void MixInWorld(const ScatterHit& hit, double step, double span, int outFrames, int64_t start, int frames,
                double rate, bool stereo, const float* slice, int64_t count, float* left, float* right,
                const SpaceOut* space, StemBufs stems);

template <class F>
void MixOne(const ScatterHit& hit, int offset, int frames, double rate, bool stereo, const F& lookup, float* left,
            float* right, const SpaceOut* space, StemBufs stems)
{
    const SliceRef s = lookup(hit);
    MixSlice(hit, offset, frames, rate, stereo, s.data, s.count, left, right, space, stems);
}

// One part of a split mix: hits at sorted positions
// first..last-1 mixed into a window of `frames` frames from `offset`.
struct MixPart {
    int32_t first = 0, last = 0;
    int32_t offset = 0;
    int32_t frames = 0;
    std::vector<float> left, right;
    std::vector<std::vector<float>> space;
};

// Long, dense clouds are mixed in this many parts of consecutive hits,
// whatever the machine, so a cloud renders to the same bits everywhere.
constexpr size_t kMixParts = 8;

// Mixes every hit into left/right (either may be null; right only when
// stereo) and into the stems of spaceOut through space. Long, dense clouds
// are split into kMixParts parts, mixed on up to that many threads (the
// hardware thread seam decides how many) and added in part order: the same
// bits with any thread count, equal to the serial mix up to float rounding.
void MixAll(const std::vector<ScatterHit>& hits, int frames, double rate, bool stereo, const SliceLookup& lookup,
            std::vector<float>* left, std::vector<float>* right, const SpaceOut* space,
            std::vector<std::vector<float>>* spaceOut);

template <class F>
void MixCore(const std::vector<ScatterHit>& hits, int frames, double rate, bool stereo, const F& lookup,
             std::vector<float>* left, std::vector<float>* right, const SpaceOut* space,
             std::vector<std::vector<float>>* spaceOut)
{
    MixAll(hits, frames, rate, stereo, SliceLookup(lookup), left, right, space, spaceOut);
}

// A lookup over a SliceMap.
inline SliceLookup MapLookup(const SliceMap& slices)
{
    return [&slices](const ScatterHit& h) {
        auto it = slices.find(SliceKeyOf(h));
        if (it == slices.end())
            return SliceRef{};
        return SliceRef{it->second.data(), (int64_t)it->second.size()};
    };
}

} // namespace Scatter
