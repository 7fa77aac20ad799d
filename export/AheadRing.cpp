/*
 * One mutex guards the made and taken counts, and one condition variable announces progress, so
 * the lane in Produce and the reader in Await sleep until the other side moves. A slot is filled
 * with the mutex released, and the rendering flag keeps a second render from starting meanwhile.
 * The calls run Reset, StartLane if wanted, then Await and Next for each item.
 */
#include "export/AheadRing.h"

#include "export/ExportLanes.h"
#include "platform/Worker.h"

#include <algorithm>

void AheadRing::Reset(int64_t itemCount, int slotCount, std::function<bool(int64_t)> r)
{
    // The old lane has to end first, because the fields below are written without the lock.
    Stop();
    render = std::move(r);
    items = std::max<int64_t>(itemCount, 0);
    slots = std::max(slotCount, 1);
    made = taken = 0;
    rendering = producing = failed = stop = false;
}

void AheadRing::StartLane()
{
    lane = ExportLanes::Take();
    if (!lane)
        return;
    // Set before the start, so an early Await waits for the lane instead of rendering the item
    // itself.
    producing = true;
    const ExportLanes::ThreadState state = ExportLanes::ThreadState::OfThisThread();
    const bool started = lane->Start(
        [this, state] {
            state.Apply();
            Produce();
        },
        [this] {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
            changed.notify_all();
        });
    if (!started) {
        producing = false;
        ExportLanes::GiveBack(lane);
        lane = nullptr;
    }
}

void AheadRing::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        changed.notify_all();
    }
    ExportLanes::GiveBack(lane);
    lane = nullptr;
}

AheadRing::~AheadRing() { Stop(); }

// Renders the next item into its slot; called with the lock held and
// rendering clear, returns with the lock held.
void AheadRing::RenderNext(std::unique_lock<std::mutex>& lock)
{
    rendering = true;
    const int64_t k = made;
    lock.unlock();
    const bool ok = render(k);
    lock.lock();
    made = k + 1;
    failed = failed || !ok;
    rendering = false;
    changed.notify_all();
}

void AheadRing::Produce()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop && !failed && made < items) {
        // With 3 slots, made 5 and taken 2 the ring is full; Next raises taken to 3 and wakes the
        // lane.
        if (!rendering && made - taken < slots)
            RenderNext(lock);
        else
            changed.wait(lock);
    }
    producing = false;
    changed.notify_all();
}

bool AheadRing::Await(int64_t k)
{
    std::unique_lock<std::mutex> lock(mutex);
    while (made <= k) {
        if (failed)
            return false;
        if (!rendering && !producing)
            RenderNext(lock);
        else
            changed.wait(lock);
    }
    return true;
}

void AheadRing::Next()
{
    std::lock_guard<std::mutex> lock(mutex);
    taken++;
    changed.notify_all();
}

std::unique_lock<std::mutex> AheadRing::Idle()
{
    std::unique_lock<std::mutex> lock(mutex);
    // RenderNext needs the mutex to set rendering, so no render can begin while the caller holds
    // this lock.
    changed.wait(lock, [this] { return !rendering; });
    return lock;
}
