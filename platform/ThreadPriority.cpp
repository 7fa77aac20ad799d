#include "platform/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ThreadPriority {

int32_t CurrentThreadId() { return (int32_t)::syscall(SYS_gettid); }

bool LowerToUtility()
{
    // On Linux PRIO_PROCESS with a thread id names that one thread.
    return ::setpriority(PRIO_PROCESS, (id_t)CurrentThreadId(), kUtilityNice) == 0;
}

} // namespace ThreadPriority
