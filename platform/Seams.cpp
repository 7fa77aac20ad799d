#include "platform/Seams.h"

#include <cerrno>
#include <chrono>
#include <sys/random.h>
#include <thread>

namespace Seams {

double (*g_wallSeconds)() = nullptr;
double (*g_monoSeconds)() = nullptr;
unsigned (*g_hardwareThreads)() = nullptr;
void (*g_randomBytes)(void* buf, size_t n) = nullptr;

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

unsigned HardwareThreads()
{
    if (g_hardwareThreads) return g_hardwareThreads();
    return std::thread::hardware_concurrency();
}

void RandomBytes(void* buf, size_t n)
{
    if (g_randomBytes) { g_randomBytes(buf, n); return; }
    unsigned char* p = (unsigned char*)buf;
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += got;
        n -= (size_t)got;
    }
}

} // namespace Seams
