#pragma once
// Clocks, randomness and the hardware thread count, read through replaceable
// function pointers so tests can pin them. Production code calls the functions;
// only tests assign the g_ hooks (and put them back to nullptr afterwards).
#include <cstddef>
#include <cstdint>

namespace Seams {

// Seconds since the Unix epoch.
double WallSeconds();
// Monotonic seconds from an arbitrary origin.
double MonoSeconds();
// Monotonic nanoseconds from the same origin as MonoSeconds.
uint64_t MonoNanos();
// Low 32 bits of the calendar time in whole seconds, as casting mixes it into
// its draws.
uint32_t CalendarSeconds32();
// A 32-bit value drawn once per run of the program, so that seeds built from it
// differ between runs while staying fixed within one.
uint32_t RunValue();
// std::thread::hardware_concurrency, may be 0.
unsigned HardwareThreads();
// Fills buf with random bytes from the system source (getrandom), retrying
// interrupted and short reads. Returns the bytes filled: n, or fewer when the
// source failed, in which case the rest of buf is not random.
size_t RandomBytes(void* buf, size_t n);

extern double (*g_wallSeconds)();
extern double (*g_monoSeconds)();
extern uint64_t (*g_monoNanos)();
extern uint32_t (*g_runValue)();
extern unsigned (*g_hardwareThreads)();
extern size_t (*g_randomBytes)(void* buf, size_t n);

} // namespace Seams
