#include "casting/LayerPlan.h"

#include "model/SyncEvent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

SyncEvent Flat(float duration, float intensity, float weight)
{
    SyncEvent ev;
    ev.shape = ShapeType::Bloom;
    ev.duration = duration;
    ev.syncOffset = 0.0f;
    ev.intensity.fill(intensity);
    ev.weight.fill(weight);
    return ev;
}

// Weight lo before point at, hi from it on (ramp points long in between).
void Step(SyncEvent& ev, float lo, float hi, int at, int ramp = 0)
{
    for (int i = 0; i < 256; i++) {
        float f = ramp > 0 ? (float)(i - at) / (float)ramp : (i >= at ? 1.0f : 0.0f);
        f = std::clamp(f, 0.0f, 1.0f);
        ev.weight[(size_t)i] = lo + (hi - lo) * f;
    }
}

// Runs cover 0..256 in order, none empty, neighbours on different levels.
void ExpectRunsWellFormed(const std::vector<PathRun>& runs, size_t levels)
{
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.front().first, 0);
    EXPECT_EQ(runs.back().end, 256);
    for (size_t r = 0; r < runs.size(); r++) {
        EXPECT_LT(runs[r].first, runs[r].end);
        EXPECT_GE(runs[r].level, 0);
        EXPECT_LT((size_t)runs[r].level, levels);
        if (r > 0) {
            EXPECT_EQ(runs[r].first, runs[r - 1].end);
            EXPECT_NE(runs[r].level, runs[r - 1].level);
        }
    }
}

} // namespace

TEST(LayerPlan, NoSlotForSilentShortOrBrokenEvents)
{
    struct Case {
        const char* what;
        float duration, intensity;
    } cases[] = {
        {"zero intensity", 4.0f, 0.0f},
        {"shorter than 80 ms", 0.07f, 1.0f},
        {"no length", 0.0f, 1.0f},
        {"negative length", -3.0f, 1.0f},
        {"NaN length", NAN, 1.0f},
    };
    for (const Case& c : cases) {
        const SyncEvent ev = Flat(c.duration, c.intensity, 0.5f);
        const PlanCurves pc = PlanCurvesOf(ev);
        for (int n : {1, 3, 5})
            EXPECT_TRUE(PlanLayerSlots(ev, pc, n).empty()) << c.what << " n " << n;
    }
    // Zero intensity: every sample is quiet, so the one level is the weight
    // curve's middle.
    SyncEvent ev = Flat(4.0f, 0.0f, 0.3f);
    ev.weight[127] = 0.6f;
    ev.weight[128] = 0.8f;
    ev.weightOffset = 0.1f;
    const std::vector<float> levels = FindWeightLevels(ev, PlanCurvesOf(ev));
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_NEAR(levels[0], 0.8f, 1e-6f);
}

