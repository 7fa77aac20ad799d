/*
 * Checks the path from source audio to scheduled scatter hits: sources are cut into slices, a
 * seeded simulation of an event yields impacts, and impacts become hits that the event's layers
 * share out by lane. Some tests feed Engine::ReSimulateScatterBlocks with made-up slices, so they
 * need no audio; those about cutting write short WAVs first. The hit rules run on a simulation
 * whose impacts are filled in by hand, which leaves only Scatter::ToHits at work. The last test
 * recovers seeds that lost their top bit, and needs layers simulated with the full seed
 * beforehand.
 */
#include "audio/generators/ScatterSim.h"
#include "audio/generators/ScatterSlices.h"

#include "model/Engine.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

namespace {

// The time 4.0 less the sync offset 0.5 gives the start of 3.5 s that the lane test expects.
// scatterLength equals the sliceLen set by Layer, so those layers keep their made-up slices
// instead of being cut again.
SyncEvent ScatterEvent(float duration, float intensity, uint32_t seed)
{
    SyncEvent ev;
    ev.shape = ShapeType::Scatter;
    ev.time = 4.0f;
    ev.syncOffset = 0.5f;
    ev.duration = duration;
    ev.intensity.fill(intensity);
    ev.weight.fill(0.5f);
    ev.scatterSeed = seed;
    ev.scatterThrow = 0.7f;
    ev.scatterBounce = 0.5f;
    ev.scatterLength = 0.25f;
    return ev;
}

// A scatter layer over made-up sources, each cut into a few slices, so no
// file is read.
ResultBlock Layer(int lane, int sources, float weight)
{
    ResultBlock b;
    b.procMode = ProcMode::Scatter;
    b.scatterParts.Edit().lane = lane;
    b.scatterParts.Edit().sliceLen = 0.25f;
    for (int s = 0; s < sources; s++) {
        const std::string n = "lane" + std::to_string(lane) + "_" + std::to_string(s);
        // Source 1 of lane 2 is named lane2_1. Its four slices start at 0, 0.5, 1.0 and 1.5 s, and
        // its weight is 0.1 above that of source 0.
        b.scatterParts.Edit().sources.push_back({"/none/" + n + ".wav", "", n});
        for (int k = 0; k < 4; k++)
            b.scatterParts.Edit().slices.push_back({s, 0.5f * (float)k, 0.25f, weight + 0.1f * (float)s});
    }
    return b;
}

// The pointers refer to the elements of v itself, so v has to outlive them and must not grow while
// they are in use.
std::vector<ResultBlock*> Ptrs(LayerList& v)
{
    std::vector<ResultBlock*> p;
    for (ResultBlock& b : v)
        p.push_back(&b);
    return p;
}

// Writes a mono 48 kHz file; without fn the generator stays empty. The directory is made once and
// shared by the tests here, so each file needs its own name.
std::string WriteWav(const std::string& name, double seconds, std::function<float(double)> fn)
{
    static const std::string dir = TestEnv::MakeScratchDir("scatter");
    WavFixture::Gen gen;
    if (fn)
        gen = [fn](int64_t f, int) { return fn((double)f / 48000.0); };
    return WavFixture::WriteChecked(dir + "/" + name + ".wav",
                                    WavFixture::FloatSpec(1, 48000, (int64_t)std::llround(seconds * 48000), gen));
}

// A sim whose impacts are set by hand, for the hit rules alone.
Scatter::Sim HandSim(float meanWeight, float pitchRange)
{
    Scatter::Controls c;
    c.duration = 2.0f;
    c.meanWeight = meanWeight;
    c.pitchRange = pitchRange;
    c.stereoWidth = 1.0f;
    // Zero density means no ducking; tests that want ducking overwrite this table after the sim is
    // built.
    c.density.assign(256, 0.0f);
    c.seed = 1234;
    Scatter::Sim sim(c);
    return sim;
}

// x equals xEnd, so the contact does not travel, and 5.0 comes out as pan 0. A nonzero parent
// makes it a fragment, which is why particle ids here start at 1.
Scatter::Impact Hit(float t, uint32_t id, float speed, uint32_t parent = 0)
{
    Scatter::Impact im;
    im.time = t;
    im.x = 5.0f;
    im.xEnd = 5.0f;
    im.speed = speed;
    im.heft = 1.0f;
    im.size = 1.0f;
    im.id = id;
    im.parentId = parent;
    im.fragment = parent != 0;
    im.depth = 3.0f;
    return im;
}

// Rate 2 gives 12, rate 1 gives 0 and rate 0.5 gives -12; the rate must be above zero.
float Semitones(float rate) { return 12.0f * std::log2(rate); }

} // namespace

