#pragma once
// The picture output's frame ring: decoded pictures on the GPU, kept ahead of
// and around the time the presenter wants. The decoder thread fills it, the
// presenter reads it; both under the state's `ringLock` (the ring's fields
// live in pe::State, picture/PictureOutputEngine.h).
//
// A frame's textures are GL objects of the output's context pair (the output
// window's and the decoder's hidden one share them). The decoder uploads into
// them on its own context and fences the upload; whoever samples them waits
// on that fence first. A frame is always held through a shared pointer, so
// the presenter keeps drawing a frame the decoder has already retired from its
// slot; the decoder refills a frame's textures only while it is their only
// holder.
#include "picture/PictureOutputSource.h"

#include <cstdint>
#include <memory>

namespace pe {

struct State;

// One decoded picture on the GPU: one texture per plane (GL_R8, or GL_R16
// above 8 bits), sized as the format of the picture it was made for.
struct Frame {
    uint32_t texY = 0;      // luma
    uint32_t texU = 0;      // Cb
    uint32_t texV = 0;      // Cr
    int32_t lumaWidth = 0, lumaHeight = 0;
    int32_t chromaWidth = 0, chromaHeight = 0;
    int32_t bytesPerSample = 1;
    void* fence = nullptr;  // after the last upload into the textures; null when none

    Frame() = default;
    // Deletes the fence and the textures (deferred to the next time a context
    // of the pair is current when none is on this thread).
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
};

// One place in the ring. A new slot is free, at -1, without a frame.
struct Slot {
    int32_t state = 0;      // 0 free, 1 being filled by the decoder, 2 ready
    double time = -1.0;     // movie seconds of the picture it holds; -1 when none
    std::shared_ptr<Frame> frame;
};

inline constexpr int32_t kSlotFree = 0;
inline constexpr int32_t kSlotFilling = 1;
inline constexpr int32_t kSlotReady = 2;

// The ring's budget of picture bytes (384 MiB) and its bounds in slots.
inline constexpr int64_t kRingBudgetBytes = 402653184;
inline constexpr int32_t kRingMaxSlots = 96;
inline constexpr int32_t kRingPreferredMinSlots = 12;
inline constexpr int32_t kRingMinSlots = 4;
// The largest picture side the output takes (also bounded by the GL limit).
inline constexpr int32_t kRingMaxPictureSide = 8192;

// Bytes of one picture of this format in the ring (luma plus both chroma
// planes, doubled above 8 bits).
int64_t RingBytesPerFrame(const SourceFormat& format);
// Slots for pictures of this format: as many as the budget holds, between 12
// and 96, but fewer (never below 4) rather than past the budget for very
// large pictures.
int32_t RingSlotCount(const SourceFormat& format);

// --- The presenter's side. Every Ring* call below wants `ringLock` held. ---

// The ready slot with the largest time not above `wanted` + 0.0001 (the
// first in slot order among equal times); -1 when none.
int RingBestSlot(const State& s, double wanted);
// The ready slot whose time is within 1e-6 of `time`; -1 when none (or when
// `time` is below 0).
int RingSlotAt(const State& s, double time);
// Shows a slot: `shownTime` becomes its time and the result is a shared hold
// on its frame. A slot of -1 (or one not ready) shows nothing: `shownTime`
// becomes -1 and the result is null.
std::shared_ptr<Frame> RingShow(State& s, int slot);
// Ready slots now.
int RingOccupancy(const State& s);
// Counts ring rebuilds (format or slot count changed); the presenter may
// compare it to tell that every slot it knew has gone. Its held frame stays
// valid regardless.
uint64_t RingGeneration(const State& s);

// --- Without `ringLock`, on a thread with a context of the pair current. ---

// Waits (up to timeoutNs) for the frame's upload to finish on the GPU before
// its textures are sampled. True when it has (or there is nothing to wait for).
bool FrameWaitUploaded(const Frame& frame, uint64_t timeoutNs);
// Gives a held frame back: waits for `drawFence` (a fence after the draws
// that sampled it; null when none) to signal, deletes that fence and drops
// the hold, so the decoder may refill the textures only once the GPU no
// longer reads them.
void FrameRelease(std::shared_ptr<Frame>& frame, void* drawFence);

} // namespace pe
