#pragma once
// The per-block mix both playback renders share: placing, timing,
// enveloping, reading, equalising and tapping one block (and the small
// pieces around it both renders use). The stereo render
// pans the result itself; the multichannel render receives every frame
// through a BlockSink and routes it onto the monitor layout. Audio thread.
#include "audio/cache/AudioMixerState.h"
#include "audio/stream/PagedCounters.h"

#include <algorithm>
#include <cmath>

// Where one frame of a block was read: up to two voices (a live edit
// crossfading between targets) with their block positions and weights
// (block gain and envelope included), so that other channels of the block
// can be read at the same places.
struct BlockVoices {
    int count = 0;
    double pos[2] = {};
    float weight[2] = {};
    bool cubic = false; // live blocks interpolate with Catmull-Rom
    bool eq = false;    // the block EQ runs this buffer
};

struct BlockSink {
    // Frame k of the buffer: the block's enveloped, equalised stereo pair.
    virtual void Frame(int k, float left, float right, const BlockVoices& voices) = 0;

protected:
    ~BlockSink() = default;
};

// What one buffer shares with every block it mixes.
struct MixPass {
    AudioMixerState* m = nullptr;
    float* left = nullptr; // the stereo render's output (unused with a sink)
    float* right = nullptr;
    BlockSink* sink = nullptr; // set: frames go here instead of left/right
    int n = 0;
    int sendFrames = 0;
    int64_t s = 0; // first frame of the buffer
    double rate = 48000.0;
    double t0 = 0.0, t1 = 0.0;
    bool tapOn = false;
    int32_t tapEvent = -1; // the tapped event, read once per pass
    int64_t tapBase = 0;   // the tap write count at the pass start
    bool busSoloOn = false;
    bool bypass = false; // declutter bypass in force: nominal starts, no declutter curve
    float busPeak[AudioMixerState::kMaxBuses][2] = {};
};

// at, when given, holds the block's placement in place of its own fields.
void MixBlock(MixPass& p, CachedAudio& b, float fi, float fo, bool mainBlock,
              const AudioMixerState::BlockPlace* at = nullptr);
// With p.m, p.n and p.rate set: takes a pending seek while playing, places
// the buffer, clears the tap ring's next frames when allowed and reads the
// solo and declutter state.
void BeginMixPass(MixPass& p, bool isPlaying, bool tapAllowed);
// The transport ramp toward playing or stopped and the declutter switch dip
// over n frames of `count` channel buffers.
void ApplyTransportFade(AudioMixerState& m, bool isPlaying, float* const* channels, int count, int n);

// Above 0.84 the curve bends towards 0.891 and never passes it.
inline float SoftClip(float x)
{
    const float a = std::fabs(x);
    if (a <= 0.84f)
        return x;
    const float y = 0.84f + 0.051f * std::tanh(10.0f * (a - 0.84f));
    return x < 0.0f ? -y : y;
}

// Constant-power pan of one input; centre is -3 dB on each side, the ends are exact.
inline void PanLaw(float x, float& gl, float& gr)
{
    constexpr double kPi = 3.14159265358979323846;
    x = std::clamp(x, -1.0f, 1.0f);
    if (x <= -1.0f) { gl = 1.0f; gr = 0.0f; return; }
    if (x >= 1.0f) { gl = 0.0f; gr = 1.0f; return; }
    const double a = (1.0 + x) * kPi / 4.0;
    gl = (float)std::cos(a);
    gr = (float)std::sin(a);
}

inline float ReadLinear(const float* x, int64_t last, double pos)
{
    const int64_t i = (int64_t)pos;
    const float f = (float)(pos - (double)i);
    const float a = x[i];
    const float b = x[std::min(i + 1, last)];
    return a + (b - a) * f;
}

inline float ReadCatmullRom(const float* x, int64_t last, double pos)
{
    const int64_t i = (int64_t)pos;
    const float f = (float)(pos - (double)i);
    const float y0 = x[std::max<int64_t>(i - 1, 0)];
    const float y1 = x[i];
    const float y2 = x[std::min(i + 1, last)];
    const float y3 = x[std::min(i + 2, last)];
    return y1 + f * (0.5f * (y2 - y0) +
                     f * (y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3 + f * (1.5f * (y1 - y2) + 0.5f * (y3 - y0))));
}

// Leaves Paged::AudioInside and bumps the epoch however a render leaves.
// Sequentially consistent: the page cache clears a page pointer and then
// reads these, while the render counts itself in and then reads pointers;
// weaker orders would let both miss the other and free a page in use.
struct RenderInside {
    RenderInside() { Paged::AudioInside.fetch_add(1, std::memory_order_seq_cst); }
    ~RenderInside()
    {
        Paged::AudioEpoch.fetch_add(1, std::memory_order_seq_cst);
        Paged::AudioInside.fetch_sub(1, std::memory_order_seq_cst);
    }
};
