#include "picture/PictureOutputRing.h"

#include "picture/PictureOutputEngine.h"
#include "platform/PictureOutputWindow.h"

#include <cmath>

namespace pe {

Frame::~Frame()
{
    OutputWindow::DeleteFence(fence);
    OutputWindow::DeletePlane(texV);
    OutputWindow::DeletePlane(texU);
    OutputWindow::DeletePlane(texY);
}

int64_t RingBytesPerFrame(const SourceFormat& f)
{
    int64_t bytes = (int64_t)f.lumaWidth * f.lumaHeight + (int64_t)f.chromaHeight * (2 * (int64_t)f.chromaWidth);
    if (f.bitDepth > 8)
        bytes *= 2;
    return bytes;
}

int32_t RingSlotCount(const SourceFormat& f)
{
    const int64_t bytes = RingBytesPerFrame(f);
    const int64_t fit = kRingBudgetBytes / (bytes > 1 ? bytes : 1);
    if (fit >= kRingMaxSlots)
        return kRingMaxSlots;
    if (fit >= kRingPreferredMinSlots)
        return (int32_t)fit;
    // Twelve slots of a very large picture would be gigabytes of textures:
    // the budget wins, down to the few slots a decode-ahead still needs.
    return fit > kRingMinSlots ? (int32_t)fit : kRingMinSlots;
}

int RingBestSlot(const State& s, double wanted)
{
    int best = -1;
    for (size_t i = 0; i < s.slots.size(); i++) {
        const Slot& slot = s.slots[i];
        if (slot.state != kSlotReady || slot.time > wanted + 0.0001)
            continue;
        if (best < 0 || slot.time > s.slots[(size_t)best].time)
            best = (int)i;
    }
    return best;
}

int RingSlotAt(const State& s, double time)
{
    if (time < 0.0)
        return -1;
    for (size_t i = 0; i < s.slots.size(); i++)
        if (s.slots[i].state == kSlotReady && std::fabs(s.slots[i].time - time) <= 1e-6)
            return (int)i;
    return -1;
}

std::shared_ptr<Frame> RingShow(State& s, int slot)
{
    if (slot < 0 || slot >= (int)s.slots.size() || s.slots[(size_t)slot].state != kSlotReady) {
        s.shownTime = -1.0;
        return nullptr;
    }
    s.shownTime = s.slots[(size_t)slot].time;
    return s.slots[(size_t)slot].frame;
}

int RingOccupancy(const State& s)
{
    int n = 0;
    for (const Slot& slot : s.slots)
        n += slot.state == kSlotReady;
    return n;
}

uint64_t RingGeneration(const State& s) { return s.ringGeneration; }

bool FrameWaitUploaded(const Frame& frame, uint64_t timeoutNs)
{
    return OutputWindow::WaitFence(frame.fence, timeoutNs);
}

void FrameRelease(std::shared_ptr<Frame>& frame, void* drawFence)
{
    if (drawFence) {
        // A frame is given back only once the GPU has finished reading it;
        // a fence that never signals (lost context) still ends the wait.
        OutputWindow::WaitFence(drawFence, 1000000000ull);
        OutputWindow::DeleteFence(drawFence);
    }
    frame.reset();
}

} // namespace pe
