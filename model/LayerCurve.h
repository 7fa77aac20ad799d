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
#include <cstddef>
#include <cstring>

template <int N>
class LayerCurve {
public:
    LayerCurve() = default;
    LayerCurve(const LayerCurve& o)
    {
        if (o.p_) {
            p_ = new float[N];
            std::memcpy(p_, o.p_, Bytes());
        }
    }
    LayerCurve(LayerCurve&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    LayerCurve& operator=(const LayerCurve& o)
    {
        if (this == &o)
            return *this;
        if (o.p_)
            std::memcpy(data(), o.p_, Bytes());
        else if (p_)
            std::memset(p_, 0, Bytes());
        return *this;
    }
    LayerCurve& operator=(LayerCurve&& o) noexcept
    {
        if (this != &o) {
            delete[] p_;
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~LayerCurve() { delete[] p_; }

    static constexpr int Size() { return N; }
    static constexpr size_t Bytes() { return sizeof(float) * (size_t)N; }
    // Whether the curve holds storage of its own (heap bytes for the undo count).
    bool Stored() const { return p_ != nullptr; }

    const float* data() const { return p_ ? p_ : Zeros(); }
    float* data()
    {
        if (!p_)
            p_ = new float[N]();
        return p_;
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

    float* p_ = nullptr;
};
