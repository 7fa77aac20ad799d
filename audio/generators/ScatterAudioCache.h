#pragma once
// What scatter renders reuse, in memory only: finished mixes by mix key,
// mono regions of source files at a mix rate by region key, per-slice values
// (detected notes, transient marks) by text, and spatial renders by space
// key. Mixes, regions and spatial renders each stay within a byte budget,
// evicted first in, first out; the newest entry is never evicted. Safe from
// any thread: each call holds the cache's mutex and calls nothing out.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct ScatterAudioCache {
    struct MixEntry {
        std::vector<float> left;
        std::vector<float> right; // empty when mono
        bool stereo = false;
        int32_t frames = 0;
        float levelScale = 1.0f; // what the peak guard applied
        float lufs = -1000.0f;   // until measured
        float peak = -1.0f;      // until measured
    };
    struct Region {
        double start = 0.0; // seconds into the file
        int32_t rate = 0;
        std::vector<float> samples; // mono
    };
    using MixPtr = std::shared_ptr<const MixEntry>;
    using RegionPtr = std::shared_ptr<const Region>;
    using SpacePtr = std::shared_ptr<const std::vector<std::vector<float>>>;

    static constexpr int64_t kMixBudget = 268435456;    // 256 MiB
    static constexpr int64_t kRegionBudget = 402653184; // 384 MiB
    static constexpr int64_t kSpaceBudget = 805306368;  // 768 MiB
    static constexpr size_t kMaxSliceValues = 200000;

    ScatterAudioCache();
    // Smaller budgets, so tests can fill them with small entries.
    void SetBudgetsForTest(int64_t mixBytes, int64_t regionBytes, int64_t spaceBytes);

    MixPtr FindMix(uint64_t key);
    // A key already present keeps its entry (another render stored first).
    void StoreMix(uint64_t key, MixPtr entry);
    RegionPtr FindRegion(const std::string& key);
    void StoreRegion(const std::string& key, RegionPtr region);
    // Slice values neither count as a use nor age out with the idle trim.
    std::optional<float> FindPitch(const std::string& text);
    void StorePitch(const std::string& text, float value);
    SpacePtr FindSpace(uint64_t key);
    void StoreSpace(uint64_t key, SpacePtr render);
    // Drops mixes, regions and spatial renders when nothing used the cache
    // for at least seconds (monotonic clock of platform/Seams.h).
    void TrimIdle(double seconds);
    // Everything, slice values included (a project closed or opened).
    void Clear();

    int64_t MixBytes() const;
    int64_t RegionBytes() const;
    int64_t SpaceBytes() const;
    size_t MixCount() const;
    size_t PitchCount() const;

private:
    template <class K, class P>
    struct Shelf {
        std::unordered_map<K, P> map;
        std::deque<K> order;
        int64_t bytes = 0;
        void Store(const K& key, P entry, int64_t size, int64_t budget);
        P Find(const K& key) const
        {
            auto it = map.find(key);
            return it == map.end() ? nullptr : it->second;
        }
        void Clear();
    };
    void Stamp();

    mutable std::mutex mutex;
    uint64_t lastUse = 0; // monotonic nanoseconds
    int64_t mixBudget = kMixBudget, regionBudget = kRegionBudget, spaceBudget = kSpaceBudget;
    Shelf<std::string, RegionPtr> regions;
    std::unordered_map<std::string, float> pitches;
    Shelf<uint64_t, MixPtr> mixes;
    Shelf<uint64_t, SpacePtr> spaces;
};

extern ScatterAudioCache g_scatterCache;
