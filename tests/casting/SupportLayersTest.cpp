/*
 * Checks which extra layers AddSupportLayers gives a Spot whose weight curve reaches well beyond
 * the weight of the layers it already has. Each test fills a synthetic library with files of
 * graded weight, sets up an event, either by hand with three or more layers or through a whole
 * Render, and reads back the results marked as support. Weights are compared on the curve's scale,
 * to which CurveWeight brings a file's own weight. The last test holds support and ordinary layers
 * to one ranking of gains.
 */
#include "casting/CastPass.h"

#include "library/LibraryState.h"
#include "model/Engine.h"
#include "tests/casting/CastFixtures.h"
#include "tests/support/SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using CastFixtures::LayersOf;

namespace {

// 21 files at curve weights 0, 0.05 .. 1.
void WeightLibrary(LibraryState& lib)
{
    SyntheticLibrary::Builder b("Weights");
    CastFixtures::AddFiles(b, "w", 21, "tone");
    lib.libraries.push_back(b.Build());
}

float CurveWeight(float fileWeight) { return CastClamp01((fileWeight - 0.1f) / 0.8f); }

// A Spot event whose weight curve ramps from `from` to `to`, with `layers`
// cast layers of files at curve weight 0.5.
void SpotWithLayers(Engine& e, float from, float to, int layers)
{
    SyncEvent ev = CastFixtures::Event(ShapeType::Spot, 1.0f, 1.0f, 0.6f, 0.5f);
    // Dividing by kCurvePoints - 1 puts the first point on `from` and the last on `to`, so the
    // curve reaches both ends that a case names.
    for (int i = 0; i < kCurvePoints; i++)
        ev.weight[(size_t)i] = from + (to - from) * (float)i / (float)(kCurvePoints - 1);
    e.events.push_back(ev);
    for (int k = 0; k < layers; k++) {
        ResultBlock r;
        // The event was pushed just above, so the last index is its own.
        r.eventIdx = (int)e.events.size() - 1;
        r.track = k;
        r.startTime = 1.0f;
        r.duration = k == 1 ? 1.5f : 1.0f; // layer 1 is the longest
        r.filepath = "/layers/l" + std::to_string(k) + ".wav";
        r.name = "l" + std::to_string(k);
        r.srcW = 0.5f;
        r.layerGain = 0.7f;
        e.results.push_back(r);
    }
}

// Returns pointers into e.results in the order LayersOf gives, good only until that list changes;
// the cases match them to their targets by position.
std::vector<const ResultBlock*> SupportOf(const Engine& e, int eventIdx)
{
    std::vector<const ResultBlock*> out;
    for (const ResultBlock* r : LayersOf(e, eventIdx))
        if (r->support)
            out.push_back(r);
    return out;
}

} // namespace

TEST(SupportLayers, TargetsAndCounts)
{
    LibraryState lib;
    WeightLibrary(lib);
    // The layers sit at 0.5. A curve down to 0.2 leaves 0.3 uncovered and expects one target at
    // that end; down to 0 leaves 0.5 and expects a second target 0.1 further in; 0.35 to 0.7
    // leaves at most 0.2 and expects none. Seven layers take one more and eight take none, so
    // these events stop at eight.
    const struct Case {
        const char* what;
        float from, to;
        int layers;
        std::vector<float> targets;
    } cases[] = {
        {"heavy gap", 0.2f, 0.6f, 3, {0.2f}},
        {"wide heavy gap", 0.0f, 0.6f, 3, {0.0f, 0.1f}},
        {"no gap", 0.35f, 0.7f, 3, {}},
        {"wide light gap", 0.4f, 1.0f, 3, {1.0f, 0.9f}},
        {"both ends: heavy first", 0.0f, 1.0f, 3, {0.0f, 0.1f}},
        {"seven layers: one only", 0.0f, 0.6f, 7, {0.0f}},
        {"eight layers: none", 0.0f, 0.6f, 8, {}},
    };
    for (const Case& c : cases) {
        Engine e;
        SpotWithLayers(e, c.from, c.to, c.layers);
        e.AddSupportLayers(lib, -1, -1.0f, -1.0f);
        const auto support = SupportOf(e, 0);
        ASSERT_EQ(support.size(), c.targets.size()) << c.what;
        if (!support.empty()) {
            EXPECT_EQ(e.resultCount.load(), (int)e.results.size()) << c.what;
        }
        // Fetched after the call, because a reference taken earlier could dangle once the list
        // grows.
        const ResultBlock& base = e.results[1];
        for (size_t k = 0; k < support.size(); k++) {
            const ResultBlock& s = *support[k];
            EXPECT_NEAR(s.weight, c.targets[k], 1e-6f) << c.what;
            // The chosen file need not hit the target: for target 0 a file weight up to 0.276
            // passes, as (0.276 - 0.1) / 0.8 = 0.22.
            EXPECT_LE(std::fabs(CurveWeight(s.srcW) - c.targets[k]), 0.22f) << c.what;
            EXPECT_EQ(s.track, c.layers + (int)k) << c.what; // above the event's highest track
            EXPECT_NE(s.uid, base.uid);
            EXPECT_FLOAT_EQ(s.duration, base.duration) << "copied from the longest layer";
            EXPECT_FLOAT_EQ(s.layerGain, base.layerGain);
            EXPECT_EQ(s.filepath.rfind("/synthetic/Weights/", 0), 0u) << c.what;
            // For the copied length of 1.5 s both fades together may take 1.2 s.
            EXPECT_LE(s.fadeIn + s.fadeOut, 0.8f * s.duration + 1e-6f);
        }
        if (support.size() == 2) {
            EXPECT_NE(support[0]->filepath, support[1]->filepath) << c.what;
        }

        // An event that has support gets no more.
        const size_t n = e.results.size();
        e.AddSupportLayers(lib, -1, -1.0f, -1.0f);
        EXPECT_EQ(e.results.size(), n) << c.what;
    }
}

