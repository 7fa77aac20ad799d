/*
 * Checks the delivery fit by rules that must hold for whatever plan it returns, not by expected
 * placements. Each seed builds one session with some broken values mixed in; it is fitted twice,
 * the inputs are compared with copies taken before, the first plan goes through CheckPlan, and the
 * two plans must agree. Counters summed over the seeds then show that the sessions reached folds,
 * conversions and unplaced layers. A second test runs fits in parallel with the making of new
 * layers, since both draw uids from one source.
 */
#include "tests/export/DeliveryFitFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace {

using namespace FitFixture;

struct RandomSession {
    LayerList results;
    std::vector<SyncEvent> events;
    TrackLayout layout;
};

// Every value comes from the one generator, so an added, removed or moved draw changes all that
// follows for the seed. The standard leaves the distributions' algorithms and the order of
// argument evaluation open, so a seed number may give another session on another toolchain. Layer
// uids are not seeded and differ between calls.
RandomSession MakeRandomSession(uint32_t seed)
{
    std::mt19937 rng(seed);
    auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
    auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    auto chance = [&](float p) { return uni(0, 1) < p; };

    RandomSession s;
    s.layout.busCount = pick(1, 4);
    for (int j = 0; j < s.layout.busCount; j++) {
        TrackLayout::Bus& bus = s.layout.buses[j];
        snprintf(bus.name, sizeof bus.name, "Bus %d", j);
        bus.tracks = pick(0, 6);
        bus.slotCount = chance(0.8f) ? pick(1, 3) : 0;
        // A slot may declare 0 tracks, so a bus can have slots and still declare nothing;
        // CheckPlan has to tell that apart. Format 7 lies outside the usual 0 to 3.
        for (int k = 0; k < bus.slotCount; k++) {
            bus.slots[k].n = pick(0, 3);
            bus.slots[k].fmt = chance(0.05f) ? 7 : pick(0, 3);
        }
    }
    if (chance(0.3f))
        std::shuffle(s.layout.busOrder, s.layout.busOrder + s.layout.busCount, rng);

    s.events.resize((size_t)pick(1, 12));
    for (SyncEvent& e : s.events) {
        e.hero = chance(0.2f);
        e.muted = chance(0.05f);
    }
    const int n = pick(0, 60);
    const float span = uni(2, 30); // short spans make crowded buses
    for (int i = 0; i < n; i++) {
        // The event index runs from -1 to the event count, both ends included, so either end
        // points at no event. Bus 9 is out of range too, as there are at most 4 buses.
        ResultBlock r = Layer(uni(0, span), uni(0.05f, 6), pick(-1, (int)s.events.size()),
                              chance(0.05f) ? 9 : pick(0, s.layout.busCount - 1), pick(0, 3));
        if (chance(0.02f)) r.startTime = NAN;
        if (chance(0.02f)) r.duration = chance(0.5f) ? -1.0f : INFINITY;
        if (chance(0.05f)) r.filepath.clear();
        if (chance(0.05f)) r.muted = true;
        if (chance(0.6f))
            for (float& b : r.bandWeights) b = uni(0, 1);
        r.weight = uni(0, 1);
        r.layerGain = chance(0.02f) ? NAN : uni(0, 2);
        r.syncTransient = chance(0.1f);
        r.procMode = (ProcMode)pick(0, 4);
        r.deconOffset = chance(0.1f) ? uni(-0.1f, 0.1f) : 0.0f;
        const int pin = pick(0, 9);
        r.foldPin = pin == 0 ? 1 : (pin == 1 ? 2 : 0);
        // The target is picked before the new layer is pushed, so it is always an earlier layer
        // and never the layer itself. When the list is still empty, the pin stays 2 with the
        // default target.
        if (r.foldPin == 2 && !s.results.empty())
            r.foldTarget = s.results[(size_t)pick(0, (int)s.results.size() - 1)].uid;
        r.track = pick(0, 10);
        r.groupTrack = pick(0, 5);
        s.results.push_back(std::move(r));
    }
    return s;
}

// The fields a fit may change, with floats compared by their bits.
bool SameLayer(const ResultBlock& a, const ResultBlock& b, bool uid)
{
    // The times go through memcmp because a NaN start would not equal itself with ==, and an
    // untouched layer would then count as changed. Pass uid as false for comps, which get a new
    // uid in each fit.
    return (!uid || a.uid == b.uid) && a.name == b.name && memcmp(&a.startTime, &b.startTime, 4) == 0 &&
           memcmp(&a.duration, &b.duration, 4) == 0 && a.track == b.track && a.group == b.group &&
           a.groupTrack == b.groupTrack && a.fmt == b.fmt && a.srcFmt == b.srcFmt && a.muted == b.muted &&
           a.fitRole == b.fitRole && a.fitComp == b.fitComp && a.foldPin == b.foldPin && a.foldTarget == b.foldTarget;
}

