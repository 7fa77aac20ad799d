/*
 * Cuts an index range into equal chunks, the last possibly shorter, and runs them through
 * ForkJoin, or runs the whole range directly when splitting is not worthwhile.
 */
#include "casting/PoolRanges.h"

#include "platform/ForkJoin.h"
#include "platform/Seams.h"

#include <algorithm>

namespace PoolRanges {
// May be called from several threads at once when the range is split.
void (*g_rangeHook)(size_t first, size_t end) = nullptr;
}

static void RunRange(const std::function<void(size_t, size_t)>& fn, size_t first, size_t end)
{
    if (PoolRanges::g_rangeHook)
        PoolRanges::g_rangeHook(first, end);
    fn(first, end);
}

void ForPoolRanges(size_t size, const std::function<void(size_t first, size_t end)>& fn)
{
    const unsigned hw = Seams::HardwareThreads();
    if (hw < 2 || size < kPoolParallelFiles) {
        // An empty pool still gets one call, fn(0, 0).
        RunRange(fn, 0, size);
        return;
    }
    const size_t w = std::min<size_t>(hw, kPoolMaxThreads);
    // Rounded up: 4001 files on 16 threads give chunks of 251, the last holding 236.
    const size_t chunk = (size + w - 1) / w;
    const size_t ranges = (size + chunk - 1) / chunk;
    ForkJoin(ranges, [&](size_t k) { RunRange(fn, chunk * k, std::min(chunk * (k + 1), size)); });
}
