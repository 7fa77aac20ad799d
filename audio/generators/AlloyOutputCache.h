#pragma once
// Finished whole-block alloy renders kept in memory by their render key, so
// rebuilds, undo and restores after eviction do not render again. Bounded by
// an entry count and a byte budget; eviction is all or nothing. Safe from any
// thread: every call holds the cache's own mutex and takes no other lock.
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

struct AlloyCacheEntry {
    std::vector<float> left;  // N frames
    std::vector<float> right; // N frames when stereo, else empty
    bool stereo = false;
    int32_t frames = 0;
    float lower = 0.0f; // crossovers the render used, Hz
    float upper = 0.0f;
};

struct AlloyOutputCache {
    static constexpr size_t kMaxEntries = 32;
    static constexpr int64_t kMaxBytes = 268435456; // 256 MiB, also the largest entry

    // Copies the entry into out (it stays cached); false when absent. Counts
    // as a use.
    bool Find(uint64_t key, AlloyCacheEntry& out);
    // Keeps the entry under key, replacing one with the same key. An entry
    // over the budget is not kept; one that would pass the entry limit or the
    // budget empties the cache first. Counts as a use.
    void Store(uint64_t key, AlloyCacheEntry&& entry);
    // Empties the cache when it has not been used for at least seconds (by
    // the monotonic clock of platform/Seams.h). Not itself a use.
    void TrimIdle(double seconds);
    void Clear();

    size_t Count() const;
    int64_t Bytes() const;

private:
    mutable std::mutex mutex;
    std::unordered_map<uint64_t, AlloyCacheEntry> entries;
    int64_t bytes = 0;
    double lastUse = 0.0;
};

extern AlloyOutputCache g_alloyCache;
