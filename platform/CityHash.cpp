// CityHash 1.0.3's 64-bit hash, read little-endian whatever the host.
#include "platform/CityHash.h"

#include <cstring>
#include <utility>

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ull;
constexpr uint64_t k1 = 0xb492b66fbe98f273ull;
constexpr uint64_t k2 = 0x9ae16a3b2f90404full;
constexpr uint64_t k3 = 0xc949d7c7509e6557ull;

// Goes from the last byte to the first, so b[0] ends in the lowest bits: 01 02 followed by six
// zeros gives 0x0201. Copying through memcpy allows p at any alignment.
uint64_t Fetch64(const char* p)
{
    unsigned char b[8];
    std::memcpy(b, p, 8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | b[i];
    return v;
}

uint64_t Fetch32(const char* p)
{
    unsigned char b[4];
    std::memcpy(b, p, 4);
    return (uint64_t)b[0] | ((uint64_t)b[1] << 8) | ((uint64_t)b[2] << 16) | ((uint64_t)b[3] << 24);
}

// Shift 0 is kept apart because v << 64 is undefined; shift must lie in 0..63.
uint64_t Rotate(uint64_t v, int shift) { return shift == 0 ? v : ((v >> shift) | (v << (64 - shift))); }

uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }

// Folds two words into one. Multiplication carries changes only upward, so each shift by 47 brings
// high bits back down. v enters twice, so swapping the arguments changes the result.
uint64_t HashLen16(uint64_t u, uint64_t v)
{
    const uint64_t kMul = 0x9ddfea08eb382d69ull;
    uint64_t a = (u ^ v) * kMul;
    a ^= a >> 47;
    uint64_t b = (v ^ a) * kMul;
    b ^= b >> 47;
    return b * kMul;
}

uint64_t HashLen0to16(const char* s, size_t len)
{
    // 9 to 16 bytes: the two reads overlap to cover them all, at 9 bytes 0-7 and 1-8. The length
    // also serves as a rotation within range.
    if (len > 8) {
        const uint64_t a = Fetch64(s);
        const uint64_t b = Fetch64(s + len - 8);
        return HashLen16(a, Rotate(b + len, (int)len)) ^ b;
    }
    // 4 to 8 bytes, in the same way: at 5 bytes the reads take 0-3 and 1-4.
    if (len >= 4) {
        const uint64_t a = Fetch32(s);
        return HashLen16(len + (a << 3), Fetch32(s + len - 4));
    }
    // 1 to 3 bytes: first, middle and last. "a" and "aa" give the same a, b and c, and only the
    // length in z tells them apart.
    if (len > 0) {
        const uint8_t a = (uint8_t)s[0];
        const uint8_t b = (uint8_t)s[len >> 1];
        const uint8_t c = (uint8_t)s[len - 1];
        const uint32_t y = (uint32_t)a + ((uint32_t)b << 8);
        const uint32_t z = (uint32_t)len + ((uint32_t)c << 2);
        return ShiftMix(y * k2 ^ z * k3) * k2;
    }
    // Empty text reads no byte, so s may be null here.
    return k2;
}

uint64_t HashLen17to32(const char* s, size_t len)
{
    const uint64_t a = Fetch64(s) * k1;
    const uint64_t b = Fetch64(s + 8);
    const uint64_t c = Fetch64(s + len - 8) * k2;
    const uint64_t d = Fetch64(s + len - 16) * k0;
    return HashLen16(Rotate(a - b, 43) + Rotate(c, 30) + d, a + Rotate(b ^ k3, 20) - c + len);
}

// Mixes 32 bytes into two seed words. c keeps a as it was before x and y are added, so the order
// of these steps is part of the result.
std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                                                     uint64_t b)
{
    a += w;
    b = Rotate(b + a + z, 21);
    const uint64_t c = a;
    a += x;
    a += y;
    b += Rotate(a, 44);
    return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const char* s, uint64_t a, uint64_t b)
{
    return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a, b);
}

// vf and vs start from the first 32 bytes, wf and ws from the last 32; below 64 bytes the two
// ranges overlap, at 33 by 31 bytes.
uint64_t HashLen33to64(const char* s, size_t len)
{
    uint64_t z = Fetch64(s + 24);
    uint64_t a = Fetch64(s) + (len + Fetch64(s + len - 16)) * k0;
    uint64_t b = Rotate(a + z, 52);
    uint64_t c = Rotate(a, 37);
    a += Fetch64(s + 8);
    c += Rotate(a, 7);
    a += Fetch64(s + 16);
    const uint64_t vf = a + z;
    const uint64_t vs = b + Rotate(a, 31) + c;
    a = Fetch64(s + 16) + Fetch64(s + len - 32);
    z = Fetch64(s + len - 8);
    b = Rotate(a + z, 52);
    c = Rotate(a, 37);
    a += Fetch64(s + len - 24);
    c += Rotate(a, 7);
    a += Fetch64(s + len - 16);
    const uint64_t wf = a + z;
    const uint64_t ws = b + Rotate(a, 31) + c;
    const uint64_t r = ShiftMix((vf + ws) * k2 + (wf + vs) * k0);
    return ShiftMix(r * k0 + vs) * k2;
}

} // namespace

uint64_t CityHash::Hash64(const char* s, size_t len)
{
    if (len <= 16)
        return HashLen0to16(s, len);
    if (len <= 32)
        return HashLen17to32(s, len);
    if (len <= 64)
        return HashLen33to64(s, len);

    // Longer texts: the end first, then 64-byte chunks over 56 bytes of state.
    uint64_t x = Fetch64(s + len - 40);
    uint64_t y = Fetch64(s + len - 16) + Fetch64(s + len - 56);
    uint64_t z = HashLen16(Fetch64(s + len - 48) + len, Fetch64(s + len - 24));
    // The seeds take the full length, so this has to run before len is rounded down.
    std::pair<uint64_t, uint64_t> v = WeakHashLen32WithSeeds(s + len - 64, len, z);
    std::pair<uint64_t, uint64_t> w = WeakHashLen32WithSeeds(s + len - 32, y + k1, x);
    x = x * k1 + Fetch64(s);
    // Bytes left for the loop: 65 gives 64, 128 gives 64 and 129 gives 128. What the loop leaves
    // out lies in the last 64 bytes, already mixed in above. len is over 64 here, so the result is
    // at least 64 and the do-while ends exactly at 0.
    len = (len - 1) & ~(size_t)63;
    do {
        x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
        y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + Fetch64(s + 40);
        z = Rotate(z + w.first, 33) * k1;
        // Needs w.first from the previous round, so v must be updated before w.
        v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
        w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
        std::swap(z, x);
        s += 64;
        len -= 64;
    } while (len != 0);
    // Folds all seven state words, v, w, x, y and z, into the one result.
    return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z, HashLen16(v.second, w.second) + x);
}
