/*
 * Gives the kernel hints about a block of memory: to back it with large pages, and to fill its
 * pages in before first use, on several threads if asked.
 */
#include "platform/Memory.h"

#include "platform/ForkJoin.h"

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>

namespace Memory {

void PreferLargePages(const void* p, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kLarge = (uintptr_t)2 << 20;
    // Rounds inward to whole 2 MiB pages: 4 MiB starting at address 3 MiB covers only 4 to 6 MiB.
    const uintptr_t begin = ((uintptr_t)p + kLarge - 1) & ~(kLarge - 1);
    const uintptr_t end = ((uintptr_t)p + bytes) & ~(kLarge - 1);
    if (!p || end <= begin)
        return;
    madvise((void*)begin, (size_t)(end - begin), MADV_HUGEPAGE); // a hint: failure changes nothing
#else
    (void)p;
    (void)bytes;
#endif
}

void Prefault(void* p, size_t bytes, size_t threads)
{
#ifdef MADV_POPULATE_WRITE
    constexpr uintptr_t kLarge = (uintptr_t)2 << 20;
    constexpr uintptr_t kPage = 4096;
    if (!p || bytes == 0)
        return;
    // Rounds outward, so partly covered pages at both ends are included.
    const uintptr_t begin = (uintptr_t)p & ~(kPage - 1);
    const uintptr_t end = ((uintptr_t)p + bytes + kPage - 1) & ~(kPage - 1);
    // Each piece at least a large page, the last one taking the rest.
    const size_t pieces = std::max<size_t>(1, std::min(threads, (size_t)((end - begin) / kLarge)));
    // With 10 MiB from an aligned start and 4 threads, three pieces get 2 MiB and the last 4 MiB.
    const uintptr_t each = ((end - begin) / pieces) & ~(kLarge - 1);
    const auto populate = [&](size_t k) {
        const uintptr_t from = k == 0 ? begin : ((begin + k * each) & ~(kLarge - 1));
        const uintptr_t to = k + 1 == pieces ? end : ((begin + (k + 1) * each) & ~(kLarge - 1));
        if (from < to)
            madvise((void*)from, (size_t)(to - from), MADV_POPULATE_WRITE); // a hint: failure changes nothing
    };
    if (pieces == 1)
        populate(0);
    else
        ForkJoin(pieces, populate);
#else
    (void)p;
    (void)bytes;
    (void)threads;
#endif
}

} // namespace Memory
