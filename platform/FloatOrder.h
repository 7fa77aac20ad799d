#pragma once
// Strict weak orderings over floats with NaN placed explicitly. std::sort with a
// plain < over values that may be NaN is undefined behaviour; every sort over
// floats in the program goes through one of these. Header-only, usable from dsp/.
#include <cmath>

namespace Num {

// Ascending, NaN after every number.
template <class T>
inline bool LessNanLast(T a, T b)
{
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return !na && nb;
    return a < b;
}

// Ascending, NaN before every number.
template <class T>
inline bool LessNanFirst(T a, T b)
{
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na && !nb;
    return a < b;
}

// Descending, NaN after every number.
template <class T>
inline bool GreaterNanLast(T a, T b)
{
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return !na && nb;
    return a > b;
}

// Descending, NaN before every number.
template <class T>
inline bool GreaterNanFirst(T a, T b)
{
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na && !nb;
    return a > b;
}

} // namespace Num
