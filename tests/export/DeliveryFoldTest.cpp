/*
 * Exercises the folding step of the delivery fit, where overlapping layers share one comp because
 * their bus declares too few tracks. Whole-plan tests build layers, events and a layout, run the
 * fit and inspect the returned fold groups, results and report, while the merge rule and the
 * overlap search are called directly on a FitWork prepared by FoldBench. In a plan the input
 * layers keep their indices and comps are appended behind them, so expected comp indices follow
 * from the number of layers. The fitRole values relied on here are 0 for an unfolded layer, 1 for
 * a folded one, 2 for a comp and 3 for one left unplaced.
 */
#include "tests/export/DeliveryFitFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using namespace FitFixture;

// A plan holding just these results, with the traits a fit would give them.
struct FoldBench {
    FitPlan plan;
    std::vector<SyncEvent> events;
    // Points at the plan and events members of this same bench, so a copied bench would still work
    // on the original's data. Construct it in place and keep it alive while w is used.
    DeliveryFit::FitWork w;

    FoldBench(LayerList results, std::vector<SyncEvent> ev) : events(std::move(ev))
    {
        plan.results = std::move(results);
        w.plan = &plan;
        w.events = &events;
        // UpdateTraits gets just w and an index, so both pointers must be set before this loop.
        for (size_t i = 0; i < plan.results.size(); i++)
            DeliveryFit::UpdateTraits(w, (int32_t)i);
    }
};

