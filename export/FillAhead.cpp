/*
 * Renders a writer's blocks into a ring of eight slots ahead of the writer, which gets them back
 * through Reader in strict order from frame 0. Start must run before the reader is used, and the
 * reader holds a pointer to this object.
 */
#include "export/FillAhead.h"

#include <algorithm>

void FillAhead::Start(int channelCount, int64_t frameCount, int64_t blockFrames, const WavBlockFill& f)
{
    // Stopped first, because a lane still rendering would write into the slots resized below.
    ring.Stop();
    fill = &f;
    channels = std::max(channelCount, 0);
    frames = std::max<int64_t>(frameCount, 0);
    block = std::max<int64_t>(blockFrames, 1);
    // Rounded up: 10 frames in blocks of 4 give 3 blocks, the last with 2 frames.
    blocks = (frames + block - 1) / block;
    for (Slot& s : slots) {
        s.planes.assign((size_t)channels, std::vector<float>((size_t)std::min(block, std::max<int64_t>(frames, 1)), 0.0f));
        s.ptrs.resize((size_t)channels);
        for (int c = 0; c < channels; c++)
            s.ptrs[(size_t)c] = s.planes[(size_t)c].data();
    }
    ring.Reset(blocks, kSlots, [this](int64_t k) {
        Slot& s = slots[k % kSlots];
        const int64_t first = k * block;
        s.ok = (*fill)(first, std::min(block, frames - first), s.ptrs.data());
        return s.ok;
    });
    if (blocks >= 2)
        ring.StartLane();
}

WavBlockFill FillAhead::Reader()
{
    return [this](int64_t first, int64_t count, float* const* planes) { return Take(first, count, planes); };
}

bool FillAhead::Take(int64_t first, int64_t count, float* const* planes)
{
    const int64_t k = ring.Taken();
    if (!fill || first != k * block || count != std::min(block, frames - first) || first >= frames)
        return false;
    if (!ring.Await(k))
        return false;
    const Slot& s = slots[k % kSlots];
    if (!s.ok)
        return false;
    // Copied before the ring moves on, since block k + 8 renders into this same slot.
    for (int c = 0; c < channels; c++)
        std::copy_n(s.planes[(size_t)c].data(), count, planes[c]);
    ring.Next();
    return true;
}
