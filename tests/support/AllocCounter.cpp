/*
 * Replaces the global operator new and delete, so heap use can be counted and made to fail per
 * thread. The new forms go through CountedAlloc and the delete forms through CountedFree; both
 * touch their counters only between Begin or Fail and End. Totals stay readable after End until
 * the next Begin clears them.
 */
#include "tests/support/AllocCounter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// Thread-local with constant initialisers, so other threads' allocations don't count and reading
// these inside operator new runs no constructor.
thread_local bool t_counting = false;
thread_local int64_t t_count = 0;
thread_local int64_t t_bytes = 0;
thread_local int64_t t_frees = 0;
// Outlives End and Begin; only another Fail changes it.
thread_local int64_t t_failAt = 0; // 0: none
thread_local bool t_failOn = false;
thread_local bool t_failed = false;

void CountedFree(void* p)
{
    if (p && t_counting)
        t_frees++;
    std::free(p);
}

void* CountedAlloc(std::size_t n, std::size_t align)
{
    if (t_counting)
        t_count++, t_bytes += (int64_t)n;
    // The refused allocation is already counted. With t_failAt 3, the third returns null; the
    // fourth succeeds unless t_failOn is set.
    if (t_counting && t_failAt > 0 && (t_count == t_failAt || (t_failOn && t_count > t_failAt))) {
        t_failed = true;
        return nullptr;
    }
    // malloc(0) may return null, which the callers would report as exhausted memory.
    if (n == 0)
        n = 1;
    void* p;
    if (align > alignof(std::max_align_t))
        p = std::aligned_alloc(align, (n + align - 1) / align * align);
    else
        p = std::malloc(n);
    return p;
}
} // namespace

namespace AllocCounter {
void Begin()
{
    t_count = 0;
    t_bytes = 0;
    t_frees = 0;
    t_counting = true;
}
int64_t End()
{
    t_counting = false;
    return t_count;
}
int64_t Bytes() { return t_bytes; }
void Fail(int64_t n, bool persistent)
{
    t_failAt = n;
    t_failOn = persistent;
    t_failed = false;
    if (n > 0)
        Begin();
    else
        t_counting = false;
}
bool Failed() { return t_failed; }
int64_t Frees() { return t_frees; }
} // namespace AllocCounter

void* operator new(std::size_t n)
{
    void* p = CountedAlloc(n, 0);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n)
{
    void* p = CountedAlloc(n, 0);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a)
{
    void* p = CountedAlloc(n, (std::size_t)a);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n, std::align_val_t a)
{
    void* p = CountedAlloc(n, (std::size_t)a);
    if (!p) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { CountedFree(p); }
