/*
 * Splits a file's channels into groups and measures each group's peak in a stream of its own.
 * Begin sets up the groups and starts lanes for those after the first. Add copies a block into the
 * ring and raises added, and each lane follows by raising its group's done; Finish waits for the
 * lanes and takes the largest reading. Once lanes run, the mutex guards the counters and flags,
 * while samples are copied and read outside it.
 */
#include "export/PeakLanes.h"

#include "export/ExportLanes.h"

#include <algorithm>

void PeakLanes::Begin(int channels, bool mirror, int64_t blockFrames)
{
    // Lane bodies hold references into groups, so they have to end before the vector is cleared.
    StopLanes();
    groups.clear();
    added = 0;
    finished = false;
    channels = std::max(channels, 0);
    // Two channels a lane at least: one channel costs a lane about as much to
    // hand over as to read.
    const int n = std::clamp(std::min(ExportLanes::Spare() + 1, channels / 2), 1, std::max(channels, 1));
    // With 8 channels and 2 spare lanes n is min(3, 4) = 3, and the remainder goes to the first
    // groups: 3, 3 and 2 channels. The vector keeps this size while lanes run, since they refer to
    // its elements.
    groups.resize((size_t)n);
    for (int k = 0, c = 0; k < n; k++) {
        Group& g = groups[(size_t)k];
        g.first = c;
        g.count = channels / n + (k < channels % n ? 1 : 0);
        g.planes.assign((size_t)g.count, nullptr);
        c += g.count;
        g.stream.Begin(g.count, mirror);
    }
    if (n == 1)
        return;
    for (auto& slot : ring)
        slot.assign((size_t)channels, std::vector<float>((size_t)std::max<int64_t>(blockFrames, 0), 0.0f));
    const ExportLanes::ThreadState state = ExportLanes::ThreadState::OfThisThread();
    for (size_t k = 1; k < groups.size(); k++) {
        Group& g = groups[k];
        g.lane = ExportLanes::Take();
        if (!g.lane)
            continue;
        // Set before Start, because the body may already have run and cleared it by the time Start
        // returns; set afterwards, it would leave Finish waiting for a lane that has gone.
        g.alive = true;
        const bool started = g.lane->Start(
            [this, &g, state] {
                state.Apply();
                LaneBody(g);
            },
            [this] {
                std::lock_guard<std::mutex> lock(mutex);
                finished = true;
                changed.notify_all();
            });
        if (!started) {
            g.alive = false;
            ExportLanes::GiveBack(g.lane);
            g.lane = nullptr;
        }
    }
}

PeakLanes::~PeakLanes() { StopLanes(); }

void PeakLanes::StopLanes()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        changed.notify_all();
    }
    for (Group& g : groups) {
        ExportLanes::GiveBack(g.lane);
        g.lane = nullptr;
        g.alive = false;
    }
}

// Block `block` of the ring into the group's stream.
void PeakLanes::Read(Group& g, int64_t block)
{
    // Runs without the lock: Add leaves a slot alone until this group's done has passed the block
    // in it, so block 5 stays in slot 1 until it is read.
    const int s = (int)(block % kSlots);
    for (int c = 0; c < g.count; c++)
        g.planes[(size_t)c] = ring[s][(size_t)(g.first + c)].data();
    g.stream.Add(g.planes.data(), ringCount[s]);
}

// The blocks a group without a running lane has not read, read here; called
// and returning with the lock held.
void PeakLanes::CatchUp(Group& g, std::unique_lock<std::mutex>& lock)
{
    while (g.done < added) {
        const int64_t b = g.done;
        lock.unlock();
        Read(g, b);
        lock.lock();
        g.done = b + 1;
    }
}

void PeakLanes::LaneBody(Group& g)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [&] { return finished || g.done < added; });
        // finished alone does not end the loop: blocks already handed over are read first.
        if (g.done >= added)
            break;
        const int64_t b = g.done;
        lock.unlock();
        Read(g, b);
        lock.lock();
        g.done = b + 1;
        changed.notify_all();
    }
    g.alive = false;
    changed.notify_all();
}

void PeakLanes::Add(const float* const* planes, int64_t count)
{
    if (!planes || count <= 0 || groups.empty())
        return;
    if (groups.size() > 1) {
        std::unique_lock<std::mutex> lock(mutex);
        // The block's slot is free once every lane has read the block it held.
        changed.wait(lock, [&] {
            // With added at 4 and done at 0, slot 0 still holds block 0, so the caller waits. A
            // group without a running lane is caught up below instead.
            for (size_t k = 1; k < groups.size(); k++)
                if (groups[k].alive && added - groups[k].done >= kSlots)
                    return false;
            return true;
        });
        for (size_t k = 1; k < groups.size(); k++)
            if (!groups[k].alive)
                CatchUp(groups[k], lock);
        lock.unlock();
        const int s = (int)(added % kSlots);
        for (size_t k = 1; k < groups.size(); k++)
            for (int c = groups[k].first; c < groups[k].first + groups[k].count; c++) {
                std::vector<float>& to = ring[s][(size_t)c];
                if ((int64_t)to.size() < count)
                    to.resize((size_t)count);
                std::copy_n(planes[c], count, to.data());
            }
        ringCount[s] = count;
        lock.lock();
        // Raised only after the copy, so a lane never sees a block whose samples or count are
        // unfinished.
        added++;
        changed.notify_all();
        for (size_t k = 1; k < groups.size(); k++)
            if (!groups[k].alive)
                CatchUp(groups[k], lock);
    }
    groups[0].stream.Add(planes, count);
}

float PeakLanes::Finish()
{
    if (groups.empty())
        return 0.0f;
    if (groups.size() > 1) {
        std::unique_lock<std::mutex> lock(mutex);
        finished = true;
        changed.notify_all();
        changed.wait(lock, [&] {
            for (size_t k = 1; k < groups.size(); k++)
                if (groups[k].alive)
                    return false;
            return true;
        });
        // A lane may have been stopped with blocks unread; without this its channels would miss
        // the end of the file.
        for (size_t k = 1; k < groups.size(); k++)
            CatchUp(groups[k], lock);
        lock.unlock();
        StopLanes();
    }
    float peak = 0.0f;
    for (Group& g : groups)
        peak = std::max(peak, g.stream.Finish());
    return peak;
}
