#pragma once
// Memory figures of the bench process itself, for the peak-memory counters.
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A line of /proc/self/status ("VmRSS", "VmHWM") in KiB, -1 when missing.
inline double ProcStatusKiB(const char* key)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1.0;
    char line[256];
    double v = -1.0;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
            v = std::strtod(line + n + 1, nullptr);
            break;
        }
    std::fclose(f);
    return v;
}

// Makes the peak ("VmHWM") count from now on: writing 5 to clear_refs resets
// it to the current size (Linux 4.0 on). False where the system refused.
inline bool ProcResetPeak()
{
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f)
        return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}
