#pragma once
// A rational frame rate, and the snap of a measured rate to a standard one
// that the docked player, the picture output and their readers share.
#include <cstdint>

namespace picture {

struct FrameRate {
    int64_t num = 0;
    int64_t den = 0; // below 1: no rate

    // The first standard rate (kStd order) within 0.05 % of fps; otherwise fps
    // in thousandths over 1000. Not above 0 (or not a number): 24/1.
    static FrameRate FromFps(double fps);

    double Fps() const { return den >= 1 ? (double)num / (double)den : 0.0; }
};

// The standard rates FromFps tries, in order.
inline constexpr FrameRate kStd[] = {
    {24000, 1001}, {24, 1}, {25, 1},  {30000, 1001}, {30, 1},      {48, 1},
    {50, 1},       {60000, 1001}, {60, 1}, {100, 1},  {120000, 1001}, {120, 1},
};

} // namespace picture
