#pragma once
// TruePeak::Stream with a file's channels shared out among export lanes: the
// render hands each block over (copied into a ring of a few blocks) and goes
// on rendering, while each lane reads its own channels block after block.
// Each channel is read on its own and the largest reading does not depend
// on the order it is taken in, so Finish gives the one stream's value. The
// first channels stay with the caller; a lane that cannot be taken (or is
// stopped) leaves its channels to the caller too.
#include "dsp/TruePeak.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct Worker;

struct PeakLanes {
    static constexpr int kSlots = 4;

    PeakLanes() = default;
    ~PeakLanes();
    PeakLanes(const PeakLanes&) = delete;
    PeakLanes& operator=(const PeakLanes&) = delete;

    // channels planes in blocks of about blockFrames; mirror as TruePeak::Stream.
    void Begin(int channels, bool mirror, int64_t blockFrames);
    void Add(const float* const* planes, int64_t count);
    float Finish();

private:
    struct Group {
        int first = 0, count = 0; // channels
        TruePeak::Stream stream;
        std::vector<const float*> planes;
        Worker* lane = nullptr;   // null: read by the caller
        bool alive = false;       // the lane's body runs
        int64_t done = 0;         // blocks read
    };
    void Read(Group& g, int64_t block);
    void CatchUp(Group& g, std::unique_lock<std::mutex>& lock);
    void LaneBody(Group& g);
    void StopLanes();

    std::vector<Group> groups;
    std::vector<std::vector<float>> ring[kSlots]; // per slot, one plane per channel
    int64_t ringCount[kSlots] = {};
    int64_t added = 0;
    bool finished = false;
    std::mutex mutex;
    std::condition_variable changed;
};