TEST(LayerPlan, SlotsStackFromTheQuietestThresholdUpInTimeOrder)
{
    // Four bumps of 0.1, 0.4, 0.7 and 1.0, each 32 points wide. With n = 2
    // the first threshold (3 % of the peak) makes one slot per bump and the
    // second (15.7 %) one more on the three bumps above it; then every cell
    // holds its two.
    SyncEvent ev = Flat(4.0f, 0.0f, 0.5f);
    const float heights[4] = {0.1f, 0.4f, 0.7f, 1.0f};
    for (int b = 0; b < 4; b++)
        for (int i = 16 + 64 * b; i < 48 + 64 * b; i++)
            ev.intensity[(size_t)i] = heights[b];
    const PlanCurves pc = PlanCurvesOf(ev);
    const std::vector<ClipSlot> slots = PlanLayerSlots(ev, pc, 2);
    ASSERT_EQ(slots.size(), 7u);
    const float t1 = 0.03f + 1.0f / 7.0f * 0.89f;
    const float wanted[7][3] = {
        // threshold, start, end (widened by 0.025; the outer ends of the
        // lowest threshold's first and last slot stretch to the event's ends)
        {0.03f, 0.0f, 24 / 128.0f + 0.025f},
        {0.03f, 40 / 128.0f - 0.025f, 56 / 128.0f + 0.025f},
        {0.03f, 72 / 128.0f - 0.025f, 88 / 128.0f + 0.025f},
        {0.03f, 104 / 128.0f - 0.025f, 1.0f},
        {t1, 40 / 128.0f - 0.025f, 56 / 128.0f + 0.025f},
        {t1, 72 / 128.0f - 0.025f, 88 / 128.0f + 0.025f},
        {t1, 104 / 128.0f - 0.025f, 120 / 128.0f + 0.025f},
    };
    for (size_t s = 0; s < 7; s++) {
        EXPECT_NEAR(slots[s].threshold, wanted[s][0], 1e-5f) << s;
        EXPECT_NEAR(slots[s].start, wanted[s][1], 1e-5f) << s;
        EXPECT_NEAR(slots[s].end, wanted[s][2], 1e-5f) << s;
        EXPECT_NEAR(slots[s].centre, s == 0 ? slots[s].end / 2 : s == 3 ? (slots[s].start + 1) / 2 : (slots[s].start + slots[s].end) / 2, 1e-5f);
    }
    // Depth: earlier slots holding the centre.
    EXPECT_EQ(SlotDepth(slots, 0), 0);
    EXPECT_EQ(SlotDepth(slots, 3), 0);
    EXPECT_EQ(SlotDepth(slots, 4), 1);
    EXPECT_EQ(SlotDepth(slots, 6), 1);

    // One layer: every cell takes one slot, so only the lowest threshold
    // makes slots and they never share a cell.
    const std::vector<ClipSlot> one = PlanLayerSlots(ev, pc, 1);
    ASSERT_EQ(one.size(), 4u);
    for (size_t s = 0; s < one.size(); s++) {
        EXPECT_NEAR(one[s].threshold, 0.03f, 1e-6f);
        if (s > 0) {
            EXPECT_LE(one[s - 1].end, one[s].start);
        }
    }
}

TEST(LayerPlan, NeverMoreThan32Slots)
{
    // Forty separate loud stretches over a minute, five layers allowed.
    SyncEvent ev = Flat(60.0f, 0.0f, 0.5f);
    for (int i = 0; i < 256; i++)
        ev.intensity[(size_t)i] = (i / 3) % 2 ? 1.0f : 0.0f;
    const PlanCurves pc = PlanCurvesOf(ev);
    EXPECT_EQ(PlanLayerSlots(ev, pc, 5).size(), 32u);
    EXPECT_EQ(PlanLayerSlots(ev, pc, 1000).size(), 32u);
}

TEST(LayerPlan, LevelsFollowWhereTheWeightDwells)
{
    struct Case {
        const char* what;
        float duration;
        bool weightAny;
        std::vector<float> levels;
    } cases[] = {
        // Two plateaus: one level each.
        {"two plateaus", 4.0f, false, {0.2f, 0.8f}},
        // Intensity-weighted mean: 0.2 at intensity 1, 0.8 at 0.5.
        {"weightAny", 4.0f, true, {0.4f}},
    };
    for (const Case& c : cases) {
        SyncEvent ev = Flat(c.duration, 1.0f, 0.2f);
        Step(ev, 0.2f, 0.8f, 128);
        for (int i = 128; i < 256; i++)
            ev.intensity[(size_t)i] = 0.5f;
        ev.weightAny = c.weightAny;
        const PlanCurves pc = PlanCurvesOf(ev);
        const std::vector<float> levels = FindWeightLevels(ev, pc);
        ASSERT_EQ(levels.size(), c.levels.size()) << c.what;
        std::vector<float> sorted = levels;
        std::sort(sorted.begin(), sorted.end());
        for (size_t l = 0; l < levels.size(); l++)
            EXPECT_NEAR(sorted[l], c.levels[l], 0.01f) << c.what;
        if (c.weightAny) {
            // One level, one run, no bridges.
            const std::vector<PathRun> runs = BuildPathRuns(pc, levels);
            ASSERT_EQ(runs.size(), 1u);
        } else {
            EXPECT_NEAR(levels[0], 0.2f, 0.01f); // equal plateaus: the lighter is found first
        }
    }
    // The level count grows with the length: 2 below 2 s, 3 from 2 s, 4 from 4 s.
    for (auto [d, count] : {std::pair{1.99f, 2}, {2.0f, 3}, {3.99f, 3}, {4.0f, 4}, {600.0f, 4}, {0.0f, 2}})
        EXPECT_EQ(PlanCurvesOf(Flat(d, 1.0f, 0.5f)).levelCount, count) << d;
    // Four plateaus in 8 s give four levels; a fifth is never searched for.
    SyncEvent four = Flat(8.0f, 1.0f, 0.0f);
    for (int i = 0; i < 256; i++)
        four.weight[(size_t)i] = (float)(i / 52) * 0.25f;
    EXPECT_EQ(FindWeightLevels(four, PlanCurvesOf(four)).size(), 4u);
}

