#pragma once
// The live scatter preview of the inspector: the selected Scatter event's
// deterministic simulation run in real time, locked to the transport while
// the playhead is inside the event (playing or scrubbed) and looping on its
// own while the transport is stopped elsewhere, with the impacts turned into
// short-lived flashes. Drawn by the scatter stage and the pan pad. UI thread
// only; the simulations are the preview's own, never shared with the jobs.
//
// The tick is a template over the simulation so that tests can run the same
// code over a scripted simulation that puts impacts and particles at given
// times; the program uses Scatter::Sim (g_scPreview).
#include "audio/generators/ScatterSim.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

struct SyncEvent;

// One impact flash: where it hit (simulation units), its energy (at most 1,
// falling by 3 per second; gone at 0) and its radius in pixels.
struct ScatterPreviewFlash {
    float x = 5.0f;
    float height = 0.0f;
    float depth = 1.0f;
    float energy = 1.0f;
    float radius = 2.0f;
};

// One run of the preview. It moves between the preview's slots, never copied.
template <class SimT>
struct ScatterRunT {
    std::unique_ptr<SimT> sim; // none: an empty run
    uint64_t seen = 0;         // impacts already turned into flashes
    bool live = false;
    uint64_t key = 0; // controls key the simulation was made from
    double clock = 0.0; // simulation time the run should have reached

    bool Exists() const { return sim != nullptr; }
    bool Live() const { return sim != nullptr && live; }
};

template <class SimT>
struct ScatterPreviewT {
    using Flash = ScatterPreviewFlash;
    int eventIndex = -1;
    int lastFrame = -1;
    ScatterRunT<SimT> current;
    ScatterRunT<SimT> next; // made from the current controls, waiting at its start
    ScatterRunT<SimT> seek; // stepped towards a target time over one or more ticks
    std::vector<ScatterRunT<SimT>> fading; // at most 3, oldest first
    std::vector<Flash> flashes;            // at most 600, oldest first
    Scatter::Controls controls;            // of the last tick, for the drawing
    uint64_t controlsKey = 0;
    bool following = false;        // locked to a playing transport
    bool scrubbingInRange = false; // stopped, playhead moved, inside the event
    bool scrubbing = false;        // the playhead moved while stopped (kept while the button stays down)
    float lastPlayhead = 0.0f;
    double lastSync = -1e9; // event time of the last caught-up locked position
    float frameStep = 0.0f;
    bool synced = false; // nothing has to move
    bool hidden = false; // nothing is to be drawn
};

using ScatterRun = ScatterRunT<Scatter::Sim>;
using ScatterPreview = ScatterPreviewT<Scatter::Sim>;
extern ScatterPreview g_scPreview;

// What a tick reads of the frame and the transport.
struct ScatterTickInput {
    int frame = 0;
    float frameSeconds = 0.0f; // the UI frame's time step
    float playhead = 0.0f;
    bool playing = false;
    bool mouseHeld = false; // left button
    bool windowVisible = true;
};

namespace ScatterPreviewConst {
constexpr double kTolerance = 1.0 / 960.0;
constexpr int64_t kStepBudget = 600000;
// A seek's share of a tick's budget: a seek steps a fresh run from its start,
// so the whole budget could hold one frame for tens of milliseconds; this
// much keeps a seek tick near 4 ms, and the seek finishes over more ticks
// with the same run and hits.
constexpr int64_t kSeekBudget = 70000;
constexpr float kTailFall = 5.0f, kTailSwarm = 0.4f;
constexpr double kFadeFall = 5.0, kFadeSwarm = 0.45;
constexpr double kClockLead = 0.25;
constexpr double kScrubFlashWindow = 0.34;
constexpr size_t kMaxFading = 3;
constexpr size_t kMaxFlashes = 600;
} // namespace ScatterPreviewConst

// The event's simulation controls (its mean weight folded in) and their key:
// FNV-1a over every value and the density curve.
Scatter::Controls ScatterPreviewControlsOf(const SyncEvent& event);
uint64_t ScatterControlsKey(const Scatter::Controls& c);
// A re-simulation of the event is being worked on, queued or waiting to be
// collected (takes the scatter jobs' mutex briefly).
bool ScatterJobPendingFor(int eventIndex);

// Advances the preview for the event with the given frame and transport;
// returns whether the frame loop should keep drawing fast (something moves or
// a job for the event is pending). A second call in one frame does nothing.
template <class SimT>
bool ScatterPreviewAdvance(ScatterPreviewT<SimT>& p, const SyncEvent& event, int eventIndex,
                           const ScatterTickInput& in);

// The program's tick over g_scPreview: frame, time step, mouse, playhead,
// playing and window flags from Dear ImGui and ui; sets ui.animating.
void ScatterPreviewTick(const SyncEvent& event, int eventIndex);

