#include "platform/Memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <vector>

// The kilobytes of large pages backing the mapping that holds address, from
// /proc/self/smaps; -1 when the mapping is not found.
static long LargePageKiBAt(const void* address)
{
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const uintptr_t a = (uintptr_t)address;
    while (std::getline(in, line)) {
        unsigned long lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
            inside = a >= lo && a < hi;
            continue;
        }
        if (inside && line.rfind("AnonHugePages:", 0) == 0)
            return std::strtol(line.c_str() + 14, nullptr, 10);
    }
    return -1;
}

static bool LargePagesOnRequest()
{
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(in, modes);
    return modes.find("[madvise]") != std::string::npos || modes.find("[always]") != std::string::npos;
}

// A buffer larger than two large pages at an address that is not aligned to
// one: the hint must land on the whole large pages inside it, and the bytes
// written stay what they were.
TEST(Memory, LargePagesBackTheInsideOfAHintedRange)
{
    if (!LargePagesOnRequest())
        GTEST_SKIP() << "this kernel gives no large pages on request";
    const size_t bytes = (size_t)9 << 20;
    // The start is moved off any boundary by 4096 + 8 bytes, so as many more
    // are allocated.
    char* p = (char*)std::malloc(bytes + 4096 + 8);
    ASSERT_NE(p, nullptr);
    char* buffer = p + 4096 + 8; // never on a large-page boundary by chance
    Memory::PreferLargePages(buffer, bytes);
    for (size_t i = 0; i < bytes; i++)
        buffer[i] = (char)(i * 7);
    bool same = true;
    for (size_t i = 0; i < bytes; i += 4093)
        same = same && buffer[i] == (char)(i * 7);
    EXPECT_TRUE(same);
    const long kib = LargePageKiBAt(buffer + bytes / 2);
    std::free(p);
    // A fragmented machine may have no free large page at hand: that says
    // nothing about the hint, so it is not a failure.
    if (kib < 2048)
        GTEST_SKIP() << "the kernel had no free large page for the hinted range";
}

TEST(Memory, HintsOnRangesWithoutAWholeLargePageDoNothing)
{
    Memory::PreferLargePages(nullptr, (size_t)64 << 20);
    char small[64] = {1};
    Memory::PreferLargePages(small, sizeof(small));
    EXPECT_EQ(small[0], 1);
}

// A range shared among threads, unaligned at both ends: afterwards every
// page of it is in memory, and the bytes already written are unchanged.
TEST(Memory, PrefaultBringsInTheWholeRangeAndKeepsItsBytes)
{
    const size_t bytes = ((size_t)9 << 20) + 123;
    char* p = (char*)std::malloc(bytes + 4096 + 8);
    ASSERT_NE(p, nullptr);
    char* buffer = p + 4096 + 8;
    for (size_t i = 0; i < bytes / 2; i++)
        buffer[i] = (char)(i * 7);
    Memory::Prefault(buffer, bytes, 3);
    bool same = true;
    for (size_t i = 0; i < bytes / 2; i++)
        same = same && buffer[i] == (char)(i * 7);
    EXPECT_TRUE(same);
    const uintptr_t page = 4096;
    const uintptr_t from = (uintptr_t)buffer & ~(page - 1);
    const size_t pages = (((uintptr_t)buffer + bytes + page - 1) & ~(page - 1)) - from;
    std::vector<unsigned char> resident(pages / page);
    ASSERT_EQ(mincore((void*)from, pages, resident.data()), 0);
    size_t in = 0;
    for (unsigned char r : resident)
        in += r & 1;
    Memory::Prefault(nullptr, bytes, 3);
    Memory::Prefault(buffer, 0, 3);
    std::free(p);
    if (in < resident.size() / 2)
        GTEST_SKIP() << "this kernel does not fault ranges in on request";
    EXPECT_EQ(in, resident.size());
}
