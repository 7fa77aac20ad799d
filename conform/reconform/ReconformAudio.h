#pragma once
// The planner's reader of audio for sample comparisons: a file's first
// channel read once per planning run and kept, and files (or a run) that
// would take too much memory refused so their clips fall back to being placed
// by their edges. One lives for one planning run on the reconform job's
// thread; it has no lock.
#include "conform/reconform/ReconformPlan.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One file of more frames than this is refused.
constexpr int64_t kReconformFileFrameCap = int64_t(1) << 28;
// The samples one run may hold in all.
constexpr int64_t kReconformSampleBudget = int64_t(1) << 29;
// Samples over all channels in one read, about 4 MiB of buffer.
constexpr int64_t kReconformReadPieceSamples = int64_t(1) << 20;

struct ReconformAudio {
    std::map<std::string, ReconformPcm> cache; // a path that gave nothing is kept empty
    int64_t loaded = 0;                        // samples held in cache
    std::vector<std::string>* notes = nullptr; // the plan's warnings, or none

    // The budgets; tests shrink them so small files reach them.
    int64_t fileFrameCap = kReconformFileFrameCap;
    int64_t sampleBudget = kReconformSampleBudget;
    // Files tried so far, so tests see a path read only once.
    int32_t filesOpened = 0;

    // The cached audio of the file, or null when the path is empty or gave no
    // usable audio. Valid until this reader is destroyed.
    const ReconformPcm* Get(const std::string& path);
    // Prints "[Reconform] %s\n" and appends to notes when set.
    void Note(const std::string& text);
};