// Where a preview point lands in the pan pad: the cloud's centre (the event's
// pan) plus the point's lateral offset and a depth-seeded front jitter.
struct ScatterPanPoint {
    float pan = 0.0f, front = 0.0f;
    float near = 1.0f; // distance factor 0.4..1
};
ScatterPanPoint ScatterPanPointOf(float x, float depth, float centreX, float centreY);
// Draws one live run as dots in the pan pad (origin and scale of the pad,
// centre = the event's pan); returns the dots drawn. Nothing for an empty or
// dead run; at most 3000 swarm creatures.
int DrawScatterPreviewRun(const ScatterRun& run, ImDrawList* drawList, ImVec2 origin, float scale, float centreX,
                          float centreY, ImU32 colour);

// Where a swarm creature is at age seconds: the lateral position folded back
// and forth over 0.2..9.8, and its height (may be below 0).
float ScatterCreatureX(const Scatter::Creature& c, float age);
float ScatterCreatureHeight(const Scatter::Creature& c, float age);

// Calls fn(creature, presence, age) for the creatures alive at the run's
// clock, in birth order, at most cap of them: the pad and the stage draw the
// same crowd.
template <typename Fn>
void ForEachLiveCreature(const Scatter::Sim& sim, int cap, Fn&& fn)
{
    const double t = sim.clock;
    int counted = 0;
    for (const Scatter::Creature& c : sim.creatures) {
        if ((double)c.birth > t)
            break; // sorted by birth
        if ((double)c.birth < t - (double)sim.maxLife)
            continue;
        const float presence = sim.Presence(c, t);
        if (presence <= 0.01f)
            continue;
        if (++counted > cap)
            break;
        fn(c, presence, (float)(t - (double)c.birth));
    }
}
// A particle's perspective factor: 1 up to 1.5 units deep, 0.5 at 7.5.
inline float ScatterPerspective(float depth) { return 1.0f / (std::max(0.0f, depth - 1.5f) / 6.0f + 1.0f); }

// [SECTION] the tick

namespace ScatterPreviewDetail {

template <class SimT>
void MakeRun(ScatterRunT<SimT>& r, const Scatter::Controls& c, uint64_t key)
{
    r.sim = std::make_unique<SimT>(c);
    r.seen = 0;
    r.live = true;
    r.key = key;
    r.clock = r.sim->clock;
}

template <class SimT>
void StepRunTo(ScatterRunT<SimT>& r, double t, int64_t& budget)
{
    if (!r.sim)
        return;
    while (r.sim->clock < t - ScatterPreviewConst::kTolerance && budget > 0) {
        budget -= (int64_t)r.sim->particles.size() + 16;
        r.sim->Step();
    }
}

// Moves the seek run towards t; once there it becomes the current run, its
// past impacts making no flashes.
template <class SimT>
void SeekTo(ScatterPreviewT<SimT>& p, double t, int64_t& budget)
{
    using namespace ScatterPreviewConst;
    if (p.seek.Live() && t < p.seek.sim->clock - kTolerance)
        p.seek = ScatterRunT<SimT>();
    if (!p.seek.sim) {
        if (p.next.sim && p.next.key == p.controlsKey && p.next.sim->clock <= t + kTolerance)
            p.seek = std::move(p.next);
        else
            MakeRun(p.seek, p.controls, p.controlsKey);
    }
    int64_t slice = std::min(budget, kSeekBudget);
    const int64_t sliceStart = slice;
    StepRunTo(p.seek, t, slice);
    budget -= sliceStart - slice;
    if (p.seek.sim->clock < t - kTolerance)
        return; // the budget ran out: go on next tick
    p.current = std::move(p.seek);
    p.seek = ScatterRunT<SimT>();
    p.current.seen = p.current.sim->impacts.size();
    p.current.clock = p.current.sim->clock;
}

template <class SimT>
ScatterPreviewFlash FlashOf(const SimT& sim, const Scatter::Impact& im, float energy)
{
    const float size = sim.swarm ? 0.5f * im.speed
                                 : std::sqrt(im.heft) * im.speed / std::max(0.2f, 6.0f * std::sqrt(sim.heftScale));
    ScatterPreviewFlash f;
    f.x = im.x;
    f.height = im.height;
    f.depth = im.depth;
    f.energy = energy;
    f.radius = 2.0f + 8.0f * std::min(1.0f, size);
    return f;
}

template <class SimT>
void EmitFlashes(ScatterPreviewT<SimT>& p, ScatterRunT<SimT>& r)
{
    if (!r.Live())
        return;
    const SimT& sim = *r.sim;
    const size_t n = sim.impacts.size();
    for (size_t i = (size_t)std::min<uint64_t>(r.seen, n); i < n; i++) {
        const Scatter::Impact& im = sim.impacts[i];
        const double age = std::max(0.0, sim.clock - (double)im.time);
        const float energy = (float)(1.0 - 3.0 * age);
        if (energy > 0.0f)
            p.flashes.push_back(FlashOf(sim, im, energy));
    }
    r.seen = n;
}

inline void AgeFlashes(std::vector<ScatterPreviewFlash>& flashes, float dt)
{
    for (ScatterPreviewFlash& f : flashes)
        f.energy -= 3.0f * dt;
    flashes.erase(std::remove_if(flashes.begin(), flashes.end(),
                                 [](const ScatterPreviewFlash& f) { return !(f.energy > 0.0f); }),
                  flashes.end());
    if (flashes.size() > ScatterPreviewConst::kMaxFlashes)
        flashes.erase(flashes.begin(), flashes.end() - (ptrdiff_t)ScatterPreviewConst::kMaxFlashes);
}

template <class SimT>
void FrameAdvance(ScatterPreviewT<SimT>& p, float dt)
{
    EmitFlashes(p, p.current);
    AgeFlashes(p.flashes, dt);
    p.frameStep = dt;
}

// A fading run is played out for its tail past the event's length; a Fall
// run whose every emission is made and whose field is empty ends earlier.
template <class SimT>
bool FadingFinished(const ScatterRunT<SimT>& r)
{
    using namespace ScatterPreviewConst;
    if (!r.sim)
        return true;
    const SimT& s = *r.sim;
    const double end = std::max(0.05, (double)s.controls.duration) + (s.swarm ? kFadeSwarm : kFadeFall);
    if (s.clock >= end)
        return true;
    return !s.swarm && s.nextEmission >= (uint64_t)s.emissions.size() && s.particles.empty();
}

template <class SimT>
void DropAll(ScatterPreviewT<SimT>& p)
{
    p.current = ScatterRunT<SimT>();
    p.next = ScatterRunT<SimT>();
    p.seek = ScatterRunT<SimT>();
    p.fading.clear();
    p.flashes.clear();
}

} // namespace ScatterPreviewDetail

