#pragma once
// The one shape of a background thread: Start, Poll, Stop, with a cancel flag
// the body reads and a done flag raised when the body returns. A worker is
// registered when first started, so the clean-exit step (StopAllWorkers) stops
// and joins every one of them while the globals they use are still alive.
//
// Results go back through a WorkerQueue (or, for a single result, through
// fields the owner reads only after Poll has joined the thread).
//
// The owner starts, polls and stops its worker; another thread may also start
// it (a job that posts work), so the thread handle is guarded. A worker must
// not be destroyed while StopAllWorkers runs on another thread.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct Worker {
    explicit Worker(const char* name) : name(name) {}
    // Safety net only: the clean-exit step has normally stopped it already.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Joins a previous run, clears both flags and runs body on a new thread.
    // onStop, when given, is called by Stop after cancel is raised, to wake a
    // body that sleeps on something else. An exception leaving body is logged.
    // False when no thread could be made: nothing runs then.
    bool Start(std::function<void()> body, std::function<void()> onStop = nullptr);
    // True once per run: the body has returned and its thread was joined, so
    // whatever it left for the owner may be read.
    bool Poll();
    // Raises cancel, wakes the body and joins it; the run is dropped (Poll
    // will not report it).
    void Stop();
    // Raises cancel and wakes the body without waiting for it.
    void RequestStop();
    // Waits for the body to return; Poll still reports the run once.
    void Join();
    bool Joinable() const;
    // The running thread's id (default when none runs).
    std::thread::id ThreadId() const;
    // Started and not yet finished.
    bool Running() const { return started.load(std::memory_order_acquire) && !done.load(std::memory_order_acquire); }
    bool Cancelled() const { return cancel.load(std::memory_order_relaxed); }

    const char* name;
    // Stack of the body's thread in bytes; 0 keeps the system's default. Set
    // before Start (a job whose writers keep large frames asks for more).
    size_t stackBytes = 0;
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};

private:
    // Mirrors thread_.joinable() so Joinable never waits behind a join: an
    // owner may ask while holding a lock the joined body needs.
    std::atomic<bool> joinable_{false};
    mutable std::mutex mutex_; // guards thread_ and onStop_
    std::thread thread_;
    std::function<void()> onStop_;
    bool registered_ = false; // guarded by the registry's lock
};

// The clean-exit step's part for threads: raises every registered worker's
// cancel flag and wakes it, then joins them all. Workers stay usable afterwards.
void StopAllWorkers();
// Names of the registered workers whose thread has not been joined.
std::vector<std::string> JoinableWorkers();
// Names of the registered workers whose body has started and not returned
// (a finished body whose owner has not polled it yet is not among them).
std::vector<std::string> RunningWorkers();

// A guarded hand-off of results from a worker to its owner.
template <class T>
struct WorkerQueue {
    void Push(T item)
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.push_back(std::move(item));
    }
    std::vector<T> Take()
    {
        std::vector<T> out;
        std::lock_guard<std::mutex> lock(mutex);
        out.swap(items);
        return out;
    }
    bool Empty() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items.empty();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.clear();
    }

    mutable std::mutex mutex;
    std::vector<T> items;
};
