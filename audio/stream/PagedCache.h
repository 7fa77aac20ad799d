#pragma once
// The process-wide page cache: a bounded set of decoded pages of long sources
// kept resident around the playhead. The UI thread's audio upkeep asks for
// pages with deadlines (Want) and runs the housekeeping (Pump, once per
// frame); two reader threads decode requests earliest deadline first; the
// audio thread reads published pages through Source::Live without a lock.
// A page taken out of a table is freed only when no render can still see it:
// when no render is inside, or the render epoch has moved past the value
// recorded when it was taken out.
//
// Background passes that need every page once (analyses, fill walks, export)
// decode private copies through GetSync/AtSync or a PassReader and leave the
// resident set alone.
#include "audio/stream/PagedCounters.h"
#include "audio/stream/PagedSource.h"
#include "platform/Worker.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Paged {

struct Cache {
    struct Req {
        std::weak_ptr<Source> source; // a queued request never keeps a source alive
        int32_t page = 0;
        double deadline = 0.0; // seconds until needed; smaller is more urgent
    };
    struct Deferred {
        std::shared_ptr<const Page> page;
        uint64_t epoch = 0; // AudioEpoch when the page was unpublished
    };
    struct Stats {
        uint64_t residentBytes = 0, budgetBytes = 0, residentPages = 0, sources = 0, queued = 0, pagesRead = 0,
                 missed = 0;
    };

    uint64_t budgetBytes = 268435456; // 256 MiB
    uint64_t idleTicks = 600;         // pumps a page may go unwanted even under budget
    std::atomic<uint64_t> residentBytes{0};
    std::atomic<uint64_t> pagesRead{0};

    std::mutex mutex;
    std::condition_variable work;
    std::deque<Req> queue;
    // Workers, so the clean-exit step stops them before the globals they
    // decode with go away; a stopped reader is started again by the next want.
    std::vector<std::unique_ptr<Worker>> readers;
    std::vector<Deferred> deferred;
    std::unordered_map<std::string, std::weak_ptr<Source>> sources;
    uint64_t tick = 1;
    bool stopping = false;
    int readerCount = 2; // tests may start fewer (0: nothing is decoded in the background)

    // The process's cache, created on first use.
    static Cache& Get();

    Cache() = default;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    ~Cache();

    // The shared source of a file with these settings, opened on first
    // request and again when the file changed on disk; empty when it cannot
    // be streamed with them. UI and worker threads.
    std::shared_ptr<Source> Acquire(const std::string& path, int32_t mixRate, bool stereo, Kind kind,
                                    int64_t capFrames);
    // Lists a source opened elsewhere (tests with fake sources) under key.
    void Adopt(const std::string& key, const std::shared_ptr<Source>& source);

    // UI thread: asks for the pages under [beginFrame, endFrame) to be
    // resident within `deadline` seconds, and keeps resident ones wanted.
    void Want(const std::shared_ptr<Source>& source, int64_t beginFrame, int64_t endFrame, double deadline);
    // UI thread, once per main-window frame (or upkeep timer tick): frees
    // what renders can no longer see, drops idle pages and trims to the
    // budget. minIdle: pumps within which a wanted page is never dropped.
    void Pump(uint64_t minIdle);
    Stats Snapshot();

    // A page decoded on the calling thread, or the resident one. With
    // publish false the cache keeps nothing new. Empty on failure.
    std::shared_ptr<const Page> GetSync(const std::shared_ptr<Source>& source, int32_t page, bool publish);
    // One sample through the caller's one-page memo; 0 on any failure.
    float AtSync(const std::shared_ptr<Source>& source, int channel, int64_t frame,
                 std::shared_ptr<const Page>& heldPage, int& heldIndex);

    // Takes the most urgent request, decodes it and publishes the page (what
    // each reader thread does in a loop); false when nothing was queued.
    // Tests with readerCount 0 call it to serve requests in order.
    bool ServeOne();

    // Mutex held.
    void PublishLocked(Source& source, int32_t page, std::shared_ptr<const Page> p);
    void UnpublishLocked(Source& source, int32_t page);

private:
    void StartReadersLocked();
    void ReaderLoop(const Worker& self);
};

// The audio upkeep's page-cache step, for the UI thread once per main-window
// frame (and per upkeep-timer tick while no frame is drawn): frees pages no
// render can see, drops pages idle past the cache's limit and trims to the
// budget, never touching pages wanted within the last 120 calls.
constexpr uint64_t kUpkeepMinIdle = 120;
void PumpOnFrame();

} // namespace Paged
