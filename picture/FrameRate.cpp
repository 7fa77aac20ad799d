#include "picture/FrameRate.h"

#include "platform/NumConv.h"

#include <cmath>

namespace picture {

FrameRate FrameRate::FromFps(double fps)
{
    if (!std::isfinite(fps) || fps <= 0.0)
        return {24, 1};
    for (const FrameRate& r : kStd)
        if (std::fabs(fps / ((double)r.num / (double)r.den) - 1.0) < 0.0005)
            return r;
    // std::round rounds halves away from zero; the clamp keeps an absurd rate
    // from overflowing the numerator.
    const int64_t num = Num::RoundToInt<int64_t>(std::fmin(fps, 1e12) * 1000.0);
    return {num > 0 ? num : 24000, 1000};
}

} // namespace picture
