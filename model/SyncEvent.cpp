/*
 * Keeps an event's values consistent: limits its EQ, gives it a shape's defaults and rebuilds its
 * intensity from the peak. ApplyShape sets the length first because the offset and peak depend on
 * it. RebuildFromShape later finds the peak in the same way, as offset divided by length.
 */
#include "model/SyncEvent.h"

#include <cmath>
#include <utility>

static float ClampF(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

void SyncEvent::EventEQ::Clamp()
{
    // Zero means off and is kept apart from the range: 5 is raised to 20, while a negative or
    // non-finite value becomes 0.
    if (!std::isfinite(lowCut) || lowCut <= 0.0f)
        lowCut = 0.0f;
    else
        lowCut = ClampF(lowCut, 20.0f, 16000.0f);

    if (!std::isfinite(highCut) || highCut <= 0.0f)
        highCut = 0.0f;
    else
        highCut = ClampF(highCut, kHighCutMin, 20000.0f);

    // Crossed cuts meet at the low one: 5000 and 1000 become 5000 and 5000.
    if (lowCut > 0.0f && highCut > 0.0f && lowCut > highCut)
        highCut = lowCut;

    Bell* bells[2] = {&bell1, &bell2};
    const float defaultFreq[2] = {250.0f, 3000.0f};
    for (int i = 0; i < 2; i++) {
        Bell& b = *bells[i];
        b.freq = ClampF(std::isfinite(b.freq) ? b.freq : defaultFreq[i], 20.0f, 16000.0f);
        b.gain = ClampF(std::isfinite(b.gain) ? b.gain : 0.0f, -18.0f, 18.0f);
        b.q = ClampF(std::isfinite(b.q) ? b.q : 1.0f, 0.3f, 6.0f);
    }
    if (bell1.freq > bell2.freq)
        std::swap(bell1, bell2);
}

bool SyncEvent::EventEQ::operator!=(const EventEQ& o) const
{
    return !(lowCut == o.lowCut && highCut == o.highCut && bell1.freq == o.bell1.freq &&
             bell1.gain == o.bell1.gain && bell1.q == o.bell1.q && bell2.freq == o.bell2.freq &&
             bell2.gain == o.bell2.gain && bell2.q == o.bell2.q && bypass == o.bypass);
}

void SyncEvent::ApplyShape(ShapeType s, float center)
{
    shape = s;
    userShapeIdx = -1;
    weightCenter = center;
    const int si = IsValidShape(s) ? (int)s : 0;
    duration = kShapeDurations[si];
    spread = kShapeSpreads[si];

    switch (s) {
    case ShapeType::Contour:
    case ShapeType::Fill:
    case ShapeType::Bed: intensityMode = IntensityMode::Drawn; break;
    case ShapeType::Bloom:
    case ShapeType::Scatter: intensityMode = IntensityMode::FollowsPeak; break;
    default: break;
    }

    float peak;
    if (s == ShapeType::Bloom || s == ShapeType::Scatter) {
        syncOffset = duration * 0.5f;
        peak = 0.5f;
    } else if (s == ShapeType::Contour) {
        syncOffset = 0.0f;
        peak = 0.0f;
    } else {
        // These shapes keep the offset they had; BuildShapeCurves does not use the peak for them.
        peak = syncOffset / duration;
    }
    BuildShapeCurves(s, center, peak, weight, intensity);
    if (s == ShapeType::Scatter)
        intensityScale = 0.5f;
}

void SyncEvent::RebuildFromShape()
{
    // A user shape's curve or a drawn one cannot be derived from the peak, so rebuilding would
    // destroy it.
    if (userShapeIdx >= 0 || intensityMode != IntensityMode::FollowsPeak)
        return;
    const float peak = duration > 0.0f ? syncOffset / duration : 0.5f;
    RaisedCosineCurve(peak, intensity);
}
