#include "casting/PoolRanges.h"

#include "platform/Seams.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace PoolRanges {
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
        RunRange(fn, 0, size);
        return;
    }
    const size_t w = std::min<size_t>(hw, kPoolMaxThreads);
    const size_t chunk = (size + w - 1) / w;
    std::vector<std::thread> threads;
    threads.reserve(w - 1);
    for (size_t k = 1; k < w; k++) {
        const size_t first = chunk * k;
        if (first >= size)
            break;
        const size_t end = std::min(chunk * (k + 1), size);
        try {
            threads.emplace_back(RunRange, std::cref(fn), first, end);
        } catch (...) {
            // No thread to be had: this range runs here instead.
            RunRange(fn, first, end);
        }
    }
    RunRange(fn, 0, std::min(chunk, size));
    for (std::thread& t : threads)
        t.join();
}
