#pragma once
// The audio files the session needs that cannot be found right now, kept as
// `ui.missingSourceRows` for the Library tab. Existence checks run on a worker
// so a slow or unplugged disk never stalls a frame.
#include "platform/Worker.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// jobs is written before the worker starts and missing is read after Poll
// joined it, so neither needs a lock.
struct MissingCheckWorker {
    Worker worker{"missing-source check"};
    std::atomic<bool> running{false}; // a check was started and its answer not taken yet
    std::atomic<bool> abandoned{false};
    uint64_t stamp = 0;
    std::vector<std::pair<std::string, std::string>> jobs; // (file id, hint path)
    std::vector<std::string> missing;
};

extern MissingCheckWorker g_missingCheck;

// Once per frame with force false (unless a blocking job runs); with force true
// right after missing files were relinked and the stored paths refreshed: then
// the check runs at once on the calling thread.
void UpdateMissingSourcesCache(bool force);

// Stops the worker before its next file and joins it (StopAllWorkers does the
// same at exit).
void StopMissingSourcesCheck();

// Relinking missing files: the Library tab's relinks, and the completion of
// its folder search, add the files they healed to g_relinkHealed and then
// raise g_relinkPending, on the UI thread; the main window's frame refreshes
// the stored paths and rebuilds the cache when any was healed.
extern std::atomic<bool> g_relinkPending;
extern std::atomic<int32_t> g_relinkHealed;

namespace MissingSources {
// Forgets everything the check remembers between calls (tests start afresh).
void ResetForTests();
// What the check calls to restore scatter layers that lost their sources;
// tests replace it, nullptr restores the real one.
extern int (*g_restoreScatterTakes)(const std::vector<int>& eventIndices);
} // namespace MissingSources
