#include "platform/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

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

} // namespace ThreadPriority
