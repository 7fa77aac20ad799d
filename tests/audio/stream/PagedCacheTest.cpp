#include "audio/stream/PagedCache.h"
#include "tests/support/FakePages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Paged::Cache;
using Paged::kPageFrames;
using Paged::Page;
using Paged::Source;

// The value every fake page holds at a frame: page number and offset, so a
// reader can tell a stale or freed page from the right one.
float FakeValue(int32_t page, int32_t offset) { return (float)page + (float)offset * (1.0f / 131072.0f); }

// A source of `pages` full mono pages whose decodes are counted and, when
// `order` is given, recorded.
std::shared_ptr<Source> FakeSource(Cache& cache, const std::string& key, int pages, std::atomic<int>* decodes = nullptr,
                                   std::vector<int>* order = nullptr, std::mutex* orderMutex = nullptr)
{
    auto s = FakePages::Open((int64_t)pages * kPageFrames, 1, 48000, [](int64_t i, int) {
        return FakeValue((int32_t)(i / kPageFrames), (int32_t)(i % kPageFrames));
    });
    auto fill = s->fakeDecode;
    s->fakeDecode = [decodes, order, orderMutex, fill](int32_t page, Page& out) {
        if (decodes)
            decodes->fetch_add(1);
        if (order) {
            std::lock_guard<std::mutex> lock(*orderMutex);
            order->push_back(page);
        }
        return fill(page, out);
    };
    cache.Adopt(key, s);
    return s;
}

// A cache whose requests are served only when a test asks.
struct ManualCache : Cache {
    ManualCache() { readerCount = 0; }
    void ServeAll()
    {
        while (ServeOne()) {
        }
    }
};

struct RenderCounters {
    RenderCounters()
    {
        Paged::AudioInside.store(0);
    }
    ~RenderCounters() { Paged::AudioInside.store(0); }
};

const uint64_t kPageBytes = (uint64_t)kPageFrames * 4 + 24;

} // namespace

TEST(PagedCache, WantQueuesMissingPagesOnceAndStampsEveryPage)
{
    ManualCache c;
    std::mutex m;
    std::vector<int> order;
    auto s = FakeSource(c, "a", 6, nullptr, &order, &m);

    // Nothing for an empty or inverted range, a range past the end, or a
    // source that never opened.
    c.Want(s, 5, 5, 0.0);
    c.Want(s, 9, 3, 0.0);
    c.Want(s, 6 * (int64_t)kPageFrames, 7 * (int64_t)kPageFrames, 0.0);
    auto closed = std::make_shared<Source>();
    c.Want(closed, 0, 100, 0.0);
    c.Want(nullptr, 0, 100, 0.0);
    EXPECT_TRUE(c.queue.empty());
    for (uint64_t u : s->lastUse)
        EXPECT_EQ(u, 0u);

    // Pages 1..3 (negative begin clamps to 0 only when asked from 0).
    c.Want(s, kPageFrames + 10, 3 * (int64_t)kPageFrames + 1, 0.5);
    ASSERT_EQ(c.queue.size(), 3u);
    EXPECT_DOUBLE_EQ(c.queue[0].deadline, 0.5);
    EXPECT_DOUBLE_EQ(c.queue[2].deadline, 0.502);
    EXPECT_EQ(s->queued[1] + s->queued[2] + s->queued[3], 3);

    // Asked again after a pump: not queued twice, but stamped again.
    c.Pump(120);
    c.Want(s, kPageFrames, 2 * (int64_t)kPageFrames, 0.0);
    EXPECT_EQ(c.queue.size(), 3u);
    EXPECT_EQ(s->lastUse[1], c.tick);
    EXPECT_LT(s->lastUse[2], c.tick);

    c.ServeAll();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    for (int p = 1; p <= 3; p++) {
        ASSERT_NE(s->Live(p), nullptr);
        EXPECT_EQ(s->Live(p)->data[7], FakeValue(p, 7));
        EXPECT_EQ(s->queued[(size_t)p], 0);
    }
    EXPECT_EQ(s->Live(0), nullptr);
    EXPECT_EQ(c.residentBytes.load(), 3 * kPageBytes);
    EXPECT_EQ(c.pagesRead.load(), 3u);

    // A resident page is stamped but never queued again.
    c.Pump(120);
    c.Want(s, 0, 4 * (int64_t)kPageFrames, 1.0);
    EXPECT_EQ(c.queue.size(), 1u);
    EXPECT_EQ(s->lastUse[3], c.tick);
}

