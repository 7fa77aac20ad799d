/*
 * Reads one block's audio window by window. The constructor fixes both channel lengths and begins
 * the filters; each Window call then points left and right either into the block's own arrays or
 * at buffers it fills and filters. Buffered samples last only until the next call, which reuses
 * those buffers.
 */
#include "export/ExportBlockStream.h"

#include "audio/cache/CachedAudio.h"

#include <algorithm>

static thread_local bool t_renderWithEQ = false;
bool& RenderWithEQForThisThread() { return t_renderWithEQ; }
std::atomic<bool> g_exportDeconEQ{false};

ExportBlockStream::ExportBlockStream(const CachedAudio& b, int rate, bool withEQ) : block(&b)
{
    if (b.streamed) {
        // A negative count becomes 0, so Window returns 0 from the start.
        frames = std::max<int64_t>(0, std::min<int64_t>(b.playFrames, b.frames));
        // A plan over a mono source has no right channel to read, whatever
        // the block's flag says.
        rightFrames = b.stereo && b.SrcStereo() ? frames : 0;
    } else {
        frames = (int64_t)b.left.size();
        rightFrames = (int64_t)b.right.size();
    }
    if (withEQ && b.eqSettings.Active()) {
        eqLeft.Begin(b.eqSettings, (double)rate);
        eqRight.Begin(b.eqSettings, (double)rate);
        // Both filters begin with the same settings and rate, so the left one answers for both.
        eqOn = eqLeft.active;
    }
}

int ExportBlockStream::Window(int64_t f)
{
    windowStart = f;
    // Set before the early return, so past the end the length is 0 and Holds is false for every
    // frame.
    windowLength = (int)std::clamp<int64_t>(frames - f, 0, kWindow);
    left = nullptr;
    right = nullptr;
    if (frames - f <= 0)
        return 0;
    const int n = windowLength;
    // With 50,000 left and 40,000 right frames, the window at 32,768 has n = 17,232 and m = 7,232.
    const int m = (int)std::clamp<int64_t>(rightFrames - f, 0, n);
    const CachedAudio& b = *block;
    if (!b.streamed && !eqOn) {
        left = b.left.data() + f;
        right = m > 0 ? b.right.data() + f : nullptr;
        return n;
    }
    bufLeft.resize((size_t)n);
    if (m > 0)
        bufRight.resize((size_t)n);
    else
        bufRight.clear();
    if (b.streamed) {
        b.MaterializeRange(bufLeft.data(), m > 0 ? bufRight.data() : nullptr, f, n, scratchLeft, scratchRight);
    } else {
        std::copy_n(b.left.data() + f, n, bufLeft.data());
        if (m > 0) {
            std::copy_n(b.right.data() + f, m, bufRight.data());
            std::fill(bufRight.begin() + m, bufRight.end(), 0.0f);
        }
    }
    if (eqOn) {
        eqLeft.Process(bufLeft.data(), n);
        if (m > 0)
            eqRight.Process(bufRight.data(), m);
    }
    left = bufLeft.data();
    right = m > 0 ? bufRight.data() : nullptr;
    return n;
}
