// The alloy output cache.
#include "audio/generators/AlloyOutputCache.h"

#include "platform/Seams.h"

// Keeps finished renders in a map, with a running byte total beside it, both under one mutex.
// Store adds an entry's sample bytes to the total, and emptying the map resets it to 0. Find and
// Store stamp lastUse, which TrimIdle compares with the clock.
AlloyOutputCache g_alloyCache;

// Counts the samples alone: two channels of 48000 frames are 384000 bytes.
static int64_t EntryBytes(const AlloyCacheEntry& e)
{
    return (int64_t)(e.left.size() + e.right.size()) * (int64_t)sizeof(float);
}

bool AlloyOutputCache::Find(uint64_t key, AlloyCacheEntry& out)
{
    std::lock_guard<std::mutex> lock(mutex);
    lastUse = Seams::MonoSeconds();
    auto it = entries.find(key);
    if (it == entries.end())
        return false;
    out = it->second;
    return true;
}

void AlloyOutputCache::Store(uint64_t key, AlloyCacheEntry&& entry)
{
    std::lock_guard<std::mutex> lock(mutex);
    lastUse = Seams::MonoSeconds();
    const int64_t size = EntryBytes(entry);
    if (size > kMaxBytes)
        return;
    if (entries.size() >= kMaxEntries || bytes + size > kMaxBytes) {
        entries.clear();
        bytes = 0;
    } else if (auto it = entries.find(key); it != entries.end()) {
        // The old entry's bytes must leave the total before the erase destroys it, or replacing a
        // key would count both.
        bytes -= EntryBytes(it->second);
        entries.erase(it);
    }
    bytes += size;
    entries[key] = std::move(entry);
}

void AlloyOutputCache::TrimIdle(double seconds)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (entries.empty() || !(Seams::MonoSeconds() - lastUse >= seconds))
        return;
    entries.clear();
    bytes = 0;
}

void AlloyOutputCache::Clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
    bytes = 0;
}

size_t AlloyOutputCache::Count() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return entries.size();
}

int64_t AlloyOutputCache::Bytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
}
