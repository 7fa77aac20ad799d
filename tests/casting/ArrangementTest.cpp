#include "model/Engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

std::unique_ptr<Engine> Session()
{
    auto e = std::make_unique<Engine>();
    e->totalDuration = 30.0f;
    return e;
}

SyncEvent Event(float time, float dur, ShapeType shape = ShapeType::Spot, bool hero = false)
{
    SyncEvent ev;
    ev.time = time;
    ev.duration = dur;
    ev.syncOffset = 0.0f;
    ev.shape = shape;
    ev.hero = hero;
    return ev;
}

ResultBlock Block(int ev, float start, float dur, float gain = 1.0f)
{
    ResultBlock r;
    r.eventIdx = ev;
    r.startTime = start;
    r.duration = dur;
    r.layerGain = gain;
    return r;
}

float Db(float gain) { return 20.0f * std::log10(gain); }

void Fill(float* curve, float v)
{
    for (int k = 0; k < 32; k++) curve[k] = v;
}

// ---------------------------------------------------------------------------
// Gap protection

TEST(ProtectSilence, CutsAtTheGapAndShapesFades)
{
    auto e = Session();
    // Events [0,1] and [3,4]: a gap from 1 to 3.
    e->events = {Event(0, 1), Event(3, 1)};
    e->results = {Block(0, 0.2f, 2.3f), Block(1, 3, 1)};
    e->results[0].fadeIn = 0.5f;
    e->results[0].fadeOut = 0.01f;
    e->ProtectSilence();
    const ResultBlock& r = e->results[0];
    EXPECT_FALSE(r.muted);
    EXPECT_NEAR(r.duration, 0.8f, 1e-5f);
    EXPECT_NEAR(r.fadeIn, 0.36f, 1e-5f);  // limited to 45 % of the new length
    EXPECT_NEAR(r.fadeOut, 0.03f, 1e-6f); // raised to 30 ms
    EXPECT_FLOAT_EQ(r.startTime, 0.2f);
    EXPECT_FLOAT_EQ(e->results[1].duration, 1.0f);

    // A long fade-out is kept up to 45 % of what remains.
    e->results = {Block(0, 0.2f, 2.3f)};
    e->results[0].fadeOut = 2.0f;
    e->ProtectSilence();
    EXPECT_NEAR(e->results[0].fadeOut, 0.36f, 1e-5f);
}

TEST(ProtectSilence, WhichBlocksAreCut)
{
    struct Case {
        const char* what;
        float secondEvent; // start of the second event (the first is [0,1])
        float start, dur;  // the block of the first event
        bool muted;
        float duration;    // after the pass
    } cases[] = {
        {"no gap: 5 ms apart", 1.005f, 0.2f, 2.0f, false, 2.0f},
        {"no gap: overlapping", 0.5f, 0.2f, 2.0f, false, 2.0f},
        {"no gap: touching", 1.0f, 0.2f, 2.0f, false, 2.0f},
        {"keeps 40 ms: muted", 3.0f, 0.96f, 1.0f, true, 1.0f},
        {"keeps 50 ms: cut", 3.0f, 0.95f, 1.0f, false, 0.05f},
        {"ends before the gap", 3.0f, 0.2f, 0.7f, false, 0.7f},
        {"starts in the gap", 3.0f, 1.5f, 1.0f, false, 1.0f},
    };
    for (const Case& c : cases) {
        auto e = Session();
        e->events = {Event(0, 1), Event(c.secondEvent, 1)};
        e->results = {Block(0, c.start, c.dur)};
        e->ProtectSilence();
        EXPECT_EQ(e->results[0].muted, c.muted) << c.what;
        EXPECT_NEAR(e->results[0].duration, c.duration, 1e-5f) << c.what;
    }
}

