#pragma once
// Holds a piece of background work at its test seam until the test opens the
// gate, so a test can draw frames, quit, close or edit while the work is out.
// Hold runs on the worker; the rest on the test's thread.
#include <condition_variable>
#include <mutex>

struct WorkGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;

    void Hold()
    {
        std::unique_lock<std::mutex> lock(mutex);
        entered++;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return entered > 0; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    int Entered()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entered;
    }
};
