#pragma once
// A streamed writer's blocks rendered ahead of it on an export lane, so that
// the next blocks render while the writer converts and writes the last one.
// The blocks are the writer's own (block frames each from frame 0 on, the
// last one short) and the fill is called for them one after the other by one
// thread at a time, so every sample is the one the writer would have had
// from the fill itself. When no lane is free (or the lane was stopped) the
// writer's thread renders what the lane has not reached. The fill and what
// it uses must outlive this object.
#include "export/AheadRing.h"
#include "export/DeliveryWav.h"

#include <cstdint>
#include <vector>

struct FillAhead {
    static constexpr int kSlots = 8;

    FillAhead() = default;
    FillAhead(const FillAhead&) = delete;
    FillAhead& operator=(const FillAhead&) = delete;

    // Frames [0, frames) of channels planes through fill, in blocks of block.
    void Start(int channels, int64_t frames, int64_t block, const WavBlockFill& fill);
    // The fill to give the writer: each block copied out of its slot.
    WavBlockFill Reader();

private:
    struct Slot {
        std::vector<std::vector<float>> planes;
        std::vector<float*> ptrs;
        bool ok = false;
    };
    bool Take(int64_t first, int64_t count, float* const* planes);

    const WavBlockFill* fill = nullptr;
    int channels = 0;
    int64_t frames = 0, block = 0, blocks = 0;
    Slot slots[kSlots];
    AheadRing ring; // last, so the lane stops before the slots go
};
