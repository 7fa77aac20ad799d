#pragma once
// Process-wide caches of decoded source regions, shared by every block that
// reads the same region: resampled stereo or mono reads (g_audioCache) and
// native multichannel reads (g_nativeCache). Entries are immutable once made;
// eviction only drops the cache's reference, holders keep theirs. Each cache
// is bounded by an entry count and a byte budget (least recently used goes
// first) and the audio upkeep drops entries idle for two minutes. A cache's
// mutex guards only its maps: nothing reads a file while holding it.
#include "dsp/Downmix.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct RawAudioEntry {
    std::vector<float> left;  // or the mono channel
    std::vector<float> right; // empty when mono
    bool stereo = false;
    int32_t rate = 0;         // rate of the samples
    int32_t frames = 0;       // length of left
    bool truncated = false;   // the read was cut at the long-file limit
};

struct NativeAudioEntry {
    std::vector<std::vector<float>> channels; // one per file channel, equal lengths
    std::vector<Downmix::Role> roles;         // one per channel; empty for B-format
    int32_t frames = 0;                       // length of the first channel
};

// Accounted bytes of an entry.
size_t DecodedEntryBytes(const RawAudioEntry& e);
size_t DecodedEntryBytes(const NativeAudioEntry& e);

// The shared body of both caches. Times come from Seams::MonoSeconds.
template <class Entry>
struct DecodedAudioCache {
    std::unordered_map<std::string, std::shared_ptr<const Entry>> entries;
    std::mutex mutex;
    size_t maxEntries = 0;
    size_t budgetBytes = 0;
    size_t bytes = 0;
    std::unordered_map<std::string, uint64_t> useStamp;
    uint64_t counter = 0;
    std::unordered_map<std::string, double> lastUse; // monotonic seconds

    DecodedAudioCache(size_t maxCount, size_t budget) : maxEntries(maxCount), budgetBytes(budget) {}

    // The entry under key, or empty; a hit counts as a use.
    std::shared_ptr<const Entry> Find(const std::string& key);
    // Stores entry under key (an empty entry is ignored), replacing an entry
    // of the same key and evicting the least recently used ones to fit. An
    // entry larger than the whole budget empties the cache and is kept.
    void Store(const std::string& key, std::shared_ptr<const Entry> entry);
    // With the mutex held: evicts until neededBytes more fit under the budget
    // and one more entry fits under the cap.
    void EvictLocked(size_t neededBytes);
    // Drops entries whose last use is more than `seconds` ago.
    void TrimIdle(double seconds);
    void Clear();
    size_t Count();
    size_t Bytes();

private:
    void RemoveLocked(typename decltype(entries)::iterator it);
};

struct RawAudioCache : DecodedAudioCache<RawAudioEntry> {
    static constexpr size_t kMaxEntries = 512;
    static constexpr size_t kBudgetBytes = 134217728; // 128 MiB
    RawAudioCache() : DecodedAudioCache(kMaxEntries, kBudgetBytes) {}

    // The key of a read: path, start and length in seconds to three decimals,
    // rate, stereo wanted, and the channel fallback order and interpretation
    // in force for the path, so a changed reading of the file misses.
    static std::string MakeKey(const std::string& path, float start, float length, int32_t rate, bool stereo);
};

struct NativeAudioCache : DecodedAudioCache<NativeAudioEntry> {
    static constexpr size_t kMaxEntries = 64;
    static constexpr size_t kBudgetBytes = 67108864; // 64 MiB
    NativeAudioCache() : DecodedAudioCache(kMaxEntries, kBudgetBytes) {}

    // RawAudioCache::MakeKey(path, 0, length, rate, true) + "|native".
    static std::string MakeKey(const std::string& path, float length, int32_t rate);
};

extern RawAudioCache g_audioCache;
extern NativeAudioCache g_nativeCache;

// Seconds of source a reader takes at most (180 minutes).
constexpr double kSourceReadLimitSeconds = 10800.0;
