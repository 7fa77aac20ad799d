#pragma once
// Sound trace: the timing and contours of a sound in a mono region: where it
// starts, how long it lasts, where its main hit is, and how loud and how bright
// it is over its length. Keeps no state between calls; any thread.
#include <cstdint>

namespace AudioTrace {

constexpr int kContourPoints = 256;
constexpr float kMaxRegionSeconds = 60.0f;
constexpr int kMinSamples = 64;

struct Result {
    bool valid = false;   // when false every other value is 0
    float start = 0.0f;   // s from the beginning of the traced region
    float length = 0.0f;  // s
    float peak = 0.0f;    // s from start, 0..length
    float brightness[kContourPoints] = {}; // 0..1 over start..start+length
    float level[kContourPoints] = {};      // 0..1, 0 being 40 dB below the peak
};

// Analyses `count` mono samples at `sampleRate`. Fewer than kMinSamples,
// silence, a sound shorter than 20 ms or a bad rate give an invalid result.
Result Analyze(const float* mono, int64_t count, float sampleRate);

} // namespace AudioTrace
