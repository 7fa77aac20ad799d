/*
 * Serves decoded audio as pages: reader threads decode what was asked for ahead of need, and the
 * audio thread sees a page only through a published pointer. Acquire hands out a shared source,
 * Want queues a frame range of it, and a reader takes the request with the earliest deadline,
 * decodes it and publishes the result. Pump withdraws idle pages, and the oldest ones when over
 * budget. A withdrawn page is parked with the render epoch and released by a later Pump, once no
 * render can still hold its pointer. One mutex guards queue, source map and page slots; decoding
 * runs outside it.
 */
#include "audio/stream/PagedCache.h"

#include "library/ChannelInterpretation.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>

namespace Paged {

// [SECTION] page memory

PageMem& PageMem::P()
{
    static PageMem* s_pool = new PageMem; // never destroyed: pages may outlive statics
    return *s_pool;
}

// Returns zeroed memory, or null for zero bytes or a failed mapping. A pooled block is reused only
// when its size matches exactly.
void* PageMem::Alloc(size_t bytes)
{
    if (bytes == 0)
        return nullptr;
    PageMem& m = P();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        for (size_t i = 0; i < m.free.size(); i++) {
            if (m.free[i].bytes != bytes)
                continue;
            void* p = m.free[i].p;
            // Order in the list does not matter, so the last entry fills the gap instead of
            // shifting the rest.
            m.free[i] = m.free.back();
            m.free.pop_back();
            m.pooledBytes -= bytes;
            // A recycled block still holds old samples, while a new anonymous mapping is zero
            // already; clearing here makes both look the same to the caller.
            std::memset(p, 0, bytes);
            return p;
        }
    }
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// The size must be the one passed to Alloc, because both the pool lookup and munmap rely on it.
// Blocks that would push the pool past kPoolBytes go back to the system.
void PageMem::Free(void* p, size_t bytes)
{
    if (!p)
        return;
    PageMem& m = P();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (m.pooledBytes + bytes <= kPoolBytes) {
            m.free.push_back({p, bytes});
            m.pooledBytes += bytes;
            return;
        }
    }
    munmap(p, bytes);
}

size_t PageMem::PooledBytes()
{
    PageMem& m = P();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.pooledBytes;
}

// Unmaps only the pooled blocks; memory still handed out is untouched. The list is swapped out
// first so the system calls run without the lock.
void PageMem::Drain()
{
    PageMem& m = P();
    std::vector<Free_> all;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        all.swap(m.free);
        m.pooledBytes = 0;
    }
    for (const Free_& f : all)
        munmap(f.p, f.bytes);
}

// [SECTION] the cache

void PumpOnFrame() { Cache::Get().Pump(kUpkeepMinIdle); }

Cache& Cache::Get()
{
    static Cache s_cache;
    return s_cache;
}

Cache::~Cache()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Once this is set under the lock, Want starts no more readers, so the list below can be
        // walked without the mutex. It must not be held there, since the wake callback given to
        // each worker takes it too.
        stopping = true;
    }
    work.notify_all();
    for (std::unique_ptr<Worker>& w : readers)
        w->Stop();
    // Declared outside the locked block so that the pages and requests swapped into them are
    // destroyed after the unlock.
    std::vector<Deferred> d;
    std::deque<Req> q;
    std::unordered_map<std::string, std::weak_ptr<Source>> m;
    {
        std::lock_guard<std::mutex> lock(mutex);
        d.swap(deferred);
        q.swap(queue);
        m.swap(sources);
    }
}

