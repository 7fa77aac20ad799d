#include "casting/KeywordQuery.h"
#include "casting/PoolRanges.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"
#include "tests/support/SeamPins.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

std::mutex s_rangeMutex;
std::vector<std::pair<size_t, size_t>> s_ranges;

void RecordRange(size_t first, size_t end)
{
    std::lock_guard<std::mutex> lock(s_rangeMutex);
    s_ranges.push_back({first, end});
}

struct RangeHook {
    RangeHook()
    {
        s_ranges.clear();
        PoolRanges::g_rangeHook = RecordRange;
    }
    ~RangeHook() { PoolRanges::g_rangeHook = nullptr; }
    std::vector<std::pair<size_t, size_t>> Take()
    {
        std::lock_guard<std::mutex> lock(s_rangeMutex);
        auto r = s_ranges;
        s_ranges.clear();
        std::sort(r.begin(), r.end());
        return r;
    }
};

std::vector<const AudioFileInfo*> PoolOf(const SFXLibrary& lib, size_t count)
{
    std::vector<const AudioFileInfo*> pool;
    for (size_t i = 0; i < count && i < lib.files.size(); i++)
        pool.push_back(&lib.files[i]);
    return pool;
}

std::vector<float> Reference(const std::vector<const AudioFileInfo*>& pool, const std::vector<KeywordToken>& tokens)
{
    std::vector<float> out;
    for (const AudioFileInfo* f : pool)
        out.push_back(KeywordValue(KeywordFields{f->name, f->path, f->description, f->keywords}, tokens));
    return out;
}

} // namespace

// The mask must not depend on how the work was split: below the threshold one
// range on the calling thread, from the threshold up one range per thread, at
// most 16, covering the pool without overlap.
TEST(KeywordMask, SameValuesOnAnyThreadCountAndSplitAsSpecified)
{
    SyntheticLibrary::Builder b("Gen");
    SFXLibrary lib = b.Generate(10001, 3).Build();
    const std::vector<KeywordToken> tokens = TokenizeKeywords("door +heavy -wood *amp*");

    struct Case { size_t files; unsigned threads; size_t ranges; } cases[] = {
        {3999, 16, 1}, {3999, 2, 1}, {4000, 1, 1}, {4000, 2, 2}, {4000, 16, 16},
        {10001, 2, 2}, {10001, 16, 16}, {10001, 64, 16}, {17, 16, 1},
    };
    for (const Case& c : cases) {
        SeamPins::HardwareThreads pin(c.threads);
        RangeHook hook;
        Engine e;
        const std::vector<const AudioFileInfo*> pool = PoolOf(lib, c.files);
        const std::vector<float>& mask = e.EnsureKwMask(pool, tokens);
        EXPECT_EQ(mask, Reference(pool, tokens)) << c.files << " files, " << c.threads << " threads";
        const auto ranges = hook.Take();
        ASSERT_EQ(ranges.size(), c.ranges) << c.files << " files, " << c.threads << " threads";
        size_t next = 0;
        for (const auto& r : ranges) {
            EXPECT_EQ(r.first, next);
            EXPECT_LT(r.first, r.second);
            next = r.second;
        }
        EXPECT_EQ(next, c.files);
    }
    // Some files are excluded, some match, some are neutral: the check above
    // compared something.
    const std::vector<float> ref = Reference(PoolOf(lib, 4000), tokens);
    EXPECT_TRUE(std::count(ref.begin(), ref.end(), -1.0f) > 0);
    EXPECT_TRUE(std::count_if(ref.begin(), ref.end(), [](float v) { return v > 0.0f; }) > 0);
}

// A second call for the same pool and query reuses the mask; another query, a
// cleared flag or another file list behind the same storage builds a new one.
TEST(KeywordMask, ReusedOnlyForTheSamePoolAndQuery)
{
    SyntheticLibrary::Builder b("Words");
    b.Add("door slam");
    b.Add("glass break");
    b.Add("wind gust");
    b.Add("metal door");
    SFXLibrary lib = b.Build();
    Engine e;
    std::vector<const AudioFileInfo*> pool = {&lib.files[0], &lib.files[1]};
    pool.reserve(8);
    const std::vector<KeywordToken> glass = TokenizeKeywords("glass");

    EXPECT_EQ(e.EnsureKwMask(pool, glass), (std::vector<float>{0.0f, 50.0f}));
    // Renamed in place: the reused mask does not see it (nothing recomputed).
    lib.files[0].name = "glass door";
    EXPECT_EQ(e.EnsureKwMask(pool, glass), (std::vector<float>{0.0f, 50.0f}));
    e.kwMaskValid = false;
    EXPECT_EQ(e.EnsureKwMask(pool, glass), (std::vector<float>{50.0f, 50.0f}));

    // Same words in another order: another key.
    const std::vector<KeywordToken> ab = TokenizeKeywords("door glass"), ba = TokenizeKeywords("glass door");
    e.EnsureKwMask(pool, ab);
    const std::string keyAb = e.kwMaskKey;
    e.EnsureKwMask(pool, ba);
    EXPECT_NE(e.kwMaskKey, keyAb);

    // A new pool in the old pool's storage, same size, other files.
    const AudioFileInfo* const* storage = pool.data();
    pool.assign({&lib.files[2], &lib.files[3]});
    ASSERT_EQ(pool.data(), storage);
    EXPECT_EQ(e.EnsureKwMask(pool, glass), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(e.EnsureKwMask(pool, TokenizeKeywords("+door")), (std::vector<float>{-1.0f, 50.0f}));
}
