#pragma once
// A layer's fixed-size curve of N floats, kept out of line. The session's
// layer list shifts on every insert and erase in the middle (an alloy switch,
// a delete, the undo of either), and each layer after the place moves: with
// its curves inline that is 2 KB more per layer, moved tens of thousands of
// times. Here a move hands the storage over.
//
// It reads and writes like the float array it replaces (it converts to a
// pointer to its N values and ranges over them), but sizeof gives the
// holder's size, not the values': use Size() or Bytes(). Copies are deep. A
// curve never written has no storage and reads as zeros; the first non-const
// access allocates it, zero-filled. A moved-from curve reads as zeros.
// Assignment keeps the storage it has (in place, as the array did), so a
// reader's pointer stays valid across it.
//
// Reads through a non-const layer allocate too, and render workers read the
// layers the UI thread draws from: two first accesses may race, so the
// storage is published with one compare-and-swap and the loser frees its own.
// A move needs both curves to itself, as moving any other member does (the
// list shifts under its lock), so it hands the pointer over with plain loads
// and stores: a locked exchange per curve was most of the cost of a shift.
#include <atomic>
#include <cstddef>
#include <cstring>

template <int N>
class LayerCurve {
public:
    LayerCurve() = default;
    LayerCurve(const LayerCurve& o)
    {
        if (const float* q = o.p_.load(std::memory_order_acquire)) {
            float* n = new float[N];
            std::memcpy(n, q, Bytes());
            p_.store(n, std::memory_order_relaxed);
        }
    }
    LayerCurve(LayerCurve&& o) noexcept : p_(o.p_.load(std::memory_order_acquire))
    {
        o.p_.store(nullptr, std::memory_order_relaxed);
    }
    LayerCurve& operator=(const LayerCurve& o)
    {
        if (this == &o)
            return *this;
        if (const float* q = o.p_.load(std::memory_order_acquire))
            std::memcpy(data(), q, Bytes());
        else if (float* mine = p_.load(std::memory_order_acquire))
            std::memset(mine, 0, Bytes());
        return *this;
    }
    LayerCurve& operator=(LayerCurve&& o) noexcept
    {
        if (this != &o) {
            float* mine = p_.load(std::memory_order_relaxed);
            p_.store(o.p_.load(std::memory_order_acquire), std::memory_order_release);
            o.p_.store(nullptr, std::memory_order_relaxed);
            delete[] mine;
        }
        return *this;
    }
    ~LayerCurve() { delete[] p_.load(std::memory_order_acquire); }

    static constexpr int Size() { return N; }
    static constexpr size_t Bytes() { return sizeof(float) * (size_t)N; }
    // Whether the curve holds storage of its own (heap bytes for the undo count).
    bool Stored() const { return p_.load(std::memory_order_acquire) != nullptr; }

    const float* data() const
    {
        const float* q = p_.load(std::memory_order_acquire);
        return q ? q : Zeros();
    }
    float* data()
    {
        float* q = p_.load(std::memory_order_acquire);
        if (q)
            return q;
        float* n = new float[N]();
        if (p_.compare_exchange_strong(q, n, std::memory_order_acq_rel, std::memory_order_acquire))
            return n;
        delete[] n; // another thread published first: use its (zeroed) storage
        return q;
    }
    operator const float*() const { return data(); }
    operator float*() { return data(); }
    const float* begin() const { return data(); }
    const float* end() const { return data() + N; }
    float* begin() { return data(); }
    float* end() { return data() + N; }

private:
    static const float* Zeros()
    {
        static const float s_zeros[N] = {};
        return s_zeros;
    }

    std::atomic<float*> p_{nullptr};
};
