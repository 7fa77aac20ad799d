#pragma once
// A value one thread writes and another reads where only the value matters
// (mixer controls the UI sets and the render reads): an atomic whose loads and
// stores are relaxed and which reads and assigns like the plain value, so a
// stale read costs one buffer at most and never a data race.
#include <atomic>

template <class T>
struct Relaxed {
    std::atomic<T> v;

    Relaxed() : v(T{}) {}
    explicit Relaxed(T x) : v(x) {}
    Relaxed(const Relaxed& o) : v(o.Get()) {}
    Relaxed& operator=(const Relaxed& o)
    {
        Set(o.Get());
        return *this;
    }
    Relaxed& operator=(T x)
    {
        Set(x);
        return *this;
    }
    operator T() const { return Get(); }
    T Get() const { return v.load(std::memory_order_relaxed); }
    void Set(T x) { v.store(x, std::memory_order_relaxed); }
};
