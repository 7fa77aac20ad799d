#pragma once
// Process-wide counters the playback renders share with the page cache: a
// dropped page is freed only when no render is inside or the epoch has moved
// past the value recorded when it was dropped.
#include <atomic>
#include <cstdint>

namespace Paged {
extern std::atomic<int32_t> AudioInside; // renders in progress
extern std::atomic<uint64_t> AudioEpoch; // renders completed
extern std::atomic<uint64_t> Underruns;  // frames that played silent for want of pages
} // namespace Paged