TEST(ScatterSlices, RegionAndEvenSlices)
{
    const std::string half = WriteWav("half", 0.5, nullptr); // silent: no regions
    const std::string ten = WriteWav("ten", 10.0, nullptr);
    const std::string tiny = WriteWav("tiny", 0.02, nullptr);
    // Nine bursts of noise-like tone: nine regions, so no even slices.
    const std::string bursts = WriteWav("bursts", 9.0, [](double t) {
        // Each second opens with 0.3 s of tone followed by 0.7 s of silence, so region k should
        // start close to second k.
        const double in = std::fmod(t, 1.0);
        return in < 0.3 ? (float)(0.8 * std::sin(2.0 * M_PI * 700.0 * t)) : 0.0f;
    });
    const float dHalf = ScatterSourceSeconds(half);
    EXPECT_NEAR(dHalf, 0.5f, 1e-6f);
    EXPECT_EQ(ScatterSourceSeconds("/no/such/file.wav"), 0.0f);

    // A source exactly as long as the slice still gives one slice, from its very start.
    auto s = BuildScatterSlices({{half, dHalf, 0.3f}}, 0.5f);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].start, 0.0f);
    EXPECT_FLOAT_EQ(s[0].length, 0.5f);
    EXPECT_EQ(s[0].weight, 0.3f);

    // Ten seconds in steps of half a slice make 40 slices. Their starts sit at the middles of 40
    // equal parts of the 9.5 s where a whole slice fits: 0.11875 s for the first, 9.38125 s for
    // the last, which ends before 10 s. The source index stays 1, because the skipped tiny source
    // still counts.
    s = BuildScatterSlices({{tiny, 0.02f, 0.5f}, {ten, 10.0f, 0.7f}}, 0.5f);
    ASSERT_EQ(s.size(), 40u); // the 0.02 s source gives none
    for (int k = 0; k < 40; k++) {
        EXPECT_EQ(s[(size_t)k].source, 1);
        EXPECT_NEAR(s[(size_t)k].start, (k + 0.5f) * 9.5f / 40.0f, 1e-5f);
        EXPECT_FLOAT_EQ(s[(size_t)k].length, 0.5f);
    }

    s = BuildScatterSlices({{bursts, 9.0f, 0.5f}}, 0.2f);
    ASSERT_EQ(s.size(), 9u);
    for (size_t k = 0; k < s.size(); k++) {
        EXPECT_NEAR(s[k].start, (float)k, 0.05f);
        EXPECT_FLOAT_EQ(s[k].length, 0.2f);
    }
}

