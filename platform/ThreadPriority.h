#pragma once
// Background work the user did not ask to wait for runs below the window and
// the audio, and work the user watches in real time (the docked picture's
// decode) above background builds: on Linux a thread sets its own nice
// value, and the threads it starts afterwards (a decoder's) inherit it.
#include <cstdint>

namespace ThreadPriority {

// The nice value of utility work.
inline constexpr int kUtilityNice = 10;
// The nice value of work the user watches in real time, as a sound server's
// threads run: about nine times the share of a thread at 0, so builds and
// compilers on every core do not hold it up.
inline constexpr int kInteractiveNice = -10;

// The real-time priority of the thread that fills the sound device's
// buffers (SCHED_FIFO), in the range a desktop's real-time service grants a
// client: above every thread at a nice value, below the sound server's own.
inline constexpr int kAudioRealtimePriority = 20;

// Lowers the calling thread to utility priority, never raising one that runs
// lower already; false when the system refused (the work then runs at the
// priority it had).
bool LowerToUtility();
// Raises the calling thread to interactive priority; false when the system
// refused (without CAP_SYS_NICE or a nice limit of RLIMIT_NICE that allows
// it the thread keeps the priority it had).
bool RaiseToInteractive();
// Puts the calling thread at kAudioRealtimePriority, so a machine busy on
// every core still gives it each buffer in time; the threads it starts do
// not inherit it. False when the system refused (without CAP_SYS_NICE or an
// RLIMIT_RTPRIO that allows it): the thread keeps its priority.
bool RaiseToAudioRealtime();
// Whether the calling thread runs at a real-time policy.
bool CurrentIsRealtime();
// The calling thread's nice value, and setting it back (false when refused).
int32_t CurrentNice();
bool SetCurrentNice(int32_t nice);
// The calling thread's id as the system knows it (for getpriority).
int32_t CurrentThreadId();

} // namespace ThreadPriority