TEST(DeliveryFold, EachKindReachedByAMinimalCase)
{
    struct Row {
        // Serves as the trace label and as the exact string expected in the fold group.
        const char* kind;
        std::function<void(LayerList&, std::vector<SyncEvent>&, TrackLayout&)> setup;
        std::vector<int32_t> members;
    };
    const Row rows[] = {
        {"spectral merge",
         [](auto& r, auto& e, auto& l) {
             r = {Layer(0, 4, 0), Layer(1, 4, 1)};
             e = Events(2);
             // The inner pair is a track count and a format: one stereo track here. The layers
             // span 0 to 4 s and 1 to 5 s, so they cannot take turns on it and one fold is forced.
             l = Layout({{1, {{1, 1}}}});
         },
         {0, 1}},
        {"event comp",
         [](auto& r, auto& e, auto& l) {
             // Both layers belong to event 0 and their bands lie far apart. The cross-event case
             // below uses the same bands and differs in the event index, which is what changes the
             // expected kind.
             r = {Layer(0, 4, 0), Layer(1, 4, 0)};
             Bands(r[0], {0, 1, 0, 0, 0});
             Bands(r[1], {0, 0, 0, 0, 1});
             e = Events(1);
             l = Layout({{1, {{1, 1}}}});
         },
         {0, 1}},
        {"cross-event merge",
         [](auto& r, auto& e, auto& l) {
             r = {Layer(0, 4, 0), Layer(1, 4, 1)};
             Bands(r[0], {0, 1, 0, 0, 0});
             Bands(r[1], {0, 0, 0, 0, 1});
             e = Events(2);
             l = Layout({{1, {{1, 1}}}});
         },
         {0, 1}},
        {"last resort: transient with its tail",
         [](auto& r, auto& e, auto& l) {
             // The half-second layer lies wholly inside the sustained one, from 0.5 to 1 s, so the
             // two cannot follow each other on the track.
             r = {Layer(0, 3, 0), Layer(0.5f, 0.5f, 1)};
             e = Events(2);
             l = Layout({{1, {{1, 1}}}});
         },
         {0, 1}},
        {"last resort: hero with non-hero",
         [](auto& r, auto& e, auto& l) {
             // Layer 0 is the hero's loudest (protected); layer 1 is the
             // hero's quieter one and may fold with the non-hero layer 2.
             r = {Layer(0, 4, 0), Layer(0, 4, 0), Layer(0, 4, 1)};
             // Halving the gain makes layer 1 the quieter of the hero's two layers. With two
             // tracks for three layers over the same 4 s, a single fold is enough, and it must
             // leave layer 0 alone.
             r[1].layerGain = 0.5f;
             e = Events(2, {0});
             l = Layout({{2, {{2, 1}}}});
         },
         {1, 2}},
        {"last resort: separability given up to fit",
         [](auto& r, auto& e, auto& l) {
             r = {Layer(0, 4, 0), Layer(1, 4, 1)};
             Bands(r[0], {1, 0, 0, 0, 0});
             e = Events(2);
             l = Layout({{1, {{1, 1}}}});
         },
         {0, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        LayerList r;
        std::vector<SyncEvent> e;
        TrackLayout l;
        row.setup(r, e, l);
        const FitPlan p = Fit(r, e, l);
        ASSERT_EQ(p.foldGroups.size(), 1u);
        EXPECT_STREQ(p.foldGroups[0].kind, row.kind);
        EXPECT_EQ(p.foldGroups[0].members, row.members);
        EXPECT_EQ(p.notPlaced, 0);
        // The comp comes right after the inputs: index 2 for two layers, 3 for the three-layer
        // hero case.
        const int32_t comp = p.foldGroups[0].compIndex;
        ASSERT_EQ(comp, (int32_t)r.size());
        for (int32_t m : row.members) {
            EXPECT_EQ(p.results[(size_t)m].fitRole, 1);
            EXPECT_EQ(p.results[(size_t)m].fitComp, comp);
            // A folded layer takes over its comp's track, so code that reads a member's track
            // finds where its sound ends up.
            EXPECT_EQ(p.results[(size_t)m].track, p.results[(size_t)comp].track);
        }
    }
}

TEST(DeliveryFold, CanMergeRules)
{
    struct Row {
        const char* name;
        std::function<void(LayerList&, std::vector<SyncEvent>&)> setup;
        // The loosest rules are at level 3, so 4 lies outside the tested range and expects a
        // refusal throughout. A value of 2 expects false at levels 0 and 1, true at 2 and 3.
        int32_t lowestLevel; // 4: never
    };
    const Row rows[] = {
        {"layers that only touch", [](auto& r, auto&) { r = {Layer(0, 1, 0), Layer(1, 1, 1)}; }, 4},
        {"overlapping sustained layers", [](auto& r, auto&) { r = {Layer(0, 1, 0), Layer(0.5f, 1, 1)}; }, 0},
        {"a never-folded pin",
         [](auto& r, auto&) {
             r = {Layer(0, 2, 0), Layer(0, 2, 1)};
             r[1].foldPin = 1;
         },
         4},
        {"different buses", [](auto& r, auto&) { r = {Layer(0, 2, 0, 0), Layer(0, 2, 1, 1)}; }, 4},
        {"transient and sustained", [](auto& r, auto&) { r = {Layer(0, 2, 0), Layer(0, 0.75f, 1)}; }, 1},
        {"sync transient and sustained",
         [](auto& r, auto&) {
             r = {Layer(0, 2, 0), Layer(0, 2, 1)};
             // Both layers last 2 s, so it is this flag and not the length that raises the needed
             // level to 1.
             r[1].syncTransient = true;
         },
         1},
        {"a loop fill is never transient",
         [](auto& r, auto&) {
             r = {Layer(0, 2, 0), Layer(0, 0.5f, 1)};
             // At 0.5 s this layer is even shorter than the 0.75 s one that needed level 1 above;
             // the fill mode is what brings it back to level 0.
             r[1].procMode = ProcMode::Fill;
         },
         0},
        {"hero and non-hero",
         [](auto& r, auto& e) {
             r = {Layer(0, 2, 0), Layer(0, 2, 1)};
             e[0].hero = true;
         },
         2},
        {"sub and non-sub",
         [](auto& r, auto&) {
             r = {Layer(0, 2, 0), Layer(0, 2, 1)};
             r[1].weight = 0.0f;
         },
         3},
        {"a protected layer",
         [](auto& r, auto&) { r = {Layer(0, 2, 0), Layer(0, 2, 1)}; },
         3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LayerList r;
        std::vector<SyncEvent> e = Events(2);
        row.setup(r, e);
        FoldBench b(r, e);
        // guarded is a trait, not a layer field, so setup cannot set it and it has to follow the
        // bench's trait pass. The row is found by its name: rename one and the other must change
        // too.
        if (std::string(row.name) == "a protected layer")
            b.w.traits[0].guarded = true;
        for (int32_t level = 0; level <= 3; level++) {
            EXPECT_EQ(DeliveryFit::CanMerge(b.w, 0, 1, level), level >= row.lowestLevel) << level;
            // The rule must give the same answer with the two layers swapped.
            EXPECT_EQ(DeliveryFit::CanMerge(b.w, 1, 0, level), level >= row.lowestLevel) << level;
        }
        // A layer never merges with itself, even at the loosest level.
        EXPECT_FALSE(DeliveryFit::CanMerge(b.w, 0, 0, 3));
    }
}

TEST(DeliveryFold, PeakOverlapTime)
{
    struct Row {
        // Pairs of start and duration, not start and end.
        std::vector<std::pair<float, float>> spans;
        float want;
    };
    // The result is the start of the busiest moment plus 0.0001 s. In the third row the spans run
    // 0 to 5, 1 to 2 and 1.5 to 3.5, so three sound together from 1.5 and the answer is 1.5001. In
    // the last row the count is 1 at both 0 and 3, and the earlier time wins although it is listed
    // second.
    const Row rows[] = {
        {{}, 0.0001f},
        {{{0, 1}, {1, 1}}, 1.0001f}, // touching counts at the instant
        {{{0, 5}, {1, 1}, {1.5f, 2}}, 1.5001f},
        {{{3, 1}, {0, 1}}, 0.0001f}, // the first moment of the highest count
    };
    for (const Row& row : rows) {
        LayerList r;
        std::vector<int32_t> pending;
        for (const auto& s : row.spans) {
            pending.push_back((int32_t)r.size());
            r.push_back(Layer(s.first, s.second, 0));
        }
        FoldBench b(r, Events(1));
        EXPECT_FLOAT_EQ(DeliveryFit::PeakOverlapTime(b.w, pending), row.want);
    }
}

TEST(DeliveryFold, NeverFoldedPinNeverFolds)
{
    LayerList r = {Layer(0, 4, 0), Layer(0, 4, 1), Layer(0, 4, 2)};
    r[0].foldPin = 1;
    const FitPlan p = Fit(r, Events(3), Layout({{1, {{1, 1}}}}));
    // Role 0 and role 3 are both acceptable, since the fit may give the single track to the pinned
    // layer or to the comp of the other two.
    EXPECT_NE(p.results[0].fitRole, 1);
    for (const FoldGroup& g : p.foldGroups)
        for (int32_t m : g.members)
            EXPECT_NE(m, 0);
    EXPECT_EQ(p.notPlaced, 1) << "the pinned layer or the comp of the others stays out";
    EXPECT_NE(p.report.find("*** WARNING: 1 layer could not be placed"), std::string::npos);
}

// A layer pinned to fold into another wins over a closer pair.
TEST(DeliveryFold, FoldedIntoPinWins)
{
    for (bool pinned : {false, true}) {
        LayerList r = {Layer(0, 4, 0), Layer(0, 4, 1), Layer(0, 4, 2)};
        // Layers 0 and 1 differ by 0.02 in two bands, layers 1 and 2 by 0.08, and layers 0 and 2
        // by 0.1. Unpinned, the closest pair 0 and 1 folds; the pin has to win with the most
        // distant pair.
        Bands(r[0], {0, 0.5f, 0.5f, 0, 0});
        Bands(r[1], {0, 0.48f, 0.52f, 0, 0});
        Bands(r[2], {0, 0.4f, 0.6f, 0, 0});
        if (pinned) {
            r[2].foldPin = 2;
            // The target is named by uid, not by index.
            r[2].foldTarget = r[0].uid;
        }
        const FitPlan p = Fit(r, Events(3), Layout({{2, {{2, 1}}}}));
        ASSERT_EQ(p.foldGroups.size(), 1u);
        const std::vector<int32_t> want = pinned ? std::vector<int32_t>{0, 2} : std::vector<int32_t>{0, 1};
        EXPECT_EQ(p.foldGroups[0].members, want);
        const ResultBlock& comp = p.results[(size_t)p.foldGroups[0].compIndex];
        // The comp stays free of pins, even when one of its members was pinned.
        EXPECT_EQ(comp.foldPin, 0);
        EXPECT_EQ(comp.foldTarget, -1);
    }
}

TEST(DeliveryFold, MemberJoiningRenamesTheComp)
{
    // The spans are 1 to 4, 0 to 2 and 0.5 to 5.5, so the comp must cover 0 to 5.5. B starts
    // first, yet the comp is named after A, the member with the lowest index.
    LayerList r = {Layer(1, 3, 0, 0, 1, "A"), Layer(0, 2, 1, 0, 1, "B"), Layer(0.5f, 5, 2, 0, 1, "C")};
    // The comp takes its remaining fields from its first member, so these are set to unusual
    // values there to show which ones are reset instead of inherited.
    r[0].deconOffset = 0.25f;
    r[0].layerGain = 0.5f;
    r[0].fadeIn = 0.2f;
    r[0].hasIntGain = true;
    r[0].procMode = ProcMode::Alloy;
    r[0].history.resize(2);
    r[0].historyPos = 1;
    // Read before the fit, so a comp uid at or above it must have been drawn during the fit.
    const int32_t before = g_nextResultUid.load();
    const FitPlan p = Fit(r, Events(3), Layout({{1, {{1, 1}}}}));
    ASSERT_EQ(p.foldGroups.size(), 1u);
    // The third layer joins the existing group; a comp nested inside another would show up as a
    // second group.
    EXPECT_EQ(p.foldGroups[0].members, (std::vector<int32_t>{0, 1, 2}));
    const ResultBlock& comp = p.results[3];
    EXPECT_EQ(comp.name, "A +2");
    EXPECT_EQ(comp.fitRole, 2);
    EXPECT_EQ(comp.fitComp, -1);
    EXPECT_GE(comp.uid, before);
    EXPECT_NE(comp.uid, r[0].uid);
    EXPECT_FLOAT_EQ(comp.startTime, 0.0f);
    EXPECT_FLOAT_EQ(comp.duration, 5.5f);
    EXPECT_EQ(comp.layerGain, 1.0f);
    EXPECT_EQ(comp.fadeIn, 0.0f);
    EXPECT_EQ(comp.deconOffset, 0.0f);
    EXPECT_FALSE(comp.hasIntGain);
    EXPECT_EQ(comp.procMode, ProcMode::Plain);
    EXPECT_TRUE(comp.history.empty());
    EXPECT_EQ(comp.historyPos, -1);
    EXPECT_EQ(comp.filepath, r[0].filepath) << "the rest is the first member's";
    EXPECT_EQ(p.results[0].fitComp, 3);
}

// Asking for comp audio plans the same folds; a mixer without the members'
// audio leaves the comp unplaced and its members unfolded.
TEST(DeliveryFold, RenderingCompsWithoutMemberAudio)
{
    const LayerList r = {Layer(0, 4, 0), Layer(1, 4, 1), Layer(2, 4, 2)};
    const TrackLayout l = Layout({{1, {{2, 1}}}});
    const FitPlan plain = Fit(r, Events(3), l);
    AudioMixerState empty;
    // Keeps what the fit prints out of the test output. The capture must be ended before another
    // one starts, as the framework allows one at a time.
    testing::internal::CaptureStdout();
    const FitPlan rendered = FitForDelivery(r, Events(3), l, empty, 48000, false, true, true);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rendered.foldGroups.size(), 1u);
    EXPECT_EQ(rendered.foldGroups[0].members, plain.foldGroups[0].members);
    EXPECT_TRUE(rendered.comps.empty());
    EXPECT_EQ(rendered.results[3].fitRole, 3);
    // The group still lists its members after the comp was given up, so whether a layer is folded
    // has to be read from its role, not from the list.
    for (int32_t m : rendered.foldGroups[0].members)
        EXPECT_EQ(rendered.results[(size_t)m].fitRole, 0);
}

// Two comps folded together: the first keeps all members, the second group
// stays in the list empty and the report still counts it.
TEST(DeliveryFold, TwoCompsMerged)
{
    // A and B span 0 to 4 s, C and D 3 to 7 s, and all four sound between 3 and 4 s. The equal
    // bands within each pair make A with B and C with D fold first, as results 4 and 5; the single
    // track then forces those comps together.
    LayerList r = {Layer(0, 4, 0, 0, 1, "A"), Layer(0, 4, 1, 0, 1, "B"), Layer(3, 4, 2, 0, 1, "C"),
                                  Layer(3, 4, 3, 0, 1, "D")};
    Bands(r[0], {0, 1, 0, 0, 0});
    Bands(r[1], {0, 1, 0, 0, 0});
    Bands(r[2], {0, 0, 0, 1, 0});
    Bands(r[3], {0, 0, 0, 1, 0});
    const FitPlan p = Fit(r, Events(4), Layout({{1, {{1, 1}}}}));
    ASSERT_EQ(p.foldGroups.size(), 2u);
    EXPECT_EQ(p.foldGroups[0].members, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(p.foldGroups[1].members.empty());
    EXPECT_EQ(p.results[4].name, "A +3");
    EXPECT_FLOAT_EQ(p.results[4].duration, 7.0f);
    // An absorbed comp has role 1 but no comp index, so code that follows fitComp from a folded
    // result must expect -1.
    EXPECT_EQ(p.results[5].fitRole, 1);
    EXPECT_EQ(p.results[5].fitComp, -1) << "the emptied comp ships nowhere";
    // C and D first belonged to comp 5 and must be pointed at comp 4 when the groups join.
    for (int32_t m = 0; m < 4; m++)
        EXPECT_EQ(p.results[(size_t)m].fitComp, 4);
    EXPECT_EQ(p.notPlaced, 0);
    EXPECT_NE(p.report.find(", 2 folds\n"), std::string::npos) << p.report;
    EXPECT_EQ(p.report.find("C +1"), std::string::npos) << "an emptied group is not listed";
}

// A pair whose spectral distance is NaN has a NaN score and never wins, even
// when it comes first and every rule is given up.
TEST(DeliveryFold, NonFiniteScoresNeverWin)
{
    LayerList r = {Layer(0, 4, 0), Layer(0, 4, 1), Layer(0, 4, 2)};
    // Both pairs with layer 0 now score NaN, and ordered comparisons with NaN are false. That
    // leaves layers 1 and 2 as the pair that can win.
    Bands(r[0], {INFINITY, 0, 0, 0, 0});
    FitPlan p = Fit(r, Events(3), Layout({{2, {{2, 1}}}}));
    ASSERT_EQ(p.foldGroups.size(), 1u);
    EXPECT_EQ(p.foldGroups[0].members, (std::vector<int32_t>{1, 2}));

    // With two layers left the sole pair includes layer 0, so nothing folds and one layer goes
    // without a track.
    r.pop_back();
    p = Fit(r, Events(2), Layout({{1, {{1, 1}}}}));
    EXPECT_TRUE(p.foldGroups.empty());
    EXPECT_EQ(p.notPlaced, 1);
}

} // namespace