TEST(ScatterBlocks, LaneOrderCombinedSourcesAndLabels)
{
    const SyncEvent ev = ScatterEvent(3.0f, 0.6f, 77);
    // Lanes 2, 0, 1; lane 0 has three sources, lane 1 two, lane 2 one.
    LayerList v = {Layer(2, 1, 0.8f), Layer(0, 3, 0.1f), Layer(1, 2, 0.5f)};
    v[1].scatterParts.Edit().slices.push_back({7, 0.0f, 0.25f, 0.1f}); // outside its sources: never used
    std::vector<ResultBlock*> p = Ptrs(v);
    // The list goes in as lanes 2, 0, 1 and p comes back in lane order. Sources are numbered
    // across the lanes in that order: 0 to 2 for lane 0, 3 and 4 for lane 1, 5 for lane 2. Each
    // hit must then carry the number local to its own layer.
    ASSERT_TRUE(Engine::ReSimulateScatterBlocks(ev, p));
    EXPECT_EQ(p[0]->scatterLane(), 0);
    EXPECT_EQ(p[1]->scatterLane(), 1);
    EXPECT_EQ(p[2]->scatterLane(), 2);

    size_t total = 0;
    std::map<int, int> perSource[3];
    for (const ResultBlock* b : p) {
        EXPECT_EQ(b->startTime, 3.5f);
        EXPECT_EQ(b->duration, b->sourceDuration);
        // A layer may outlast the event's 3 s, since hits can go on sounding after it, but not
        // past 8 s.
        EXPECT_GE(b->duration, 3.0f);
        EXPECT_LE(b->duration, 8.0f);
        for (size_t i = 0; i < b->scatterHits().size(); i++) {
            const ScatterHit& h = b->scatterHits()[i];
            EXPECT_LT(h.source, b->scatterSources().size());
            perSource[b->scatterLane()][h.source]++;
            if (i) {
                EXPECT_LE(b->scatterHits()[i - 1].time, h.time);
            }
            // The slice played is one of the layer's own for that source.
            bool found = false;
            // Exact comparison is right here: a hit carries its slice's start and length
            // unchanged.
            for (const Scatter::Slice& s : b->scatterSlices())
                found = found || (s.source == h.source && s.start == h.sliceStart && s.length == h.sliceLen);
            EXPECT_TRUE(found);
        }
        total += b->scatterHits().size();
    }
    // Guards the loop above against passing merely because there were no hits to check.
    EXPECT_GT(total, 30u);
    EXPECT_GT(perSource[1][1], 0); // combined source 4 lands in lane 1 as its source 1
    EXPECT_EQ(p[2]->name, "lane2_0"); // one source: named after it
    EXPECT_EQ(p[0]->name, "Scatter, " + std::to_string(p[0]->scatterHits().size()) + " hits");

    // The same inputs give the same hits.
    LayerList w = {Layer(2, 1, 0.8f), Layer(0, 3, 0.1f), Layer(1, 2, 0.5f)};
    // The stray slice is repeated too, so that both runs start from identical inputs.
    w[1].scatterParts.Edit().slices.push_back({7, 0.0f, 0.25f, 0.1f});
    std::vector<ResultBlock*> q = Ptrs(w);
    ASSERT_TRUE(Engine::ReSimulateScatterBlocks(ev, q));
    for (size_t k = 0; k < 3; k++) {
        ASSERT_EQ(p[k]->scatterHits().size(), q[k]->scatterHits().size());
        for (size_t i = 0; i < p[k]->scatterHits().size(); i++) {
            EXPECT_EQ(p[k]->scatterHits()[i].time, q[k]->scatterHits()[i].time);
            EXPECT_EQ(p[k]->scatterHits()[i].gain, q[k]->scatterHits()[i].gain);
            EXPECT_EQ(p[k]->scatterHits()[i].rate, q[k]->scatterHits()[i].rate);
        }
    }

    // No impacts: empty hits, the event's length plus 0.02 s.
    SyncEvent quiet = ev;
    quiet.intensity.fill(0.0f);
    // p still holds the hits of the first run, so this also shows that they are replaced. A silent
    // event counts as success, not failure.
    ASSERT_TRUE(Engine::ReSimulateScatterBlocks(quiet, p));
    for (const ResultBlock* b : p) {
        EXPECT_TRUE(b->scatterHits().empty());
        EXPECT_FLOAT_EQ(b->duration, 3.02f);
    }
    EXPECT_EQ(p[0]->name, "Scatter, 0 hits");
    EXPECT_EQ(p[2]->name, "lane2_0");

    // Nothing to slice: false, the layers keep what they had.
    LayerList none = {Layer(0, 1, 0.5f)};
    none[0].scatterParts.Edit().slices.clear();
    none[0].scatterParts.Edit().sources[0].filepath = "/no/such/file.wav";
    // A length the simulation would not give, so any write to the layer would show.
    none[0].duration = 9.0f;
    std::vector<ResultBlock*> np = Ptrs(none);
    EXPECT_FALSE(Engine::ReSimulateScatterBlocks(ev, np));
    EXPECT_EQ(none[0].duration, 9.0f);
    std::vector<ResultBlock*> empty;
    EXPECT_FALSE(Engine::ReSimulateScatterBlocks(ev, empty));
}

