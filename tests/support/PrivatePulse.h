#pragma once
// A private PulseAudio server with one null sink at 48 kHz, for tests and
// benchmarks that play through a real device, and the few process helpers
// they share.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Starts args[0] (searched on PATH) with its standard output into stdoutPath
// and its errors dropped; -1 when it cannot start.
pid_t SpawnChild(const std::vector<std::string>& args, const std::string& stdoutPath);
// Ends a child started by SpawnChild and reaps it; nothing for pid <= 0.
void StopChild(pid_t pid);
// Polls ready every 10 ms, never longer than `seconds`; whether it held.
bool WaitUntil(double seconds, const std::function<bool()>& ready);

// The server lives as long as the object and PULSE_RUNTIME_PATH points at it
// meanwhile; `skip` says why there is none on this machine.
struct PrivatePulse {
    std::string dir, run, skip;
    pid_t server = -1;

    PrivatePulse();
    ~PrivatePulse();
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;
};
