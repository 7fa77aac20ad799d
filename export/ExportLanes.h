#pragma once
// The export's workers: a few threads a render hands parts of its work to
// while it runs (the reverb rendered ahead of the mix, the true peak of a
// file's channels). Each lane is a platform worker that lives as long as the
// program, so the clean-exit step stops it like any other; a render takes
// lanes for one call and gives them back before it returns. Nothing waits on
// a lane it could not take: the render does that part itself.
#include "platform/Worker.h"

namespace ExportLanes {

constexpr int kCount = 8;

// A free lane for the caller to Start, or null when all are taken.
Worker* Take();
// Stops the lane (its body told and joined) and frees it.
void GiveBack(Worker* lane);
// How many lanes a render may use beside its own thread: one fewer than the
// processor's threads, at most kCount.
int Spare();

// What a lane's body must share with the thread that started it: the switch
// that bakes event EQ into the render, and the floating-point control word
// (flush-to-zero), without which the same samples round differently.
struct ThreadState {
    bool withEQ = false;
    unsigned floatControl = 0;
    static ThreadState OfThisThread();
    void Apply() const;
};

} // namespace ExportLanes
