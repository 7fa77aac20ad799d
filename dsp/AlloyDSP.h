#pragma once
// The alloy generator's signal stages: three band parts pitched, split at two
// crossovers, levelled and weighed along an alloy curve, under the loudness
// contour of a shape part, then levelled, limited and faded. Pure functions
// over float buffers with double-precision filter state, so a render repeats
// bit for bit for the same inputs.
#include <cstdint>
#include <vector>

namespace AlloyDSP {

// One prepared part: index 0 low, 1 mid, 2 high, 3 shape.
struct Source {
    std::vector<float> samplesL; // at the mix rate
    std::vector<float> samplesR; // empty when mono (or the render is mono)
    int32_t skipFrames = 0;      // pre-roll at the head; 0 for band parts once prepared
    bool loaded = false;
};

// What the seed decides: each band part's pitch in semitones (1 to 5 up or
// down) and the two crossovers in Hz (upper at least four times lower).
// curveMean is the alloy curve's mean, or negative without a curve.
struct Draws {
    float semitones[3] = {};
    float lower = 0.0f;
    float upper = 0.0f;
};
Draws SeedDraws(uint32_t seed, float curveMean);

// Where a band part's first transient has settled: the frame after the
// attack peak where the envelope falls to 0.63 of it, at most 0.6 s in. 0 for
// silence and for attacks that take longer than half a second.
int32_t LeadInStart(const Source& s, int rate);

// Drops the lead-in (from startFrame past skipFrames), pitches by ratio
// (anti-aliased when raising) and leaves frames output frames, zeros where
// the source ran out.
void PrepareDrawer(Source& s, int rate, double ratio, int32_t startFrame, int32_t frames);

// The crossover filter of band part 0 (low-pass at lower), 1 (high-pass at
// lower, low-pass at upper) or 2 (high-pass at upper), in place.
void BandPass(std::vector<float>& samples, int part, float lower, float upper, int rate);

struct RenderInput {
    Source* parts[4] = {};  // low, mid, high (prepared, frames long) and shape; null or !loaded when absent
    int32_t frames = 0;     // N
    int rate = 48000;
    bool stereo = false;
    float lower = 0.0f, upper = 0.0f;
    const float* curve = nullptr; // 32 points of the alloy curve, null when not set
    float tilt = 0.0f;            // used without a curve
    bool intLead = false;
};
// Mixes the bands, imposes the shape, sets the level, limits and fades.
// right stays empty for a mono render.
void Render(const RenderInput& in, std::vector<float>& left, std::vector<float>& right);
// Render's two halves. MixAndLevel mixes the bands under the shape and sets
// the RMS from the shape's crest factor (0.1 without a shape); it returns the
// peak ceiling. LimitAndFade keeps every frame under the ceiling, fades the
// ends (not below 4 frames) and clamps.
double MixAndLevel(const RenderInput& in, std::vector<float>& left, std::vector<float>& right);
void LimitAndFade(std::vector<float>& left, std::vector<float>& right, double ceiling, int rate);

} // namespace AlloyDSP