bool ScatterPreviewEventMuted(const SyncEvent& event);
// The event's start on the timeline (time - syncOffset) and its duration.
float ScatterPreviewEventStart(const SyncEvent& event);
float ScatterPreviewEventDuration(const SyncEvent& event);

template <class SimT>
bool ScatterPreviewAdvance(ScatterPreviewT<SimT>& p, const SyncEvent& event, int eventIndex,
                           const ScatterTickInput& in)
{
    using namespace ScatterPreviewConst;
    using namespace ScatterPreviewDetail;
    if (in.frame == p.lastFrame && eventIndex == p.eventIndex)
        return false;
    p.lastFrame = in.frame;

    Scatter::Controls controls = ScatterPreviewControlsOf(event);
    const uint64_t key = ScatterControlsKey(controls);

    if (ScatterPreviewEventMuted(event)) {
        DropAll(p);
        p.eventIndex = -1;
        p.controls = std::move(controls);
        p.controlsKey = key;
        p.hidden = true;
        p.synced = false;
        p.frameStep = 0.0f;
        return false;
    }
    if (eventIndex != p.eventIndex) {
        p.eventIndex = eventIndex;
        DropAll(p);
        p.lastSync = -1e9;
        p.synced = false;
        p.hidden = false;
        p.scrubbing = false;
        p.lastPlayhead = in.playhead;
    }
    p.controls = std::move(controls);
    p.controlsKey = key;
    if (!p.next.sim || p.next.key != key)
        MakeRun(p.next, p.controls, key);

    const bool swarm = p.controls.swarm != 0;
    const float duration = ScatterPreviewEventDuration(event);
    const double leadIn = std::max(0.0, -p.next.sim->clock);
    const double rel = (double)in.playhead - (double)ScatterPreviewEventStart(event);
    const bool inRange = rel >= -kTolerance - leadIn && rel <= (double)((swarm ? kTailSwarm : kTailFall) + duration);

    bool visible;
    if (in.playing) {
        p.scrubbing = false;
        visible = inRange;
        p.following = inRange;
    } else if (in.playhead != p.lastPlayhead) {
        p.scrubbing = true;
        visible = inRange;
    } else if (in.mouseHeld) {
        visible = !p.scrubbing || inRange;
    } else {
        p.scrubbing = false;
        visible = true;
    }
    if (!in.playing)
        p.following = false;
    p.scrubbingInRange = !in.playing && p.scrubbing && inRange;
    p.lastPlayhead = in.playhead;

    const bool jobPending = ScatterJobPendingFor(eventIndex);
    int64_t budget = kStepBudget;
    const float frameDt = std::min(0.1f, std::max(0.0f, in.frameSeconds));

    if (!visible) {
        p.hidden = true;
        p.flashes.clear();
        p.fading.clear();
        p.synced = true;
        p.frameStep = 0.0f;
        p.lastSync = -1e9;
        return jobPending;
    }

    if (p.following || p.scrubbingInRange) {
        p.hidden = false;
        if (p.synced && p.scrubbingInRange && p.current.sim && p.lastSync == rel && p.current.key == key &&
            !p.seek.sim)
            return jobPending;
        p.synced = false;
        p.fading.clear();
        const double back = p.following ? 0.03 : kTolerance;
        if (!p.current.sim || p.current.key != key || p.current.sim->clock - back > rel || p.seek.sim)
            SeekTo(p, rel, budget);
        else
            StepRunTo(p.current, rel, budget);
        bool caughtUp = false;
        if (p.current.sim) {
            const SimT& sim = *p.current.sim;
            caughtUp = p.current.key == key && !p.seek.sim && sim.clock >= rel - kTolerance;
            p.current.clock = sim.clock;
            if (p.scrubbingInRange) {
                // A scrub shows what hit just before the playhead, not flashes
                // left from wherever the preview was.
                p.flashes.clear();
                for (size_t i = sim.impacts.size(); i-- > 0;) {
                    const double age = sim.clock - (double)sim.impacts[i].time;
                    if (age < 0.0)
                        continue;
                    if (age > kScrubFlashWindow)
                        break;
                    const float energy = (float)(1.0 - 3.0 * age);
                    if (energy > 0.0f)
                        p.flashes.push_back(FlashOf(sim, sim.impacts[i], energy));
                }
                if (p.flashes.size() > kMaxFlashes)
                    p.flashes.resize(kMaxFlashes);
                p.current.seen = sim.impacts.size();
                p.frameStep = 0.0f;
                if (caughtUp) {
                    p.synced = true;
                    p.lastSync = rel;
                }
            } else {
                FrameAdvance(p, frameDt);
            }
        } else if (p.scrubbingInRange) {
            p.flashes.clear();
            p.frameStep = 0.0f;
        } else {
            FrameAdvance(p, frameDt);
        }
        return p.following || !caughtUp || jobPending;
    }

    // Stopped elsewhere: the preview loops on its own.
    p.lastSync = -1e9;
    if (!(in.windowVisible || !p.current.sim || p.seek.sim || jobPending)) {
        p.synced = true; // frozen until something changes
        return false;
    }
    if (p.hidden) {
        p.hidden = false;
        p.fading.clear();
        p.flashes.clear();
        p.seek = ScatterRunT<SimT>();
        if (p.next.sim && p.next.key == key)
            p.current = std::move(p.next);
        else
            MakeRun(p.current, p.controls, key);
        p.current.clock = p.current.sim->clock;
    }
    float dt = frameDt;
    if (p.synced) {
        dt = std::min(1.0f / 30.0f, dt);
        p.synced = false;
    }
    const double length = std::max(0.05, (double)duration);
    if (p.current.sim) {
        p.current.clock = std::min(p.current.sim->clock + kClockLead, p.current.clock + dt);
        StepRunTo(p.current, p.current.clock, budget);
        if (p.current.sim->clock >= length && p.next.sim && p.next.key == key) {
            p.fading.push_back(std::move(p.current));
            p.current = std::move(p.next);
            p.current.clock = p.current.sim->clock;
            p.next = ScatterRunT<SimT>();
            p.seek = ScatterRunT<SimT>();
        }
        if (p.current.key != key)
            SeekTo(p, p.current.sim->clock, budget);
    } else {
        SeekTo(p, (rel >= -leadIn && rel < length) ? rel : -leadIn, budget);
    }
    for (ScatterRunT<SimT>& r : p.fading) {
        r.clock = std::min(r.sim->clock + kClockLead, r.clock + dt);
        if (!FadingFinished(r))
            StepRunTo(r, r.clock, budget);
    }
    p.fading.erase(std::remove_if(p.fading.begin(), p.fading.end(),
                                  [](const ScatterRunT<SimT>& r) { return FadingFinished(r); }),
                   p.fading.end());
    if (p.fading.size() > kMaxFading)
        p.fading.erase(p.fading.begin(), p.fading.end() - (ptrdiff_t)kMaxFading);
    if (!p.next.sim)
        MakeRun(p.next, p.controls, key);
    for (ScatterRunT<SimT>& r : p.fading)
        EmitFlashes(p, r);
    EmitFlashes(p, p.current);
    AgeFlashes(p.flashes, dt);
    p.frameStep = dt;
    return true;
}
