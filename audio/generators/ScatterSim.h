#pragma once
// The scatter simulation: particles dropped or thrown onto a 10 m floor (or a
// swarm of calling creatures) whose ground contacts become the hits of a
// Scatter event. Stored projects keep the hits and re-simulate to compare
// them, so every constant, float/double choice and draw order here is fixed:
// change none of them.
#include "model/ResultBlock.h"

#include <cstdint>
#include <vector>

struct SyncEvent;

namespace Scatter {

// The inputs of one run; made by Engine::ScatterControlsOf.
struct Controls {
    float duration = 0.0f;
    float meanWeight = 0.0f;
    int32_t swarm = 0;
    float floatAmount = 0.0f;
    float maxRate = 1000.0f;
    float throwAmount = 0.0f;
    std::vector<float> density; // 256 points over the event, 0..1
    float bounce = 0.0f;
    float rhythm = 0.0f;
    float speed = 0.0f;
    float life = 0.0f;
    float length = 0.02f;
    float stereoWidth = 0.7f;
    float pitchRange = 0.0f;
    uint32_t seed = 0;
};

struct Particle {
    float x = 0.0f, y = 0.0f, vx = 0.0f, vy = 0.0f;
    float heft = 0.0f, size = 0.0f, fallSpeed = 0.0f;
    float swayAmp = 0.0f, swayFreq = 0.0f, swayPhase = 0.0f;
    float age = 0.0f, depth = 0.0f;
    int32_t id = 0, parentId = 0;
    bool fragment = false, alive = true;
    float dropIn = 0.0f; // for the preview's fade-in only
};

// One ground contact, or one call of a swarm creature.
struct Impact {
    float time = 0.0f;
    float x = 0.0f;
    float speed = 0.0f; // swarm: the call's loudness
    float heft = 0.0f;
    float size = 0.0f;
    uint32_t id = 0;
    uint32_t parentId = 0;
    bool fragment = false;
    float height = 0.0f;
    float xEnd = 0.0f;
    float depth = 0.0f;
};

struct Creature {
    float birth = 0.0f, death = 0.0f, x0 = 0.0f, height0 = 0.0f, drift = 0.0f;
    float swayAmp = 0.0f, swayRate = 0.0f, swayPhase = 0.0f;
    float bobAmp = 0.0f, bobRate = 0.0f, bobPhase = 0.0f;
    float size = 0.0f, loudness = 0.0f, depth = 0.0f, threshold = 0.0f;
    int32_t id = 0;
};

constexpr size_t kMaxEmissions = 200000;
constexpr size_t kMaxLive = 6000;
constexpr size_t kMaxImpacts = 200000;
constexpr size_t kMaxCreatures = 200000;
constexpr size_t kMaxHits = 200000;
constexpr int kMaxCallTimes = 4096;
constexpr float kStep = 0.0020833334f; // 1/480 s
constexpr double kStepD = 1.0 / 480.0;

// The generators: 64-bit xorshift (13, 7, 17), draws (s >> 11) * 2^-53.
struct Rng {
    uint64_t s = 0;
    void Pass()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
    }
    double Next()
    {
        Pass();
        return (double)(s >> 11) * 0x1.0p-53;
    }
    // sqrt(-2 ln max(u1, 1e-12)) cos(2 pi u2).
    double Normal();
    // As Normal, but u1 below 1e-12 gives the radius 7.4338443776996765.
    double NormalClamped();
    // The run's own seeding from the event's 32-bit seed.
    static Rng FromSeed(uint32_t seed);
    // Every other generator of the scatter code: mix64 of x.
    static Rng Mix64(uint64_t x);
};

// 0..1, NaN as 0.
inline float Clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// The density curve at a fraction p of the event, linear between points; an
// empty curve counts as 1.
double DensityAt(const std::vector<float>& density, double p);

struct Sim {
    struct Emission {
        float launch = 0.0f;
        bool thrown = false;
        float height = 0.0f;
        float size = 1.0f;
        float x = 0.0f, vx = 0.0f, vy = 0.0f;
    };

    Controls controls;
    double clock = 0.0;
    std::vector<Particle> particles;
    std::vector<Impact> impacts;
    std::vector<Emission> emissions;
    uint64_t nextEmission = 0;
    int32_t nextId = 1;
    uint64_t rng = 0;
    float floatness = 0.0f;
    float heftScale = 1.0f;
    float fallSpeed = 9.0f;
    float lead = 0.0f;
    bool swarm = false;
    std::vector<Creature> creatures;
    float maxLife = 0.0f;
    std::vector<Impact> swarmImpacts;
    uint64_t releasedSwarm = 0;
    double peakDensity = 0.0;

    explicit Sim(const Controls& c);
    // Advances one fixed step of 1/480 s.
    void Step();
    // Releases everything left (swarm) or steps until the field is drained
    // or the clock passes the event's end by 5 s.
    void RunToEnd();
    // How present a creature is at time t, 0..1.
    float Presence(const Creature& c, double t) const;

    void Emit(const Emission& em);
    void BuildSwarm();

private:
    double Draw();
    void Contact(Particle& p, float y0, float restitution, float friction, std::vector<Particle>& fragments);
    std::vector<Particle> m_fragments; // of the current step, appended after the dead leave
};

// The event's mean weight, weightOffset added, each point clamped to 0..1.
float MeanWeight(const SyncEvent& ev);

// The hits of a finished run over the event's combined slices (source
// indices counted over all its blocks). sourceCount bounds the slices used.
std::vector<ScatterHit> ToHits(const Sim& sim, const std::vector<Slice>& slices);

} // namespace Scatter