// Relies on the order of the plan's results: the session's n layers first, at their old indices,
// then the comps. An ASSERT here only leaves this function, so the caller has to look for failures
// itself.
void CheckPlan(const RandomSession& s, const FitPlan& p)
{
    const int32_t n = (int32_t)s.results.size();
    ASSERT_EQ(p.layerCount, n);
    const int32_t total = (int32_t)p.results.size();
    std::map<int32_t, const FoldGroup*> groupOf;
    for (const FoldGroup& g : p.foldGroups)
        groupOf[g.compIndex] = &g;

    int32_t notPlaced = 0;
    for (int32_t i = 0; i < total; i++) {
        const ResultBlock& r = p.results[(size_t)i];
        // Counted before the split into layers and comps, so a comp without a track counts once.
        // Its members keep role 1 and add nothing.
        if (r.fitRole == 3)
            notPlaced++;
        if (i >= n) {
            ASSERT_TRUE(r.fitRole == 1 || r.fitRole == 2 || r.fitRole == 3) << i;
            ASSERT_TRUE(groupOf.count(i)) << "every comp has its group";
            continue;
        }
        // Ordinary, folded into a comp, not placed, or muted in the plan.
        if (r.muted) {
            EXPECT_EQ(r.fitRole, 0);
            continue;
        }
        ASSERT_TRUE(r.fitRole == 0 || r.fitRole == 1 || r.fitRole == 3) << i;
        if (r.fitRole == 1) {
            ASSERT_GE(r.fitComp, n);
            ASSERT_LT(r.fitComp, total);
            // A comp left without a track is not placed, and its members with it.
            const uint8_t compRole = p.results[(size_t)r.fitComp].fitRole;
            EXPECT_TRUE(compRole == 2 || compRole == 3);
            const FoldGroup* g = groupOf[r.fitComp];
            ASSERT_NE(g, nullptr);
            EXPECT_NE(std::find(g->members.begin(), g->members.end(), i), g->members.end());
            EXPECT_NE(r.foldPin, 1);
            // Holds for a comp that was not placed as well: the members follow whatever track
            // number the comp carries.
            EXPECT_EQ(r.track, p.results[(size_t)r.fitComp].track);
        } else {
            EXPECT_EQ(r.fitComp, -1);
        }
    }
    EXPECT_EQ(notPlaced, p.notPlaced);

    // No two layers that the fit placed overlap on one delivery track by more than 1 ms.
    if (!p.fitted)
        return;
    // Keyed by the track number across the whole delivery, not within the bus, so two buses that
    // were handed the same number would also show up as overlaps.
    std::map<int32_t, std::vector<const ResultBlock*>> onTrack;
    for (const ResultBlock& r : p.results) {
        // Only roles 0 and 2 take up a track. Members of a fold overlap each other by design and
        // are heard through their comp.
        if ((r.fitRole != 0 && r.fitRole != 2) || r.muted || r.filepath.empty())
            continue;
        if (r.group < 0 || r.group >= p.layout.busCount || p.layout.buses[r.group].slotCount < 1)
            continue;
        if (r.eventIdx >= 0 && (size_t)r.eventIdx < s.events.size() && s.events[(size_t)r.eventIdx].muted)
            continue;
        // A bus whose slots all have n = 0 counts as declaring nothing; its layers keep the
        // session's rows, where overlaps are allowed.
        bool declares = false;
        for (int k = 0; k < p.layout.buses[r.group].slotCount; k++)
            declares = declares || p.layout.buses[r.group].slots[k].n >= 1;
        if (!declares)
            continue;
        EXPECT_GE(r.track, 0);
        EXPECT_LT(r.track, p.deliveryTracks);
        onTrack[r.track].push_back(&r);
    }
    for (auto& [track, layers] : onTrack)
        for (size_t a = 0; a < layers.size(); a++)
            for (size_t b = a + 1; b < layers.size(); b++) {
                const ResultBlock& x = *layers[a];
                const ResultBlock& y = *layers[b];
                // The earlier end minus the later start, negative when there is a gap: 0 to 5 s
                // and 4 to 9 s give 5 - 4 = 1 s. The sums are done in double; the extra 1e-5 s
                // allowed below leaves room for float rounding, whose step near 36 s is about 4e-6
                // s.
                const double overlap = std::min((double)x.startTime + x.duration, (double)y.startTime + y.duration) -
                                       std::max((double)x.startTime, (double)y.startTime);
                EXPECT_LE(overlap, 0.001 + 1e-5) << x.name << " and " << y.name << " on track " << track;
            }
}

