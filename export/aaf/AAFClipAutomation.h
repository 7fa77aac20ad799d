#pragma once
// One clip's gain automation as the session export hands it to the writers:
// 64 linear gains spread evenly from the clip's start to its end.
#include <cstdint>

struct AAFClipAutomation {
    static constexpr int kPoints = 64;
    float gains[kPoints] = {};
    uint8_t present = 0; // 1: the clip carries automation
};
