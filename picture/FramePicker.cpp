/*
 * Turns media time into a frame index for each display refresh. Pick converts the time to a
 * fractional frame position, shifts it by a stored phase when refreshes per frame are near a whole
 * number, floors it, then smooths the result against the previous pick. Phase and last pick carry
 * over between calls.
 */
#include "picture/FramePicker.h"

#include "platform/NumConv.h"

#include <cmath>

namespace picture {

namespace {

int64_t PickerInRange(int64_t i, int64_t frameCount)
{
    return (i >= 0 && (frameCount <= 0 || i < frameCount)) ? i : -1;
}

} // namespace

int64_t FramePicker::Pick(double t, double p, FrameRate rate, int64_t frameCount, bool still)
{
    const double d = rate.num > 0 ? (double)rate.den / (double)rate.num : 0.0;
    if (rate.num <= 0 || !(t >= 0.0) || !(d > 0.0)) {
        last = -1;
        return -1;
    }
    const double f = t / d;
    if (!(p > 0.0) || still) {
        phaseValid = false;
        last = PickerInRange(Num::FloorToInt<int64_t>(f + 1e-9), frameCount);
        return last;
    }

    const double r = d / p;
    const double k = std::round(r);
    double x = f;
    bool rephased = false;
    // At 30 fps on 60 Hz, r is 2 and step 0.5; a first position of 0.0 gets phase 0.25, so
    // refreshes at 0, 0.5, 1.0 pick 0, 0, 1.
    if (k >= 1.0 && std::fabs(r - k) < 0.02) {
        const double step = 1.0 / k;
        if (phaseValid) {
            const double g = (f + phase) - std::floor(f + phase);
            const double slot = g / step;
            const double u = slot - std::floor(slot);
            if (u < 0.25 || u > 0.75) {
                phase += (0.5 - u) * step;
                while (phase > step / 2)
                    phase -= step;
                while (phase <= -step / 2)
                    phase += step;
                rephased = true;
            }
        } else {
            const double g = f - std::floor(f);
            phase = (std::floor(g / step) + 0.5) * step - g;
            phaseValid = true;
        }
        x = f + phase;
    } else {
        phaseValid = false;
    }
    const int64_t i = Num::FloorToInt<int64_t>(x + 1e-9);

    // Hysteresis against the previous pick.
    const int64_t L = last;
    int64_t chosen = i;
    // Below one refresh per frame, frames must be skipped, so no smoothing applies.
    if (r < 0.99 || L == -1 || i < 0)
        chosen = i;
    else if (L > i)
        chosen = ((double)L - x < 1.0) ? L : i;
    else if (L + 1 < i && x - (double)(L + 1) < 2.0 && !rephased)
        chosen = L + 1;
    last = PickerInRange(chosen, frameCount);
    return last;
}

} // namespace picture
