#pragma once
// What the movie benches do to the bench process itself: run it on two cores
// as on a busy machine, keep the loader's lines out of the report, and read
// its CPU time.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// Pins the process (and the threads it starts meanwhile) to the first two
// cores it may use, for the object's lifetime; does nothing when not asked.
// `cores` holds them as "a,b" for taskset.
struct BenchTwoCores {
    cpu_set_t saved;
    std::string cores;
    explicit BenchTwoCores(bool pin)
    {
        CPU_ZERO(&saved);
        sched_getaffinity(0, sizeof saved, &saved);
        if (!pin)
            return;
        cpu_set_t two;
        CPU_ZERO(&two);
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
            if (CPU_ISSET(c, &saved)) {
                CPU_SET(c, &two);
                cores += (taken ? "," : "") + std::to_string(c);
                ++taken;
            }
        sched_setaffinity(0, sizeof two, &two);
    }
    ~BenchTwoCores() { sched_setaffinity(0, sizeof saved, &saved); }
    BenchTwoCores(const BenchTwoCores&) = delete;
    BenchTwoCores& operator=(const BenchTwoCores&) = delete;
};

// One thread spinning on each of the given cores for the object's lifetime:
// the load an audio thread must play through.
struct BenchCoreHogs {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    explicit BenchCoreHogs(const std::vector<int>& cores)
    {
        for (int c : cores)
            threads.emplace_back([this, c] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(c, &one);
                sched_setaffinity(0, sizeof one, &one);
                volatile uint64_t spin = 0;
                while (!stop.load(std::memory_order_relaxed))
                    spin = spin + 1;
            });
    }
    ~BenchCoreHogs()
    {
        stop = true;
        for (std::thread& t : threads)
            t.join();
    }
    BenchCoreHogs(const BenchCoreHogs&) = delete;
    BenchCoreHogs& operator=(const BenchCoreHogs&) = delete;
};

// The first `count` cores the process may use.
inline std::vector<int> BenchAllowedCores(int count)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE && (int)cores.size() < count; ++c)
        if (CPU_ISSET(c, &set))
            cores.push_back(c);
    return cores;
}

// Standard output goes to /dev/null for the object's lifetime.
struct BenchMuteStdout {
    int savedOut = -1;
    BenchMuteStdout()
    {
        std::fflush(stdout);
        savedOut = ::dup(1);
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            ::dup2(devNull, 1);
            ::close(devNull);
        }
    }
    ~BenchMuteStdout()
    {
        std::fflush(stdout);
        if (savedOut >= 0) {
            ::dup2(savedOut, 1);
            ::close(savedOut);
        }
    }
    BenchMuteStdout(const BenchMuteStdout&) = delete;
    BenchMuteStdout& operator=(const BenchMuteStdout&) = delete;
};

// User and system seconds of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double BenchCpuSeconds(int who)
{
    rusage ru{};
    getrusage(who, &ru);
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_stime.tv_sec +
           1e-6 * (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}