// Returns the live source for the same path and settings, or opens a new one; null when opening
// fails, in which case nothing is stored and the next call tries again. The map holds weak
// references, so the caller's pointer is what keeps a source alive.
std::shared_ptr<Source> Cache::Acquire(const std::string& path, int32_t mixRate, bool stereo, Kind kind,
                                       int64_t capFrames)
{
    // The interpretation map's mutex is taken and released before ours.
    const int32_t interp = Downmix::InterpretationForPath(path);
    const int32_t order = Downmix::g_fallbackOrder.load(std::memory_order_relaxed);
    const std::string suffix = Source::KeySuffix(mixRate, stereo, kind, order, interp, capFrames);
    const std::string key = path + suffix;

    // Held through the lookup and the opening, so two threads asking for the same key cannot each
    // open a source.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sources.find(key);
    if (it != sources.end()) {
        if (std::shared_ptr<Source> live = it->second.lock()) {
            uint64_t size = 0;
            int64_t mt = 0;
            // A file that can no longer be stamped (deleted) keeps its source:
            // blocks built on it go on playing what is still readable.
            if (!Source::Stamp(path, size, mt) || (size == live->fileSize && mt == live->modTime))
                return live;
        }
    }
    auto s = std::make_shared<Source>();
    s->path = path;
    s->mixRate = mixRate;
    s->stereo = stereo;
    s->kind = kind;
    s->capFrames = capFrames;
    s->fallbackOrder = order;
    s->interpretation = interp;
    s->key = suffix;
    s->cache = this;
    if (!s->Open())
        return nullptr;
    // Overwrites an expired entry or one whose file changed size or time. Holders of the earlier
    // source keep it; later calls get this one.
    sources[key] = s;
    return s;
}

void Cache::Adopt(const std::string& key, const std::shared_ptr<Source>& source)
{
    std::lock_guard<std::mutex> lock(mutex);
    source->cache = this;
    sources[key] = source;
}

void Cache::Want(const std::shared_ptr<Source>& source, int64_t beginFrame, int64_t endFrame, double deadline)
{
    if (!source || !source->opened)
        return;
    // The range is half open and clipped to the source: -100 to 50 becomes 0 to 50, and an empty
    // result queues nothing.
    const int64_t b = std::max<int64_t>(beginFrame, 0);
    const int64_t e = std::min<int64_t>(endFrame, source->frames);
    if (b >= e)
        return;
    bool appended = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Source& s = *source;
        // Using the last frame, not the end, keeps a range that stops exactly on a page boundary
        // from asking for the page after it.
        const int32_t p0 = (int32_t)(b >> kPageShift), p1 = (int32_t)((e - 1) >> kPageShift);
        for (int32_t p = p0, k = 0; p <= p1; p++, k++) {
            // Stamped before the skip below, so a page that is already resident also counts as
            // used and does not age out.
            s.lastUse[(size_t)p] = tick;
            if (s.pages[(size_t)p] || s.queued[(size_t)p])
                continue;
            s.queued[(size_t)p] = 1;
            // Later pages get slightly later deadlines, so a range is read in order: with deadline
            // 2.0 its first three pages get 2.000, 2.001 and 2.002.
            queue.push_back({source, p, deadline + 0.001 * k});
            appended = true;
        }
        if (!stopping)
            StartReadersLocked();
    }
    if (appended)
        work.notify_all();
}

void Cache::StartReadersLocked()
{
    // The wake takes our mutex before notifying, so a reader between its
    // cancel check and its wait cannot miss it.
    auto wake = [this] {
        { std::lock_guard<std::mutex> lock(mutex); }
        work.notify_all();
    };
    for (int i = 0; i < readerCount; i++) {
        if (i == (int)readers.size())
            readers.push_back(std::make_unique<Worker>("page reader"));
        // The reference stays valid when the vector grows, because each worker lives on the heap
        // behind its unique_ptr.
        Worker& w = *readers[(size_t)i];
        if (w.Running())
            continue;
        if (!w.Start([this, &w] { ReaderLoop(w); }, wake))
            break; // runs with the readers started so far
    }
}

void Cache::ReaderLoop(const Worker& self)
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            work.wait(lock, [&] { return !queue.empty() || stopping || self.Cancelled(); });
            if (stopping || self.Cancelled())
                return;
        }
        // The lock was released after the wait, so another reader may have taken the request;
        // ServeOne then finds the queue empty and the loop waits again.
        ServeOne();
    }
}