TEST(PagedCache, EarliestDeadlineFirstAndTiesInQueueOrder)
{
    ManualCache c;
    std::mutex m;
    std::vector<int> order;
    auto s = FakeSource(c, "a", 8, nullptr, &order, &m);
    auto page = [](int p) { return (int64_t)p * kPageFrames; };
    c.Want(s, page(5), page(6), 2.0);
    c.Want(s, page(2), page(3), 1.0);
    c.Want(s, page(7), page(8), 1.0);
    c.Want(s, page(0), page(2), 0.25); // pages 0 and 1 at 0.25 and 0.251
    c.Want(s, page(4), page(5), 1.0);
    c.ServeAll();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 7, 4, 5}));
}

TEST(PagedCache, DroppedPageIsFreedOnlyWhenNoRenderCanStillSeeIt)
{
    RenderCounters rc;
    ManualCache c;
    c.idleTicks = 3;
    auto s = FakeSource(c, "a", 2);
    c.Want(s, 0, 1, 0.0);
    c.ServeAll();
    std::weak_ptr<const Page> watch = s->pages[0];
    ASSERT_FALSE(watch.expired());

    // A render is inside and has not finished since the drop.
    Paged::AudioInside.store(1);
    for (int i = 0; i < 4; i++)
        c.Pump(0); // dropped as idle on the fourth
    EXPECT_EQ(s->Live(0), nullptr);
    EXPECT_EQ(c.deferred.size(), 1u);
    for (int i = 0; i < 50; i++)
        c.Pump(0);
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(c.residentBytes.load(), 0u);

    // That render ends: the epoch moves and the next pump frees the page,
    // even though another render is inside by then.
    Paged::AudioEpoch.fetch_add(1);
    c.Pump(0);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(c.deferred.empty());

    // With no render running the page is freed at the first pump.
    c.Want(s, kPageFrames, 2 * (int64_t)kPageFrames, 0.0);
    c.ServeAll();
    watch = s->pages[1];
    for (int i = 0; i < 4; i++)
        c.Pump(0);
    EXPECT_FALSE(watch.expired());
    Paged::AudioInside.store(0);
    c.Pump(0);
    EXPECT_TRUE(watch.expired());
}

TEST(PagedCache, BudgetTrimsLongestUnwantedFirstButNeverRecentPages)
{
    RenderCounters rc;
    ManualCache c;
    c.idleTicks = 0; // budget only
    c.budgetBytes = 2 * kPageBytes;
    auto s = FakeSource(c, "a", 4);
    for (int p = 0; p < 4; p++) {
        c.Want(s, (int64_t)p * kPageFrames, (int64_t)p * kPageFrames + 1, 0.0);
        c.Pump(120);
    }
    c.ServeAll();
    // Four pages over a two-page budget, every one wanted within 120 pumps.
    for (int i = 0; i < 100; i++)
        c.Pump(120);
    EXPECT_EQ(c.Snapshot().residentPages, 4u);
    EXPECT_GT(c.residentBytes.load(), c.budgetBytes);

    // Keep page 2 wanted; once the others pass 120 pumps, the oldest go first
    // until the set fits.
    for (int i = 0; i < 30; i++) {
        c.Want(s, 2 * (int64_t)kPageFrames, 2 * (int64_t)kPageFrames + 1, 0.0);
        c.Pump(120);
    }
    EXPECT_EQ(s->Live(0), nullptr);
    EXPECT_EQ(s->Live(1), nullptr);
    EXPECT_NE(s->Live(2), nullptr);
    EXPECT_NE(s->Live(3), nullptr);
    EXPECT_EQ(c.residentBytes.load(), 2 * kPageBytes);
}

