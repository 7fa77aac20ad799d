#include "audio/generators/ScatterSim.h"

#include "model/Engine.h"
#include "model/SyncEvent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>

namespace {

SyncEvent ScatterEvent(float duration, float intensity, uint32_t seed)
{
    SyncEvent ev;
    ev.shape = ShapeType::Scatter;
    ev.duration = duration;
    ev.intensity.fill(intensity);
    ev.intensityScale = 1.0f;
    ev.weight.fill(0.5f);
    ev.scatterSeed = seed;
    return ev;
}

Scatter::Controls ControlsOf(const SyncEvent& ev) { return Engine::ScatterControlsOf(ev, Scatter::MeanWeight(ev)); }

bool SameImpacts(const std::vector<Scatter::Impact>& a, const std::vector<Scatter::Impact>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        const Scatter::Impact &x = a[i], &y = b[i];
        if (std::memcmp(&x.time, &y.time, 4) || std::memcmp(&x.x, &y.x, 4) || std::memcmp(&x.speed, &y.speed, 4) ||
            std::memcmp(&x.heft, &y.heft, 4) || std::memcmp(&x.size, &y.size, 4) || x.id != y.id ||
            x.parentId != y.parentId || x.fragment != y.fragment || std::memcmp(&x.height, &y.height, 4) ||
            std::memcmp(&x.xEnd, &y.xEnd, 4) || std::memcmp(&x.depth, &y.depth, 4))
            return false;
    }
    return true;
}

uint64_t Xorshift(uint64_t s)
{
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

} // namespace

TEST(ScatterSim, SeedingStreamDensityAndEmissionCount)
{
    // The generator's seeding and first draw, from the formulas.
    const uint32_t seed = 0x80000123u;
    uint64_t s = 0x9e3779b97f4a7c15ull ^ ((uint64_t)seed * 0xa36a9465a325da06ull + 0xd1b54a32d192ed03ull);
    s = Xorshift(Xorshift(s));
    Scatter::Rng r = Scatter::Rng::FromSeed(seed);
    EXPECT_EQ(r.s, s);
    s = Xorshift(s);
    EXPECT_EQ(r.Next(), (double)(s >> 11) * std::ldexp(1.0, -53));
    uint64_t m = (77ull * 0xd1b54a32d192ed03ull) ^ 0x9e3779b97f4a7c15ull;
    EXPECT_EQ(Scatter::Rng::Mix64(77).s, Xorshift(Xorshift(m)));

    // Density: (81^c - 1) * 12.5 / 1000 in single precision, c from the
    // intensity times its scale, clamped.
    SyncEvent ev = ScatterEvent(2.0f, 0.0f, 7);
    for (int i = 0; i < 256; i++)
        ev.intensity[(size_t)i] = (float)i / 255.0f;
    ev.intensity[3] = NAN;
    ev.intensityScale = 1.5f;
    const Scatter::Controls c = ControlsOf(ev);
    ASSERT_EQ(c.density.size(), 256u);
    for (int i = 0; i < 256; i++) {
        float x = ev.intensity[(size_t)i] * 1.5f;
        x = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
        EXPECT_EQ(c.density[(size_t)i], (std::pow(81.0f, x) - 1.0f) * 12.5f / 1000.0f) << i;
    }
    EXPECT_EQ(c.density[3], 0.0f);
    EXPECT_EQ(c.density[255], 1.0f);

    // The emission count is the rounded integral of the density table.
    ev.intensityScale = 1.0f;
    ev.scatterThrow = 0.5f;
    const Scatter::Controls flat = ControlsOf(ev);
    double table = 0.0;
    for (int i = 0; i < 1024; i++) {
        const double p = (i + 0.5) / 1024.0;
        const double x = p * 255.0;
        const size_t k = std::min((size_t)x, (size_t)254);
        const double d = flat.density[k + 1] * (x - k) + (1.0 - (x - k)) * flat.density[k];
        table += std::max(d, 0.0) * 1000.0 * 2.0 / 1024.0;
    }
    Scatter::Sim sim(flat);
    EXPECT_EQ(sim.emissions.size(), (size_t)std::lround(table));
    EXPECT_GT(sim.emissions.size(), 100u);
    for (size_t i = 1; i < sim.emissions.size(); i++)
        EXPECT_LE(sim.emissions[i - 1].launch, sim.emissions[i].launch);
    EXPECT_EQ(sim.clock, -(double)sim.lead);
}