TEST(ScatterBlocks, StaleSlicesAreCutAgainKeepingSourceWeights)
{
    const std::string path = WriteWav("two", 2.0, nullptr);
    SyncEvent ev = ScatterEvent(2.0f, 0.5f, 3);
    ev.scatterLength = 0.5f;
    ResultBlock b = Layer(0, 1, 0.5f);
    b.scatterParts.Edit().sources[0].filepath = path;
    // One slice of 0.25 s against an event that asks for 0.5 s forces a new cut from the file. The
    // new slices must take 0.9 from the old slice of the same source.
    b.scatterParts.Edit().slices = {{0, 0.0f, 0.25f, 0.9f}}; // cut for 0.25 s; the user set the weight 0.9
    std::vector<ResultBlock*> p = {&b};
    ASSERT_TRUE(Engine::ReSimulateScatterBlocks(ev, p));
    EXPECT_EQ(b.scatterSliceLen(), 0.5f);
    ASSERT_EQ(b.scatterSlices().size(), 8u); // 2 s / 0.25 s steps
    for (const Scatter::Slice& s : b.scatterSlices()) {
        EXPECT_EQ(s.weight, 0.9f);
        EXPECT_FLOAT_EQ(s.length, 0.5f);
    }
}

TEST(ScatterHits, ParticlesKeepSliceAndPitchFragmentsSoundHigher)
{
    Scatter::Sim sim = HandSim(0.5f, 24.0f);
    // Particle 1 bounces three times and breaks; 3 is its fragment. Particle
    // 2 is quiet beyond hearing.
    sim.impacts = {Hit(0.1f, 1, 4.0f), Hit(0.3f, 1, 3.0f), Hit(0.5f, 1, 2.0f), Hit(0.6f, 3, 2.0f, 1),
                   Hit(0.7f, 2, 0.001f)};
    // Twelve slices of equal weight make it unlikely that three separate picks would agree, so
    // equal starts show that the choice belongs to the particle.
    std::vector<Scatter::Slice> slices;
    for (int k = 0; k < 12; k++)
        slices.push_back({0, 0.1f * (float)k, 0.1f, 0.5f});
    const std::vector<ScatterHit> hits = Scatter::ToHits(sim, slices);
    ASSERT_EQ(hits.size(), 4u); // the quiet one makes none
    EXPECT_EQ(hits[0].sliceStart, hits[1].sliceStart);
    EXPECT_EQ(hits[0].sliceStart, hits[2].sliceStart);
    const float p0 = Semitones(hits[0].rate);
    for (int i = 1; i < 3; i++)
        EXPECT_NEAR(Semitones(hits[(size_t)i].rate), p0, 1.0f) << i; // jitter only
    // The fragment's own jitter is included, hence a range and not one value.
    const float rise = Semitones(hits[3].rate) - p0;
    EXPECT_GT(rise, 1.0f);
    EXPECT_LT(rise, 5.5f);
    // Louder contacts, louder hits.
    EXPECT_GT(hits[0].gain, hits[2].gain);
    for (const ScatterHit& h : hits) {
        EXPECT_EQ(h.source, 0);
        EXPECT_EQ(h.pan, 0.0f); // centre of the stage
        // With x and xEnd equal there is no movement, and -9 stands in panEnd in place of a pan
        // position.
        EXPECT_EQ(h.panEnd, -9.0f);
        EXPECT_EQ(h.depth, 3.0f);
    }
}

