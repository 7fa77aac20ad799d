#pragma once
// Work over a whole file pool split into ranges: pools of kPoolParallelFiles
// files or more run on several short-lived threads (at most kPoolMaxThreads,
// never more than the machine reports), smaller ones on the calling thread.
// Each range writes only its own slots, so the result does not depend on the
// split.
#include <cstddef>
#include <functional>

constexpr size_t kPoolParallelFiles = 4000;
constexpr unsigned kPoolMaxThreads = 16;

// Calls fn(first, end) for consecutive ranges covering [0, size) and returns
// when all are done: one range when the machine reports fewer than 2 hardware
// threads or size is below kPoolParallelFiles, else w = min(threads, 16)
// ranges of ceil(size / w), the first on the calling thread.
void ForPoolRanges(size_t size, const std::function<void(size_t first, size_t end)>& fn);

namespace PoolRanges {
// Test hook: called with each range as it starts. Null in the program.
extern void (*g_rangeHook)(size_t first, size_t end);
} // namespace PoolRanges
