#include "app/Version.h"

#include <cstdint>

// One field: digits folded in as value * 10 + (c - '0') up to the next "." or
// the end; other characters fold in by the same rule. Saturates instead of
// overflowing on absurd texts.
static int64_t NextField(const char*& p)
{
    int64_t v = 0;
    constexpr int64_t kCap = INT64_C(1) << 56;
    while (*p && *p != '.') {
        v = v * 10 + ((unsigned char)*p - '0');
        if (v > kCap) v = kCap;
        if (v < -kCap) v = -kCap;
        p++;
    }
    if (*p == '.')
        p++;
    return v;
}

int CompareVersions(const char* a, const char* b)
{
    if (!a) a = "";
    if (!b) b = "";
    while (*a || *b) {
        const int64_t x = NextField(a), y = NextField(b);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}
