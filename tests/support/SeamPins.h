#pragma once
// Scoped pins of the platform seams (clocks, the run value, the hardware
// thread count, the random source) for tests and benchmarks. Each pin restores the real source
// when it goes out of scope; pins are not nested for the same seam.
#include <cstdint>

namespace SeamPins {

// Calendar time, monotonic time and the run value, fixed until Advance.
struct Clocks {
    explicit Clocks(double wallSeconds = 1700000000.0, double monoSeconds = 1000.0, uint32_t runValue = 0x2545F491u);
    ~Clocks();
    Clocks(const Clocks&) = delete;
    Clocks& operator=(const Clocks&) = delete;
    // Moves both clocks forward.
    void Advance(double seconds);
    void SetRunValue(uint32_t v);
};

// The hardware thread count the program sees.
struct HardwareThreads {
    explicit HardwareThreads(unsigned count);
    ~HardwareThreads();
    HardwareThreads(const HardwareThreads&) = delete;
    HardwareThreads& operator=(const HardwareThreads&) = delete;
};

// The system random source: every read gives the low bytes of value first,
// then repeats them. A failing pin (fail = true) fills nothing.
struct RandomBytes {
    explicit RandomBytes(uint32_t value, bool fail = false);
    ~RandomBytes();
    RandomBytes(const RandomBytes&) = delete;
    RandomBytes& operator=(const RandomBytes&) = delete;
};

} // namespace SeamPins
