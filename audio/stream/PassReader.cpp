/*
 * Serves private pages to a pass over a source, decoding ahead on worker threads. Get queues the
 * pages after the one asked for, then returns a held page, waits for one being loaded or decodes
 * it itself. One mutex guards the entries, queue and stamps; work wakes the workers and ready
 * wakes waiting Gets. PageHold adds a small unlocked memo in front, for a single caller at a time.
 */
#include "audio/stream/PassReader.h"

#include "audio/stream/PageHold.h"
#include "audio/stream/PagedCache.h"

#include <algorithm>

namespace Paged {

namespace {

Cache& CacheOf(const Source& s) { return s.cache ? *s.cache : Cache::Get(); }

} // namespace

PassReader::PassReader(std::shared_ptr<Source> s, int threadCount, int aheadPages)
    : source(std::move(s)), ahead(aheadPages < 2 ? 1 : aheadPages)
{
    const int n = std::min(std::max(threadCount, 0), kMaxThreads);
    // The wake takes our mutex before notifying, so a thread between its
    // cancel check and its wait cannot miss it.
    auto wake = [this] {
        { std::lock_guard<std::mutex> lock(mutex); }
        work.notify_all();
    };
    for (int i = 0; i < n; i++) {
        auto w = std::make_unique<Worker>("pass reader");
        // The worker lives on the heap, so this reference stays valid when its pointer moves into
        // the vector.
        Worker& self = *w;
        if (!self.Start([this, &self] { Work(self); }, wake))
            break; // runs with what started; with none, Get decodes everything
        threads.push_back(std::move(w));
    }
}

PassReader::~PassReader()
{
    {
        // Set under the mutex, so a worker cannot check the flag and then sleep through the
        // notify.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    work.notify_all();
    for (std::unique_ptr<Worker>& w : threads)
        w->Stop();
}

std::shared_ptr<const Page> PassReader::Get(int32_t page)
{
    if (!source || page < 0 || page >= source->pageCount)
        return nullptr;
    std::unique_lock<std::mutex> lock(mutex);
    // Queued before this thread waits or decodes, so workers can run alongside it. With ahead = 2,
    // Get(5) queues pages 6 and 7.
    AheadLocked(page + 1, page + ahead);
    for (;;) {
        // Looked up again after each wait: a failed load erases its entry, and this thread then
        // decodes the page.
        auto it = entries.find(page);
        if (it == entries.end())
            break;
        if (!it->second.loading) {
            it->second.stamp = ++stamp;
            return it->second.page;
        }
        ready.wait(lock);
    }
    entries[page].loading = true;
    lock.unlock();
    std::shared_ptr<const Page> got;
    try {
        got = CacheOf(*source).GetSync(source, page, false);
    } catch (...) {
        // Without removing the loading mark, threads waiting for this page would sleep on.
        lock.lock();
        entries.erase(page);
        ready.notify_all();
        throw;
    }
    lock.lock();
    // Trimming skips loading entries, so this one is still here. An empty result is kept too and
    // is returned again until trimmed.
    Entry& e = entries[page];
    e.page = got;
    e.loading = false;
    e.stamp = ++stamp;
    TrimLocked();
    ready.notify_all();
    return got;
}

void PassReader::AheadLocked(int32_t from, int32_t to)
{
    // With no workers nothing would drain the queue.
    if (threads.empty())
        return;
    to = std::min(to, source->pageCount - 1);
    bool added = false;
    for (int32_t p = from; p <= to; p++) {
        if (entries.count(p) || std::find(queue.begin(), queue.end(), p) != queue.end())
            continue;
        queue.push_back(p);
        added = true;
    }
    if (added)
        work.notify_all();
}

void PassReader::TrimLocked()
{
    // Drops the lowest stamp first. The map may exceed kWindow while the surplus is loading, and a
    // caller's shared pointer keeps an evicted page alive.
    while (entries.size() > kWindow) {
        auto victim = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (!it->second.loading && (victim == entries.end() || it->second.stamp < victim->second.stamp))
                victim = it;
        if (victim == entries.end())
            return;
        entries.erase(victim);
    }
}

void PassReader::Work(const Worker& self)
{
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex);
        work.wait(lock, [&] { return !queue.empty() || stopping || self.Cancelled(); });
        if (stopping || self.Cancelled())
            return; // what is still queued, Get decodes itself
        const int32_t page = queue.front();
        queue.pop_front();
        // A Get reached this page while it was queued, so decoding it here would repeat the work.
        if (entries.count(page))
            continue;
        entries[page].loading = true;
        lock.unlock();
        std::shared_ptr<const Page> got;
        try {
            got = CacheOf(*source).GetSync(source, page, false);
        } catch (...) {
            got = nullptr;
        }
        lock.lock();
        if (got) {
            Entry& e = entries[page];
            e.page = std::move(got);
            e.loading = false;
            e.stamp = ++stamp;
            TrimLocked();
        } else {
            entries.erase(page); // a later Get decodes it itself
        }
        lock.unlock();
        ready.notify_all();
    }
}

} // namespace Paged

const Paged::Page* AudioMixerState::PageHold::Get(int32_t page)
{
    // Needs no new use stamp, as the last page returned already has the highest.
    if (page == lastIndex)
        return lastPage;
    for (size_t i = 0; i < indices.size(); i++) {
        if (indices[i] != page)
            continue;
        used[i] = ++counter;
        lastIndex = page;
        lastPage = held[i].get();
        return lastPage;
    }
    size_t slot = indices.size();
    if (slot < MaxSlots()) {
        indices.push_back(page);
        held.emplace_back();
        used.push_back(0);
    } else {
        // Reuses the slot with the lowest stamp: with stamps 7, 3, 5 it is slot 1. Plain pointers
        // returned earlier for that slot's page may dangle once it is replaced.
        slot = 0;
        for (size_t i = 1; i < used.size(); i++)
            if (used[i] < used[slot])
                slot = i;
        indices[slot] = page;
    }
    if (reader)
        held[slot] = reader->Get(page);
    else if (source)
        held[slot] = Paged::CacheOf(*source).GetSync(source, page, false);
    else
        held[slot] = nullptr;
    // A null result takes a slot as well, so a failed page is not retried until its slot is
    // reused.
    used[slot] = ++counter;
    lastIndex = page;
    lastPage = held[slot].get();
    return lastPage;
}
