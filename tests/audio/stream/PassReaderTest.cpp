#include "audio/stream/PageHold.h"
#include "audio/stream/PagedCache.h"
#include "audio/stream/PassReader.h"
#include "tests/support/FakePages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

using Paged::Cache;
using Paged::kPageFrames;
using Paged::Page;
using Paged::PassReader;
using Paged::Source;

// Mono fake source whose page p holds p at every 1024th frame (0 between);
// counts decodes per page and fails the pages in `failing` while they are
// listed.
struct Fake {
    Cache cache;
    std::shared_ptr<Source> src;
    std::mutex m;
    std::vector<int> decodes;
    std::set<int> failing;

    explicit Fake(int pages)
    {
        cache.readerCount = 0;
        decodes.assign((size_t)pages, 0);
        src = FakePages::Open((int64_t)pages * kPageFrames, 1, 48000,
                              [](int64_t i, int) { return i % 1024 == 0 ? (float)(i / kPageFrames) : 0.0f; });
        auto fill = src->fakeDecode;
        src->fakeDecode = [this, fill](int32_t page, Page& out) {
            {
                std::lock_guard<std::mutex> lock(m);
                decodes[(size_t)page]++;
                if (failing.count(page))
                    return false;
            }
            return fill(page, out);
        };
        cache.Adopt("fake", src);
    }
    int Decodes(int p)
    {
        std::lock_guard<std::mutex> lock(m);
        return decodes[(size_t)p];
    }
    int Total()
    {
        std::lock_guard<std::mutex> lock(m);
        int n = 0;
        for (int d : decodes)
            n += d;
        return n;
    }
};

} // namespace

TEST(PassReader, ManyThreadsAskingForOnePageDecodeItOnce)
{
    for (int readerThreads : {0, 3}) {
        Fake f(40);
        PassReader r(f.src, readerThreads, 4);
        std::vector<std::shared_ptr<const Page>> got(8);
        std::vector<std::thread> t;
        for (int i = 0; i < 8; i++)
            t.emplace_back([&, i] { got[(size_t)i] = r.Get(17); });
        for (auto& th : t)
            th.join();
        ASSERT_TRUE(got[0]);
        for (auto& g : got)
            EXPECT_EQ(g, got[0]);
        EXPECT_EQ(f.Decodes(17), 1) << readerThreads;
        EXPECT_EQ(got[0]->data[0], 17.0f);
    }
}

TEST(PassReader, WithoutThreadsEveryGetDecodesInPlaceAndTheWindowStaysAt24)
{
    Fake f(60);
    PassReader r(f.src, 0, 8);
    for (int p = 0; p < 60; p++) {
        auto pg = r.Get(p);
        ASSERT_TRUE(pg);
        EXPECT_EQ(pg->data[0], (float)p);
        std::lock_guard<std::mutex> lock(r.mutex);
        EXPECT_LE(r.entries.size(), PassReader::kWindow);
        EXPECT_TRUE(r.queue.empty()); // nothing read ahead without threads
    }
    EXPECT_EQ(f.Total(), 60);
    // A page still in the window is not decoded again; a trimmed one is.
    r.Get(59);
    r.Get(0);
    EXPECT_EQ(f.Decodes(59), 1);
    EXPECT_EQ(f.Decodes(0), 2);
    EXPECT_FALSE(r.Get(60));
    EXPECT_FALSE(r.Get(-1));
}

TEST(PassReader, ReadsAheadButNeverPastTheLastPage)
{
    Fake f(10);
    {
        PassReader r(f.src, 2, 6);
        for (int p = 0; p < 10; p++)
            ASSERT_TRUE(r.Get(p));
    }
    // Every page once: read-ahead and the caller never both decoded one, and
    // nothing past page 9 was asked for.
    for (int p = 0; p < 10; p++)
        EXPECT_EQ(f.Decodes(p), 1) << p;
}

TEST(PassReader, FailedPagesInGetStayEmptyWhileInTheWindow)
{
    Fake f(40);
    f.failing = {5};
    PassReader r(f.src, 0, 1);
    EXPECT_FALSE(r.Get(5));
    f.failing.clear();
    EXPECT_FALSE(r.Get(5)); // remembered as failed
    EXPECT_EQ(f.Decodes(5), 1);
    for (int p = 10; p < 40; p++)
        r.Get(p); // pushes page 5 out of the window
    EXPECT_TRUE(r.Get(5));
    EXPECT_EQ(f.Decodes(5), 2);
}

TEST(PageHold, KeepsRecentPagesAndReplacesTheLeastRecentlyUsed)
{
    Fake f(60);
    AudioMixerState::PageHold h(f.src, nullptr);
    for (int p = 0; p < 48; p++)
        ASSERT_NE(h.Get(p), nullptr);
    EXPECT_EQ(h.Get(0)->data[0], 0.0f); // page 0 becomes the most recent
    EXPECT_EQ(f.Total(), 48);
    h.Get(48); // 49th distinct page: replaces page 1, the least recently used
    EXPECT_EQ(h.indices.size(), 48u);
    h.Get(0);
    h.Get(2);
    EXPECT_EQ(f.Total(), 49);
    h.Get(1);
    EXPECT_EQ(f.Decodes(1), 2);

    // Consecutive samples of one page cost no search and no stamp.
    const uint64_t before = h.counter;
    const Page* p = h.Get(1);
    EXPECT_EQ(h.Get(1), p);
    EXPECT_EQ(h.counter, before);
    EXPECT_EQ(h.Get(60), nullptr);

    // With a pass reader the hold keeps four slots and fetches through it.
    PassReader r(f.src, 0, 1);
    AudioMixerState::PageHold small(f.src, &r);
    for (int q = 10; q < 16; q++)
        EXPECT_EQ(small.Get(q)->data[0], (float)q);
    EXPECT_EQ(small.indices.size(), 4u);
}