TEST(ScatterSim, ZeroIntensityGivesNothing)
{
    for (int voice : {0, 1}) {
        SyncEvent ev = ScatterEvent(3.0f, 0.0f, 99);
        ev.scatterVoice = voice;
        Scatter::Sim sim(ControlsOf(ev));
        EXPECT_TRUE(sim.emissions.empty());
        EXPECT_TRUE(sim.creatures.empty());
        if (!voice) {
            EXPECT_EQ(sim.clock, 0.0);
            EXPECT_TRUE(std::signbit(sim.clock));
        }
        sim.RunToEnd();
        EXPECT_TRUE(sim.impacts.empty());
        if (!voice) {
            EXPECT_TRUE(std::signbit(sim.clock)); // returned at once
        }
    }
}

TEST(ScatterSim, RunsRepeatBitForBit)
{
    struct Case {
        const char* name;
        int voice;
        float thr, bounce, flt, life, rhythm;
    } cases[] = {
        {"thrown, bouncing", 0, 1.0f, 0.9f, 0.0f, 0.5f, 0.0f},
        {"dropped, floating", 0, 0.0f, 0.3f, 0.8f, 0.5f, 0.0f},
        {"swarm", 1, 0.0f, 0.0f, 0.0f, 0.7f, 0.3f},
    };
    for (const Case& k : cases) {
        SyncEvent ev = ScatterEvent(3.0f, 0.6f, 0xDEADBEEFu);
        ev.scatterVoice = k.voice;
        ev.scatterThrow = k.thr;
        ev.scatterBounce = k.bounce;
        ev.scatterFloat = k.flt;
        ev.scatterSwarmFloat = 0.6f;
        ev.scatterLife = k.life;
        ev.scatterRhythm = k.rhythm;
        Scatter::Sim a(ControlsOf(ev)), b(ControlsOf(ev));
        a.RunToEnd();
        b.RunToEnd();
        EXPECT_GT(a.impacts.size(), 20u) << k.name;
        EXPECT_TRUE(SameImpacts(a.impacts, b.impacts)) << k.name;
        ev.scatterSeed ^= 0x80000000u; // the top bit counts
        Scatter::Sim c(ControlsOf(ev));
        c.RunToEnd();
        EXPECT_FALSE(SameImpacts(a.impacts, c.impacts)) << k.name;
        for (const Scatter::Impact& im : a.impacts) {
            EXPECT_GE(im.time, 0.0f) << k.name;
            if (k.voice) { // calls only within the event
                EXPECT_LT(im.time, ev.duration) << k.name;
            }
        }
    }
}