// Returns false only when the queue was empty. A request whose source is gone or whose decode
// failed still counts as handled.
bool Cache::ServeOne()
{
    Req req;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (queue.empty())
            return false;
        // Earliest deadline; ties go to the request queued first.
        size_t best = 0;
        for (size_t i = 1; i < queue.size(); i++)
            if (queue[i].deadline < queue[best].deadline)
                best = i;
        req = std::move(queue[best]);
        queue.erase(queue.begin() + (ptrdiff_t)best);
    }
    std::shared_ptr<Source> src = req.source.lock();
    if (!src)
        return true;
    std::shared_ptr<Page> page;
    // An exception must not skip the end of this function: the queued flag would stay set and Want
    // would pass over the page from then on.
    try {
        page = std::make_shared<Page>();
        if (src->Decode(req.page, *page))
            pagesRead.fetch_add(1);
        else
            page.reset();
    } catch (...) {
        page.reset();
    }
    std::shared_ptr<const Page> spare; // freed after the unlock
    {
        std::lock_guard<std::mutex> lock(mutex);
        Source& s = *src;
        // GetSync may have filled the slot while this decode ran unlocked; the page already there
        // stays and this copy is dropped.
        if (page && !s.pages[(size_t)req.page])
            PublishLocked(s, req.page, std::move(page));
        else
            spare = std::move(page);
        // Cleared after a failure too, so a later Want can queue the page again.
        s.queued[(size_t)req.page] = 0;
    }
    // src goes here, outside the lock: a source whose last holder let go
    // while its page was decoding is destroyed now.
    return true;
}

// The caller holds the mutex. The slot owns the page, and the live pointer is a bare copy of its
// address for the audio thread.
void Cache::PublishLocked(Source& s, int32_t p, std::shared_ptr<const Page> page)
{
    const uint64_t bytes = page ? page->Accounted() : 0;
    const Page* raw = page.get();
    std::shared_ptr<const Page> old = std::move(s.pages[(size_t)p]);
    s.pages[(size_t)p] = std::move(page);
    s.queued[(size_t)p] = 0;
    // Published only once fully decoded: the audio thread sees either no
    // pointer or a complete page.
    s.livePages[(size_t)p].store(raw, std::memory_order_seq_cst);
    residentBytes.fetch_add(bytes);
    if (old) {
        // Not reached by the readers (they fill empty slots only); a
        // replaced page still waits out the renders.
        deferred.push_back({std::move(old), AudioEpoch.load(std::memory_order_seq_cst)});
    }
}

void Cache::UnpublishLocked(Source& s, int32_t p)
{
    std::shared_ptr<const Page> page = std::move(s.pages[(size_t)p]);
    s.pages[(size_t)p] = nullptr;
    s.livePages[(size_t)p].store(nullptr, std::memory_order_seq_cst);
    if (!page)
        return;
    const uint64_t bytes = page->Accounted();
    uint64_t cur = residentBytes.load();
    // Subtracts at most what is there, so the unsigned total cannot wrap: 300 bytes off a total of
    // 100 gives 0. A failed exchange reloads cur and the loop tries again.
    while (!residentBytes.compare_exchange_weak(cur, cur - std::min(cur, bytes))) {
    }
    // The epoch after the pointer is gone, not the one the pump began with: a
    // render that began after that read may have loaded the pointer and be
    // inside still, and it is this value it must move past.
    deferred.push_back({std::move(page), AudioEpoch.load(std::memory_order_seq_cst)});
}