TEST(ScatterHits, LevelsAndDensityDuck)
{
    // Identical impacts: level 1 before jitter; the jitter's spread is 1 dB.
    Scatter::Sim sim = HandSim(0.5f, 0.0f);
    // 200 impacts in one second, each from a different particle, so that none shares another's
    // slice or pitch choice.
    for (uint32_t i = 0; i < 200; i++)
        sim.impacts.push_back(Hit(0.005f * (float)i, i + 1, 2.0f));
    const std::vector<Scatter::Slice> slices = {{0, 0.0f, 0.1f, 0.5f}, {0, 0.2f, 0.1f, 0.5f}};
    std::vector<ScatterHit> hits = Scatter::ToHits(sim, slices);
    ASSERT_EQ(hits.size(), 200u);
    double logSum = 0.0;
    for (const ScatterHit& h : hits) {
        EXPECT_GT(h.gain, 0.3f);
        EXPECT_LT(h.gain, 3.0f);
        // Averaged in dB, where the jitter should centre on 0. If 1 dB is its standard deviation,
        // the mean of 200 hits strays by about 0.07 dB, well inside the 0.3 allowed.
        logSum += 20.0 * std::log10(h.gain);
        EXPECT_EQ(h.densityDuck, 1.0f); // density 0 here
    }
    EXPECT_NEAR(logSum / 200.0, 0.0, 0.3);

    // Dense moments are ducked: 400 hits per second and more give 0.5.
    sim.controls.density.assign(256, 0.4f);
    // The impacts are the same in all three runs and only the table changes, so the duck follows
    // controls.density, in thousands of hits per second, and not a count of the impacts.
    hits = Scatter::ToHits(sim, slices);
    for (const ScatterHit& h : hits)
        EXPECT_FLOAT_EQ(h.densityDuck, 0.5f);
    sim.controls.density.assign(256, 0.03f); // 30 per second: untouched
    hits = Scatter::ToHits(sim, slices);
    for (const ScatterHit& h : hits)
        EXPECT_EQ(h.densityDuck, 1.0f);
}

TEST(ScatterBlocks, LegacySeedsGetTheirTopBitBack)
{
    const uint32_t seed = 0x80000000u | 4242u;
    SyncEvent ev = ScatterEvent(2.0f, 0.5f, seed);
    LayerList stored = {Layer(0, 2, 0.3f), Layer(1, 1, 0.6f)};
    std::vector<ResultBlock*> p = Ptrs(stored);
    // Fills the layers with hits made from the full seed; these are the evidence the resolver
    // works from.
    ASSERT_TRUE(Engine::ReSimulateScatterBlocks(ev, p));

    // A document that stored the low 31 bits only.
    SyncEvent loaded = ev;
    loaded.scatterSeed = seed & 0x7fffffffu;
    loaded.legacyScatterSeed = true;
    std::vector<SyncEvent> events = {loaded};
    // Ties the layers to events[0], the only event in the list.
    for (ResultBlock& b : stored)
        b.eventIdx = 0;
    Engine::ResolveLegacyScatterSeeds(events, stored, false);
    EXPECT_EQ(events[0].scatterSeed, seed);
    EXPECT_FALSE(events[0].legacyScatterSeed);

    // A seed stored whole stays as it is.
    SyncEvent low = ev;
    low.scatterSeed = 4242u;
    // Fresh layers are needed, since the stored ones hold hits of the other seed.
    LayerList lowBlocks = {Layer(0, 2, 0.3f), Layer(1, 1, 0.6f)};
    std::vector<ResultBlock*> lp = Ptrs(lowBlocks);
    ASSERT_TRUE(Engine::ReSimulateScatterBlocks(low, lp));
    low.legacyScatterSeed = true;
    Engine::ResolveLegacyScatterSeed(low, {&lowBlocks[0], &lowBlocks[1]}, false);
    EXPECT_EQ(low.scatterSeed, 4242u);
    EXPECT_FALSE(low.legacyScatterSeed);

    // Without stored hits the layers' lengths decide.
    for (ResultBlock& b : stored)
        b.scatterParts.Edit().hits.clear();
    SyncEvent noHits = loaded;
    Engine::ResolveLegacyScatterSeed(noHits, {&stored[0], &stored[1]}, false);
    EXPECT_EQ(noHits.scatterSeed, seed);

    // Stale slices are not enough to decide unless slices are optional.
    SyncEvent stale = loaded;
    // The layer now claims 0.5 s slices while the event asks for 0.25 s. The seed must stay as
    // loaded and the flag set, so the question remains open.
    stored[0].scatterParts.Edit().sliceLen = 0.5f;
    Engine::ResolveLegacyScatterSeed(stale, {&stored[0], &stored[1]}, false);
    EXPECT_TRUE(stale.legacyScatterSeed);
    EXPECT_EQ(stale.scatterSeed, loaded.scatterSeed);
}