TEST(ScatterSim, FloatnessBounceAndFragments)
{
    // Floating material: light, slow, never breaks.
    SyncEvent ev = ScatterEvent(2.0f, 0.6f, 5);
    ev.scatterFloat = 1.0f;
    ev.scatterBounce = 0.9f;
    ev.scatterThrow = 1.0f;
    Scatter::Sim floating(ControlsOf(ev));
    EXPECT_FLOAT_EQ(floating.heftScale, 0.04f);
    EXPECT_NEAR(floating.fallSpeed, 0.4f, 1e-6f);
    floating.RunToEnd();
    for (const Scatter::Impact& im : floating.impacts)
        EXPECT_FALSE(im.fragment);

    // No bounce: one contact per particle at most.
    ev.scatterFloat = 0.0f;
    ev.scatterBounce = 0.0f;
    Scatter::Sim dead(ControlsOf(ev));
    dead.RunToEnd();
    std::set<uint32_t> ids;
    for (const Scatter::Impact& im : dead.impacts)
        EXPECT_TRUE(ids.insert(im.id).second) << "particle " << im.id << " bounced";
    EXPECT_FALSE(ids.empty());

    // Hard, bouncy, thrown: fast first contacts break into 1 to 4 fragments
    // whose parents are known particles; fragments never break again.
    ev.scatterBounce = 0.9f;
    Scatter::Sim hard(ControlsOf(ev));
    hard.RunToEnd();
    std::map<uint32_t, std::set<uint32_t>> children;
    std::set<uint32_t> parents;
    for (const Scatter::Impact& im : hard.impacts) {
        if (im.fragment) {
            EXPECT_NE(im.parentId, 0u);
            children[im.parentId].insert(im.id);
        } else {
            parents.insert(im.id);
            EXPECT_EQ(im.parentId, 0u);
        }
    }
    ASSERT_FALSE(children.empty());
    for (const auto& [parent, kids] : children) {
        EXPECT_TRUE(parents.count(parent)) << parent;
        EXPECT_GE(kids.size(), 1u); // a fragment too slow to sound leaves no impact
        EXPECT_LE(kids.size(), 4u);
    }

    // Dropped particles of solid material land no earlier than 0 s; launches
    // before 0 s move the clock's start back.
    ev.scatterThrow = 0.0f;
    ev.scatterBounce = 0.0f;
    Scatter::Sim dropped(ControlsOf(ev));
    EXPECT_GT(dropped.lead, 0.0f);
    for (const Scatter::Sim::Emission& em : dropped.emissions) {
        EXPECT_FALSE(em.thrown);
        EXPECT_GE(em.launch, -7.75f);
        EXPECT_LE(em.height, 4.0f + 1e-6f);
    }
    dropped.RunToEnd();
    EXPECT_FALSE(dropped.impacts.empty());
    for (const Scatter::Impact& im : dropped.impacts)
        EXPECT_LE(im.time, ev.duration + 0.01f);
}

TEST(ScatterSim, SwarmLifeAndRhythm)
{
    // Life 0: each creature lives one call period and calls at most once, at
    // its birth.
    SyncEvent ev = ScatterEvent(3.0f, 0.7f, 11);
    ev.scatterVoice = 1;
    ev.scatterLife = 0.0f;
    ev.scatterSwarmFloat = 0.0f;
    Scatter::Sim once(ControlsOf(ev));
    once.RunToEnd();
    ASSERT_FALSE(once.creatures.empty());
    std::map<uint32_t, const Scatter::Creature*> byId;
    for (const Scatter::Creature& c : once.creatures)
        byId[(uint32_t)c.id] = &c;
    std::set<uint32_t> called;
    for (const Scatter::Impact& im : once.impacts) {
        EXPECT_TRUE(called.insert(im.id).second);
        EXPECT_EQ(im.time, byId.at(im.id)->birth);
        EXPECT_EQ(im.x, im.xEnd); // no drift or sway without float
    }
    for (size_t i = 1; i < once.creatures.size(); i++)
        EXPECT_LE(once.creatures[i - 1].birth, once.creatures[i].birth);

    // Rhythm 1: a creature calls every period (within the 1 % jitter);
    // rhythm 0: irregular gaps, none under a quarter of the shortest.
    auto gaps = [](const Scatter::Sim& s) {
        std::map<uint32_t, std::vector<float>> times;
        for (const Scatter::Impact& im : s.impacts)
            times[im.id].push_back(im.time);
        std::vector<std::vector<float>> out;
        for (auto& [id, t] : times) {
            std::vector<float> g;
            for (size_t i = 1; i < t.size(); i++)
                g.push_back(t[i] - t[i - 1]);
            if (g.size() >= 3)
                out.push_back(g);
        }
        return out;
    };
    ev.scatterLife = 1.0f;
    ev.scatterRhythm = 1.0f;
    ev.scatterSwarmFloat = 0.5f;
    ev.intensity.fill(1.0f); // every creature calls at every chance
    Scatter::Sim clock(ControlsOf(ev));
    clock.RunToEnd();
    const auto regular = gaps(clock);
    ASSERT_FALSE(regular.empty());
    for (const auto& g : regular)
        for (float x : g)
            EXPECT_NEAR(x / g[0], 1.0f, 0.06f);
    ev.scatterRhythm = 0.0f;
    Scatter::Sim loose(ControlsOf(ev));
    loose.RunToEnd();
    bool irregular = false;
    for (const auto& g : gaps(loose))
        for (float x : g)
            irregular = irregular || std::fabs(x / g[0] - 1.0f) > 0.3f;
    EXPECT_TRUE(irregular);

    // A silent middle silences every creature there.
    ev.intensity.fill(0.8f);
    for (int i = 85; i < 170; i++)
        ev.intensity[(size_t)i] = 0.0f;
    Scatter::Sim gap(ControlsOf(ev));
    gap.RunToEnd();
    int before = 0, after = 0;
    for (const Scatter::Impact& im : gap.impacts) {
        EXPECT_FALSE(im.time > 1.01f && im.time < 1.99f) << im.time;
        before += im.time < 1.0f;
        after += im.time > 2.0f;
    }
    EXPECT_GT(before, 0);
    EXPECT_GT(after, 0);
}

