// The declutter passes over generated reels, pinned bit for bit: how the
// passes read the blocks may change for speed, what they write may not.
#include "model/Engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

namespace {

struct ReelRecipe {
    const char* what;
    int layers;
    bool oddities;        // corrupt times, gains, weights and event indices
    bool heroCoincident;
    bool heroClearance;
    float lead, depthDb;
};

// A busy reel: an event every half second or so with one to six layers,
// heroes, beds, scatter blocks, muted blocks with leftovers, layers of equal
// level that start together, and curves left over from an earlier run.
std::unique_ptr<Engine> GeneratedReel(const ReelRecipe& rc)
{
    auto e = std::make_unique<Engine>();
    e->heroCoincident = rc.heroCoincident;
    e->heroClearance = rc.heroClearance;
    e->heroClearanceLead = rc.lead;
    e->heroClearanceDb = rc.depthDb;
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    const float kLevels[] = {1.0f, 1.0f, 0.5f, 0.88f, 0.0005f, 0.25f};
    const float kWeights[] = {0.0f, 0.25f, 0.5f, 1.0f};
    float t = 0.5f;
    while ((int)e->results.size() < rc.layers) {
        const int ei = (int)e->events.size();
        SyncEvent ev;
        const int kind = (int)next(20);
        ev.shape = kind == 0 ? ShapeType::Fill : kind == 1 ? ShapeType::Bed : ShapeType::Spot;
        ev.hero = next(13) == 0;
        t += 0.05f + 0.001f * (float)next(900) + (ei % 30 == 29 ? 2.5f : 0.0f);
        ev.time = t;
        ev.syncOffset = next(4) == 0 ? 0.1f : 0.0f;
        ev.duration = kind < 2 ? 6.0f : 0.3f + 0.001f * (float)next(2000);
        e->events.push_back(ev);
        const int count = 1 + (int)next(6);
        for (int k = 0; k < count && (int)e->results.size() < rc.layers; k++) {
            ResultBlock r;
            r.eventIdx = ei;
            // Mostly within 15 ms of each other, sometimes a group of its own.
            r.startTime = t - ev.syncOffset + (next(5) == 0 ? 0.02f : 0.003f * (float)next(4));
            r.duration = kind < 2 ? 6.0f : 0.2f + 0.001f * (float)next(3000);
            r.weight = next(3) == 0 ? kWeights[next(4)] : 0.001f * (float)next(1001);
            r.layerGain = kLevels[next(6)];
            r.userVolume = next(8) == 0 ? 0.7f : 1.0f;
            r.procMode = next(25) == 0 ? ProcMode::Scatter : ProcMode::Plain;
            r.deconOffset = next(6) == 0 ? 0.001f * (float)next(40) - 0.02f : 0.0f;
            if (next(7) == 0) {
                for (int p = 0; p < 32; p++) {
                    r.densityGain[p] = 0.25f;
                    r.heroGain[p] = 0.5f;
                    r.deconGain[p] = 0.75f;
                }
                r.hasDensityGain = r.hasHeroGain = r.hasDeconGain = true;
            }
            r.muted = next(30) == 0;
            e->results.push_back(r);
        }
    }
    if (rc.oddities) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        const int events = (int)e->events.size();
        for (size_t i = 5; i < e->results.size(); i += 97) {
            ResultBlock& r = e->results[i];
            switch ((i / 97) % 9) {
            case 0: r.startTime = nan; break;
            case 1: r.layerGain = nan; break;
            case 2: r.userVolume = inf; break;
            case 3: r.duration = 1e30f; break;
            case 4: r.eventIdx = -1; break;
            case 5: r.eventIdx = events + 5; break;
            case 6: r.weight = nan; break;
            case 7: r.startTime = -3.0f; break;
            default: r.deconOffset = nan; break;
            }
        }
        e->events[3].time = nan;
    }
    e->totalDuration = t + 15.0f;
    return e;
}

// Everything the passes write or may leave alone, bit for bit.
uint64_t DeclutterHash(const Engine& e)
{
    uint64_t h = 14695981039346656037ull;
    auto add = [&h](const void* p, size_t n) {
        const unsigned char* c = (const unsigned char*)p;
        for (size_t k = 0; k < n; k++)
            h = (h ^ c[k]) * 1099511628211ull;
    };
    for (const ResultBlock& r : e.results) {
        add(&r.deconOffset, sizeof r.deconOffset);
        add(r.deconGain, r.deconGain.Bytes());
        add(r.densityGain, r.densityGain.Bytes());
        add(r.heroGain, r.heroGain.Bytes());
        const bool flags[] = {r.hasDeconGain, r.hasDensityGain, r.hasHeroGain, r.muted};
        add(flags, sizeof flags);
    }
    return h;
}

const ReelRecipe kReels[] = {
    {"defaults", 3000, false, true, true, 0.25f, 4.0f},
    {"oddities", 3000, true, true, true, 0.25f, 4.0f},
    {"spread heroes, no lead, deeper", 3000, true, false, true, 0.0f, 6.0f},
    {"clearance off", 2000, false, true, false, 0.25f, 4.0f},
    {"sparse", 12, false, true, true, 0.25f, 4.0f},
};

