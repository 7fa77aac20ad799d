#pragma once
// The hand-over between an export lane rendering items ahead into a ring of
// slots and the one reader taking them in order. Items are rendered one
// after the other by one thread at a time: the lane while it runs, the
// reader for any item the lane has not reached when no lane was free (or
// the lane was stopped). The owner keeps the slots; render(k) fills item
// k's slot (k % slots) and returns false when it failed, after which
// nothing more is rendered. The owner stops the ring before its slots go.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

struct Worker;

struct AheadRing {
    AheadRing() = default;
    ~AheadRing();
    AheadRing(const AheadRing&) = delete;
    AheadRing& operator=(const AheadRing&) = delete;

    // Stops any lane and starts over on items items; the lane is not taken.
    void Reset(int64_t items, int slots, std::function<bool(int64_t)> render);
    // Takes a lane and starts it rendering ahead, when one is free.
    void StartLane();
    // Tells the lane to stop, joins it and frees it.
    void Stop();
    // Waits until item k is rendered, rendering it on this thread when no
    // lane will; false when a render failed first.
    bool Await(int64_t k);
    // The reader is done with the oldest item: its slot may be rendered again.
    void Next();
    // The items the reader is done with; read by the reader only.
    int64_t Taken() const { return taken; }
    // The lock, held while no render runs.
    std::unique_lock<std::mutex> Idle();

private:
    void RenderNext(std::unique_lock<std::mutex>& lock);
    void Produce();

    std::function<bool(int64_t)> render;
    int64_t items = 0;
    int slots = 1;
    Worker* lane = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    int64_t made = 0, taken = 0; // items rendered, items done with
    bool rendering = false;      // a thread is in render
    bool producing = false;      // the lane's body runs
    bool failed = false;         // a render returned false: nothing after it is rendered
    bool stop = false;
};
