#pragma once
// The audio files the session needs that cannot be found right now, kept as
// `ui.missingSourceRows` for the Library tab. Existence checks run on a worker
// so a slow or unplugged disk never stalls a frame.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct MissingCheckWorker {
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::atomic<bool> abandoned{false};
    uint64_t stamp = 0;
    std::vector<std::pair<std::string, std::string>> jobs; // (file id, hint path)
    std::vector<std::string> missing;

    ~MissingCheckWorker();
};

extern MissingCheckWorker g_missingCheck;

// Once per frame with force false (unless a blocking job runs); with force true
// right after missing files were relinked and the stored paths refreshed: then
// the check runs at once on the calling thread.
void UpdateMissingSourcesCache(bool force);

// The clean-exit step: stops the worker before its next file and joins it.
void StopMissingSourcesCheck();

namespace MissingSources {
// Forgets everything the check remembers between calls (tests start afresh).
void ResetForTests();
// What the check calls to restore scatter layers that lost their sources;
// tests replace it, nullptr restores the real one.
extern int (*g_restoreScatterTakes)(const std::vector<int>& eventIndices);
} // namespace MissingSources
