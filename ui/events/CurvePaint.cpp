/*
 * Each stroke segment becomes a row of overlapping dabs, and each dab blends the samples around
 * its centre towards the painted value. The caller's lo and hi gather the touched samples from
 * call to call, giving the range that can be smoothed once the stroke ends.
 */
#include "ui/events/CurvePaint.h"

#include "platform/NumConv.h"

#include <algorithm>

namespace {

constexpr int kRadius = 3;

void Dab(Curve& curve, float px, float py, int& lo, int& hi)
{
    const int c = Num::ToInt<int>((double)px * kCurvePoints);
    const int first = std::max(c, kRadius) - kRadius;
    const int last = std::min(c, kCurvePoints - 1 - kRadius) + kRadius;
    for (int k = first; k <= last; k++) {
        const float d = (float)std::abs(k - c) / (float)kRadius;
        // The weight falls off as a parabola: 1 at the centre, then 0.89, 0.56 and 0 at distances
        // 1, 2 and 3, so the outermost samples keep their value.
        const float w = 1.0f - d * d;
        curve[(size_t)k] = w * py + (1.0f - w) * curve[(size_t)k];
    }
    // Widened even when the centre lay far outside and nothing changed.
    lo = std::min(lo, first);
    hi = std::max(hi, last);
}

} // namespace

void PaintCurveStroke(Curve& curve, float x, float y, float prevX, float prevY, int& lo, int& hi)
{
    int n = 0;
    // Two dabs per sample travelled, so a fast stroke leaves no gaps.
    if (prevX >= 0.0f) n = Num::ToInt<int>(std::fabs((double)x - prevX) * kCurvePoints * 2.0);
    if (prevX < 0.0f || n < 2 || std::isnan(prevX)) {
        Dab(curve, x, y, lo, hi);
        return;
    }
    // Dab 0 is left out, as it would repeat the previous position; dab n lands on (x, y).
    for (int i = 1; i <= n; i++) {
        const float f = (float)i / (float)n;
        Dab(curve, prevX + (x - prevX) * f, prevY + (y - prevY) * f, lo, hi);
    }
}

void SmoothCurveRange(Curve& curve, int first, int last)
{
    static constexpr float kTaps[2 * kRadius + 1] = {0.1353353f, 0.4111122f, 0.8007374f, 1.0f,
                                                     0.8007374f, 0.4111122f, 0.1353353f};
    static constexpr float kSum = 3.6943698f;
    first = std::max(first, 0);
    last = std::min(last, kCurvePoints - 1);
    if (last < first) return;
    for (int pass = 0; pass < 2; pass++) {
        // Each pass reads from a copy, so samples already smoothed do not feed into their
        // neighbours.
        const Curve copy = curve;
        for (int k = first; k <= last; k++) {
            float s = 0.0f;
            for (int j = -kRadius; j <= kRadius; j++)
                s += kTaps[j + kRadius] * copy[(size_t)std::clamp(k + j, 0, kCurvePoints - 1)];
            curve[(size_t)k] = s / kSum;
        }
    }
}