TEST(ProtectSilence, LeavesAloneWhatItMustNotCut)
{
    auto e = Session();
    // [0,1] gap [1,2] [2,3] gap [3,5] [5,6]
    e->events = {Event(0, 1), Event(2, 1), Event(5, 1)};
    e->results = {
        Block(1, 0.5f, 2.3f), // pre-roll of the second event across the first gap
        Block(0, 0, 4),       // rings past the first gap: cut there
        Block(0, 0, 4),       // muted
        Block(0, 0, 4),       // scatter
        Block(7, 0, 4),       // no such event
    };
    e->results[2].muted = true;
    e->results[3].procMode = ProcMode::Scatter;
    e->ProtectSilence();
    EXPECT_FLOAT_EQ(e->results[0].duration, 2.3f);
    EXPECT_FLOAT_EQ(e->results[1].duration, 1.0f);
    for (int i = 2; i < 5; i++)
        EXPECT_FLOAT_EQ(e->results[i].duration, 4.0f) << i;

    // The pre-roll block rings past its own event into the second gap.
    e->results = {Block(1, 0.5f, 3.5f)};
    e->ProtectSilence();
    EXPECT_NEAR(e->results[0].duration, 2.5f, 1e-5f);

    // An event without a finite time makes no span and no fault.
    e->events.push_back(Event(std::numeric_limits<float>::quiet_NaN(), 1));
    e->results = {Block(0, 0, 4), Block(3, 0, 4)};
    e->ProtectSilence();
    EXPECT_FLOAT_EQ(e->results[0].duration, 1.0f);
    EXPECT_FLOAT_EQ(e->results[1].duration, 4.0f);
}

// ---------------------------------------------------------------------------
// Density contour

TEST(DensityContour, StartsAboveFourBlocks)
{
    struct Case {
        int blocks;
        float db; // every point, all blocks at one level (emphasis 0.3)
    } cases[] = {{4, 0}, {5, -1.0f * 0.3f}, {6, -2.0f * 0.3f}, {8, -4.0f * 0.3f}, {12, -4.0f * 0.3f}};
    for (const Case& c : cases) {
        auto e = Session();
        e->events = {Event(0, 2)};
        for (int i = 0; i < c.blocks; i++)
            e->results.push_back(Block(0, 0, 2));
        e->NarrativeDensityContour();
        for (const ResultBlock& r : e->results) {
            if (c.db == 0) {
                EXPECT_FALSE(r.hasDensityGain) << c.blocks;
                continue;
            }
            ASSERT_TRUE(r.hasDensityGain) << c.blocks;
            for (int k = 0; k < 32; k++)
                EXPECT_NEAR(Db(r.densityGain[k]), c.db, 1e-3f) << c.blocks << " point " << k;
        }
    }
}

TEST(DensityContour, QuieterLayersGoDownFurther)
{
    auto e = Session();
    e->events = {Event(0, 2), Event(0, 2, ShapeType::Spot, true)};
    for (int i = 0; i < 7; i++)
        e->results.push_back(Block(0, 0, 2));
    e->results[0].layerGain = 0.5f;
    e->results.push_back(Block(1, 0, 2)); // a hero's layer: counted, never lowered
    e->results.push_back(Block(0, 0, 2));
    e->results.back().muted = true; // neither counted nor lowered
    e->results.push_back(Block(9, 0, 2)); // no such event: lowered like any other
    e->results[8].hasDensityGain = true; // cleared by the pass

    e->NarrativeDensityContour();
    // Nine blocks sound, eight of level 1 and one of 0.5: mean 8.5 / 9.
    const float L = 8.5f / 9.0f;
    const float quiet = 1.3f - 0.5f / L;
    EXPECT_NEAR(Db(e->results[0].densityGain[16]), -4.0f * quiet, 1e-3f);
    EXPECT_NEAR(Db(e->results[1].densityGain[16]), -4.0f * 0.3f, 1e-3f);
    EXPECT_TRUE(e->results[9].hasDensityGain);
    EXPECT_FALSE(e->results[7].hasDensityGain);
    EXPECT_FALSE(e->results[8].hasDensityGain);
}

TEST(DensityContour, SmoothsOverAboutASecond)
{
    // Eight blocks on [0,1], one long block on [0,6]: far from the crowd the
    // long block is alone again, and its curve returns to full level.
    auto e = Session();
    e->events = {Event(0, 6)};
    for (int i = 0; i < 8; i++)
        e->results.push_back(Block(0, 0, 1));
    e->results.push_back(Block(0, 0, 6));
    e->NarrativeDensityContour();
    const ResultBlock& r = e->results[8];
    ASSERT_TRUE(r.hasDensityGain);
    EXPECT_LT(r.densityGain[0], 0.99f);
    EXPECT_FLOAT_EQ(r.densityGain[31], 1.0f);
    for (int k = 1; k < 32; k++)
        EXPECT_GE(r.densityGain[k], r.densityGain[k - 1] - 1e-6f) << k;
}

// ---------------------------------------------------------------------------
// Hero clearance

// A block from 9.0 to 12.1 s: its points fall every 0.1 s.
std::unique_ptr<Engine> HeroAtTen(ShapeType shape, float lead)
{
    auto e = Session();
    e->heroClearanceLead = lead;
    e->events = {Event(10, 1, ShapeType::Spot, true), Event(9, 3.1f, shape)};
    e->results = {Block(0, 9.5f, 1), Block(1, 9, 3.1f)};
    e->HeroClearance();
    return e;
}

