#pragma once
// What the stereo and the multichannel preview mixes share: the preview's
// gain, its rate step and the interpolated read from the cursor. Only how
// channels reach the outputs differs (a pan pair per channel summed into two
// outputs, or up to two layout channels per channel by role).
#include "audio/cache/AudioMixerState.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace PreviewWalk {

// Trim, master fader and the preview's bus.
inline float Gain(const AudioMixerState& m)
{
    float v = std::pow(10.0f, m.previewTrimDb / 20.0f) * m.masterGain;
    if (m.previewBus >= 0 && m.previewBus < AudioMixerState::kMaxBuses)
        v *= m.busGain[m.previewBus];
    return v;
}

// Source frames per output frame.
inline double Step(const AudioMixerState& m)
{
    const int rate = m.previewRate.load(std::memory_order_relaxed);
    return m.sampleRate > 0 && rate > 0 ? (double)rate / (double)m.sampleRate : 1.0;
}

// Output frames pos on, at most `frames` of them and none at or past end:
// mix(j, a, b, f) adds output frame j from the source frames a and b
// (`stride` floats each, b the next one or the last) at fraction f. Returns
// the new cursor; end once the source runs out. Audio thread: no allocation.
template <class Mix>
inline int Run(const float* src, int stride, int64_t slotFrames, double step, int pos, int end, int frames, Mix&& mix)
{
    for (int j = 0; j < frames && pos < end; j++) {
        const double e = step * (double)pos;
        const int64_t i = (int64_t)e;
        if (i >= slotFrames)
            return end;
        const float f = (float)(e - (double)i);
        const float* a = src + i * stride;
        const float* b = src + std::min(i + 1, slotFrames - 1) * stride;
        mix(j, a, b, f);
        pos++;
    }
    return pos;
}

} // namespace PreviewWalk
