// The layer list's storage must hold exactly what a std::vector would after
// any mix of inserts and erases: a slip in the hand-down between segments
// would reorder, lose or duplicate layers far from the edit. Each case runs
// against std::vector as the oracle, with an element that owns heap memory
// so a missed construction or a double destruction shows under the
// sanitizers, and with the smallest segments so a few dozen elements cross
// many segment boundaries.
#include "model/TieredVector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Owns heap memory; the live count catches leaks and double frees.
struct Item {
    static inline int s_live = 0;
    std::unique_ptr<std::string> text;
    Item() : text(std::make_unique<std::string>("-")) { s_live++; }
    explicit Item(int v) : text(std::make_unique<std::string>("item number " + std::to_string(v))) { s_live++; }
    Item(const Item& o) : text(std::make_unique<std::string>(o.text ? *o.text : "moved")) { s_live++; }
    Item(Item&& o) noexcept : text(std::move(o.text)) { s_live++; }
    Item& operator=(const Item& o)
    {
        text = std::make_unique<std::string>(o.text ? *o.text : "moved");
        return *this;
    }
    Item& operator=(Item&& o) noexcept
    {
        text = std::move(o.text);
        return *this;
    }
    ~Item() { s_live--; }
    bool operator==(const Item& o) const { return text && o.text && *text == *o.text; }
};

void ExpectSame(const TieredVector<Item>& got, const std::vector<Item>& want, const char* step)
{
    ASSERT_EQ(got.size(), want.size()) << step;
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_TRUE(got[i] == want[i]) << step << ": element " << i;
    size_t i = 0;
    for (const Item& x : got)
        ASSERT_TRUE(x == want[i++]) << step << ": iterating";
    i = want.size();
    for (auto it = got.end(); it != got.begin();) // stepping back looks each run up
        ASSERT_TRUE(*--it == want[--i]) << step << ": iterating back";
}

TEST(TieredVectorTest, InsertAndEraseAtEveryPlaceMatchVector)
{
    // 16 is the smallest segment: sizes around one, two and several
    // segments, edits at the front, each boundary, the middle and the end.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 80u}) {
        for (size_t at = 0; at <= n; at++) {
            for (size_t m : {1u, 3u, 20u}) {
                std::vector<Item> want;
                TieredVector<Item> got;
                for (size_t i = 0; i < n; i++) {
                    want.emplace_back((int)i);
                    got.emplace_back((int)i);
                }
                std::vector<Item> extra;
                for (size_t i = 0; i < m; i++)
                    extra.emplace_back(1000 + (int)i);
                want.insert(want.begin() + (ptrdiff_t)at, extra.begin(), extra.end());
                got.insert(got.cbegin() + (ptrdiff_t)at, extra.begin(), extra.end());
                ExpectSame(got, want, "insert");
                const size_t e = std::min(m, want.size() - at);
                want.erase(want.begin() + (ptrdiff_t)at, want.begin() + (ptrdiff_t)(at + e));
                got.erase(got.cbegin() + (ptrdiff_t)at, got.cbegin() + (ptrdiff_t)(at + e));
                ExpectSame(got, want, "erase");
                if (!want.empty()) {
                    const size_t one = at < want.size() ? at : want.size() - 1;
                    want.erase(want.begin() + (ptrdiff_t)one);
                    got.erase(got.cbegin() + (ptrdiff_t)one);
                    ExpectSame(got, want, "erase one");
                }
                want.insert(want.begin() + (ptrdiff_t)std::min(at, want.size()), Item(-1));
                got.insert(got.cbegin() + (ptrdiff_t)std::min(at, got.size()), Item(-1));
                ExpectSame(got, want, "insert one");
            }
        }
    }
    EXPECT_EQ(Item::s_live, 0);
}