TEST(HeroClearance, DipsAroundTheHit)
{
    struct Case {
        ShapeType shape;
        float depth;
    } cases[] = {{ShapeType::Spot, 2.8f}, {ShapeType::Fill, 4.0f}, {ShapeType::Bed, 4.0f}};
    for (const Case& c : cases) {
        auto e = HeroAtTen(c.shape, 0.25f);
        const ResultBlock& r = e->results[1];
        ASSERT_TRUE(r.hasHeroGain);
        EXPECT_FALSE(e->results[0].hasHeroGain); // the hero's own layer
        // Raw points: 9.9 s on the ramp (x = 0.6), 10.0 and 10.1 held,
        // 10.2 releasing (x = 0.25), full level up to 9.75 and from 10.5.
        auto g = [&](float u) { return std::pow(10.0f, -u * c.depth / 20.0f); };
        const float ramp = 0.36f * (3.0f - 1.2f), release = 1.0f - 0.0625f * 2.5f;
        EXPECT_NEAR(r.heroGain[10], (g(ramp) + g(1) + g(1)) / 3.0f, 1e-4f);
        EXPECT_NEAR(r.heroGain[11], (g(1) + g(1) + g(release)) / 3.0f, 1e-4f);
        for (int k : {0, 6, 16, 31})
            EXPECT_NEAR(r.heroGain[k], 1.0f, 1e-5f) << k;
    }
}

TEST(HeroClearance, ShortestLeadAndSwitches)
{
    // A lead of 0 (or less) ramps over 20 ms: the point at 9.9 s stays clear.
    for (float lead : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        auto e = HeroAtTen(ShapeType::Spot, lead);
        EXPECT_FLOAT_EQ(e->results[1].heroGain[8], 1.0f) << lead;
        EXPECT_LT(e->results[1].heroGain[9], 0.99f) << lead;
    }

    auto e = HeroAtTen(ShapeType::Spot, 0.25f);
    e->heroClearance = false;
    e->HeroClearance();
    EXPECT_FALSE(e->results[1].hasHeroGain);

    e = HeroAtTen(ShapeType::Spot, 0.25f);
    e->heroClearanceDb = 0.0f;
    e->HeroClearance();
    EXPECT_FALSE(e->results[1].hasHeroGain);
    e->heroClearanceDb = std::numeric_limits<float>::quiet_NaN();
    e->HeroClearance();
    EXPECT_FALSE(e->results[1].hasHeroGain);

    // Far from every hero, or muted: no curve.
    e = Session();
    e->events = {Event(10, 1, ShapeType::Spot, true), Event(2, 1), Event(9, 2)};
    e->results = {Block(1, 2, 1), Block(2, 9, 2)};
    e->results[1].muted = true;
    e->HeroClearance();
    EXPECT_FALSE(e->results[0].hasHeroGain);
    EXPECT_FALSE(e->results[1].hasHeroGain);
}

TEST(HeroClearance, EveryHeroDucks)
{
    // Heroes at 10 and 20 s, a long Fill layer with a point every second.
    auto e = Session();
    e->events = {Event(10, 1, ShapeType::Spot, true), Event(0, 31, ShapeType::Fill), Event(20, 1, ShapeType::Spot, true)};
    e->results = {Block(1, 0, 31)};
    e->HeroClearance();
    const ResultBlock& r = e->results[0];
    ASSERT_TRUE(r.hasHeroGain);
    const float dip = (2.0f + std::pow(10.0f, -4.0f / 20.0f)) / 3.0f;
    EXPECT_NEAR(r.heroGain[10], dip, 1e-5f);
    EXPECT_NEAR(r.heroGain[20], dip, 1e-5f);
    EXPECT_NEAR(r.heroGain[15], 1.0f, 1e-6f);
}

// ---------------------------------------------------------------------------
// Timeline deconflict

