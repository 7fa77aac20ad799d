#include "audio/cache/DecodedAudioCache.h"
#include "library/ChannelInterpretation.h"
#include "platform/Seams.h"

#include <gtest/gtest.h>

namespace {

double s_now = 1000.0;
double FakeNow() { return s_now; }

struct FakeClock {
    FakeClock() { Seams::g_monoSeconds = &FakeNow; }
    ~FakeClock() { Seams::g_monoSeconds = nullptr; }
};

std::shared_ptr<const RawAudioEntry> Entry(size_t floats)
{
    auto e = std::make_shared<RawAudioEntry>();
    e->left.assign(floats, 0.0f);
    e->frames = (int32_t)floats;
    return e;
}

} // namespace

TEST(DecodedAudioCache, KeysCarryRegionRateAndInterpretation)
{
    EXPECT_EQ(RawAudioCache::MakeKey("/a.wav", 1.5f, 2.0f, 48000, true), "/a.wav|1.500|2.000|48000|1|f3|o0|i0");
    EXPECT_EQ(NativeAudioCache::MakeKey("/a.wav", 2.0f, 44100), "/a.wav|0.000|2.000|44100|1|f3|o0|i0|native");
    Downmix::PublishInterpretations({{"/a.wav", 2}});
    EXPECT_EQ(RawAudioCache::MakeKey("/a.wav", 0.0f, 1.0f, 48000, false), "/a.wav|0.000|1.000|48000|0|f3|o0|i2");
    Downmix::PublishInterpretations({});
}

TEST(DecodedAudioCache, LeastRecentlyUsedGoesAtTheEntryCap)
{
    RawAudioCache c;
    for (int i = 0; i < 512; i++)
        c.Store("k" + std::to_string(i), Entry(4));
    EXPECT_EQ(c.Count(), 512u);
    EXPECT_TRUE(c.Find("k0")); // k0 is now the newest use; k1 the oldest
    c.Store("tiny", Entry(1));
    EXPECT_EQ(c.Count(), 512u);
    EXPECT_TRUE(c.Find("k0"));
    EXPECT_FALSE(c.Find("k1"));
    EXPECT_TRUE(c.Find("tiny"));
    EXPECT_EQ(c.Bytes(), 511 * (16 + 128) + (4 + 128));
}

TEST(DecodedAudioCache, BudgetReplacementAndOversizedEntries)
{
    RawAudioCache c;
    c.budgetBytes = 10000;
    auto a = Entry(1000); // 4128 bytes
    c.Store("a", a);
    c.Store("b", Entry(1000));
    EXPECT_EQ(c.Bytes(), 2u * 4128u);
    // Same key: the old size goes first, so nothing else is evicted.
    c.Store("a", Entry(500));
    EXPECT_EQ(c.Count(), 2u);
    EXPECT_EQ(c.Bytes(), 4128u + 2128u);
    // Over the budget: the least recently used ("b") makes room.
    c.Store("c", Entry(1000));
    EXPECT_FALSE(c.Find("b"));
    EXPECT_EQ(c.Bytes(), 2128u + 4128u);
    // Larger than the whole budget: the cache empties and keeps it.
    c.Store("huge", Entry(5000));
    EXPECT_EQ(c.Count(), 1u);
    EXPECT_TRUE(c.Find("huge"));
    EXPECT_EQ(c.Bytes(), 20128u);
    // A holder keeps an evicted entry alive.
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(a->left.size(), 1000u);
    c.Store("empty", nullptr);
    EXPECT_EQ(c.Count(), 1u);
    c.Clear();
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(c.Bytes(), 0u);
}

TEST(DecodedAudioCache, IdleTrimAtItsBoundary)
{
    FakeClock clock;
    NativeAudioCache c;
    auto e = std::make_shared<NativeAudioEntry>();
    e->channels.assign(3, std::vector<float>(10));
    s_now = 1000.0;
    c.Store("old", e);
    c.Store("recent", e);
    s_now = 1002.0;
    EXPECT_TRUE(c.Find("recent"));
    s_now = 1121.0; // "old" idle 121 s, "recent" 119 s
    c.TrimIdle(120.0);
    EXPECT_FALSE(c.Find("old"));
    EXPECT_TRUE(c.Find("recent"));
    EXPECT_EQ(c.Bytes(), 128u + 3 * 40u);
    // The find above was a use: still there 120 s later, gone after that.
    s_now = 1241.0;
    c.TrimIdle(120.0);
    EXPECT_EQ(c.Count(), 1u);
    s_now = 1241.5;
    c.TrimIdle(120.0);
    EXPECT_EQ(c.Count(), 0u);
}