TEST(LayerPlan, FastWideStepsGetABridgeSlowOnesDoNot)
{
    struct Case {
        const char* what;
        int ramp; // points over which the weight moves from 0.1 to 0.9
        bool bridged;
    } cases[] = {
        {"abrupt step", 0, true},
        {"step within 0.3 s", 9, true},
        {"step over 2 s", 64, false},
    };
    for (const Case& c : cases) {
        SyncEvent ev = Flat(8.0f, 1.0f, 0.1f);
        Step(ev, 0.1f, 0.9f, 128 - c.ramp / 2, c.ramp);
        const PlanCurves pc = PlanCurvesOf(ev);
        std::vector<float> levels = {0.1f, 0.9f};
        AddBridgeLevels(pc, levels);
        ASSERT_EQ(levels.size(), c.bridged ? 3u : 2u) << c.what;
        if (!c.bridged)
            continue;
        EXPECT_NEAR(levels[2], 0.5f, 1e-6f);

        // The bridge level becomes a short run at the step, once every level
        // has a file of its own weight.
        std::vector<float> active;
        std::vector<PathRun> runs;
        ActiveLevels(pc, levels, levels, active, runs);
        ASSERT_EQ(runs.size(), 2u) << c.what; // the middle level is nowhere nearest
        AddBridgeRuns(pc, runs, active);
        ExpectRunsWellFormed(runs, levels.size());
        ASSERT_EQ(runs.size(), 3u) << c.what;
        EXPECT_EQ(runs[1].level, 2);
        // 0.75 s of 31.25 ms samples, centred on the boundary.
        EXPECT_EQ(runs[1].end - runs[1].first, 24) << c.what;
        EXPECT_NEAR(0.5f * (float)(runs[1].first + runs[1].end), 128.0f, 6.0f) << c.what;
        // The crossfades into and out of the bridge take 80 % of it.
        const std::vector<float> xf = RunCrossfades(pc, runs, active, levels);
        ASSERT_EQ(xf.size(), 3u);
        EXPECT_FLOAT_EQ(xf[0], 0.8f * 24.0f * pc.dt);
        EXPECT_FLOAT_EQ(xf[1], 0.8f * 24.0f * pc.dt);
        EXPECT_EQ(xf[2], 0.0f);
    }
    // The weight search itself finds the two plateaus of an abrupt step.
    SyncEvent step = Flat(8.0f, 1.0f, 0.1f);
    Step(step, 0.1f, 0.9f, 128);
    const std::vector<float> found = FindWeightLevels(step, PlanCurvesOf(step));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NEAR(found[0], 0.1f, 1e-3f);
    EXPECT_NEAR(found[1], 0.9f, 1e-3f);
    // Without a level in between there is nothing to bridge with.
    SyncEvent ev = Flat(8.0f, 1.0f, 0.1f);
    Step(ev, 0.1f, 0.9f, 128);
    const PlanCurves pc = PlanCurvesOf(ev);
    std::vector<float> levels = {0.1f, 0.9f}, active;
    std::vector<PathRun> runs;
    ActiveLevels(pc, levels, levels, active, runs);
    AddBridgeRuns(pc, runs, active);
    EXPECT_EQ(runs.size(), 2u);
}

