#pragma once
// A forked copy of the test program: the same name and installation as this
// process, alive until it is finished, so a lock can name a live instance.
#include <sys/types.h>

struct LiveInstance {
    pid_t pid = -1;
    int writeEnd = -1;
    bool reaped = false;
    LiveInstance();
    // Ends the copy and reaps it, so its pid names no process afterwards.
    void Finish();
    ~LiveInstance() { Finish(); }
    LiveInstance(const LiveInstance&) = delete;
    LiveInstance& operator=(const LiveInstance&) = delete;
};
