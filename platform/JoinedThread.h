#pragma once
// A thread that is cancelled and joined when its owner goes away, so the
// process never exits with it running. The clean-exit step should still stop
// it explicitly (Stop) while the globals it uses are alive.
#include <atomic>
#include <thread>
#include <utility>

struct JoinedThread {
    std::thread thread;
    std::atomic<bool>* cancel = nullptr; // raised before the join

    JoinedThread() = default;
    explicit JoinedThread(std::atomic<bool>* cancelFlag) : cancel(cancelFlag) {}
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    ~JoinedThread() { Stop(); }

    bool Joinable() const { return thread.joinable(); }
    void Join() { if (thread.joinable()) thread.join(); }
    void Stop()
    {
        if (cancel) cancel->store(true);
        Join();
    }
    template <class F>
    bool Start(F&& f)
    {
        Join();
        try {
            thread = std::thread(std::forward<F>(f));
        } catch (...) {
            return false;
        }
        return true;
    }
};
