#pragma once
// Weights of the files that Clip and Bed events play directly: taken from the
// libraries when one lists the file, from earlier measurements, or measured on
// a background thread. Everything but the measurement belongs to the UI thread.
#include "platform/Worker.h"

#include <set>
#include <string>
#include <unordered_map>
#include <utility>

struct WeightMeasureState {
    std::unordered_map<std::string, float> cache; // key -> measured weight
    std::set<std::string> attempted;              // keys ever queued
    WorkerQueue<std::pair<std::string, float>> done; // (key, weight) from the worker
    // Last, so it is stopped before what it writes into goes away.
    Worker worker{"weight measure"};
};

extern WeightMeasureState g_weightMeasure;

// One step per frame: lands finished measurements, then at most every 2 s
// looks for unset Clip and Bed weights.
void PollWeightMeasure();

// Cancels the measurement and joins its thread (StopAllWorkers does the same
// at exit).
void StopWeightMeasure();

namespace WeightMeasure {
// Forgets the caches and timers (tests start afresh); joins a running thread.
void ResetForTests();
// Joins a finished measurement thread (tests wait for it instead of sleeping).
void JoinForTests();
} // namespace WeightMeasure
