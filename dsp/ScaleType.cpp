/*
 * Looks up a scale's degrees in a constant table and finds the shift from a pitch to the nearest
 * one. The pitch is first reduced to its height above the root within one octave, then compared
 * with each degree around the octave circle. No state is kept between calls.
 */
#include "dsp/ScaleType.h"

#include <cmath>

namespace {

const int kMajor[] = {0, 2, 4, 5, 7, 9, 11};
const int kNaturalMinor[] = {0, 2, 3, 5, 7, 8, 10};
const int kHarmonicMinor[] = {0, 2, 3, 5, 7, 8, 11};
const int kDorian[] = {0, 2, 3, 5, 7, 9, 10};
const int kMixolydian[] = {0, 2, 4, 5, 7, 9, 10};
const int kPentatonic[] = {0, 2, 4, 7, 9};
const int kMinorPentatonic[] = {0, 3, 5, 7, 10};
const int kBlues[] = {0, 3, 5, 6, 7, 10};
const int kWholeTone[] = {0, 2, 4, 6, 8, 10};
const int kChromatic[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const int kMaj7[] = {0, 4, 7, 11};
const int kMin7[] = {0, 3, 7, 10};
const int kDom7[] = {0, 4, 7, 10};
const int kSus4[] = {0, 5, 7};
const int kSus2[] = {0, 2, 7};
const int kPower[] = {0, 7};

struct Degrees { const int* d; int n; };
#define TW_DEG(a) Degrees{a, (int)(sizeof(a) / sizeof(a[0]))}
// Rows must follow the order of ScaleType, whose value is the index; the assertion below catches a
// wrong count but not swapped rows.
const Degrees kTable[] = {
    {nullptr, 0}, TW_DEG(kMajor), TW_DEG(kNaturalMinor), TW_DEG(kHarmonicMinor),
    TW_DEG(kDorian), TW_DEG(kMixolydian), TW_DEG(kPentatonic), TW_DEG(kMinorPentatonic),
    TW_DEG(kBlues), TW_DEG(kWholeTone), TW_DEG(kChromatic), TW_DEG(kMaj7), TW_DEG(kMin7),
    TW_DEG(kDom7), TW_DEG(kSus4), TW_DEG(kSus2), TW_DEG(kPower),
};
#undef TW_DEG
static_assert(sizeof(kTable) / sizeof(kTable[0]) == (size_t)ScaleType::COUNT);

} // namespace

int ScaleDegrees(ScaleType scale, const int** degrees)
{
    const int v = (int)scale;
    if (v <= 0 || v >= (int)ScaleType::COUNT) {
        if (degrees) *degrees = nullptr;
        return 0;
    }
    if (degrees) *degrees = kTable[v].d;
    return kTable[v].n;
}

float ComputeScaleCorrection(float pitchSemitones, ScaleType scale, int root)
{
    const int* deg = nullptr;
    const int n = ScaleDegrees(scale, &deg);
    if (n == 0)
        return 0.0f;
    // The 100 added octaves keep the dividend positive for ordinary pitches below the root: pitch
    // 0 on root 5 gives 1195, so g is 7.
    float g = std::fmod(pitchSemitones - (float)root + 1200.0f, 12.0f);
    if (!std::isfinite(g))
        return 0.0f;
    if (g < 0.0f) // pitches far below the root
        g += 12.0f;
    float best = 99.0f;
    for (int i = 0; i < n; i++) {
        float d = (float)deg[i] - g;
        // Takes the short way round the octave: g 11.5 against degree 0 gives -11.5, which becomes
        // +0.5.
        if (d > 6.0f) d -= 12.0f;
        if (d < -6.0f) d += 12.0f;
        if (std::fabs(d) < std::fabs(best))
            best = d;
    }
    if (best > 6.0f) best = 6.0f;
    if (best < -6.0f) best = -6.0f;
    return best;
}
