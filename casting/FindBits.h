#pragma once
// Sets of a library's records as bits, and sorted lists of them: what the
// library search's word index keeps and what a search narrows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace FindBits {

using Bits = std::vector<uint64_t>;

inline bool Test(const Bits& b, uint32_t i) { return (b[i >> 6] >> (i & 63)) & 1; }
inline bool Test(const uint64_t* b, uint32_t i) { return (b[i >> 6] >> (i & 63)) & 1; }
inline void Set(uint64_t* b, uint32_t i) { b[i >> 6] |= 1ull << (i & 63); }
inline void Set(Bits& b, uint32_t i) { b[i >> 6] |= 1ull << (i & 63); }

// Without a popcount instruction in the baseline instruction set, the
// builtin is a library call; this form is inlined and vectorised.
inline uint64_t Pop(uint64_t x)
{
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return (x * 0x0101010101010101ull) >> 56;
}

// Calls f(i) for every set bit, in ascending order.
template <class F>
void ForEach(const Bits& b, F&& f)
{
    for (size_t w = 0; w < b.size(); w++) {
        uint64_t x = b[w];
        while (x) {
            f((uint32_t)(w * 64 + (size_t)__builtin_ctzll(x)));
            x &= x - 1;
        }
    }
}

// The first position from j on whose value is at least t, in a sorted list:
// a few entries one by one (lists of like length), then by steps that double,
// so a long list walked beside a short one is not read entry by entry.
inline uint32_t SeekAtLeast(const std::vector<uint32_t>& list, uint32_t j, uint32_t end, uint32_t t)
{
    for (int k = 0; k < 8; k++, j++)
        if (j >= end || list[j] >= t)
            return j;
    uint32_t step = 1;
    while (j + step < end && list[j + step] < t) {
        j += step;
        step *= 2;
    }
    if (j < end && list[j] >= t)
        return j;
    return (uint32_t)(std::lower_bound(list.begin() + j, list.begin() + std::min(end, j + step), t) - list.begin());
}

} // namespace FindBits