TEST(DeliveryFitProperties, RandomSessions)
{
    // What the sessions exercised, so the properties are not checked on
    // plans that never fold, merge comps, convert or leave layers out.
    int folds = 0, emptied = 0, converted = 0, notPlaced = 0, keptRows = 0;
    for (uint32_t seed = 1; seed <= 2000; seed++) {
        SCOPED_TRACE(seed);
        const RandomSession s = MakeRandomSession(seed);
        const LayerList before = s.results;
        const TrackLayout layoutBefore = s.layout;
        const FitPlan a = Fit(s.results, s.events, s.layout);
        const FitPlan b = Fit(s.results, s.events, s.layout);

        ASSERT_EQ(s.results.size(), before.size());
        for (size_t i = 0; i < before.size(); i++)
            ASSERT_TRUE(SameLayer(s.results[i], before[i], true)) << "input " << i << " changed";
        ASSERT_EQ(memcmp(&s.layout, &layoutBefore, sizeof s.layout), 0);

        CheckPlan(s, a);
        // Stops at the first bad seed, which the trace names, instead of repeating similar
        // failures for the seeds after it.
        if (HasFatalFailure() || HasNonfatalFailure())
            return;

        // The same inputs give the same plan, comp uids apart.
        ASSERT_EQ(a.results.size(), b.results.size());
        // Uids are compared only below layerCount, because those layers keep the session's uid
        // while each fit makes its comps anew.
        for (size_t i = 0; i < a.results.size(); i++)
            ASSERT_TRUE(SameLayer(a.results[i], b.results[i], (int32_t)i < a.layerCount)) << i;
        ASSERT_EQ(a.foldGroups.size(), b.foldGroups.size());
        for (size_t g = 0; g < a.foldGroups.size(); g++) {
            EXPECT_EQ(a.foldGroups[g].members, b.foldGroups[g].members);
            EXPECT_EQ(a.foldGroups[g].compIndex, b.foldGroups[g].compIndex);
            EXPECT_EQ(a.foldGroups[g].lane, b.foldGroups[g].lane);
            EXPECT_STREQ(a.foldGroups[g].kind, b.foldGroups[g].kind);
        }
        EXPECT_EQ(a.report, b.report);
        EXPECT_EQ(a.notPlaced, b.notPlaced);
        EXPECT_EQ(a.deliveryTracks, b.deliveryTracks);

        folds += (int)a.foldGroups.size();
        // A group can stay in the list after losing all its members, so folds counts it and
        // emptied tells how often that happened.
        for (const FoldGroup& g : a.foldGroups)
            emptied += g.members.empty() ? 1 : 0;
        for (const ResultBlock& r : a.results)
            converted += r.srcFmt >= 0 ? 1 : 0;
        notPlaced += a.notPlaced;
        keptRows += a.fitted ? 0 : 1;
    }
    // These floors depend on the odds in MakeRandomSession. If a change there trips one, the
    // sessions have stopped reaching that case often enough.
    EXPECT_GT(folds, 500);
    EXPECT_GT(emptied, 10);
    EXPECT_GT(converted, 500);
    EXPECT_GT(notPlaced, 100);
    EXPECT_GT(keptRows, 10);
}

// Fits on three threads while a fourth makes results: every uid handed out
// once.
TEST(DeliveryFitProperties, ConcurrentFitsTakeUniqueUids)
{
    // Layers of 6 s start 0.1 s apart, the last at 3.9 s, so all 40 sound together from 3.9 to 6
    // s. Two declared tracks cannot hold them, which forces every fit to make comps.
    LayerList crowd;
    for (int i = 0; i < 40; i++)
        crowd.push_back(Layer(0.1f * (float)i, 6, i % 7));
    const std::vector<SyncEvent> events = Events(7);
    const TrackLayout layout = Layout({{2, {{2, 1}}}});

    // One list per thread, so the threads need no lock here and share only the source of uids.
    std::vector<int32_t> uids[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 20; k++) {
                const FitPlan p = Fit(crowd, events, layout);
                // Starts past the session's layers: those carry the same uids in every plan and
                // would look like duplicates.
                for (size_t i = crowd.size(); i < p.results.size(); i++)
                    uids[t].push_back(p.results[i].uid);
            }
        });
    threads.emplace_back([&] {
        for (int k = 0; k < 3000; k++) {
            ResultBlock r;
            uids[3].push_back(r.uid);
        }
    });
    for (std::thread& t : threads)
        t.join();
    std::set<int32_t> all;
    size_t count = 0;
    for (const auto& list : uids) {
        all.insert(list.begin(), list.end());
        count += list.size();
    }
    // Without comps the fits would have added no uids and the comparison below would prove little.
    // The set drops repeats, so its size equals the count only if no uid was handed out twice.
    EXPECT_GT(uids[0].size(), 0u);
    EXPECT_EQ(all.size(), count);
}

} // namespace
