/*
 * Checks a keyed store of rendered audio through its lookups, byte total, limits and idle
 * trimming. Small made-up entries fill it, and a clock moved by hand ages them. The last test lets
 * four threads find, store and trim on one store, then checks the totals once they have joined.
 */
#include "audio/generators/AlloyOutputCache.h"

#include "tests/support/SeamPins.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// The right channel is the left negated, or empty for mono, so the samples take frames * 4 bytes,
// doubled for stereo.
AlloyCacheEntry Entry(size_t frames, bool stereo, float first = 0.5f)
{
    AlloyCacheEntry e;
    e.left.assign(frames, first);
    if (stereo)
        e.right.assign(frames, -first);
    e.stereo = stereo;
    e.frames = (int32_t)frames;
    e.lower = 200.0f;
    e.upper = 2000.0f;
    return e;
}

TEST(AlloyOutputCache, FindCopiesAndReplacingKeepsTheByteCountExact)
{
    AlloyOutputCache c;
    AlloyCacheEntry out;
    EXPECT_FALSE(c.Find(1, out));
    c.Store(1, Entry(100, true));
    c.Store(2, Entry(50, false));
    // 100 stereo frames hold 200 floats and 50 mono frames hold 50.
    EXPECT_EQ(c.Bytes(), (200 + 50) * 4);
    c.Store(1, Entry(10, false, 0.25f)); // replaces
    EXPECT_EQ(c.Count(), 2u);
    // The replaced entry's 800 bytes must come off before its new 40 go on, leaving 240.
    EXPECT_EQ(c.Bytes(), (10 + 50) * 4);
    ASSERT_TRUE(c.Find(1, out));
    EXPECT_EQ(out.frames, 10);
    EXPECT_EQ(out.left[0], 0.25f);
    EXPECT_EQ(out.upper, 2000.0f);
    ASSERT_TRUE(c.Find(1, out)); // the entry stays after a find
}

TEST(AlloyOutputCache, LimitsEmptyTheCacheWholeAndOversizeIsRefused)
{
    AlloyOutputCache c;
    for (uint64_t k = 0; k < 32; k++)
        c.Store(k, Entry(4, false));
    EXPECT_EQ(c.Count(), 32u);
    c.Store(100, Entry(4, false)); // the 33rd starts over
    EXPECT_EQ(c.Count(), 1u);
    AlloyCacheEntry out;
    EXPECT_TRUE(c.Find(100, out));
    EXPECT_FALSE(c.Find(0, out));

    // Byte budget: two entries of 100 MiB fit, a third empties the cache.
    const size_t big = (size_t)(100 << 20) / 4;
    c.Clear();
    c.Store(1, Entry(big, false));
    c.Store(2, Entry(big, false));
    EXPECT_EQ(c.Count(), 2u);
    c.Store(3, Entry(big, false));
    EXPECT_EQ(c.Count(), 1u);
    EXPECT_EQ(c.Bytes(), (int64_t)big * 4);

    // An entry past 256 MiB is not kept and the others stay.
    c.Store(4, Entry((size_t)AlloyOutputCache::kMaxBytes / 4 + 1, false));
    EXPECT_EQ(c.Count(), 1u);
    EXPECT_TRUE(c.Find(3, out));
    // Exactly the budget is allowed.
    c.Clear();
    c.Store(5, Entry((size_t)AlloyOutputCache::kMaxBytes / 4, false));
    EXPECT_EQ(c.Count(), 1u);
}

TEST(AlloyOutputCache, IdleTrimAtItsBoundary)
{
    SeamPins::Clocks clocks;
    AlloyOutputCache c;
    c.Store(1, Entry(8, false));
    clocks.Advance(119.0);
    AlloyCacheEntry out;
    ASSERT_TRUE(c.Find(1, out)); // a find is a use
    clocks.Advance(119.5);
    // 238.5 s have passed since the store but 119.5 s since the find, so the entry survives only
    // if the find renewed its time.
    c.TrimIdle(120.0);
    EXPECT_EQ(c.Count(), 1u);
    clocks.Advance(0.5); // 120 s since the find
    // Idle for exactly the limit already counts as expired.
    c.TrimIdle(120.0);
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(c.Bytes(), 0);

    // A trim is not a use.
    c.Store(2, Entry(8, false));
    clocks.Advance(60.0);
    c.TrimIdle(120.0);
    clocks.Advance(60.0);
    c.TrimIdle(120.0);
    EXPECT_EQ(c.Count(), 0u);
}

TEST(AlloyOutputCache, WorkersAndTheUiThreadAtOnce)
{
    AlloyOutputCache c;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&c, t]() {
            AlloyCacheEntry out;
            for (int i = 0; i < 400; i++) {
                // Forty keys against a limit of 32 entries let the store overflow while other
                // threads read; the step of 7 takes each thread through all 40.
                const uint64_t key = (uint64_t)((i * 7 + t) % 40);
                if (!c.Find(key, out))
                    c.Store(key, Entry(16 + (size_t)t, t % 2 == 0));
                else
                    EXPECT_EQ(out.frames, (int32_t)out.left.size());
                if (i % 50 == 0)
                    c.TrimIdle(t == 0 ? 0.0 : 120.0);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_LE(c.Count(), AlloyOutputCache::kMaxEntries);
    // The longest channel is 16 + 3 = 19 floats, so two such channels bound any entry.
    EXPECT_LE(c.Bytes(), (int64_t)c.Count() * 2 * 19 * 4);
}

} // namespace
