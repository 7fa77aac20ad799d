#pragma once
// One sound file opened for reading page by page at the mix rate, with a
// fixed channel plan (folded to stereo, summed to mono, B-format decoded, or
// native multichannel). Sources are shared: Paged::Cache::Acquire hands the
// same source to everyone asking for one file with the same settings while
// one of them holds it and the file has not changed on disk. The page table
// lives here but belongs to the page cache: its mutex guards pages, lastUse
// and queued; livePages is the audio thread's lock-free mirror.
#include "audio/stream/PagedPage.h"
#include "dsp/Downmix.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct SourceFile;
namespace Lanczos16 {
struct Plan;
}

namespace Paged {

struct Cache;

enum Kind : int32_t { Mix = 0, Native = 1 };

// A source reads at most three hours of its file.
constexpr int64_t kMaxSourceSeconds = 10800;

struct Source {
    std::string path;
    int32_t mixRate = 0;
    bool stereo = false;
    Kind kind = Mix;
    int64_t capFrames = 0; // source frames read at most when positive
    int32_t fallbackOrder = 0;  // channel order for unlabelled files, as keyed
    int32_t interpretation = 0; // the path's channel interpretation, as keyed

    bool opened = false;
    int32_t srcRate = 0;
    int32_t srcChannels = 0;
    int32_t outChannels = 0;
    int64_t srcFrames = 0;
    int64_t frames = 0; // length in mix-rate frames
    double ratio = 1.0;
    const Lanczos16::Plan* plan = nullptr; // shared for the life of the process
    bool resample = false;
    Downmix::Layout layout;
    std::vector<Downmix::Role> roles; // Native: the role of each output channel
    std::string key;                  // settings suffix of the cache key
    uint64_t fileSize = 0;
    int64_t modTime = 0;
    Cache* cache = nullptr; // the cache whose mutex guards the page table

    // Page table (Cache mutex), pageCount long.
    int32_t pageCount = 0;
    std::vector<std::shared_ptr<const Page>> pages;
    std::unique_ptr<std::atomic<const Page*>[]> livePages;
    std::vector<uint64_t> lastUse;
    std::vector<uint8_t> queued;

    // Idle open handles, at most three, with the Seams::MonoSeconds time
    // each was given back.
    struct Handle {
        SourceFile* file = nullptr;
        double returned = 0.0;
    };
    std::mutex handleMutex;
    std::vector<Handle> handles;

    // Tests: when set, Decode fills pages from this instead of the file.
    std::function<bool(int32_t page, Page& out)> fakeDecode;

    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source();

    // The settings suffix "|rate|stereo|kind|f3|o<order>|i<interp>|c<cap>".
    static std::string KeySuffix(int32_t mixRate, bool stereo, Kind kind, int32_t fallbackOrder,
                                 int32_t interpretation, int64_t capFrames);
    // The file's size and modification time; false when either cannot be read.
    static bool Stamp(const std::string& path, uint64_t& size, int64_t& modTime);
    // Reads the header and sets the channel and resampling plan and the page
    // table. Called by Acquire only (and by tests).
    bool Open();
    // Sizes an empty page table of `frameCount` frames and marks the source
    // opened: for tests with a fake decoder.
    void OpenFake(int64_t frameCount, int channels, int rate);
    // Decodes one page into out, reusing its memory when it fits. Any thread
    // but the audio thread; never under the cache mutex.
    bool Decode(int32_t page, Page& out);
    void GiveHandle(SourceFile* handle);
    // Closes pooled handles given back at least `seconds` ago.
    void CloseIdle(double seconds);
    // Tests: handles pooled now.
    size_t PooledHandles();

    // Audio thread: the published page, or null. Lock-free.
    const Page* Live(int32_t page) const
    {
        if ((uint32_t)page >= (uint32_t)pageCount)
            return nullptr;
        return livePages[(size_t)page].load(std::memory_order_seq_cst);
    }
};

} // namespace Paged
