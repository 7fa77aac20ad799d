#pragma once
// Background work the user did not ask to wait for runs below the window and
// the audio: on Linux a thread lowers its own nice value, and the threads it
// starts afterwards (a decoder's) inherit it.
#include <cstdint>

namespace ThreadPriority {

// The nice value of utility work.
inline constexpr int kUtilityNice = 10;

// Lowers the calling thread to utility priority; false when the system
// refused (the work then runs at the priority it had).
bool LowerToUtility();
// The calling thread's id as the system knows it (for getpriority).
int32_t CurrentThreadId();

} // namespace ThreadPriority
