/*
 * Checks the delivery fit against small sessions whose right answer can be worked out by hand. A
 * table of cases pairs a setup, which fills the layers, events and layout, with a check that reads
 * the finished plan; one loop runs the fit between the two. The remaining tests cover the
 * protected hero layer, the sub layer and channel width rules, and the limit on fold steps. In
 * most sessions the outcome follows from three things: which layers overlap in time, which are
 * pinned against folding, and how many tracks of each format the bus declares.
 */
#include "tests/export/DeliveryFitFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

namespace {

using namespace FitFixture;

// The check sees only the plan, so the values it expects must be kept in step with its setup by
// hand. Setup receives empty lists and keep set to false.
struct PlacementCase {
    const char* name;
    std::function<void(LayerList&, std::vector<SyncEvent>&, TrackLayout&, bool& keep)> setup;
    std::function<void(const FitPlan&)> check;
};

// Covers from up to but not including to, so 0 to the layer count leaves out the comps behind the
// layers. It reads the track within the bus, not the number across the delivery.
std::vector<int32_t> GroupTracks(const FitPlan& plan, int32_t from, int32_t to)
{
    std::vector<int32_t> out;
    for (int32_t i = from; i < to; i++)
        out.push_back(plan.results[(size_t)i].groupTrack);
    return out;
}

TEST(DeliveryFit, PlacementCases)
{
    // A layout entry such as {3, {{2, 1}, {1, 0}}} is a bus with 3 session rows that declares two
    // tracks of format 1 (stereo), then one of format 0 (mono).
    const PlacementCase cases[] = {
        {"keep source channels: repairs only, one-line report",
         [](auto& r, auto& e, auto& l, bool& keep) {
             // The rows add up to 3 + 2 + 2 = 7, the width expected below. The two tracks bus 0
             // declares must not reduce it while source channels are kept.
             l = Layout({{3, {{2, 1}}}, {2, {}}, {2, {}}});
             e = Events(2);
             r = {Layer(NAN, 1, 0), Layer(0, 2, 1)};
             r[1].track = 5;
             keep = true;
         },
         [](const FitPlan& p) {
             EXPECT_FALSE(p.fitted);
             EXPECT_EQ(p.sessionTracks, 7);
             EXPECT_EQ(p.deliveryTracks, 7);
             EXPECT_EQ(p.report, "Delivery: Channels = \"Keep source channels\" - every layer ships with its own "
                                 "channels, at full width (7 tracks). Nothing folded, nothing converted. Bus "
                                 "declarations apply to \"Conform to layout\" deliveries and are not used by this "
                                 "export.\n");
             // The repair of a NaN start, to 0 and muted, is expected even when nothing is fitted.
             EXPECT_TRUE(p.results[0].muted);
             EXPECT_EQ(p.results[0].startTime, 0.0f);
             EXPECT_EQ(p.results[1].track, 5);
             EXPECT_EQ(p.busNames, (std::vector<std::string>{"Bus 0", "Bus 1", "Bus 2"}));
         }},
        {"bus count 0: the no-bus report with 0 tracks",
         [](auto& r, auto& e, auto& l, bool&) {
             l = Layout({});
             e = Events(1);
             r = {Layer(0, 1, 0)};
         },
         [](const FitPlan& p) {
             EXPECT_FALSE(p.fitted);
             EXPECT_EQ(p.sessionTracks, 0);
             EXPECT_EQ(p.report, "Delivery: no bus declares tracks - the session ships at full width (0 tracks).\n");
             EXPECT_TRUE(p.busNames.empty());
         }},
        {"three overlapping stereo layers on 2 stereo + 1 mono: a fold first",
         [](auto& r, auto& e, auto& l, bool&) {
             // The layers run 0 to 5, 1 to 6 and 2 to 7 s, so all three sound from 2 to 5 s and
             // the two stereo tracks are one short.
             l = Layout({{3, {{2, 1}, {1, 0}}}});
             e = Events(3);
             r = {Layer(0, 5, 0), Layer(1, 5, 1), Layer(2, 5, 2)};
         },
         [](const FitPlan& p) {
             ASSERT_EQ(p.foldGroups.size(), 1u);
             // Three layers plus the comp, which is appended at index 3.
             ASSERT_EQ(p.results.size(), 4u);
             EXPECT_EQ(p.results[3].fitRole, 2);
             EXPECT_EQ(p.notPlaced, 0);
             for (const ResultBlock& r : p.results) {
                 EXPECT_EQ(r.fmt, 1) << "nothing reaches the mono track while a fold is possible";
                 EXPECT_LT(r.groupTrack, 2);
             }
         }},
        {"... and carried to the mono class only when no fold is possible",
         [](auto& r, auto& e, auto& l, bool&) {
             l = Layout({{3, {{2, 1}, {1, 0}}}});
             e = Events(3);
             r = {Layer(0, 5, 0), Layer(1, 5, 1), Layer(2, 5, 2)};
             // Pin 1 keeps a layer out of every fold, which leaves the mono track as the only way
             // to place the third one.
             for (ResultBlock& b : r)
                 b.foldPin = 1;
         },
         [](const FitPlan& p) {
             EXPECT_TRUE(p.foldGroups.empty());
             // The mono track comes after the two stereo ones, so its number in the bus is 2. The
             // layer there changes from format 1 to 0 and keeps the old one in srcFmt; -1 there
             // means nothing was converted.
             EXPECT_EQ(GroupTracks(p, 0, 3), (std::vector<int32_t>{0, 1, 2}));
             EXPECT_EQ(p.results[2].fmt, 0);
             EXPECT_EQ(p.results[2].srcFmt, 1);
             EXPECT_EQ(p.results[0].srcFmt, -1);
             EXPECT_EQ(p.notPlaced, 0);
             EXPECT_EQ(p.deliveryTracks, 3);
         }},
        {"butt joins share a track within 1 ms",
         [](auto& r, auto& e, auto& l, bool&) {
             l = Layout({{1, {{1, 1}}}});
             e = Events(3);
             // The first two layers meet exactly at 1 s. The second ends at 2 s and the third
             // starts at 1.9995 s, an overlap of 0.5 ms. With folds pinned off, a join that was
             // refused would show up as an unplaced layer.
             r = {Layer(0, 1, 0), Layer(1, 1, 1), Layer(1.9995f, 1, 2)};
             for (ResultBlock& b : r)
                 b.foldPin = 1;
         },
         [](const FitPlan& p) {
             EXPECT_EQ(p.notPlaced, 0);
             EXPECT_EQ(GroupTracks(p, 0, 3), (std::vector<int32_t>{0, 0, 0}));
         }},
        {"an overlap within 1 ms needs no fold",
         [](auto& r, auto& e, auto& l, bool&) {
             l = Layout({{1, {{1, 1}}}});
             e = Events(2);
             // The same 0.5 ms overlap without pins: here a fold would be possible, and the test
             // makes sure none is made.
             r = {Layer(0, 1, 0), Layer(0.9995f, 1, 1)};
         },
         [](const FitPlan& p) {
             EXPECT_TRUE(p.foldGroups.empty());
             EXPECT_EQ(p.notPlaced, 0);
             EXPECT_EQ(GroupTracks(p, 0, 2), (std::vector<int32_t>{0, 0}));
         }},
        {"a NaN start is muted and not counted",
         [](auto& r, auto& e, auto& l, bool&) {
             l = Layout({{1, {{1, 1}}}});
             e = Events(2);
             // Only the second layer is usable. If the others were not muted, they would compete
             // with it for the single track and lead to a fold or an unplaced layer.
             r = {Layer(NAN, 1, 0), Layer(0, 1, 1), Layer(0, INFINITY, 1), Layer(0, -1, 1)};
             r[0].track = 4;
         },
         [](const FitPlan& p) {
             EXPECT_TRUE(p.results[0].muted);
             EXPECT_EQ(p.results[0].startTime, 0.0f);
             EXPECT_EQ(p.results[0].fitRole, 0);
             EXPECT_EQ(p.results[0].track, 4) << "placed nowhere: keeps the session's row";
             EXPECT_EQ(p.results[2].duration, 0.0f);
             EXPECT_EQ(p.results[3].duration, 0.0f);
             EXPECT_TRUE(p.results[2].muted && p.results[3].muted);
             EXPECT_EQ(p.notPlaced, 0);
             EXPECT_TRUE(p.foldGroups.empty());
         }},
        {"a bus that declares nothing keeps its placement",
         [](auto& r, auto& e, auto& l, bool&) {
             // Bus 0 declares a track, so the plan counts as fitted, while the layer sits on bus
             // 1, which declares none. The session width is 1 + 4 = 5.
             l = Layout({{1, {{1, 1}}}, {4, {}}});
             e = Events(1);
             r = {Layer(0, 1, 0, 1)};
             // Row 7 is beyond the 5 session tracks on purpose: the number has to come back as it
             // was, not be brought into range.
             r[0].track = 7;
             r[0].groupTrack = 3;
         },
         [](const FitPlan& p) {
             EXPECT_TRUE(p.fitted);
             EXPECT_EQ(p.results[0].track, 7);
             EXPECT_EQ(p.results[0].groupTrack, 3);
             EXPECT_EQ(p.results[0].fitRole, 0);
             EXPECT_EQ(p.sessionTracks, 5);
         }},
        {"muted event, no file, bus out of range: skipped",
         [](auto& r, auto& e, auto& l, bool&) {
             l = Layout({{1, {{1, 1}}}});
             e = Events(2);
             e[1].muted = true;
             r = {Layer(0, 1, 1), Layer(0, 1, 0), Layer(0, 1, 0, 9)};
             r[1].filepath.clear();
             // One row for all three, so a layer that the fit placed by mistake would most likely
             // show a different number.
             for (ResultBlock& b : r)
                 b.track = 6;
         },
         [](const FitPlan& p) {
             EXPECT_TRUE(p.results[0].muted);
             for (const ResultBlock& b : p.results) {
                 EXPECT_EQ(b.fitRole, 0);
                 EXPECT_EQ(b.track, 6);
             }
             EXPECT_EQ(p.notPlaced, 0);
         }},
        {"2 stereo, 1 mono, 1 stereo: stereo tracks {0, 1, 3}, mono {2}",
         [](auto& r, auto& e, auto& l, bool&) {
             // Numbers follow the order of declaration: 0 and 1 for the first stereo slot, 2 for
             // the mono one, 3 for the last. Both stereo slots serve as one class, so the third
             // stereo layer skips over 2.
             l = Layout({{4, {{2, 1}, {1, 0}, {1, 1}}}});
             e = Events(4);
             r = {Layer(0, 5, 0), Layer(0, 5, 1), Layer(0, 5, 2), Layer(0, 5, 3, 0, 0)};
             for (ResultBlock& b : r)
                 b.foldPin = 1;
         },
         [](const FitPlan& p) {
             EXPECT_EQ(GroupTracks(p, 0, 4), (std::vector<int32_t>{0, 1, 3, 2}));
             EXPECT_EQ(p.results[3].fmt, 0);
             EXPECT_EQ(p.results[3].srcFmt, -1);
             EXPECT_EQ(p.notPlaced, 0);
         }},
        {"bus order 2, 0, 1 with 3, 2 and 4 tracks numbers bus 2 first",
         [](auto& r, auto& e, auto& l, bool&) {
             l = Layout({{1, {{3, 0}}}, {1, {{2, 0}}}, {1, {{4, 0}}}});
             l.busOrder[0] = 2;
             l.busOrder[1] = 0;
             l.busOrder[2] = 1;
             e = Events(9);
             int ev = 0;
             // One layer for each declared track, all at the same time and pinned, so each needs a
             // track of its own. They are added by bus index, not by bus order, which makes the
             // two orders distinguishable in the check.
             for (int bus : {0, 1, 2})
                 for (int k = 0; k < l.buses[bus].slots[0].n; k++) {
                     r.push_back(Layer(0, 5, ev++, bus, 0));
                     r.back().foldPin = 1;
                 }
         },
         [](const FitPlan& p) {
             std::vector<int32_t> tracks;
             for (const ResultBlock& b : p.results)
                 tracks.push_back(b.track);
             // Bus 2 comes first with tracks 0 to 3, then bus 0 with 4 to 6 and bus 1 with 7 and
             // 8. The list reads bus 0, 1, 2 because that is the order of the layers.
             EXPECT_EQ(tracks, (std::vector<int32_t>{4, 5, 6, 7, 8, 0, 1, 2, 3}));
             EXPECT_EQ(p.deliveryTracks, 9);
             // Each bus was given a single row, yet the plan must report the declared sizes: 3 + 2
             // + 4 = 9 tracks in all, and 4 on bus 2.
             EXPECT_EQ(p.sessionTracks, 9);
             EXPECT_EQ(p.layout.buses[2].tracks, 4);
         }},
        {"a wide layer picks the class of nearest width",
         [](auto& r, auto& e, auto& l, bool&) {
             l = Layout({{2, {{1, 0}, {1, 2}}}});
             e = Events(3);
             // The choice is between 1 and 6 channels. Format 3 has 8, which is 2 away from 6 and
             // 7 away from 1. Format 9 counts as 2 channels, 1 away from mono and 4 away from 5.1;
             // it starts at 2 s, after the mono layer has ended, so both fit on track 0.
             r = {Layer(0, 1, 0, 0, 3), Layer(0, 1, 1, 0, 0), Layer(2, 1, 2, 0, 9)};
         },
         [](const FitPlan& p) {
             EXPECT_EQ(p.results[0].groupTrack, 1);
             EXPECT_EQ(p.results[0].fmt, 2);
             EXPECT_EQ(p.results[0].srcFmt, 3);
             EXPECT_EQ(p.results[1].groupTrack, 0);
             EXPECT_EQ(p.results[2].groupTrack, 0) << "an unknown format counts as stereo: nearer mono than 5.1";
             EXPECT_EQ(p.results[2].srcFmt, 9);
         }},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        LayerList results;
        std::vector<SyncEvent> events;
        TrackLayout layout;
        bool keep = false;
        c.setup(results, events, layout, keep);
        const FitPlan plan = Fit(results, events, layout, keep);
        // The checks index the plan by the session's layer numbers, so a shorter plan has to stop
        // the test before they run.
        ASSERT_GE(plan.results.size(), results.size());
        EXPECT_EQ(plan.layerCount, (int32_t)results.size());
        c.check(plan);
    }
}

// Of a hero event's layers the loudest is kept apart from folds until every
// rule is given up; on equal gains the lower index. Three overlapping
// sustained layers of one hero event on one track: the two unprotected ones
// fold first, the protected one joins last.
TEST(DeliveryFit, HeroLoudestLayerIsProtected)
{
    struct Row {
        float gains[3];
        std::vector<int32_t> firstFold;
    };
    // In the first row layers 0 and 1 tie and the lower index is protected, so 1 and 2 fold first.
    // In the last row the NaN gain must not win: layer 2 with 0.5 is the loudest, and 0 and 1
    // fold.
    const Row rows[] = {
        {{1.0f, 1.0f, 0.5f}, {1, 2}},
        {{0.5f, 1.0f, 0.5f}, {0, 2}},
        {{NAN, 0.2f, 0.5f}, {0, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.gains[0]);
        // All three cover the same 4 s on a single track, so two folds are needed and the
        // protected layer has to give way in the end.
        LayerList r = {Layer(0, 4, 0), Layer(0, 4, 0), Layer(0, 4, 0)};
        for (int k = 0; k < 3; k++)
            r[(size_t)k].layerGain = row.gains[k];
        const FitPlan p = Fit(r, Events(1, {0}), Layout({{1, {{1, 1}}}}));
        ASSERT_EQ(p.foldGroups.size(), 1u);
        const std::vector<int32_t>& m = p.foldGroups[0].members;
        ASSERT_EQ(m.size(), 3u) << "the protected layer joins the comp last";
        // Members are listed in the order they joined, so the first two are the pair of the first
        // fold.
        EXPECT_EQ(std::vector<int32_t>(m.begin(), m.begin() + 2), row.firstFold);
        EXPECT_EQ(p.notPlaced, 0);
    }
}

TEST(DeliveryFit, SubLayerAndWidthConversion)
{
    struct SubRow {
        float weight;
        std::vector<float> bands;
        bool sub;
    };
    // With all bands at zero the weight decides; otherwise the bands are divided by their sum, as
    // 4 / 8 = 0.5 and 3 / 10 = 0.3. In the 0.31 row the second band is just as strong as the
    // lowest, and the layer still counts as a sub.
    const SubRow subs[] = {
        {0.0f, {0, 0, 0, 0, 0}, true},  // estimated from weight 0: the lowest band leads
        {0.5f, {0, 0, 0, 0, 0}, false},
        {1.0f, {0, 0, 0, 0, 0}, false},
        {0.5f, {4, 1, 1, 1, 1}, true},  // 0.5 after normalising
        {0.5f, {3, 3, 3, 1, 0}, false}, // 0.3: not above 0.3
        {0.5f, {0.31f, 0.31f, 0.2f, 0.18f, 0.0f}, true},
        {NAN, {0, 0, 0, 0, 0}, false},
    };
    for (const SubRow& s : subs) {
        ResultBlock r = Layer(0, 1, 0);
        r.weight = s.weight;
        for (int k = 0; k < 5; k++)
            r.bandWeights[k] = s.bands[(size_t)k];
        EXPECT_EQ(IsSubLayer(r), s.sub) << s.weight << " " << s.bands[0];
    }

    struct WidthRow {
        int32_t layerFmt;
        bool sub;
        int32_t target;
        WidthPlan want;
    };
    // The expected values read channels, upmix, downmix, subLayer. Formats 0 to 3 have 1, 2, 6 and
    // 8 channels, and unknown ones such as 7 or -4 are taken as stereo. The sub flag is expected
    // only for the 5.1 and 7.1 targets: a stereo sub layer going to stereo is left as it is.
    const WidthRow widths[] = {
        {1, false, 0, {1, false, true, false}},
        {1, false, 7, {2, false, false, false}},
        {0, false, 1, {2, true, false, false}},
        {3, false, 2, {6, false, true, false}},
        {1, true, 2, {6, true, false, true}},
        {1, true, 3, {8, true, false, true}},
        {1, true, 1, {2, false, false, false}},
        {-4, false, 0, {1, false, true, false}},
    };
    for (const WidthRow& w : widths) {
        ResultBlock r = Layer(0, 1, 0, 0, w.layerFmt);
        // Makes the layer a sub or not through its weight alone, as in the first two rows of the
        // table above; this works because no bands are set here.
        r.weight = w.sub ? 0.0f : 0.5f;
        const WidthPlan got = PlanWidthConversion(r, w.target);
        SCOPED_TRACE(std::to_string(w.layerFmt) + " -> " + std::to_string(w.target));
        EXPECT_EQ(got.channels, w.want.channels);
        EXPECT_EQ(got.upmix, w.want.upmix);
        EXPECT_EQ(got.downmix, w.want.downmix);
        EXPECT_EQ(got.subLayer, w.want.subLayer);
    }
}

// One track and a chain of layers that each overlap the next: every step can
// fold, so only the cap stops the class. 4,200 layers need 4,199 folds; after
// 4,097 the rest stays unplaced.
TEST(DeliveryFit, FoldStepsStopAtTheCap)
{
    const int32_t n = 4200;
    LayerList r;
    r.reserve((size_t)n);
    // Layer i runs from i to i + 1.5 s, so it overlaps its neighbour by 0.5 s and ends before
    // layer i + 2 starts.
    for (int32_t i = 0; i < n; i++)
        r.push_back(Layer((float)i, 1.5f, i));
    const FitPlan p = Fit(r, Events(n), Layout({{1, {{1, 1}}}}));
    ASSERT_EQ(p.foldGroups.size(), 1u) << "each step adds the next layer of the chain to the one comp";
    // The first fold joins two layers and each later one adds a single layer, hence the + 1:
    // layers 0 to 4,097. Of the rest, 4,098 overlaps the comp's end, 4,099 fits and blocks 4,100,
    // and so on, which leaves the 51 even ones from 4,098 to 4,198 without a track.
    EXPECT_EQ((int32_t)p.foldGroups[0].members.size(), DeliveryFit::kMaxFoldSteps + 1);
    // The comp ends at 4,098.5 s; of the 102 layers left, every other one
    // finds the track free.
    EXPECT_EQ(p.notPlaced, 51);
}

} // namespace
