/*
 * Forks a child that blocks reading a pipe; Finish closes the write end, the read returns 0, the
 * child exits, and waitpid then collects it just once.
 */
#include "tests/support/LiveInstance.h"

#include <sys/wait.h>
#include <unistd.h>

LiveInstance::LiveInstance()
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    pid = fork();
    if (pid == 0) {
        // Lives until the parent closes its end.
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(fds[0]);
    writeEnd = fds[1];
}

void LiveInstance::Finish()
{
    if (writeEnd >= 0)
        close(writeEnd);
    writeEnd = -1;
    if (pid > 0 && !reaped)
        waitpid(pid, nullptr, 0);
    reaped = true;
}
