#pragma once
// Turning a position into speaker gains for one output layout: pairwise
// constant-power panning on a ring, point panning on the square pan pad with
// an elevation tilt, the first-order ambisonic decode matrix, the diffuse halo
// gain, a crossover low-pass and the conversion of pans stored under the older
// polar law. Pure functions writing into caller-owned vectors; they allocate
// only when a vector grows, so audio-thread callers keep their vectors.
#include "dsp/Downmix.h"

#include <atomic>
#include <vector>

namespace Spatial {

// The project's spatial amount and halo amount (0 by default). Written by the
// UI thread, read by the renders.
extern std::atomic<float> g_amount;
extern std::atomic<float> g_diffuse;

// Adds a constant-power pan of gain at azimuth between the two nearest
// speakers of one ring (ear level or height) to gains, which must already
// have the target's size; nothing is cleared. A gain of 1e-6 or less adds
// nothing.
void PanRing(float azimuth, const Downmix::TargetLayout& target, bool heightRing, float gain,
             std::vector<float>& gains);

// Replaces gains with the unit-power speaker gains of the pad point (x, y)
// (each -1..1, x right, y front) lifted by elevation (radians, 0..pi/2).
void PanPointSpeakerGains(float x, float y, float elevation, const Downmix::TargetLayout& target,
                          std::vector<float>& gains);

// Moves ear-level gains towards the height ring by the elevation, keeping their
// power. Layouts without height speakers are left unchanged.
void ApplyElevationTilt(std::vector<float>& gains, float azimuth, float elevation,
                        const Downmix::TargetLayout& target);

// Replaces matrix with four gains (W, Y, Z, X) per target channel, row per
// channel; LFE and Other rows are zero.
void DecodeFOA(const Downmix::TargetLayout& target, std::vector<float>& matrix);

// The halo gain of a block from the global diffuse amount and the block's two
// placement values p and q (each clamped to 0..1).
float DiffuseHaloGain(float diffuse, float p, float q);

// Two-pole section, transposed direct form II.
struct Xover2 {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float s1 = 0.0f, s2 = 0.0f;

    // Butterworth low-pass (Q 1/sqrt 2); clears the state. A rate of 0 or
    // less, or a frequency outside (0, rate/2), leaves the section a pass-through.
    void setLP(float frequency, float sampleRate);
    float process(float x)
    {
        float y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

// Converts in place a pan stored by older project files under the polar law
// into the square law. Non-finite input gives centre front (0, 1).
void PanFromPolarLaw(float& x, float& y);

// Wraps an angle into -pi .. pi.
float WrapPi(float a);

} // namespace Spatial
