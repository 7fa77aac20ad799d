#pragma once
// One clip's gain automation as the session export hands it to the writers:
// 64 linear gain factors spread evenly from the clip's start to its end,
// the clip's own gain not included. A new record is all zeros: no
// automation.
#include <cstdint>

struct AAFClipAutomation {
    static constexpr int kPoints = 64;
    float factors[kPoints] = {}; // factor i lies at i / 63 of the clip's length
    bool present = false;        // false: the factors are ignored
};