TEST(SupportLayers, OnlyPlainSpotEventsInSelection)
{
    LibraryState lib;
    WeightLibrary(lib);
    // Starts from the wide heavy gap, which earns two layers when nothing bars the event, so a
    // count of 0 is down to setUp or the time window.
    auto supportCount = [&](auto setUp, int eventIdx, float t0, float t1) {
        Engine e;
        SpotWithLayers(e, 0.0f, 0.6f, 3);
        setUp(e.events[0]);
        e.AddSupportLayers(lib, eventIdx, t0, t1);
        return SupportOf(e, 0).size();
    };
    EXPECT_EQ(supportCount([](SyncEvent& ev) { ev.alloy = true; }, -1, -1.0f, -1.0f), 0u);
    EXPECT_EQ(supportCount([](SyncEvent& ev) { ev.weightAny = true; }, -1, -1.0f, -1.0f), 0u);
    EXPECT_EQ(supportCount([](SyncEvent& ev) { ev.shape = ShapeType::Bloom; }, -1, -1.0f, -1.0f), 0u);
    EXPECT_EQ(supportCount([](SyncEvent& ev) { ev.locked = true; }, -1, -1.0f, -1.0f), 0u);
    EXPECT_EQ(supportCount([](SyncEvent& ev) { ev.locked = true; }, 0, -1.0f, -1.0f), 2u); // its own pass
    EXPECT_EQ(supportCount([](SyncEvent&) {}, -1, 2.0f, 4.0f), 0u); // time 1 is before the window
    EXPECT_EQ(supportCount([](SyncEvent&) {}, -1, 0.0f, 1.0f), 2u); // time on its end still counts

    LibraryState none;
    Engine e;
    SpotWithLayers(e, 0.0f, 0.6f, 3);
    e.AddSupportLayers(none, -1, -1.0f, -1.0f);
    EXPECT_TRUE(SupportOf(e, 0).empty());
}

TEST(SupportLayers, InAPassTheyRankFirstAmongTheEventsLayers)
{
    LibraryState lib;
    WeightLibrary(lib);
    Engine e;
    // The weight at the sync point (the start) is 0.6; the curve falls to 0.
    SyncEvent ev = CastFixtures::Event(ShapeType::Spot, 1.0f, 1.0f, 0.6f, 0.5f, "tone");
    for (int i = 0; i < kCurvePoints; i++)
        ev.weight[(size_t)i] = 0.6f * (1.0f - (float)i / (float)(kCurvePoints - 1));
    e.events.push_back(ev);
    e.Render(lib, -1, -1.0f, -1.0f, false, false, 0);

    std::vector<float> supportGains, layerGains;
    for (const ResultBlock* r : LayersOf(e, 0))
        (r->support ? supportGains : layerGains).push_back(r->layerGain);
    // Gains follow rank r as 1 / (1 + 0.3 r): support gets 1 and 0.769, the ordinary layers 0.625,
    // 0.526 and 0.455. Both lists are sorted from loud to soft because their order in the engine
    // need not be the order of gain.
    std::sort(supportGains.rbegin(), supportGains.rend());
    std::sort(layerGains.rbegin(), layerGains.rend());
    ASSERT_EQ(supportGains.size(), 2u);
    ASSERT_EQ(layerGains.size(), 3u);
    EXPECT_NEAR(supportGains[0], 1.0f, 1e-6f);
    EXPECT_NEAR(supportGains[1], 1.0f / 1.3f, 1e-6f);
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(layerGains[(size_t)k], 1.0f / (1.0f + 0.3f * (float)(k + 2)), 1e-6f);
}
