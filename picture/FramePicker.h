#pragma once
// The frame to show at a display refresh: locks onto an integer cadence (two
// refreshes per frame at 30 on 60 Hz) with the frame boundary mid-slot, and
// holds back small backward jitter so a picture never steps back by less than
// a whole frame. One per presenter or pacer; no locks, no clock of its own.
#include "picture/FrameRate.h"

#include <cstdint>

namespace picture {

struct FramePicker {
    bool phaseValid = false;
    double phase = 0.0; // frames, within (-step/2, step/2]
    int64_t last = -1;  // index of the previous call, -1 none

    // The index to show for media time t (seconds) on a display refreshing
    // every p seconds; frameCount <= 0 means unknown. still (or p <= 0)
    // shows floor(t x rate) with no cadence. -1 for no frame.
    int64_t Pick(double t, double p, FrameRate rate, int64_t frameCount, bool still);
    void Reset() { *this = FramePicker(); }
};

} // namespace picture
