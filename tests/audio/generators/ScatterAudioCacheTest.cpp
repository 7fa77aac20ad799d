#include "audio/generators/ScatterAudioCache.h"

#include "tests/support/SeamPins.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

ScatterAudioCache::MixPtr Mix(size_t frames, float value = 0.5f)
{
    auto m = std::make_shared<ScatterAudioCache::MixEntry>();
    m->left.assign(frames, value);
    m->frames = (int32_t)frames;
    return m;
}

ScatterAudioCache::RegionPtr Region(size_t n)
{
    auto r = std::make_shared<ScatterAudioCache::Region>();
    r->samples.assign(n, 0.25f);
    return r;
}

} // namespace

TEST(ScatterAudioCache, BudgetsEvictOldestFirstButNeverTheNewest)
{
    SeamPins::Clocks clocks;
    ScatterAudioCache c;
    c.SetBudgetsForTest(400, 400, 400); // 100 samples each
    c.StoreMix(1, Mix(40));
    c.StoreMix(2, Mix(40));
    EXPECT_NE(c.FindMix(1), nullptr); // a lookup does not refresh an entry's age
    c.StoreMix(3, Mix(40));           // 120 samples: the oldest goes
    EXPECT_EQ(c.FindMix(1), nullptr);
    EXPECT_NE(c.FindMix(2), nullptr);
    EXPECT_EQ(c.MixBytes(), 320);

    // A present key keeps its entry.
    c.StoreMix(3, Mix(40, 0.9f));
    EXPECT_EQ(c.FindMix(3)->left[0], 0.5f);

    // An entry larger than the whole budget is kept alone.
    const auto held = c.FindMix(2);
    c.StoreMix(4, Mix(500));
    EXPECT_EQ(c.MixCount(), 1u);
    EXPECT_NE(c.FindMix(4), nullptr);
    EXPECT_EQ(c.MixBytes(), 2000);
    EXPECT_EQ(held->left.size(), 40u); // still alive for its holder

    // Regions and spatial renders follow the same rule.
    c.StoreRegion("a|48000|0|2", Region(60));
    c.StoreRegion("b|48000|0|2", Region(60));
    EXPECT_EQ(c.FindRegion("a|48000|0|2"), nullptr);
    EXPECT_NE(c.FindRegion("b|48000|0|2"), nullptr);
    auto space = std::make_shared<std::vector<std::vector<float>>>(2, std::vector<float>(30));
    c.StoreSpace(9, space);
    EXPECT_EQ(c.SpaceBytes(), 240);
}

TEST(ScatterAudioCache, IdleTrimKeepsSliceValuesClearDropsThem)
{
    SeamPins::Clocks clocks;
    ScatterAudioCache c;
    c.StoreMix(1, Mix(10));
    c.StoreRegion("r", Region(10));
    c.StorePitch("p|48000|0|100", 60.5f);
    clocks.Advance(119.0);
    c.FindPitch("p|48000|0|100"); // slice values are not a use
    c.TrimIdle(120.0);
    EXPECT_EQ(c.MixCount(), 1u);
    clocks.Advance(1.0);
    c.TrimIdle(120.0);
    EXPECT_EQ(c.MixCount(), 0u);
    EXPECT_EQ(c.FindRegion("r"), nullptr);
    EXPECT_EQ(c.MixBytes() + c.RegionBytes(), 0);
    EXPECT_EQ(c.FindPitch("p|48000|0|100").value_or(-2.0f), 60.5f);

    c.StoreMix(1, Mix(10));
    c.Clear();
    EXPECT_EQ(c.MixCount(), 0u);
    EXPECT_FALSE(c.FindPitch("p|48000|0|100").has_value());
}

TEST(ScatterAudioCache, SliceValuesEmptyWholePastTheirLimit)
{
    ScatterAudioCache c;
    for (size_t i = 0; i < ScatterAudioCache::kMaxSliceValues; i++)
        c.StorePitch(std::to_string(i), 1.0f);
    c.StorePitch("one more", 2.0f);
    EXPECT_EQ(c.PitchCount(), ScatterAudioCache::kMaxSliceValues + 1);
    c.StorePitch("0", 3.0f); // not new, still empties first
    EXPECT_EQ(c.PitchCount(), 1u);
    EXPECT_EQ(c.FindPitch("0").value_or(0.0f), 3.0f);
}
