#include "export/FillAhead.h"

#include "export/ExportLanes.h"
#include "platform/Worker.h"

#include <algorithm>

void FillAhead::Start(int channelCount, int64_t frameCount, int64_t blockFrames, const WavBlockFill& f)
{
    Stop();
    fill = &f;
    channels = std::max(channelCount, 0);
    frames = std::max<int64_t>(frameCount, 0);
    block = std::max<int64_t>(blockFrames, 1);
    blocks = (frames + block - 1) / block;
    made = taken = 0;
    rendering = producing = failed = stop = false;
    for (Slot& s : slots) {
        s.planes.assign((size_t)channels, std::vector<float>((size_t)std::min(block, std::max<int64_t>(frames, 1)), 0.0f));
        s.ptrs.resize((size_t)channels);
        for (int c = 0; c < channels; c++)
            s.ptrs[(size_t)c] = s.planes[(size_t)c].data();
    }
    if (blocks < 2)
        return;
    lane = ExportLanes::Take();
    if (!lane)
        return;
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

void FillAhead::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        changed.notify_all();
    }
    ExportLanes::GiveBack(lane);
    lane = nullptr;
}

FillAhead::~FillAhead() { Stop(); }

WavBlockFill FillAhead::Reader()
{
    return [this](int64_t first, int64_t count, float* const* planes) { return Take(first, count, planes); };
}

// Renders the next block into its slot; called with the lock held and
// rendering clear, returns with the lock held.
void FillAhead::RenderNext(std::unique_lock<std::mutex>& lock)
{
    rendering = true;
    const int64_t k = made;
    lock.unlock();
    Slot& s = slots[k % kSlots];
    const int64_t first = k * block;
    s.ok = (*fill)(first, std::min(block, frames - first), s.ptrs.data());
    lock.lock();
    made = k + 1;
    failed = failed || !s.ok;
    rendering = false;
    changed.notify_all();
}

void FillAhead::Produce()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop && !failed && made < blocks) {
        if (!rendering && made - taken < kSlots)
            RenderNext(lock);
        else
            changed.wait(lock);
    }
    producing = false;
    changed.notify_all();
}

bool FillAhead::Take(int64_t first, int64_t count, float* const* planes)
{
    if (!fill || first != taken * block || count != std::min(block, frames - first) || first >= frames)
        return false;
    const int64_t k = taken;
    std::unique_lock<std::mutex> lock(mutex);
    while (made <= k) {
        if (failed)
            return false;
        if (!rendering && !producing)
            RenderNext(lock);
        else
            changed.wait(lock);
    }
    const Slot& s = slots[k % kSlots];
    if (!s.ok)
        return false;
    lock.unlock();
    for (int c = 0; c < channels; c++)
        std::copy_n(s.planes[(size_t)c].data(), count, planes[c]);
    lock.lock();
    taken = k + 1;
    changed.notify_all();
    return true;
}
