/*
 * Runs the fake portal under its own session bus as a child process, tied to this object by two
 * pipes. The constructor waits for the child's ready line and takes the bus address from it; the
 * destructor closes the child's input to end it, then reaps it. On a failed start ok stays false.
 */
#include "tests/support/FakePortalBus.h"

#include "tests/support/TestEnv.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

FakePortalBus::FakePortalBus(const std::vector<std::string>& args)
{
    logPath = TestEnv::MakeScratchDir("portal") + "/log.txt";
    std::vector<std::string> argv = {"dbus-run-session", "--config-file=" TW_FAKE_PORTAL_BUS_CONF, "--",
                                     TW_FAKE_PORTAL_EXE, "--log", logPath};
    argv.insert(argv.end(), args.begin(), args.end());

    int in[2], out[2];
    if (pipe(in) != 0)
        return;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child must drop its own copy of in[1], or its input would never reach end of file
        // when the parent closes toChild.
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        std::vector<char*> cargs;
        for (std::string& a : argv)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execvp(cargs[0], cargs.data());
        _exit(127);
    }
    close(in[0]);
    // With the parent's write end closed, a child that dies early ends the read below instead of
    // using up the timeout.
    close(out[1]);
    toChild = in[1];
    if (pid < 0) {
        close(out[0]);
        return;
    }
    // The fake prints "ready <address>" once it holds the portal's name.
    std::string line;
    char c;
    for (;;) {
        pollfd p = {out[0], POLLIN, 0};
        // The ten seconds apply to each byte, not to the whole line.
        if (poll(&p, 1, 10000) <= 0 || read(out[0], &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    close(out[0]);
    if (line.rfind("ready ", 0) == 0 && line.size() > 6) {
        address = line.substr(6);
        ok = true;
    }
}

FakePortalBus::~FakePortalBus()
{
    if (toChild >= 0)
        close(toChild); // the fake exits, and dbus-run-session with it
    // A pid of -1 passed to kill would signal every process it may reach.
    if (pid <= 0)
        return;
    int status;
    // 500 waits of 10 ms give about five seconds to exit before SIGKILL.
    for (int i = 0; i < 500; i++) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

std::vector<std::string> FakePortalBus::Log() const
{
    std::vector<std::string> lines;
    std::ifstream in(logPath);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}