TEST(ScatterSim, Presence)
{
    SyncEvent ev = ScatterEvent(2.0f, 1.0f, 3);
    ev.scatterVoice = 1;
    Scatter::Sim sim(ControlsOf(ev));
    Scatter::Creature c;
    c.birth = 1.0f;
    c.death = 3.0f;
    c.threshold = 0.5f;
    EXPECT_EQ(sim.Presence(c, 0.99), 0.0f);
    EXPECT_EQ(sim.Presence(c, 3.01), 0.0f);
    EXPECT_NEAR(sim.Presence(c, 1.125), 0.5f, 1e-5f); // rising over the first quarter second
    EXPECT_EQ(sim.Presence(c, 1.5), 1.0f);
    EXPECT_GT(sim.Presence(c, 2.05), 0.0f); // fading after the event's end
    EXPECT_EQ(sim.Presence(c, 2.36), 0.0f);
}

// Stored projects keep their hits and re-simulate to compare them, so any
// change to the simulation's results must be deliberate. These digests were
// taken from the plain form of every step (no shortcuts); a speed-up that
// changes one bit of one impact fails here. The platform's libm is part of
// the digest: on another C library they may need taking again.
TEST(ScatterSim, ImpactDigestsArePinned)
{
    struct Case {
        const char* name;
        int voice;
        float flt, bounce;
        uint64_t digest;
    } cases[] = {
        {"solid, bouncing", 0, 0.0f, 0.6f, 0x8aa2b35361d89acbull},
        {"light, swaying", 0, 0.4f, 0.3f, 0xca876b30465a82ceull},
        {"swarm", 1, 0.5f, 0.0f, 0x4b8f12cc68673908ull},
    };
    for (const Case& k : cases) {
        SyncEvent ev = ScatterEvent(4.0f, 0.7f, 0xC0FFEE01u);
        ev.scatterVoice = k.voice;
        ev.scatterThrow = 0.5f;
        ev.scatterFloat = k.flt;
        ev.scatterSwarmFloat = k.flt;
        ev.scatterBounce = k.bounce;
        Scatter::Sim sim(ControlsOf(ev));
        sim.RunToEnd();
        uint64_t h = 0x14650fb0739d0383ull;
        auto add = [&h](const void* p, size_t n) {
            for (size_t i = 0; i < n; i++) {
                h ^= ((const unsigned char*)p)[i];
                h *= 0x100000001b3ull;
            }
        };
        for (const Scatter::Impact& im : sim.impacts) {
            add(&im.time, 4); add(&im.x, 4); add(&im.speed, 4); add(&im.heft, 4); add(&im.size, 4);
            add(&im.id, 4); add(&im.parentId, 4); add(&im.height, 4); add(&im.xEnd, 4); add(&im.depth, 4);
            const unsigned char fr = im.fragment;
            add(&fr, 1);
        }
        EXPECT_EQ(h, k.digest) << k.name;
    }
}