// Recorded from the passes as first built, each reading the blocks on its
// own: after density, after clearance, after deconflict, and deconflict run
// alone on the fresh reel (reading the curves left over from before).
struct Golden {
    uint64_t density, hero, decon, deconAlone;
};
const Golden kGolden[] = {
    {0x798309858334f1f7ull, 0x169e3cac7ca86d91ull, 0x2d9dfec9d92ff1eaull, 0x6475f06e8e9884f5ull},
    {0xee45dc9067cb206dull, 0xbe5891d682ed22c6ull, 0xbda73abd13aea83dull, 0xbd4eabfd93b3c1a2ull},
    {0xee45dc9067cb206dull, 0x91690327b11277a0ull, 0x942caf21d8adc891ull, 0xda30db1e515967f5ull},
    {0x12bca8cd37935203ull, 0x4a889b105a302d57ull, 0x8e27bdd5785e4190ull, 0x13d8239d520db56dull},
    {0x09f1af8d69be2164ull, 0x2284cd6ecb516ae8ull, 0xe9ed1af6081799b8ull, 0x9ce050169dfc7b3dull},
};

TEST(DeclutterPasses, EachPassWritesWhatItAlwaysWrote)
{
    static_assert(std::size(kReels) == std::size(kGolden));
    for (size_t c = 0; c < std::size(kReels); c++) {
        const ReelRecipe& rc = kReels[c];
        auto e = GeneratedReel(rc);
        e->NarrativeDensityContour();
        const uint64_t density = DeclutterHash(*e);
        e->HeroClearance();
        const uint64_t hero = DeclutterHash(*e);
        e->DeconflictTimeline();
        const uint64_t decon = DeclutterHash(*e);
        if (rc.layers > 100) {
            // The reel reaches every kind of outcome, or the pins say little.
            int density = 0, hero = 0, decon = 0, spread = 0;
            for (const ResultBlock& r : e->results) {
                density += r.hasDensityGain;
                hero += r.hasHeroGain;
                decon += r.hasDeconGain;
                spread += r.deconOffset != 0.0f;
            }
            const int n = (int)e->results.size();
            EXPECT_GT(density, n / 20) << rc.what;
            EXPECT_LT(density, n - n / 20) << rc.what;
            if (rc.heroClearance) {
                EXPECT_GT(hero, n / 50) << rc.what;
            }
            EXPECT_GT(decon, n / 2) << rc.what;
            EXPECT_LT(decon, n - n / 50) << rc.what;
            EXPECT_GT(spread, n / 10) << rc.what;
        }
        auto alone = GeneratedReel(rc);
        alone->DeconflictTimeline();
        const uint64_t deconAlone = DeclutterHash(*alone);
        EXPECT_EQ(density, kGolden[c].density) << rc.what << std::hex << " 0x" << density;
        EXPECT_EQ(hero, kGolden[c].hero) << rc.what << std::hex << " 0x" << hero;
        EXPECT_EQ(decon, kGolden[c].decon) << rc.what << std::hex << " 0x" << decon;
        EXPECT_EQ(deconAlone, kGolden[c].deconAlone) << rc.what << std::hex << " 0x" << deconAlone;
    }
}

// The three passes in one go read each block once; they must write exactly
// what the passes run one by one write, leftovers in untouched curves
// included, whatever the switches and however corrupt the blocks.
TEST(DeclutterPasses, TogetherWriteWhatEachWritesAlone)
{
    for (const ReelRecipe& rc : kReels) {
        auto apart = GeneratedReel(rc);
        apart->NarrativeDensityContour();
        apart->HeroClearance();
        apart->DeconflictTimeline();
        auto together = GeneratedReel(rc);
        together->DeclutterPasses();
        ASSERT_EQ(apart->results.size(), together->results.size());
        for (size_t i = 0; i < apart->results.size(); i++) {
            const ResultBlock& a = apart->results[i];
            const ResultBlock& b = together->results[i];
            ASSERT_EQ(std::memcmp(&a.deconOffset, &b.deconOffset, sizeof a.deconOffset), 0) << rc.what << " " << i;
            ASSERT_EQ(std::memcmp(a.deconGain, b.deconGain, a.deconGain.Bytes()), 0) << rc.what << " " << i;
            ASSERT_EQ(std::memcmp(a.densityGain, b.densityGain, a.densityGain.Bytes()), 0) << rc.what << " " << i;
            ASSERT_EQ(std::memcmp(a.heroGain, b.heroGain, a.heroGain.Bytes()), 0) << rc.what << " " << i;
            ASSERT_EQ(a.hasDeconGain, b.hasDeconGain) << rc.what << " " << i;
            ASSERT_EQ(a.hasDensityGain, b.hasDensityGain) << rc.what << " " << i;
            ASSERT_EQ(a.hasHeroGain, b.hasHeroGain) << rc.what << " " << i;
        }
        EXPECT_EQ(DeclutterHash(*together), kGolden[std::size_t(&rc - kReels)].decon) << rc.what;
    }

    // A timeline that ends at 0 stops the deconflict alone: the other two
    // still clear their curves, the offsets and deconGain stay.
    auto e = std::make_unique<Engine>();
    e->totalDuration = 10.0f;
    SyncEvent ev;
    ev.time = 0.0f;
    ev.duration = 1.0f;
    e->events = {ev};
    ResultBlock r;
    r.startTime = -2.0f;
    r.duration = 1.0f;
    r.deconOffset = 0.5f;
    r.hasDeconGain = r.hasDensityGain = r.hasHeroGain = true;
    e->results = {r};
    e->DeclutterPasses();
    EXPECT_TRUE(e->results[0].hasDeconGain);
    EXPECT_FLOAT_EQ(e->results[0].deconOffset, 0.5f);
    EXPECT_FALSE(e->results[0].hasDensityGain);
    EXPECT_FALSE(e->results[0].hasHeroGain);
}

} // namespace
