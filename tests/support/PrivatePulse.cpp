/*
 * Starts and ends child processes, and keeps a PulseAudio server running for the lifetime of one
 * object. The constructor makes a scratch runtime directory, points the environment at it, spawns
 * the server and polls for its socket. The destructor reaps the server first and then unsets the
 * variable.
 */
#include "tests/support/PrivatePulse.h"

#include "tests/support/TestEnv.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

extern char** environ;

pid_t SpawnChild(const std::vector<std::string>& args, const std::string& stdoutPath)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void StopChild(pid_t pid)
{
    if (pid <= 0)
        return;
    // The wait has no time limit, so a child that ignores SIGTERM holds the caller here.
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
}

bool WaitUntil(double seconds, const std::function<bool()>& ready)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is asked before the clock, so it is tried once even when seconds is 0.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

PrivatePulse::PrivatePulse()
{
    dir = TestEnv::MakeScratchDir("pulse");
    run = dir + "/run";
    mkdir(run.c_str(), 0700);
    // Set before the spawn, because the server inherits this environment and puts its socket
    // there.
    setenv("PULSE_RUNTIME_PATH", run.c_str(), 1);
    server = SpawnChild({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                         "--load=module-null-sink sink_name=tw_null rate=48000", "--load=module-native-protocol-unix"},
                        dir + "/server.log");
    struct stat st;
    // A failed spawn skips the five-second wait; otherwise the socket file is the sign that the
    // server is up.
    if (server <= 0 || !WaitUntil(5.0, [&] { return stat((run + "/native").c_str(), &st) == 0; }))
        skip = "PulseAudio could not start here (is the pulseaudio package installed?)";
}

PrivatePulse::~PrivatePulse()
{
    StopChild(server);
    unsetenv("PULSE_RUNTIME_PATH");
}