TEST(TieredVectorTest, RandomEditsMatchVector)
{
    std::mt19937 rng(12345);
    std::vector<Item> want;
    TieredVector<Item> got;
    int next = 0;
    // Grows past several segment sizes (each regrade moves every element),
    // then shrinks, with edits everywhere along the way.
    for (int step = 0; step < 20000; step++) {
        const uint32_t op = rng() % 100;
        const size_t n = want.size();
        const size_t at = n ? rng() % (n + 1) : 0;
        if (op < 40 || n < 4) {
            want.insert(want.begin() + (ptrdiff_t)at, Item(next));
            got.insert(got.cbegin() + (ptrdiff_t)at, Item(next));
            next++;
        } else if (op < 55) {
            want.emplace_back(next);
            got.emplace_back(next);
            next++;
        } else if (op < 80 && at < n) {
            const size_t m = std::min<size_t>(1 + rng() % 4, n - at);
            want.erase(want.begin() + (ptrdiff_t)at, want.begin() + (ptrdiff_t)(at + m));
            got.erase(got.cbegin() + (ptrdiff_t)at, got.cbegin() + (ptrdiff_t)(at + m));
        } else if (op < 90) {
            std::vector<Item> extra;
            for (uint32_t i = 0, m = 1 + rng() % 12; i < m; i++)
                extra.emplace_back(next++);
            want.insert(want.begin() + (ptrdiff_t)at, extra.begin(), extra.end());
            got.insert(got.cbegin() + (ptrdiff_t)at, extra.begin(), extra.end());
        } else if (op < 95 && n) {
            const size_t i = rng() % n;
            want[i] = Item(next);
            got[i] = Item(next);
            next++;
        } else if (n) {
            want.pop_back();
            got.pop_back();
        }
        if (step % 97 == 0)
            ExpectSame(got, want, "random");
        if (HasFatalFailure())
            return;
    }
    ExpectSame(got, want, "random end");
    // Shrinks back through the sizes.
    while (want.size() > 3) {
        const size_t at = rng() % want.size();
        want.erase(want.begin() + (ptrdiff_t)at);
        got.erase(got.cbegin() + (ptrdiff_t)at);
    }
    ExpectSame(got, want, "shrunk");
    got.clear();
    want.clear();
    EXPECT_EQ(Item::s_live, 0);
}

TEST(TieredVectorTest, WholeListOperationsMatchVector)
{
    std::vector<int> want(100);
    for (int i = 0; i < 100; i++)
        want[(size_t)i] = (i * 37) % 101;
    TieredVector<int> got(want);
    EXPECT_TRUE(got == want);
    // Sorting through the iterators, as casting orders layers.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == want);
    want.erase(std::remove_if(want.begin(), want.end(), [](int v) { return v % 3 == 0; }), want.end());
    got.erase(std::remove_if(got.begin(), got.end(), [](int v) { return v % 3 == 0; }), got.end());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(std::vector<int>(got.rbegin(), got.rend()), std::vector<int>(want.rbegin(), want.rend()));
    // Copies, moves and self-insertion.
    TieredVector<int> copy = got;
    EXPECT_TRUE(copy == got);
    TieredVector<int> moved = std::move(copy);
    EXPECT_TRUE(moved == got);
    want.insert(want.begin() + 5, want.begin(), want.begin() + 10);
    got.insert(got.cbegin() + 5, got.begin(), got.begin() + 10);
    EXPECT_TRUE(got == want);
    want.resize(200, 7);
    got.resize(200, 7);
    EXPECT_TRUE(got == want);
    want.resize(3);
    got.resize(3);
    EXPECT_TRUE(got == want);
    // A reserve sets the segment size: pushing up to it moves nothing.
    TieredVector<int> big;
    big.reserve(100000);
    big.push_back(1);
    const int* first = &big[0];
    for (int i = 0; i < 99999; i++)
        big.push_back(i);
    EXPECT_EQ(&big[0], first);
    EXPECT_EQ(big.size(), 100000u);
}

} // namespace
