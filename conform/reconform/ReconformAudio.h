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

// What a file's header says: usable when it opens with frames and channels
// and is not too long to compare.
struct ReconformAudioHead {
    bool usable = false;
    uint32_t rate = 0;
    int64_t frames = 0;
};

struct ReconformAudio {
    std::map<std::string, ReconformPcm> cache; // a path that gave nothing is kept empty
    std::map<std::string, ReconformAudioHead> heads;
    int64_t loaded = 0;                        // samples held in cache
    std::vector<std::string>* notes = nullptr; // the plan's warnings, or none

    // The budgets; tests shrink them so small files reach them.
    int64_t fileFrameCap = kReconformFileFrameCap;
    int64_t sampleBudget = kReconformSampleBudget;
    // Files tried so far, so tests see a path read only once.
    int32_t filesOpened = 0;
    // Benches that fill the cache themselves, without files, keep it whole.
    bool holdAll = false;

    // The cached audio of the file, or null when the path is empty or gave no
    // usable audio. Valid until this reader is destroyed or forgets it.
    const ReconformPcm* Get(const std::string& path);
    // The file's header, read once without its samples; a file too long to
    // compare says so as Get would.
    const ReconformAudioHead& Head(const std::string& path);
    // Lets go of the samples read for path (a later Get reads them again),
    // so a return of thousands of files never holds them all.
    void Forget(const std::string& path);
    // The same for every file read so far.
    void ForgetAll();
    // Prints "[Reconform] %s\n" and appends to notes when set.
    void Note(const std::string& text);
};
