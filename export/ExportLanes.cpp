/*
 * Lends worker threads from one mutex-guarded pool. A slot's worker is made on first use, then
 * stopped and kept for the next caller. ThreadState reads per-thread settings on one thread, and
 * Apply sets them on whichever thread calls it.
 */
#include "export/ExportLanes.h"

#include "export/ExportBlockStream.h"
#include "platform/Denormals.h"
#include "platform/Seams.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

struct LanePool {
    std::mutex mutex;
    std::unique_ptr<Worker> lanes[ExportLanes::kCount];
    bool taken[ExportLanes::kCount] = {};
};

LanePool& Pool()
{
    static LanePool s_pool;
    return s_pool;
}

} // namespace

namespace ExportLanes {

Worker* Take()
{
    LanePool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    for (int k = 0; k < kCount; k++) {
        if (pool.taken[k])
            continue;
        if (!pool.lanes[k])
            pool.lanes[k] = std::make_unique<Worker>("export lane");
        pool.taken[k] = true;
        return pool.lanes[k].get();
    }
    return nullptr;
}

void GiveBack(Worker* lane)
{
    if (!lane)
        return;
    // Stopped before the slot is freed, so nobody can take a lane that still runs, and outside the
    // lock, so a slow join does not hold up Take.
    lane->Stop();
    LanePool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    for (int k = 0; k < kCount; k++)
        if (pool.lanes[k].get() == lane)
            pool.taken[k] = false;
}

int Spare()
{
    const int threads = (int)Seams::HardwareThreads();
    // 16 threads give 8 lanes, 4 give 3, and 1 or 0 give none.
    return std::clamp(threads - 1, 0, kCount);
}

ThreadState ThreadState::OfThisThread()
{
    ThreadState s;
    s.withEQ = RenderWithEQForThisThread();
    s.floatControl = Platform::GetFloatControl();
    return s;
}

void ThreadState::Apply() const
{
    RenderWithEQForThisThread() = withEQ;
    Platform::SetFloatControl(floatControl);
}

} // namespace ExportLanes
