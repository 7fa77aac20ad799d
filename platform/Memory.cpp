#include "platform/Memory.h"

#include <cstdint>
#include <sys/mman.h>

namespace Memory {

void PreferLargePages(const void* p, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kLarge = (uintptr_t)2 << 20;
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

} // namespace Memory
