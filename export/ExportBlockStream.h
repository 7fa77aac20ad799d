#pragma once
// The windowed reader of one cached block's audio for offline renders: hands
// the block out at most 32,768 frames at a time, producing streamed blocks
// from their pages and applying the block's EQ on the way. In-memory blocks
// without EQ are read in place. The block must outlive the stream.
#include "dsp/DeconEQ.h"

#include <atomic>

#include <cstdint>
#include <vector>

struct CachedAudio;

// Event EQ is baked into offline renders when either is set: the per-thread
// switch of the job that renders, or the setting that bakes it into exports.
// A function, not an extern thread_local: see LiftRoleForThisThread.
bool& RenderWithEQForThisThread();
// g_exportDeconEQ is set by the export job before its writers run and read
// by any thread that renders offline.
extern std::atomic<bool> g_exportDeconEQ;

// Whether offline renders on this thread bake event EQ in.
inline bool OfflineRenderWithEQ()
{
    return RenderWithEQForThisThread() || g_exportDeconEQ.load(std::memory_order_acquire);
}

struct ExportBlockStream {
    static constexpr int kWindow = 32768;

    const CachedAudio* block = nullptr;
    int64_t frames = 0;      // frames of the left channel
    int64_t rightFrames = 0; // frames of the right channel (0 for mono)
    bool eqOn = false;
    const float* left = nullptr;  // the current window's samples
    const float* right = nullptr; // null when this window has no right channel
    int64_t windowStart = 0;
    int windowLength = 0;
    DeconEQ::StreamFilter eqLeft;
    DeconEQ::StreamFilter eqRight;
    std::vector<float> bufLeft, bufRight, scratchLeft, scratchRight;

    ExportBlockStream(const CachedAudio& block, int rate, bool withEQ);
    ExportBlockStream(const ExportBlockStream&) = delete;
    ExportBlockStream& operator=(const ExportBlockStream&) = delete;

    // Makes the window starting at block frame `frame` current and returns its
    // length (0 past the end). With EQ, windows must be taken in ascending
    // order from frame 0: the filters run forward only.
    int Window(int64_t frame);
    // Whether frame i lies in the current window.
    bool Holds(int64_t i) const { return i >= windowStart && i < windowStart + windowLength; }
};