TEST(LayerPlan, ShortRunsAreMergedLongOnesKept)
{
    // 8 s: a sample is 31.25 ms, hardMin 0.25 s (8 samples), minRun 0.8 s
    // (26 samples). A blip to a far level lasts the given samples.
    struct Case {
        int blip;
        size_t runs;
    } cases[] = {
        {1, 1},
        {7, 1},  // under hardMin: always merged
        {12, 3}, // between: reaches its own level, kept
        {26, 3}, // minRun: never merged
    };
    for (const Case& c : cases) {
        SyncEvent ev = Flat(8.0f, 1.0f, 0.2f);
        for (int i = 100; i < 100 + c.blip; i++)
            ev.weight[(size_t)i] = 0.8f;
        const std::vector<PathRun> runs = BuildPathRuns(PlanCurvesOf(ev), {0.2f, 0.8f});
        EXPECT_EQ(runs.size(), c.runs) << c.blip;
        ExpectRunsWellFormed(runs, 2);
    }
    // A short run whose level lies between its neighbours' goes too.
    SyncEvent ev = Flat(8.0f, 1.0f, 0.1f);
    for (int i = 128; i < 256; i++)
        ev.weight[(size_t)i] = i < 140 ? 0.5f : 0.9f;
    const std::vector<PathRun> runs = BuildPathRuns(PlanCurvesOf(ev), {0.1f, 0.5f, 0.9f});
    EXPECT_EQ(runs.size(), 2u);
}

TEST(LayerPlan, LevelsWithoutAFileOrTooCloseToAnEarlierOneAreOff)
{
    SyncEvent ev = Flat(8.0f, 1.0f, 0.1f);
    for (int i = 0; i < 256; i++)
        ev.weight[(size_t)i] = i < 85 ? 0.1f : i < 170 ? 0.5f : 0.9f;
    const PlanCurves pc = PlanCurvesOf(ev);
    const std::vector<float> levels = {0.1f, 0.5f, 0.9f};
    struct Case {
        const char* what;
        std::vector<float> firstWeight;
        std::vector<float> active;
        size_t runs;
    } cases[] = {
        {"all distinct", {0.1f, 0.5f, 0.9f}, {0.1f, 0.5f, 0.9f}, 3},
        {"middle file near the first", {0.1f, 0.14f, 0.9f}, {0.1f, kLevelOff, 0.9f}, 2},
        {"no file for the last", {0.1f, 0.5f, -1.0f}, {0.1f, 0.5f, kLevelOff}, 2},
        {"no file at all", {-1.0f, -1.0f, -1.0f}, {kLevelOff, kLevelOff, kLevelOff}, 1},
    };
    for (const Case& c : cases) {
        std::vector<float> active;
        std::vector<PathRun> runs;
        ActiveLevels(pc, levels, c.firstWeight, active, runs);
        EXPECT_EQ(active, c.active) << c.what;
        ASSERT_EQ(runs.size(), c.runs) << c.what;
        ExpectRunsWellFormed(runs, levels.size());
        for (const PathRun& r : runs)
            if (c.runs > 1) {
                EXPECT_NE(active[(size_t)r.level], kLevelOff) << c.what;
            }
    }
}

