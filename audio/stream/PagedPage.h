#pragma once
// One decoded page of a streamed source and the memory pool its samples come
// from. A page holds 65,536 mix-rate frames, channel-major: frame f of a
// source lies in page f >> 16 at offset f & 0xFFFF, and channel c of a page
// begins at data + c * kPageFrames. Every consumer of pages uses that
// geometry.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Paged {

constexpr int kPageShift = 16;
constexpr int32_t kPageFrames = 1 << kPageShift; // 65,536
constexpr int32_t kPageMask = kPageFrames - 1;

// Page sample memory: anonymous mappings (page aligned, handed back to the
// system on unmap) with up to 4 MiB of freed ones kept for exact-size reuse;
// every page of one channel count has the same size. Never destroyed.
struct PageMem {
    static constexpr size_t kPoolBytes = 4194304;
    struct Free_ {
        void* p = nullptr;
        size_t bytes = 0;
    };
    std::mutex mutex;
    std::vector<Free_> free;
    size_t pooledBytes = 0;

    static PageMem& P();
    // Zero-filled memory of exactly `bytes`, or null when mapping fails.
    static void* Alloc(size_t bytes);
    // Takes memory back (null is ignored): pooled while the pool stays within
    // 4 MiB, unmapped otherwise.
    static void Free(void* p, size_t bytes);
    // Tests: bytes currently pooled, and unmapping everything pooled.
    static size_t PooledBytes();
    static void Drain();
};

// Shared between the cache, its readers and holders through shared pointers;
// the audio thread reads a published page through a plain pointer.
struct Page {
    int32_t channels = 0;
    int32_t frames = 0;    // valid frames (kPageFrames except in the last page)
    float* data = nullptr; // channels * kPageFrames floats from PageMem
    size_t floats = 0;     // floats allocated at data

    Page() = default;
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    ~Page() { PageMem::Free(data, floats * sizeof(float)); }

    // Bytes the cache's budget counts for this page.
    uint64_t Accounted() const { return (uint64_t)floats * 4u + 24u; }
    const float* Channel(int c) const { return data + (size_t)c * kPageFrames; }
};

} // namespace Paged
