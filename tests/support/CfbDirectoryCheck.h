#pragma once
// Reads a compound file's directory stream on its own (header, FAT through
// the DIFAT, the directory chain) and checks every storage's sibling tree the
// way a reader that walks siblings recursively needs it: depth at most
// 2*log2(n + 1), a black root, no red entry with a red child, left < right in
// the container's order (length, then upper-cased units). Shares no code with
// the writer so a fault in one is not hidden by the other.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

namespace CfbCheck {

struct Dir {
    std::u16string name;
    uint8_t type = 0, colour = 0;
    uint32_t left = 0, right = 0, child = 0;
};

inline uint32_t U32(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Upper-casing of ASCII and Latin-1 letters, enough for the names the tests
// write (a locale's towupper would differ by machine).
inline char16_t Upper(char16_t c)
{
    if (c >= u'a' && c <= u'z')
        return (char16_t)(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return (char16_t)(c - 32);
    return c;
}

inline int Compare(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < a.size(); i++) {
        const char16_t x = Upper(a[i]), y = Upper(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// The directory of a well-formed file; false with a reason otherwise.
inline bool ReadDirectory(const std::vector<uint8_t>& f, std::vector<Dir>& out, std::string& why)
{
    if (f.size() < 512) {
        why = "short";
        return false;
    }
    const uint32_t ss = 1u << (f[0x1E] | (f[0x1F] << 8));
    auto sector = [&](uint32_t sid) -> const uint8_t* {
        const uint64_t at = ((uint64_t)sid + 1) * ss;
        return at + ss <= f.size() ? f.data() + at : nullptr;
    };
    std::vector<uint32_t> fatSecs;
    const uint32_t nFat = U32(&f[0x2C]);
    for (uint32_t i = 0; i < 109 && fatSecs.size() < nFat; i++)
        fatSecs.push_back(U32(&f[0x4C + 4 * i]));
    uint32_t dif = U32(&f[0x44]);
    for (int guard = 0; fatSecs.size() < nFat && guard < 100000; guard++) {
        const uint8_t* p = sector(dif);
        if (!p) {
            why = "DIFAT outside the file";
            return false;
        }
        for (uint32_t i = 0; i + 1 < ss / 4 && fatSecs.size() < nFat; i++)
            fatSecs.push_back(U32(p + 4 * i));
        dif = U32(p + ss - 4);
    }
    std::vector<uint32_t> fat;
    for (uint32_t s : fatSecs) {
        const uint8_t* p = sector(s);
        if (!p) {
            why = "FAT sector outside the file";
            return false;
        }
        for (uint32_t i = 0; i < ss / 4; i++)
            fat.push_back(U32(p + 4 * i));
    }
    uint32_t cur = U32(&f[0x30]);
    for (size_t guard = 0; cur != 0xFFFFFFFEu; guard++) {
        const uint8_t* p = sector(cur);
        if (!p || guard > fat.size()) {
            why = "directory chain broken";
            return false;
        }
        for (uint32_t j = 0; j < ss / 128; j++) {
            const uint8_t* e = p + 128 * j;
            Dir d;
            const uint32_t units = (e[0x40] | (e[0x41] << 8)) / 2;
            for (uint32_t u = 0; u + 1 < units && u < 32; u++)
                d.name.push_back((char16_t)(e[2 * u] | (e[2 * u + 1] << 8)));
            d.type = e[0x42];
            d.colour = e[0x43];
            d.left = U32(e + 0x44);
            d.right = U32(e + 0x48);
            d.child = U32(e + 0x4C);
            out.push_back(d);
        }
        cur = cur < fat.size() ? fat[cur] : 0xFFFFFFFEu;
    }
    return true;
}

// Checks every storage's sibling tree; the first fault in why.
inline bool CheckTrees(const std::vector<Dir>& dir, std::string& why, size_t* largest = nullptr)
{
    const uint32_t kNone = 0xFFFFFFFFu;
    std::vector<uint32_t> storages{0};
    std::vector<uint8_t> seen(dir.size(), 0);
    if (largest)
        *largest = 0;
    while (!storages.empty()) {
        const uint32_t s = storages.back();
        storages.pop_back();
        const uint32_t top = dir[s].child;
        if (top == kNone)
            continue;
        if (top >= dir.size() || dir[top].colour != 1) {
            why = "storage " + std::to_string(s) + ": root of its tree missing or not black";
            return false;
        }
        // Depth-first with the bounds each entry must fall between.
        struct V {
            uint32_t e, depth, blacks;
            int64_t lo, hi; // indexes of the bounding entries, -1 for none
        };
        std::vector<V> stack{{top, 1, 0, -1, -1}};
        size_t n = 0;
        uint32_t deepest = 0;
        int64_t blackHeight = -1;
        while (!stack.empty()) {
            const V v = stack.back();
            stack.pop_back();
            if (v.e >= dir.size() || seen[v.e]) {
                why = "entry out of range or reached twice";
                return false;
            }
            seen[v.e] = 1;
            const Dir& d = dir[v.e];
            n++;
            deepest = std::max(deepest, v.depth);
            if (v.lo >= 0 && Compare(dir[(size_t)v.lo].name, d.name) >= 0) {
                why = "entry " + std::to_string(v.e) + " not after its left bound";
                return false;
            }
            if (v.hi >= 0 && Compare(d.name, dir[(size_t)v.hi].name) >= 0) {
                why = "entry " + std::to_string(v.e) + " not before its right bound";
                return false;
            }
            const uint32_t blacks = v.blacks + (d.colour == 1 ? 1 : 0);
            for (uint32_t k : {d.left, d.right}) {
                if (k == kNone) {
                    if (blackHeight < 0)
                        blackHeight = blacks;
                    else if (blackHeight != blacks) {
                        why = "paths with different black counts";
                        return false;
                    }
                    continue;
                }
                if (k < dir.size() && d.colour == 0 && dir[k].colour == 0) {
                    why = "red entry " + std::to_string(v.e) + " has a red child";
                    return false;
                }
            }
            if (d.left != kNone)
                stack.push_back({d.left, v.depth + 1, blacks, v.lo, (int64_t)v.e});
            if (d.right != kNone)
                stack.push_back({d.right, v.depth + 1, blacks, (int64_t)v.e, v.hi});
            if ((d.type == 1) && d.child != kNone)
                storages.push_back(v.e);
        }
        if ((double)deepest > 2.0 * std::log2((double)n + 1.0) + 1e-9) {
            why = "storage " + std::to_string(s) + ": " + std::to_string(n) + " children " +
                  std::to_string(deepest) + " deep";
            return false;
        }
        if (largest && n > *largest)
            *largest = n;
    }
    return true;
}

} // namespace CfbCheck
