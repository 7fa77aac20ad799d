#pragma once
// GUIDs of one written REAPER project: a 64-bit Mersenne Twister seeded once
// from the system's random source, so two projects never share identifiers
// while one project's are drawn in a fixed order. One thread per maker.
#include <cstdint>
#include <random>
#include <string>

struct RppGuidMaker {
    std::mt19937_64 gen;

    // Seeds from one 32-bit value of Seams::RandomBytes (the clock when the
    // source fails, so a failure never gives every project the same GUIDs).
    RppGuidMaker();
    explicit RppGuidMaker(uint32_t seed) : gen(seed) {}

    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from two draws, upper case.
    std::string Next();
};