TEST(LayerPlan, PiecesOfASlot)
{
    SyncEvent ev = Flat(8.0f, 1.0f, 0.1f);
    Step(ev, 0.1f, 0.9f, 128);
    const PlanCurves pc = PlanCurvesOf(ev);
    const std::vector<float> levels = {0.1f, 0.9f};
    const std::vector<PathRun> runs = {{0, 0, 128}, {1, 128, 256}};
    const std::vector<float> xf = RunCrossfades(pc, runs, levels, levels);

    // Inside one run: one piece, no crossfade.
    SlotPieces one = SplitSlotIntoPieces(pc, 0.5f, 3.0f, runs, levels, xf);
    ASSERT_EQ(one.pieces.size(), 1u);
    EXPECT_TRUE(one.xfade.empty());
    EXPECT_EQ(one.pieces[0].start, 0.5f);
    EXPECT_EQ(one.pieces[0].end, 3.0f);
    EXPECT_EQ(one.lane, std::vector<int>{0});

    // Across the step: two pieces meeting at 4 s, a crossfade no longer than
    // 55 % of either end piece, lanes alternating from the first run's.
    SlotPieces two = SplitSlotIntoPieces(pc, 3.0f, 8.0f, runs, levels, xf);
    ASSERT_EQ(two.pieces.size(), 2u);
    EXPECT_FLOAT_EQ(two.pieces[0].end, 4.0f);
    EXPECT_FLOAT_EQ(two.pieces[1].start, 4.0f);
    EXPECT_FLOAT_EQ(two.pieces[1].end, 8.0f);
    ASSERT_EQ(two.xfade.size(), 1u);
    EXPECT_GE(two.xfade[0], 0.25f);
    EXPECT_LE(two.xfade[0], 0.55f * 1.0f);
    EXPECT_EQ(two.lane, (std::vector<int>{0, 1}));
    SlotPieces later = SplitSlotIntoPieces(pc, 3.0f, 8.0f, {{1, 0, 10}, {0, 10, 128}, {1, 128, 256}}, levels,
                                           {0.3f, 0.5f, 0.0f});
    ASSERT_EQ(later.pieces.size(), 2u);
    EXPECT_EQ(later.lane, (std::vector<int>{1, 0})); // first piece from run 1

    // A sliver of another run inside a slot is merged away.
    const std::vector<PathRun> sliver = {{0, 0, 100}, {1, 100, 104}, {0, 104, 256}};
    SlotPieces merged = SplitSlotIntoPieces(pc, 1.0f, 6.0f, sliver, levels, RunCrossfades(pc, sliver, levels, levels));
    ASSERT_EQ(merged.pieces.size(), 1u);
    EXPECT_FLOAT_EQ(merged.pieces[0].start, 1.0f);
    EXPECT_FLOAT_EQ(merged.pieces[0].end, 6.0f);
}

TEST(LayerPlan, JitterKeepsEndsAndDropsSlivers)
{
    uint32_t seed = 7;
    float a = 0, b = 0;
    for (int i = 0; i < 200; i++) {
        const uint32_t before = seed;
        ASSERT_TRUE(JitterSlotSpan({0.0f, 1.0f, 0.1f, 0.5f}, 2.0f, seed, a, b));
        EXPECT_EQ(a, 0.0f);
        EXPECT_EQ(b, 1.0f);
        EXPECT_NE(seed, before); // both draws taken even when unused
        ASSERT_TRUE(JitterSlotSpan({0.3f, 0.6f, 0.1f, 0.45f}, 2.0f, seed, a, b));
        EXPECT_NEAR(a, 0.3f, 0.025f + 1e-6f);
        EXPECT_NEAR(b, 0.6f, 0.025f + 1e-6f);
    }
    // A 20 ms slot of a one-second event jitters to at most 70 ms: dropped.
    for (int i = 0; i < 50; i++)
        EXPECT_FALSE(JitterSlotSpan({0.3f, 0.32f, 0.1f, 0.31f}, 1.0f, seed, a, b));
}

