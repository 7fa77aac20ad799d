#pragma once
// How well the library can serve each weight an event may ask for: the files
// of the pool casting would use for the event that pass its keywords, counted
// in 40 weight bands. Built inside the frame on the UI thread, so bounded:
// about 20,000 sampled files a build, no build while the keywords are being
// typed, records cached per key (least recently used out beyond 64) and the
// file pool reused while bus, filter and library totals stay the same.
// The timeline's Weight lane and the inspector's weight editor draw it.
// UI thread only.
#include <cstdint>
#include <string>
#include <vector>

struct SyncEvent;

constexpr int kCoverageBands = 40;

struct WeightCoverage {
    float values[kCoverageBands] = {}; // matching files per band / the fullest band's count
    int32_t matchedFiles = 0;          // sampled matches times the sampling step
    bool valid = false;                // matchedFiles > 0
    double builtAt = 0.0;              // UI clock, s
    // The key.
    std::string keywords;
    std::string libFilter;
    int32_t busIndex = 0;
    int64_t poolFiles = 0; // files in the included libraries at build time
    int64_t lastUse = 0;   // g_coverageUse when last returned
};

extern std::vector<WeightCoverage> g_coverage;
extern int64_t g_coverageUse;

// The event's coverage, or null: for Clip and Bed events, when no file
// matches, and while its keywords settle with nothing cached for the
// previous ones (another frame is then asked for). The record stays valid
// until the next call.
const WeightCoverage* WeightCoverageFor(const SyncEvent& event);

// Builds since the last reset (each a pass over the sampled pool), for tests
// and benches.
int64_t WeightCoverageBuildCount();
// Forgets every record, the per-event memo, the pool and the build count
// (tests, benches).
void ResetWeightCoverage();
// The band of a file's analysed weight: 0 up to 0.1, 39 from 0.9, NaN 0.
int CoverageBandOf(float weight);
