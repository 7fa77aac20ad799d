#pragma once
// Plays one block through the program's real-time stereo render from time
// 0, alone on a fresh mixer (reverb off, transport at unity), in buffers of
// 1024 frames. Part of the session library: it runs the program's mixer.
#include "audio/cache/CachedAudio.h"

#include <vector>

namespace RealTimeRender {

struct Options {
    float fadeIn = 0.0f; // the block's fades, in seconds
    float fadeOut = 0.0f;
    bool residentFirst = false; // make every page of a streamed block resident in the shared page cache first
    bool interleaved = false;   // left and right frame by frame; otherwise the left channel only
};

// `frames` rounded up to whole buffers.
std::vector<float> Play(CachedAudio block, int rate, int frames, const Options& o = {});

} // namespace RealTimeRender