// The merging loops remove one run or piece per round; random curves of any
// length, some with NaN points, must all end with well-formed plans.
TEST(LayerPlan, RandomCurvesAlwaysGiveWellFormedPlans)
{
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int round = 0; round < 400; round++) {
        SyncEvent ev;
        ev.shape = round % 2 ? ShapeType::Bloom : ShapeType::Contour;
        const float durations[] = {0.05f, 0.3f, 1.0f, 2.5f, 7.0f, 30.0f, 300.0f};
        ev.duration = durations[round % 7] * (0.5f + u(rng));
        ev.weightAny = round % 11 == 0;
        ev.weightOffset = round % 5 == 0 ? u(rng) - 0.5f : 0.0f;
        ev.intensityScale = round % 9 == 0 ? 2.0f * u(rng) : 1.0f;
        float w = u(rng), in = u(rng);
        const float jump = round % 3 == 0 ? 0.6f : 0.1f;
        for (int i = 0; i < 256; i++) {
            if (u(rng) < 0.05f)
                w = u(rng);
            w = std::clamp(w + (u(rng) - 0.5f) * jump, 0.0f, 1.0f);
            in = std::clamp(in + (u(rng) - 0.5f) * 0.3f, 0.0f, 1.2f);
            ev.weight[(size_t)i] = w;
            ev.intensity[(size_t)i] = in;
        }
        if (round % 13 == 0)
            ev.weight[(size_t)(round % 256)] = NAN;
        const PlanCurves pc = PlanCurvesOf(ev);
        const int n = 1 + round % 5;
        const std::vector<ClipSlot> slots = PlanLayerSlots(ev, pc, n);
        ASSERT_LE(slots.size(), 32u);
        std::vector<float> levels = FindWeightLevels(ev, pc);
        ASSERT_GE(levels.size(), 1u);
        ASSERT_LE((int)levels.size(), pc.levelCount);
        if (ev.weightAny) {
            ASSERT_EQ(levels.size(), 1u);
        }
        if (!ev.weightAny && levels.size() >= 2)
            AddBridgeLevels(pc, levels);
        ASSERT_LE((int)levels.size(), pc.levelCount + 1);
        for (float L : levels)
            ASSERT_TRUE(L >= 0.0f && L <= 1.0f) << L;
        // Some levels without a file, as when the library is thin.
        std::vector<float> first(levels.size());
        for (size_t l = 0; l < levels.size(); l++)
            first[l] = u(rng) < 0.2f ? -1.0f : levels[l];
        std::vector<float> active;
        std::vector<PathRun> runs;
        ActiveLevels(pc, levels, first, active, runs);
        if (!ev.weightAny && runs.size() >= 2)
            AddBridgeRuns(pc, runs, active);
        ExpectRunsWellFormed(runs, levels.size());
        const std::vector<float> xf = RunCrossfades(pc, runs, active, levels);
        ASSERT_EQ(xf.size(), runs.size());
        uint32_t seed = (uint32_t)round;
        for (size_t s = 0; s < slots.size(); s++) {
            float a, b;
            if (!JitterSlotSpan(slots[s], ev.duration, seed, a, b))
                continue;
            const SlotPieces sp = SplitSlotIntoPieces(pc, a * ev.duration, b * ev.duration, runs, active, xf);
            ASSERT_FALSE(sp.pieces.empty());
            ASSERT_EQ(sp.xfade.size(), sp.pieces.size() - 1);
            EXPECT_NEAR(sp.pieces.front().start, a * ev.duration, 0.0011f);
            for (size_t j = 0; j < sp.pieces.size(); j++) {
                EXPECT_LT(sp.pieces[j].start, sp.pieces[j].end);
                if (j > 0) {
                    EXPECT_NEAR(sp.pieces[j].start, sp.pieces[j - 1].end, 0.0011f);
                    EXPECT_NE(sp.pieces[j].level, sp.pieces[j - 1].level);
                    EXPECT_NE(sp.lane[j], sp.lane[j - 1]);
                    const float x = sp.xfade[j - 1];
                    EXPECT_TRUE(x >= 0.0f && x <= 4.0f) << x;
                }
            }
        }
    }
}