TEST(PagedCache, IdlePagesDropAfterIdleTicksEvenUnderBudget)
{
    RenderCounters rc;
    ManualCache c; // 600 idle ticks, 256 MiB budget
    auto s = FakeSource(c, "a", 1);
    c.Want(s, 0, 10, 0.0);
    c.ServeAll();
    const uint64_t wanted = c.tick;
    while (c.tick - wanted < 600)
        c.Pump(120);
    EXPECT_NE(s->Live(0), nullptr);
    c.Pump(120); // 601 pumps unwanted
    EXPECT_EQ(s->Live(0), nullptr);

    // The pump's own argument wins when it is larger.
    c.Want(s, 0, 10, 0.0);
    c.ServeAll();
    const uint64_t again = c.tick;
    while (c.tick - again < 700)
        c.Pump(700);
    EXPECT_NE(s->Live(0), nullptr);
}

TEST(PagedCache, DeadSourcesLeaveTheMapAndPendingRequestsAreDropped)
{
    ManualCache c;
    std::atomic<int> decodes{0};
    auto s = FakeSource(c, "a", 3, &decodes);
    c.Want(s, 0, 3 * (int64_t)kPageFrames, 0.0);
    EXPECT_EQ(c.Snapshot().sources, 1u);
    s.reset();
    c.ServeAll();
    EXPECT_EQ(decodes.load(), 0);
    EXPECT_EQ(c.Snapshot().sources, 0u);
    c.Pump(120);
    EXPECT_TRUE(c.sources.empty());
}

TEST(PagedCache, FailedDecodeLeavesTheSlotEmptyAndAsksAgainLater)
{
    ManualCache c;
    std::atomic<int> decodes{0};
    auto s = FakeSource(c, "a", 1, &decodes);
    auto good = s->fakeDecode;
    s->fakeDecode = [&](int32_t, Page&) {
        decodes++;
        throw std::runtime_error("read error");
        return false;
    };
    c.Want(s, 0, 1, 0.0);
    c.ServeAll();
    EXPECT_EQ(s->Live(0), nullptr);
    EXPECT_EQ(s->queued[0], 0);
    s->fakeDecode = good;
    c.Want(s, 0, 1, 0.0);
    c.ServeAll();
    EXPECT_NE(s->Live(0), nullptr);
    EXPECT_EQ(decodes.load(), 2);
}

TEST(PagedCache, GetSyncAndAtSyncDecodePrivatelyAndCheckBounds)
{
    ManualCache c;
    std::atomic<int> decodes{0};
    auto s = FakeSource(c, "a", 2, &decodes);
    auto p = c.GetSync(s, 1, false);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data[3], FakeValue(1, 3));
    EXPECT_EQ(s->Live(1), nullptr); // nothing published
    EXPECT_FALSE(c.GetSync(s, 2, false));
    EXPECT_FALSE(c.GetSync(s, -1, false));

    // Publishing: the page becomes resident, and later calls return it.
    auto q = c.GetSync(s, 0, true);
    EXPECT_EQ(s->Live(0), q.get());
    EXPECT_EQ(c.GetSync(s, 0, false), q);
    EXPECT_EQ(decodes.load(), 2);

    // Out-of-range frames and channels read 0 without decoding.
    std::shared_ptr<const Page> held;
    int heldIndex = -1;
    EXPECT_EQ(c.AtSync(s, 0, 2 * (int64_t)kPageFrames, held, heldIndex), 0.0f);
    EXPECT_EQ(c.AtSync(s, 1, 5, held, heldIndex), 0.0f);
    EXPECT_EQ(c.AtSync(s, 0, -1, held, heldIndex), 0.0f);
    EXPECT_EQ(decodes.load(), 2);
    EXPECT_EQ(c.AtSync(s, 0, kPageFrames + 9, held, heldIndex), FakeValue(1, 9));
    EXPECT_EQ(c.AtSync(s, 0, kPageFrames + 10, held, heldIndex), FakeValue(1, 10));
    EXPECT_EQ(decodes.load(), 3); // one decode through the memo
    EXPECT_EQ(heldIndex, 1);
}

