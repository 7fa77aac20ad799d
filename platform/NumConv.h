#pragma once
// Float-to-integer conversions for times, sizes and indices. A plain cast of NaN
// or of a value outside the target range is undefined behaviour; these map NaN
// to 0 and clamp to the target range first. Header-only, usable from dsp/.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace Num {

// Truncates toward zero, like a cast, but defined for every input.
template <class I>
inline I ToInt(double v)
{
    static_assert(std::numeric_limits<I>::is_integer, "integer target");
    if (std::isnan(v))
        return I(0);
    const double lo = (double)std::numeric_limits<I>::lowest();
    // The largest double strictly below max+1, so the cast below stays in range.
    const double hi = std::nextafter((double)std::numeric_limits<I>::max() + 1.0, 0.0);
    if (v <= lo) return std::numeric_limits<I>::lowest();
    if (v >= hi) return std::numeric_limits<I>::max();
    return (I)v;
}

template <class I>
inline I RoundToInt(double v) { return ToInt<I>(std::isnan(v) ? 0.0 : std::round(v)); }

template <class I>
inline I FloorToInt(double v) { return ToInt<I>(std::isnan(v) ? 0.0 : std::floor(v)); }

template <class I>
inline I CeilToInt(double v) { return ToInt<I>(std::isnan(v) ? 0.0 : std::ceil(v)); }

inline int ToI32(double v) { return ToInt<int32_t>(v); }
inline int64_t ToI64(double v) { return ToInt<int64_t>(v); }
inline size_t ToSize(double v) { return ToInt<size_t>(v); }

// Clamps v into [lo, hi] first (NaN gives lo) and converts.
template <class I>
inline I ClampToInt(double v, I lo, I hi)
{
    if (std::isnan(v) || v < (double)lo) return lo;
    if (v > (double)hi) return hi;
    return ToInt<I>(v);
}

// A finite value or the fallback.
inline double Finite(double v, double fallback = 0.0) { return std::isfinite(v) ? v : fallback; }
inline float Finitef(float v, float fallback = 0.0f) { return std::isfinite(v) ? v : fallback; }

} // namespace Num
