/*
 * Replaces the platform seams with functions that return fixed values. A pin stores its values in
 * file-wide atomics and points the seam at a reader of them; its destructor sets the seam back to
 * null. Because the values are shared, a second pin of the same seam overwrites the first, and
 * whichever ends first unpins both.
 */
#include "tests/support/SeamPins.h"

#include "platform/Seams.h"

#include <atomic>

namespace SeamPins {

// Read from worker threads while the test thread may advance them.
static std::atomic<double> s_wall{0.0};
static std::atomic<double> s_mono{0.0};
static std::atomic<uint32_t> s_run{0};
static std::atomic<unsigned> s_threads{0};

static double PinnedWall() { return s_wall.load(); }
static double PinnedMono() { return s_mono.load(); }
static uint64_t PinnedMonoNanos() { return (uint64_t)(s_mono.load() * 1e9); }
static uint32_t PinnedRun() { return s_run.load(); }
static unsigned PinnedThreads() { return s_threads.load(); }

Clocks::Clocks(double wallSeconds, double monoSeconds, uint32_t runValue)
{
    // Values go in before the seams are switched, so a reader never gets those of an earlier pin.
    s_wall.store(wallSeconds);
    s_mono.store(monoSeconds);
    s_run.store(runValue);
    Seams::g_wallSeconds = PinnedWall;
    Seams::g_monoSeconds = PinnedMono;
    Seams::g_monoNanos = PinnedMonoNanos;
    Seams::g_runValue = PinnedRun;
}

Clocks::~Clocks()
{
    Seams::g_wallSeconds = nullptr;
    Seams::g_monoSeconds = nullptr;
    Seams::g_monoNanos = nullptr;
    Seams::g_runValue = nullptr;
}

void Clocks::Advance(double seconds)
{
    // Load and store are separate steps, so only one thread may advance at a time.
    s_wall.store(s_wall.load() + seconds);
    s_mono.store(s_mono.load() + seconds);
}

void Clocks::SetRunValue(uint32_t v) { s_run.store(v); }

HardwareThreads::HardwareThreads(unsigned count)
{
    s_threads.store(count);
    Seams::g_hardwareThreads = PinnedThreads;
}

HardwareThreads::~HardwareThreads() { Seams::g_hardwareThreads = nullptr; }

static std::atomic<uint32_t> s_random{0};
static std::atomic<bool> s_randomFails{false};

static size_t PinnedRandomBytes(void* buf, size_t n)
{
    // Zero bytes written is how a failing source reports itself; the buffer stays untouched.
    if (s_randomFails.load())
        return 0;
    const uint32_t v = s_random.load();
    unsigned char* out = (unsigned char*)buf;
    // Lowest byte first, whatever the machine's byte order: 0x11223344 gives 44 33 22 11 44 and so
    // on.
    for (size_t i = 0; i < n; i++)
        out[i] = (unsigned char)(v >> (8 * (i % 4)));
    return n;
}

RandomBytes::RandomBytes(uint32_t value, bool fail)
{
    s_random.store(value);
    s_randomFails.store(fail);
    Seams::g_randomBytes = PinnedRandomBytes;
}

RandomBytes::~RandomBytes() { Seams::g_randomBytes = nullptr; }

} // namespace SeamPins
