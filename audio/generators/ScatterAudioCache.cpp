/*
 * Keeps finished scatter audio for reuse, so a caller can look up a key and store a render only on
 * a miss. Entries are shared pointers to const data: eviction drops only the cache's own
 * reference, and a caller still holding one can go on reading it. The three shelves share one
 * eviction routine and one time of last use, which lookups renew even when they miss. The idle
 * trim reads that time.
 */
#include "audio/generators/ScatterAudioCache.h"

#include "platform/Seams.h"

ScatterAudioCache g_scatterCache;

namespace {

uint64_t Now() { return Seams::MonoNanos(); }

// Counts sample data only, at 4 bytes a float: one stereo second at 48000 is 384000 bytes. A null
// entry counts as 0.
int64_t SizeOf(const ScatterAudioCache::MixPtr& m)
{
    return m ? (int64_t)(m->left.size() + m->right.size()) * 4 : 0;
}
int64_t SizeOf(const ScatterAudioCache::RegionPtr& r) { return r ? (int64_t)r->samples.size() * 4 : 0; }
int64_t SizeOf(const ScatterAudioCache::SpacePtr& s)
{
    int64_t n = 0;
    if (s)
        for (const std::vector<float>& c : *s)
            n += (int64_t)c.size() * 4;
    return n;
}

} // namespace

// Starts the idle time at construction instead of at the clock's zero.
ScatterAudioCache::ScatterAudioCache() : lastUse(Now()) {}

template <class K, class P>
void ScatterAudioCache::Shelf<K, P>::Store(const K& key, P entry, int64_t size, int64_t budget)
{
    // Leaving before bytes and order change keeps one order entry per key and the total exact.
    if (map.count(key))
        return;
    bytes += size;
    map.emplace(key, std::move(entry));
    order.push_back(key);
    // Oldest first; the entry just stored stays even when it alone is over.
    while (bytes > budget && order.size() >= 2) {
        // With a budget of 100, storing 50 after 60 makes 110, so the 60 goes and 50 remains. The
        // size is measured again here, which matches what was added because entries are const.
        auto it = map.find(order.front());
        if (it != map.end()) {
            bytes -= SizeOf(it->second);
            map.erase(it);
        }
        order.pop_front();
    }
}

template <class K, class P>
void ScatterAudioCache::Shelf<K, P>::Clear()
{
    map.clear();
    order.clear();
    bytes = 0;
}

// Evicts nothing by itself; a shelf shrinks at its next store of a new key.
void ScatterAudioCache::SetBudgetsForTest(int64_t mixBytes, int64_t regionBytes, int64_t spaceBytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    mixBudget = mixBytes;
    regionBudget = regionBytes;
    spaceBudget = spaceBytes;
}

// The caller must hold the mutex, as lastUse is a plain integer.
void ScatterAudioCache::Stamp() { lastUse = Now(); }

ScatterAudioCache::MixPtr ScatterAudioCache::FindMix(uint64_t key)
{
    std::lock_guard<std::mutex> lock(mutex);
    Stamp();
    return mixes.Find(key);
}

void ScatterAudioCache::StoreMix(uint64_t key, MixPtr entry)
{
    // Measured before the entry is moved away, and outside the lock to keep it short.
    const int64_t size = SizeOf(entry);
    std::lock_guard<std::mutex> lock(mutex);
    Stamp();
    mixes.Store(key, std::move(entry), size, mixBudget);
}

ScatterAudioCache::RegionPtr ScatterAudioCache::FindRegion(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex);
    Stamp();
    return regions.Find(key);
}

void ScatterAudioCache::StoreRegion(const std::string& key, RegionPtr region)
{
    const int64_t size = SizeOf(region);
    std::lock_guard<std::mutex> lock(mutex);
    Stamp();
    regions.Store(key, std::move(region), size, regionBudget);
}

std::optional<float> ScatterAudioCache::FindPitch(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = pitches.find(text);
    if (it == pitches.end())
        return std::nullopt;
    return it->second;
}

void ScatterAudioCache::StorePitch(const std::string& text, float value)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Past the limit the whole map is dropped, as it keeps no order to evict by. The test comes
    // before the insert, so it can reach kMaxSliceValues + 1.
    if (pitches.size() > kMaxSliceValues)
        pitches.clear();
    pitches[text] = value;
}

ScatterAudioCache::SpacePtr ScatterAudioCache::FindSpace(uint64_t key)
{
    std::lock_guard<std::mutex> lock(mutex);
    Stamp();
    return spaces.Find(key);
}

void ScatterAudioCache::StoreSpace(uint64_t key, SpacePtr render)
{
    const int64_t size = SizeOf(render);
    std::lock_guard<std::mutex> lock(mutex);
    Stamp();
    spaces.Store(key, std::move(render), size, spaceBudget);
}

void ScatterAudioCache::TrimIdle(double seconds)
{
    // The clock is read under the lock, so no other thread can stamp a later time in between and
    // wrap the unsigned difference.
    std::lock_guard<std::mutex> lock(mutex);
    // In whole nanoseconds, so the boundary is exact.
    if ((double)(Now() - lastUse) < seconds * 1e9)
        return;
    spaces.Clear();
    regions.Clear();
    mixes.Clear();
}

void ScatterAudioCache::Clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    spaces.Clear();
    regions.Clear();
    mixes.Clear();
    pitches.clear();
}

int64_t ScatterAudioCache::MixBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return mixes.bytes;
}
int64_t ScatterAudioCache::RegionBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return regions.bytes;
}
int64_t ScatterAudioCache::SpaceBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return spaces.bytes;
}
size_t ScatterAudioCache::MixCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return mixes.map.size();
}
size_t ScatterAudioCache::PitchCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return pitches.size();
}