void Cache::Pump(uint64_t minIdle)
{
    struct Cand {
        Source* source;
        int32_t page;
        uint64_t lastUse;
    };
    std::vector<std::shared_ptr<const Page>> freeing;
    std::vector<std::shared_ptr<Source>> live;
    std::vector<std::shared_ptr<Source>> closeIdle;
    {
        std::lock_guard<std::mutex> lock(mutex);
        tick++;
        // Epoch first, then the inside count: a render that could still hold
        // an unpublished pointer began before the unpublish and bumps the
        // epoch when it ends.
        const uint64_t E = AudioEpoch.load(std::memory_order_seq_cst);
        const int32_t n = AudioInside.load(std::memory_order_seq_cst);
        for (size_t i = 0; i < deferred.size();) {
            // With a render inside, a page parked at epoch 7 stays while the epoch is still 7 and
            // goes once it reads 8. With no render inside, it goes at once.
            if (n > 0 && deferred[i].epoch == E) {
                i++;
                continue;
            }
            freeing.push_back(std::move(deferred[i].page));
            deferred[i] = std::move(deferred.back());
            deferred.pop_back();
        }

        uint64_t sum = 0;
        for (auto it = sources.begin(); it != sources.end();) {
            std::shared_ptr<Source> s = it->second.lock();
            if (!s) {
                it = sources.erase(it);
                continue;
            }
            for (const auto& pg : s->pages)
                if (pg)
                    sum += pg->Accounted();
            live.push_back(std::move(s));
            ++it;
        }
        // The recount replaces the running total, so bytes of expired sources drop out before the
        // budget is checked.
        residentBytes.store(sum);

        const uint64_t idle = std::max(idleTicks, minIdle);
        // An idleTicks of 0 turns ageing off, leaving only the budget pass. The comparison is
        // strict: with idle 5, a page last used at tick 10 stays at 15 and goes at 16.
        if (idleTicks != 0)
            for (const auto& s : live)
                for (int32_t p = 0; p < s->pageCount; p++)
                    if (s->pages[(size_t)p] && tick - s->lastUse[(size_t)p] > idle)
                        UnpublishLocked(*s, p);

        if (tick % 120 == 0)
            closeIdle = live;

        if (residentBytes.load() > budgetBytes) {
            // Pages used within minIdle ticks are never candidates, so the total may stay above
            // the budget. The raw source pointers are valid because live holds the owners.
            std::vector<Cand> cands;
            for (const auto& s : live)
                for (int32_t p = 0; p < s->pageCount; p++)
                    if (s->pages[(size_t)p] && tick - s->lastUse[(size_t)p] > minIdle)
                        cands.push_back({s.get(), p, s->lastUse[(size_t)p]});
            std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.lastUse < b.lastUse; });
            for (const Cand& c : cands) {
                if (residentBytes.load() <= budgetBytes)
                    break;
                UnpublishLocked(*c.source, c.page);
            }
        }
    }
    for (const auto& s : closeIdle)
        s->CloseIdle(5.0);
    // freeing and live go out of scope here, outside the lock.
}

Cache::Stats Cache::Snapshot()
{
    Stats st;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& kv : sources) {
        std::shared_ptr<Source> s = kv.second.lock();
        if (!s)
            continue;
        st.sources++;
        for (const auto& pg : s->pages)
            if (pg)
                st.residentPages++;
    }
    st.residentBytes = residentBytes.load();
    st.budgetBytes = budgetBytes;
    st.queued = queue.size();
    st.pagesRead = pagesRead.load();
    st.missed = Underruns.load();
    return st;
}

// Decodes on the calling thread when the page is not resident. Without publish the cache keeps no
// reference, and the page lives as long as the caller holds it.
std::shared_ptr<const Page> Cache::GetSync(const std::shared_ptr<Source>& source, int32_t page, bool publish)
{
    if (!source || !source->opened || page < 0 || page >= source->pageCount)
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (const auto& p = source->pages[(size_t)page])
            return p;
    }
    auto fresh = std::make_shared<Page>();
    if (!source->Decode(page, *fresh))
        return nullptr;
    pagesRead.fetch_add(1);
    if (!publish)
        return fresh;
    std::lock_guard<std::mutex> lock(mutex);
    source->lastUse[(size_t)page] = tick;
    // Another thread may have published during the decode; returning its page lets callers share
    // one copy.
    if (const auto& p = source->pages[(size_t)page])
        return p; // fresh is freed after the unlock (declared before the lock)
    PublishLocked(*source, page, fresh);
    return fresh;
}

// Reads one sample, or 0 when out of range or undecodable. The caller keeps heldPage and heldIndex
// between calls, so neighbouring frames decode their page only once.
float Cache::AtSync(const std::shared_ptr<Source>& source, int channel, int64_t frame,
                    std::shared_ptr<const Page>& heldPage, int& heldIndex)
{
    if (!source || frame < 0 || channel < 0 || frame >= source->frames || channel >= source->outChannels)
        return 0.0f;
    const int idx = (int)(frame >> kPageShift);
    if (!heldPage || heldIndex != idx) {
        heldPage = GetSync(source, idx, false);
        heldIndex = idx;
        if (!heldPage)
            return 0.0f;
    }
    if (channel >= heldPage->channels)
        return 0.0f;
    // Channels lie one after another, each kPageFrames long, so channel 1 starts at index
    // kPageFrames.
    return heldPage->data[(size_t)channel * kPageFrames + (size_t)(frame & kPageMask)];
}

} // namespace Paged
