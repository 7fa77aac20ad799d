#pragma once
// The identity hash of rendered audio (made keys, clip signatures, scatter mix
// keys): 64-bit FNV-1a with its own start value. Stored and matched keys
// depend on the exact bytes, so values go in as their little-endian bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

struct Fnv64 {
    uint64_t h = 0x14650fb0739d0383ull;
    void Bytes(const void* p, size_t n)
    {
        const uint8_t* b = (const uint8_t*)p;
        for (size_t i = 0; i < n; i++) {
            h ^= b[i];
            h *= 0x100000001b3ull;
        }
    }
    void Float(float v)
    {
        uint8_t b[4];
        std::memcpy(b, &v, 4); // little-endian on every target we build for
        Bytes(b, 4);
    }
    void Int32(int32_t v)
    {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        Bytes(b, 4);
    }
    void Byte(uint8_t v) { Bytes(&v, 1); }
};
