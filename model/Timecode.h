#pragma once
// SMPTE timecode labels (HH:MM:SS:FF, ';' before the frames when counting drop
// frame) for times in seconds, and the counting rules of a frame rate. Pure
// functions, callable from any thread. Labels wrap at 24 hours.
#include <cstddef>
#include <cstdint>

namespace Timecode {

struct Rate {
    int32_t nominal = 24;     // whole frames per second used for counting, >= 1
    bool fractional = false;  // real rate is nominal * 1000/1001
    bool dropFrame = false;   // only ever set for fractional 30 and 60
};

// The parts of one label.
struct Label {
    int hours = 0, minutes = 0, seconds = 0, frames = 0;
};

// Counting rule for a frame rate; a negative, zero or non-finite fps counts as 24.
Rate RateFromFps(double fps, bool wantDrop);

// Label of seconds at RateFromFps(fps, wantDrop) into buffer (truncated to
// bufferSize). Any input, huge or non-finite included, gives a valid label.
void FormatSeconds(double seconds, double fps, bool wantDrop, char* buffer, size_t bufferSize);

// Label parts of seconds at rate (wrapped into one day).
Label LabelOfSeconds(double seconds, const Rate& rate);

// Reads a typed label into a frame count at rate. Fails (false, outputs
// untouched) on anything but 3 or 4 digit groups separated by ':', ';' or '.';
// out-of-range fields are clamped. dropSeen may be null.
bool Parse(const char* text, const Rate& rate, int64_t& frames, bool* dropSeen);

// Frame count of a label at rate (fields clamped, missing drop-frame labels
// raised to the first one that exists).
int64_t FramesOfLabel(Label label, const Rate& rate);

double FramesToSeconds(int64_t frames, const Rate& rate);
// Nearest frame count (halves away from zero); non-finite gives 0.
int64_t SecondsToFrames(double seconds, const Rate& rate);

// The time at toRate whose label equals the label of seconds at fromRate.
double RetimeKeepingLabel(double seconds, const Rate& fromRate, const Rate& toRate);

} // namespace Timecode
