#pragma once
// Headphone monitoring: Spatial::BinauralFolder folds the speaker channels of a
// monitor layout to two ears with a small head model per virtual speaker
// (interaural delay on the low band, head shadow on the far ear, rear
// darkening, height colouring); Spatial::EarlyReflections adds a fixed short
// pattern of reflections to the ears. Both are fixed-size: configure and reset
// run on the UI thread while the audio thread keeps away; process runs on the
// audio thread and allocates nothing.
#include "dsp/Downmix.h"

#include <cstdint>

namespace Spatial {

// Five coefficients normalised by a0 and two states, transposed direct form II.
struct Biquad {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float s1 = 0.0f, s2 = 0.0f;

    float process(float x)
    {
        float y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
    // Audio-EQ cookbook designs; the state is cleared.
    void setPeaking(float frequency, float q, float a, float sampleRate);
    void setHighShelf(float frequency, float slope, float a, float sampleRate);
    void setIdentity();
};

struct SpeakerSlot {
    static constexpr int kHistory = 128;
    bool active = false;
    bool omni = false;      // no speaker angle: fed equally to both ears
    bool nearLeft = false;  // the left ear is the near ear
    int32_t delay = 0;      // interaural delay of the low band, 0..126 samples
    float nearGain = 1.0f;
    float farGain = 1.0f;
    float nearCoef = 1.0f;  // one-pole coefficients, y += c * (x - y)
    float farCoef = 1.0f;
    float history[kHistory] = {};
    int32_t writePos = 0;
    float splitState = 0.0f, farLowState = 0.0f, nearState = 0.0f, farHighState = 0.0f;
    bool heightEQ = false;
    Biquad eq[3];
};

struct BinauralFolder {
    static constexpr int kMaxSlots = 12;
    static constexpr int kMaxDelay = 126;

    SpeakerSlot slots[kMaxSlots];
    int32_t count = 0;       // configured slots
    float splitCoef = 0.1f;  // one-pole of the 1200 Hz band split

    // Sets up the first min(channels, 12) slots from the layout's roles at the
    // rate (0 or less counts as 48000); the rest become inactive.
    void configure(const Downmix::TargetLayout& layout, int sampleRate);
    // Clears histories, write positions and filter states; keeps the setup.
    void reset();
    // Folds frameCount interleaved frames (stride floats apart, channel k
    // feeds slot k) into left and right, which are overwritten. Channels at or
    // beyond stride read as silence; non-finite samples count as 0.
    void process(const float* frames, int stride, int frameCount, float* left, float* right);
};

struct EarlyReflections {
    static constexpr int kHistory = 8192;
    static constexpr int kMaxTap = 8190;

    float left[kHistory] = {};
    float right[kHistory] = {};
    int32_t writePos = 0;
    int32_t taps[12] = {};   // six on the left history, then six on the right
    float gains[6] = {};     // pair k: left tap k with right tap k + 6
    float cross = 0.15f;     // each pair's feed into the opposite ear
    float lowpassCoef = 0.4f;
    float state[2] = {};
    float wet = 0.24f;

    // The fixed reflection pattern at a rate (0 or less counts as 48000):
    // clears the histories and write position, sets taps, gains and the
    // 4500 Hz low-pass.
    void configure(int sampleRate);
    // Adds the reflections to both buffers in place.
    void process(float* left, float* right, int frameCount);
};

} // namespace Spatial
