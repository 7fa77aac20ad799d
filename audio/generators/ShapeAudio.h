#pragma once
// The cached blocks of one event kept with a shape memory, in cache order, with
// the fade-in and fade-out lengths the mixer keeps beside each block.
#include "audio/cache/CachedAudio.h"

#include <vector>

struct ShapeAudio {
    std::vector<CachedAudio> blocks;
    std::vector<float> fadeIn;
    std::vector<float> fadeOut;
};
