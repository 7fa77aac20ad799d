/*
 * A two-step handshake over `step`: the constructor returns once the holder thread owns the
 * results mutex, and the destructor lets it go and joins.
 */
#include "tests/support/ResultsHeld.h"

#include "model/Engine.h"

ResultsHeldElsewhere::ResultsHeldElsewhere()
{
    holder = std::thread([this] {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        // Taken after the results mutex, so step 1 proves it is held.
        std::unique_lock<std::mutex> l(m);
        step = 1;
        cv.notify_all();
        cv.wait(l, [this] { return step == 2; });
    });
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [this] { return step == 1; });
}

ResultsHeldElsewhere::~ResultsHeldElsewhere()
{
    {
        std::lock_guard<std::mutex> l(m);
        step = 2;
    }
    cv.notify_all();
    holder.join();
}
