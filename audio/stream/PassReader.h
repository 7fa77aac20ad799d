#pragma once
// Sequential read-ahead over one source for a background pass (streamed
// analyses, region pitch, the paged fill walk): up to six decoding threads of
// its own and a window of at most 24 private pages, so a pass over a long
// source neither waits page by page nor floods the page cache's resident set.
// Pages are private decodes (never published) and live until their last
// holder lets go.
#include "audio/stream/PagedSource.h"
#include "platform/Worker.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Paged {

struct PassReader {
    static constexpr int kMaxThreads = 6;
    static constexpr size_t kWindow = 24;

    struct Entry {
        std::shared_ptr<const Page> page; // empty after a failed load by Get
        bool loading = false;
        uint64_t stamp = 0;
    };

    std::shared_ptr<Source> source;
    int32_t ahead = 1;
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable ready;
    std::unordered_map<int32_t, Entry> entries;
    std::deque<int32_t> queue;
    uint64_t stamp = 0;
    bool stopping = false;
    // Workers, so the clean-exit step stops them even while a pass runs.
    std::vector<std::unique_ptr<Worker>> threads;

    PassReader(std::shared_ptr<Source> source, int threads, int ahead);
    PassReader(const PassReader&) = delete;
    PassReader& operator=(const PassReader&) = delete;
    ~PassReader();

    // The page, decoded once however many threads ask; empty when out of
    // range or it could not be decoded. May wait for a reader thread or
    // decode on the calling thread.
    std::shared_ptr<const Page> Get(int32_t page);

private:
    void AheadLocked(int32_t from, int32_t to);
    void TrimLocked();
    void Work(const Worker& self);
};

} // namespace Paged
