/*
 * Runs shell commands for tests through popen, collecting their output in Run, on which the
 * exit-code and tool checks are built.
 */
#include "tests/support/TestShell.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace TestShell {

std::string Run(const std::string& cmd, int* status)
{
    std::string out;
    if (status)
        *status = -1;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = pclose(p);
    // A command ended by a signal has no exit code and gives -1, as when popen or pclose fails.
    if (status)
        *status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

int Status(const std::string& cmd)
{
    int status = -1;
    Run(cmd + " >/dev/null 2>&1", &status);
    return status;
}

bool HaveTool(const std::string& name)
{
    return Status("command -v " + name) == 0;
}

std::string Python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

} // namespace TestShell
