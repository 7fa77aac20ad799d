#pragma once
// The render's window over a streamed block played at a varispeed ratio: up
// to 2048 output frames resampled at once from the plan frames they reach,
// so a pitched stream costs one kernel pass per window rather than per frame.
// Its buffers are allocated with the mixer; Fill allocates nothing and runs
// on the audio thread.
#include "audio/cache/AudioMixerState.h"

#include <cstdint>
#include <memory>

struct AudioMixerState::PitchWin {
    static constexpr int kMaxOut = 2048;
    static constexpr int kMaxSrc = 8392; // 2047 frames at ratio 4 and the kernel on both sides

    const CachedAudio* block = nullptr;
    int64_t start = 0; // output frame of outL[0]
    int32_t count = 0; // valid output frames
    std::unique_ptr<float[]> srcL{new float[kMaxSrc]()}, srcR{new float[kMaxSrc]()};
    std::unique_ptr<float[]> outL{new float[kMaxOut]()}, outR{new float[kMaxOut]()};

    // Resamples output frames [frame, frame + frames) of the block (at most
    // 2048, at least 2, cut at its end) through its chunk cursor. Leaves the
    // window empty when the frame is outside the block, the ratio is outside
    // (0, 4] or the reach would not fit.
    void Fill(const CachedAudio& b, int64_t frame, int frames, int32_t& cursor);
    bool Holds(const CachedAudio& b, int64_t frame) const
    {
        return block == &b && frame >= start && frame < start + count;
    }
};
