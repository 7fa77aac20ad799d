#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>

// Holds the session's results mutex on another thread, as a caster would,
// from construction until destruction: try-locks on the test's thread fail
// meanwhile.
struct ResultsHeldElsewhere {
    ResultsHeldElsewhere();
    ~ResultsHeldElsewhere();
    ResultsHeldElsewhere(const ResultsHeldElsewhere&) = delete;
    ResultsHeldElsewhere& operator=(const ResultsHeldElsewhere&) = delete;

    std::mutex m;
    std::condition_variable cv;
    int step = 0; // 1 held, 2 let go
    std::thread holder;
};
