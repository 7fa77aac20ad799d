#include "platform/ThreadPriority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif

namespace ThreadPriority {

int32_t CurrentThreadId() { return (int32_t)::syscall(SYS_gettid); }

bool SetCurrentNice(int32_t nice)
{
    // On Linux PRIO_PROCESS with a thread id names that one thread.
    return ::setpriority(PRIO_PROCESS, (id_t)CurrentThreadId(), nice) == 0;
}

int32_t CurrentNice()
{
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, (id_t)CurrentThreadId());
    return errno == 0 ? (int32_t)nice : 0;
}

// A thread already below utility (the program started under nice) stays there.
bool LowerToUtility() { return CurrentNice() >= kUtilityNice || SetCurrentNice(kUtilityNice); }

bool RaiseToInteractive() { return CurrentNice() <= kInteractiveNice || SetCurrentNice(kInteractiveNice); }

bool RaiseToAudioRealtime()
{
    sched_param p{};
    p.sched_priority = kAudioRealtimePriority;
    // Reset on fork: a thread this one starts (or a child process) must not
    // spin at real-time priority where nobody asked for it.
    return ::sched_setscheduler((pid_t)CurrentThreadId(), SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0;
}

bool CurrentIsRealtime()
{
    const int policy = ::sched_getscheduler((pid_t)CurrentThreadId()) & ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

} // namespace ThreadPriority