TEST(Deconflict, SpreadsLayersThatStartTogether)
{
    struct Case {
        const char* what;
        std::vector<float> starts, gains;
        std::vector<float> offsets;
    } cases[] = {
        {"three equal", {1.0f, 1.005f, 1.01f}, {1, 1, 1}, {0, 0.01f / 3.0f + 0.005f, -0.6f * (0.02f / 3.0f + 0.005f)}},
        {"half level", {1.0f, 1.0f}, {0.5f, 1}, {0.5f * 0.01f + 0.005f + 0.5f * 0.015f, 0}},
        {"20 ms apart", {1.0f, 1.02f}, {1, 1}, {0, 0}},
        {"measured from the opener", {1.0f, 1.01f, 1.02f}, {1, 1, 1}, {0, 0.01f, 0}},
    };
    for (const Case& c : cases) {
        auto e = Session();
        e->events = {Event(1, 1)};
        for (size_t i = 0; i < c.starts.size(); i++)
            e->results.push_back(Block(0, c.starts[i], 0.5f, c.gains[i]));
        e->DeconflictTimeline();
        for (size_t i = 0; i < c.offsets.size(); i++)
            EXPECT_NEAR(e->results[i].deconOffset, c.offsets[i], 1e-6f) << c.what << " layer " << i;
    }
}

TEST(Deconflict, HeroLayersStayAlignedWhileCoincident)
{
    auto e = Session();
    e->events = {Event(1, 1, ShapeType::Spot, true)};
    e->results = {Block(0, 1, 0.5f), Block(0, 1, 0.5f)};
    e->results[1].deconOffset = 0.3f; // a stale offset is cleared
    e->DeconflictTimeline();
    EXPECT_EQ(e->results[1].deconOffset, 0.0f);
    e->heroCoincident = false;
    e->DeconflictTimeline();
    EXPECT_NEAR(e->results[1].deconOffset, 0.01f, 1e-6f);
}

// Five blocks of weight 0.5 in one 50 ms window, each its own event. Shares
// of the bands: 0.0458, 0.2362, 0.4361, 0.2362, 0.0458; a non-owner sees
// ratio 5 and loses 6 x (0.2362 x 0.7 + 0.4361 x 0.5 + 0.2362 x 1.0) dB.
constexpr float kFiveDb = -3.7171f;

std::unique_ptr<Engine> FiveInOneWindow()
{
    auto e = Session();
    for (int i = 0; i < 5; i++) {
        e->events.push_back(Event(0, 0.04f));
        e->results.push_back(Block(i, 0, 0.04f));
    }
    return e;
}

TEST(Deconflict, TurnsDownCrowdedBands)
{
    auto e = FiveInOneWindow();
    e->results[0].hasDeconGain = true; // the owner's stale curve is cleared
    e->DeconflictTimeline();
    EXPECT_FALSE(e->results[0].hasDeconGain);
    for (int i = 1; i < 5; i++) {
        ASSERT_TRUE(e->results[i].hasDeconGain) << i;
        for (int k : {0, 15, 31})
            EXPECT_NEAR(Db(e->results[i].deconGain[k]), kFiveDb, 2e-3f) << i;
    }

    // Alone in its windows: no curve.
    e = Session();
    e->events = {Event(0, 1), Event(2, 1)};
    e->results = {Block(0, 0, 1), Block(1, 2, 1)};
    e->results[1].hasDeconGain = true;
    e->DeconflictTimeline();
    EXPECT_FALSE(e->results[0].hasDeconGain);
    EXPECT_FALSE(e->results[1].hasDeconGain);

}

TEST(Deconflict, HeroesOwnTheirBands)
{
    // A quiet hero layer owns every band against louder layers: all four of
    // them, the first included, see ratio 21 and lose the full amount.
    auto e = FiveInOneWindow();
    e->events[4].hero = true;
    e->results[4].layerGain = 0.2f;
    e->results[4].hasDensityGain = true;
    Fill(e->results[4].densityGain, 0.5f);
    e->DeconflictTimeline();
    EXPECT_FALSE(e->results[4].hasDeconGain);
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(e->results[i].hasDeconGain) << i;
        EXPECT_NEAR(Db(e->results[i].deconGain[10]), kFiveDb, 2e-3f) << i;
    }
}

