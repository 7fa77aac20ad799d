#pragma once
// Weights of the files that Clip and Bed events play directly: taken from the
// libraries when one lists the file, from earlier measurements, or measured on
// a background thread. Everything but the measurement belongs to the UI thread.
#include "platform/JoinedThread.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

extern std::unordered_map<std::string, float> g_weightCache; // key -> measured weight
extern std::set<std::string> g_weightAttempted;              // keys ever queued
extern std::mutex g_weightMtx;
extern std::vector<std::pair<std::string, float>> g_weightDone; // guarded by g_weightMtx
extern std::atomic<bool> g_weightBusy;
extern std::atomic<bool> g_weightCancel;
extern JoinedThread g_weightThread;

// One step per frame: lands finished measurements, then at most every 2 s
// looks for unset Clip and Bed weights.
void PollWeightMeasure();

// The clean-exit step: cancels the measurement and joins its thread.
void StopWeightMeasure();

namespace WeightMeasure {
// Forgets the caches and timers (tests start afresh); joins a running thread.
void ResetForTests();
// Joins a finished measurement thread (tests wait for it instead of sleeping).
void JoinForTests();
} // namespace WeightMeasure
