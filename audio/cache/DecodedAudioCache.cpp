/*
 * Holds decoded audio in maps keyed by strings, with a use stamp, a last-use time and a byte total
 * that change together under one mutex. MakeKey turns the reading parameters into the key that
 * Find looks up and Store files under. Store makes room by dropping the lowest stamps, while
 * TrimIdle goes by the clock; both remove through RemoveLocked, which keeps the maps and the total
 * in step.
 */
#include "audio/cache/DecodedAudioCache.h"

#include "library/ChannelInterpretation.h"
#include "model/InitOrder.h"
#include "platform/NumText.h"
#include "platform/Seams.h"

RawAudioCache g_audioCache TW_INIT_ORDER(TW_INIT_DECODED_AUDIO);
NativeAudioCache g_nativeCache TW_INIT_ORDER(TW_INIT_DECODED_AUDIO);

size_t DecodedEntryBytes(const RawAudioEntry& e)
{
    // Capacity is counted rather than length, as that is the memory held: 1,000 floats of capacity
    // on each side give 8,000 + 128 bytes.
    const size_t n = (e.left.capacity() + e.right.capacity()) * sizeof(float);
    return (n & ~(size_t)3) + 128;
}

size_t DecodedEntryBytes(const NativeAudioEntry& e)
{
    size_t n = 128;
    for (const std::vector<float>& ch : e.channels)
        n += ch.capacity() * sizeof(float);
    return n;
}

template <class Entry>
std::shared_ptr<const Entry> DecodedAudioCache<Entry>::Find(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(key);
    if (it == entries.end())
        return nullptr;
    // The counter rises under the mutex, so no two stamps tie; EvictLocked goes by the stamp and
    // TrimIdle by the time.
    useStamp[key] = ++counter;
    lastUse[key] = Seams::MonoSeconds();
    return it->second;
}

template <class Entry>
void DecodedAudioCache<Entry>::RemoveLocked(typename decltype(entries)::iterator it)
{
    const size_t size = DecodedEntryBytes(*it->second);
    // Entries are const, so this is the same size that Store added. The floor at 0 keeps the
    // unsigned total from wrapping.
    bytes = bytes > size ? bytes - size : 0;
    // The side maps go first, because it->first is the key inside the node that the last erase
    // frees.
    useStamp.erase(it->first);
    lastUse.erase(it->first);
    entries.erase(it);
}

template <class Entry>
void DecodedAudioCache<Entry>::EvictLocked(size_t neededBytes)
{
    // Each pass scans for the lowest stamp. With 512 of 512 entries held, one leaves for the
    // newcomer; an entry over the budget ends the loop only once the map is empty.
    while (!entries.empty() && (bytes + neededBytes > budgetBytes || entries.size() >= maxEntries)) {
        auto oldest = entries.end();
        uint64_t best = UINT64_MAX;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            auto s = useStamp.find(it->first);
            const uint64_t stamp = s == useStamp.end() ? 0 : s->second;
            if (oldest == entries.end() || stamp < best) {
                oldest = it;
                best = stamp;
            }
        }
        RemoveLocked(oldest);
    }
}

template <class Entry>
void DecodedAudioCache<Entry>::Store(const std::string& key, std::shared_ptr<const Entry> entry)
{
    if (!entry)
        return;
    const size_t size = DecodedEntryBytes(*entry);
    std::shared_ptr<const Entry> old; // released after the mutex
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(key);
    if (it != entries.end()) {
        old = it->second;
        // Removed before EvictLocked runs, so the replaced entry's bytes and slot do not push
        // others out.
        RemoveLocked(it);
    }
    EvictLocked(size);
    entries.emplace(key, std::move(entry));
    useStamp[key] = ++counter;
    lastUse[key] = Seams::MonoSeconds();
    bytes += size;
}

template <class Entry>
void DecodedAudioCache<Entry>::TrimIdle(double seconds)
{
    const double now = Seams::MonoSeconds();
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = entries.begin(); it != entries.end();) {
        auto used = lastUse.find(it->first);
        // Taken before the removal, which invalidates only the erased iterator.
        auto next = std::next(it);
        if (used != lastUse.end() && now - used->second > seconds)
            RemoveLocked(it);
        it = next;
    }
}

template <class Entry>
void DecodedAudioCache<Entry>::Clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
    useStamp.clear();
    lastUse.clear();
    bytes = 0;
}

template <class Entry>
size_t DecodedAudioCache<Entry>::Count()
{
    std::lock_guard<std::mutex> lock(mutex);
    return entries.size();
}

template <class Entry>
size_t DecodedAudioCache<Entry>::Bytes()
{
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
}

template struct DecodedAudioCache<RawAudioEntry>;
template struct DecodedAudioCache<NativeAudioEntry>;

std::string RawAudioCache::MakeKey(const std::string& path, float start, float length, int32_t rate, bool stereo)
{
    const int interpretation = Downmix::InterpretationForPath(path);
    // Starts of 1.0001 and 1.0004 both print as 1.000 and share an entry.
    return path + Num::CFormat("|%.3f|%.3f|%d|%d|f%d|o%d|i%d", (double)start, (double)length, (int)rate, stereo ? 1 : 0, 3,
                          Downmix::g_fallbackOrder.load(std::memory_order_relaxed), interpretation);
}

std::string NativeAudioCache::MakeKey(const std::string& path, float length, int32_t rate)
{
    return RawAudioCache::MakeKey(path, 0.0f, length, rate, true) + "|native";
}