TEST(PagedCache, PageMemoryPoolKeepsAtMostFourMiBOfExactSizes)
{
    Paged::PageMem::Drain(); // earlier tests may have left pages of other sizes
    const size_t big = 1 << 20;
    std::vector<void*> blocks;
    for (size_t i = 0; i < Paged::PageMem::kPoolBytes / big + 2; i++) {
        void* p = Paged::PageMem::Alloc(big);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5A, big);
        blocks.push_back(p);
    }
    for (void* p : blocks)
        Paged::PageMem::Free(p, big);
    EXPECT_LE(Paged::PageMem::PooledBytes(), Paged::PageMem::kPoolBytes);
    EXPECT_EQ(Paged::PageMem::PooledBytes(), Paged::PageMem::kPoolBytes);

    // An exact size comes back zeroed from the pool; another size is mapped
    // anew without touching the pool.
    const size_t pooled = Paged::PageMem::PooledBytes();
    const size_t odd = big / 2 + 4096; // no page has this size
    void* other = Paged::PageMem::Alloc(odd);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(Paged::PageMem::PooledBytes(), pooled);
    float* again = (float*)Paged::PageMem::Alloc(big);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Paged::PageMem::PooledBytes(), pooled - big);
    for (size_t i = 0; i < big / sizeof(float); i += 4099)
        EXPECT_EQ(again[i], 0.0f);
    Paged::PageMem::Free(again, big);
    Paged::PageMem::Free(other, odd);
    Paged::PageMem::Free(nullptr, big);
}

// Two readers, a render thread reading published pages without a lock and a
// UI thread wanting ranges and pumping with a tight budget: every sample the
// render reads is the right page's, and no page is freed under it (run under
// ThreadSanitizer and AddressSanitizer).
TEST(PagedCache, StressReadersRenderAndPump)
{
    RenderCounters rc;
    Cache c;
    c.budgetBytes = 6 * kPageBytes;
    c.idleTicks = 8;
    const int kPages = 24;
    auto s = FakeSource(c, "a", kPages);
    std::atomic<bool> done{false};
    std::atomic<int64_t> seen{0}, wrong{0};

    std::thread render([&] {
        uint32_t r = 1;
        while (!done.load()) {
            Paged::AudioInside.fetch_add(1);
            for (int k = 0; k < 16; k++) {
                r = r * 1664525u + 1013904223u;
                const int p = (int)(r % kPages);
                if (const Page* pg = s->Live(p)) {
                    const int32_t off = (int32_t)((r >> 8) & Paged::kPageMask);
                    if (pg->data[off] != FakeValue(p, off))
                        wrong++;
                    seen++;
                } else {
                    Paged::Underruns.fetch_add(1);
                }
            }
            Paged::AudioEpoch.fetch_add(1);
            Paged::AudioInside.fetch_sub(1);
        }
    });
    std::thread ui([&] {
        // At least 3000 frames, and on until the render has read pages a
        // while: on a loaded machine the readers may lag far behind.
        for (int i = 0; i < 3000 || seen.load() < 200; i++) {
            const int p = (i / 7) % kPages;
            c.Want(s, (int64_t)p * kPageFrames, (int64_t)(p + 3) * kPageFrames, 0.01);
            c.Pump(2);
            if (i % 500 == 0)
                (void)c.Snapshot();
            std::this_thread::yield();
        }
    });
    std::thread sync([&] {
        std::shared_ptr<const Page> held;
        int idx = -1;
        for (int i = 0; i < 200; i++) {
            const int64_t f = (int64_t)(i % kPages) * kPageFrames + i;
            if (c.AtSync(s, 0, f, held, idx) != FakeValue(i % kPages, i))
                wrong++;
        }
    });
    ui.join();
    sync.join();
    done.store(true);
    render.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(seen.load(), 200);
    EXPECT_LE(c.Snapshot().residentPages, (uint64_t)kPages);
}
