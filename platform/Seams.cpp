/*
 * Each reading goes through its hook when one is set and to the system otherwise;
 * CalendarSeconds32 has no hook and follows WallSeconds. The hooks are plain pointers read without
 * a lock, so they must not change while another thread is reading.
 */
#include "platform/Seams.h"

#include <cerrno>
#include <chrono>
#include <sys/random.h>
#include <thread>

namespace Seams {

double (*g_wallSeconds)() = nullptr;
double (*g_monoSeconds)() = nullptr;
uint64_t (*g_monoNanos)() = nullptr;
uint32_t (*g_runValue)() = nullptr;
unsigned (*g_hardwareThreads)() = nullptr;
size_t (*g_randomBytes)(void* buf, size_t n) = nullptr;

double WallSeconds()
{
    if (g_wallSeconds) return g_wallSeconds();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double MonoSeconds()
{
    if (g_monoSeconds) return g_monoSeconds();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

uint64_t MonoNanos()
{
    if (g_monoNanos) return g_monoNanos();
    if (g_monoSeconds) {
        // A test that pins only the seconds still gets one clock.
        const double s = g_monoSeconds();
        // The bounds keep the product within 64 bits: 1.8e10 seconds make 1.8e19 nanoseconds, just
        // under 2^64. Zero, negative and NaN readings all give 0.
        return (s > 0.0 && s < 1.8e10) ? (uint64_t)(s * 1e9) : 0;
    }
    using namespace std::chrono;
    return (uint64_t)duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

uint32_t CalendarSeconds32()
{
    const double s = WallSeconds();
    // Out-of-range clocks (NaN, before 1970, far future) still give a value.
    if (!(s >= 0.0) || s >= 18446744073709551615.0)
        return 0;
    // Going through 64 bits makes the value wrap: 4294967301 seconds give 5. A direct cast of that
    // double would be undefined.
    return (uint32_t)(uint64_t)s;
}

uint32_t RunValue()
{
    if (g_runValue) return g_runValue();
    // Drawn on the first call without a hook and then kept; a hook's value is never stored here.
    static const uint32_t s_value = [] {
        uint32_t v = 0;
        RandomBytes(&v, sizeof(v));
        // Without a random source the start time still differs between runs.
        return v ^ (uint32_t)MonoNanos();
    }();
    return s_value;
}

unsigned HardwareThreads()
{
    if (g_hardwareThreads) return g_hardwareThreads();
    return std::thread::hardware_concurrency();
}

size_t RandomBytes(void* buf, size_t n)
{
    if (g_randomBytes) return g_randomBytes(buf, n);
    unsigned char* p = (unsigned char*)buf;
    const size_t want = n;
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += got;
        n -= (size_t)got;
    }
    return want - n;
}

} // namespace Seams