TEST(Deconflict, GainIsTheProductOfTheCurves)
{
    auto e = FiveInOneWindow();
    e->results[1].hasDensityGain = true;
    Fill(e->results[1].densityGain, 0.5f);
    e->results[1].hasHeroGain = true;
    Fill(e->results[1].heroGain, 0.8f);
    // A scatter block adds its energy but is neither spread nor turned down.
    e->results[4].procMode = ProcMode::Scatter;
    e->results[4].hasHeroGain = true;
    Fill(e->results[4].heroGain, 0.8f);
    // Only a density curve: deconGain is that curve.
    e->results.push_back(Block(0, 5, 1));
    e->results.back().hasDensityGain = true;
    Fill(e->results.back().densityGain, 0.7f);
    e->DeconflictTimeline();

    const float crowd = std::pow(10.0f, kFiveDb / 20.0f);
    EXPECT_NEAR(e->results[1].deconGain[3], crowd * 0.5f * 0.8f, 1e-3f);
    EXPECT_NEAR(e->results[2].deconGain[3], crowd, 1e-3f); // the scatter block's energy counts
    ASSERT_TRUE(e->results[4].hasDeconGain);
    EXPECT_FLOAT_EQ(e->results[4].deconGain[3], 0.8f);
    EXPECT_EQ(e->results[4].deconOffset, 0.0f);
    ASSERT_TRUE(e->results[5].hasDeconGain);
    EXPECT_FLOAT_EQ(e->results[5].deconGain[20], 0.7f);
}

TEST(Deconflict, MutedBlocksKeepTheirValues)
{
    auto e = FiveInOneWindow();
    e->results[2].muted = true;
    e->results[2].deconOffset = 0.25f;
    e->results[2].hasDeconGain = true;
    Fill(e->results[2].deconGain, 0.4f);
    e->DeconflictTimeline();
    EXPECT_EQ(e->results[2].deconOffset, 0.25f);
    EXPECT_TRUE(e->results[2].hasDeconGain);
    EXPECT_EQ(e->results[2].deconGain[7], 0.4f);
    // Four sound: a non-owner sees ratio 4.
    const float db = -6.0f * (0.2362f * 0.7f + 0.4361f * 0.5f + 0.2362f * 1.0f);
    EXPECT_NEAR(Db(e->results[1].deconGain[0]), db, 2e-3f);
}

// ---------------------------------------------------------------------------
// Corrupt times

TEST(Arrangement, CorruptTimesStayWithinTheTimeline)
{
    // A time of 1e30 or hours of NaN-born length would size bins and windows
    // from the time itself; the passes size them by the timeline.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float start, dur, offset, gain, weight;
    } cases[] = {
        {0, 1e30f, 0, 1, 0.5f}, {1e30f, 1, 0, 1, 0.5f}, {0, inf, 0, 1, 0.5f},   {nan, 1, 0, 1, 0.5f},
        {0, nan, 0, 1, 0.5f},   {0, 1, nan, 1, 0.5f},   {0, 1, 1e30f, 1, 0.5f}, {0, 1, 0, nan, nan},
        {-1e30f, 2e30f, 0, 1, 0.5f},
    };
    for (const Case& c : cases) {
        auto e = Session();
        e->events = {Event(0, 1), Event(0.5f, 1, ShapeType::Spot, true), Event(5, 1)};
        for (int i = 0; i < 6; i++)
            e->results.push_back(Block(0, 0, 1));
        ResultBlock bad = Block(0, c.start, c.dur, c.gain);
        bad.deconOffset = c.offset;
        bad.weight = c.weight;
        e->results.push_back(bad);
        e->ProtectSilence();
        e->NarrativeDensityContour();
        e->HeroClearance();
        e->DeconflictTimeline();
        for (size_t i = 0; i < 6; i++) {
            const ResultBlock& r = e->results[i];
            ASSERT_TRUE(r.hasDeconGain) << c.start << " " << c.dur << " " << c.offset << " " << c.gain;
            for (int k = 0; k < 32; k++) {
                EXPECT_TRUE(std::isfinite(r.deconGain[k])) << c.start << " " << c.dur << " " << i << " " << k;
                EXPECT_GE(r.deconGain[k], 0.0f);
                EXPECT_LE(r.deconGain[k], 1.0f);
            }
            EXPECT_TRUE(std::isfinite(r.deconOffset));
        }
    }
}

TEST(Arrangement, EmptySessionsEndAtOnce)
{
    auto e = Session();
    e->ProtectSilence();
    e->NarrativeDensityContour();
    e->HeroClearance();
    e->DeconflictTimeline();
    // Results without events: density treats them, the others leave them.
    e->results = {Block(3, 0, 1)};
    e->results[0].hasHeroGain = true;
    e->ProtectSilence();
    e->HeroClearance();
    EXPECT_FALSE(e->results[0].hasHeroGain);
    EXPECT_FLOAT_EQ(e->results[0].duration, 1.0f);
    // A timeline that ends at or before 0.
    e->results = {Block(0, -2, 1)};
    e->events = {Event(0, 1)};
    e->results[0].hasDeconGain = true;
    e->DeconflictTimeline();
    EXPECT_TRUE(e->results[0].hasDeconGain);
}

} // namespace
