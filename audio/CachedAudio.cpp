#include "audio/CachedAudio.h"

int64_t CachedAudio::SampleBytes() const
{
    int64_t n = (int64_t)left.capacity() + (int64_t)right.capacity() + (int64_t)tailLeft.capacity() +
                (int64_t)tailRight.capacity();
    for (const auto& ch : nativeChannels)
        n += (int64_t)ch.capacity();
    return n * (int64_t)sizeof(float);
}
