// The live scatter preview's tick: looping while the transport is stopped
// elsewhere, locked to a playing or scrubbed playhead, the seek spread over
// ticks by its budget, freezing, muting, flashes, and the controls key. Most
// cases run the tick over a scripted simulation that puts impacts and
// particles at given times; one runs it over the real simulation.
#include "tests/support/TestSession.h"

#include "audio/generators/ScatterJobs.h"
#include "model/SyncEvent.h"
#include "ui/inspector/ScatterPreview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace {

// A simulation whose impacts, live particles and emissions follow a script.
struct ScriptedSim {
    // The script is static because the preview builds its simulations itself from the controls and
    // has no way to hand one over. The particle and emission times are read again at each step, so
    // a change in mid-test also reaches runs that already exist, while heftScale and the number of
    // emissions are fixed when a run is made.
    struct Script {
        double start = 0.0; // lead-in: the simulation starts at -start
        std::vector<Scatter::Impact> impacts;
        size_t liveParticles = 1; // while the clock is below particlesUntil
        double particlesUntil = 1e9;
        size_t emissions = 1; // all made once the clock reaches emitUntil
        double emitUntil = 1e9;
        float heftScale = 1.0f;
    };
    static Script s;
    // Counts steps over all simulations together, which lets a test measure how much work one tick
    // did even when it moves a run that is not on show.
    static int64_t s_steps;
    static int s_made;

    Scatter::Controls controls;
    double clock = 0.0;
    std::vector<Scatter::Particle> particles;
    std::vector<Scatter::Impact> impacts;
    std::vector<Scatter::Creature> creatures;
    std::vector<int> emissions;
    uint64_t nextEmission = 0;
    bool swarm = false;
    float heftScale = 1.0f;
    float maxLife = 0.0f;
    // Index of the next scripted impact to release. Impacts must be listed in order of time, since
    // one that is not yet due holds back those after it.
    size_t released = 0;

    explicit ScriptedSim(const Scatter::Controls& c) : controls(c), clock(-s.start), swarm(c.swarm != 0)
    {
        heftScale = s.heftScale;
        emissions.assign(s.emissions, 0);
        particles.resize(s.liveParticles);
        s_made++;
    }
    void Step()
    {
        clock += Scatter::kStepD;
        // A loop and not a single test, so that several impacts falling within one step all come
        // out in it.
        while (released < s.impacts.size() && (double)s.impacts[released].time <= clock)
            impacts.push_back(s.impacts[released++]);
        particles.resize(clock < s.particlesUntil ? s.liveParticles : 0);
        // Emissions are all or nothing: the index stays at 0 until emitUntil and then jumps to the
        // end of the list, which is how the preview can tell that none are left to make.
        nextEmission = clock >= s.emitUntil ? emissions.size() : 0;
        s_steps++;
    }
    float Presence(const Scatter::Creature&, double) const { return 1.0f; }
};
ScriptedSim::Script ScriptedSim::s;
int64_t ScriptedSim::s_steps = 0;
int ScriptedSim::s_made = 0;

using Preview = ScatterPreviewT<ScriptedSim>;
// Half a simulation step: 24 steps make 0.05 s, so a step is 1/480 s. A clock that stops on the
// step nearest to its target is within this distance.
constexpr double kTol = 1.0 / 960.0;

Scatter::Impact ImpactAt(float t, float speed = 1.0f, float heft = 1.0f)
{
    Scatter::Impact im;
    im.time = t;
    im.x = 3.0f;
    im.speed = speed;
    im.heft = heft;
    im.depth = 2.0f;
    return im;
}

// Runs the tick on an event lasting from 10 s to 14 s. A test changes the event or the input
// between ticks and then looks at the preview's state; the simulation's clock counts from the
// event's start, so playhead 12 corresponds to clock 2.
struct ScatterPreviewTest : ::testing::Test {
    Preview p;
    SyncEvent ev;
    ScatterTickInput in;

    void SetUp() override
    {
        ResetSessionForTest();
        ScriptedSim::s = ScriptedSim::Script();
        ScriptedSim::s_steps = 0;
        ScriptedSim::s_made = 0;
        ev.shape = ShapeType::Scatter;
        ev.time = 10.0f;
        ev.duration = 4.0f;
        in.frameSeconds = 1.0f / 60.0f;
        in.playhead = 0.0f; // outside the event
    }
    void TearDown() override
    {
        // The job lists are global and guarded by this mutex. A job left behind would look pending
        // to the next test and keep its preview moving.
        std::lock_guard<std::mutex> lock(g_scatterJobs.mutex);
        g_scatterJobs.queue.clear();
        g_scatterJobs.done.clear();
        g_scatterJobs.running = -1;
    }
    bool Tick(int ei = 0)
    {
        // A new frame number is needed for the tick to do anything, because a repeat with the same
        // number is ignored.
        in.frame++;
        return ScatterPreviewAdvance(p, ev, ei, in);
    }
    void TickFor(double seconds, int ei = 0)
    {
        // Rounded, because a product such as 4.4 * 60 may come out slightly off 264 in floating
        // point and cutting it off could lose a tick.
        for (int i = 0; i < (int)std::lround(seconds * 60.0); i++)
            Tick(ei);
    }
    // Takes seconds from the event's start. The sum is rounded to float, so close comparisons
    // should use in.playhead and not rel.
    void PlayheadAt(double rel) { in.playhead = (float)(10.0 + rel); }
};

// [SECTION] frames and loop mode

TEST_F(ScatterPreviewTest, ASecondTickInOneFrameDoesNothing)
{
    EXPECT_TRUE(Tick());
    TickFor(0.5);
    const double clock = p.current.sim->clock;
    const int64_t steps = ScriptedSim::s_steps;
    // Calls the tick directly, since Tick would raise the frame number and hide the repeat.
    EXPECT_FALSE(ScatterPreviewAdvance(p, ev, 0, in)) << "same frame, same event";
    EXPECT_EQ(ScriptedSim::s_steps, steps);
    EXPECT_EQ(p.current.sim->clock, clock);
    EXPECT_TRUE(Tick()) << "the next frame moves on";
    EXPECT_GT(p.current.sim->clock, clock);
}

TEST_F(ScatterPreviewTest, StoppedElsewhereTheEventLoopsWithItsTailsFading)
{
    ScriptedSim::s.start = 0.5;
    Tick();
    ASSERT_TRUE(p.current.Exists());
    EXPECT_NEAR(p.current.sim->clock, -0.5, kTol) << "a fresh loop starts at its lead-in";
    EXPECT_FALSE(p.hidden);
    // With a lead-in of 0.5 s the clock has 4.5 s to cover before the event's end at 4. These 4.4
    // s stop just short of it and the next 0.2 s go past.
    TickFor(4.4); // 4.5 s of simulation
    EXPECT_TRUE(p.fading.empty());
    TickFor(0.2);
    ASSERT_EQ(p.fading.size(), 1u) << "after 4 s of simulation a fresh run takes over";
    EXPECT_GE(p.fading[0].sim->clock, 4.0);
    EXPECT_LT(p.current.sim->clock, 0.0) << "from its start";

    // A 1 s event loops every second while each tail plays for 5 s: only the
    // three newest are kept.
    ev.duration = 1.0f;
    Preview q;
    // p starts again without runs, and those of the 4 s event move to q, so the count below covers
    // the short loops alone.
    std::swap(p, q);
    for (int i = 0; i < 60 * 8; i++) {
        Tick();
        // Checked at each tick, because a count taken after the loop would miss a moment with a
        // fourth tail.
        ASSERT_LE(p.fading.size(), 3u) << i;
    }
    EXPECT_EQ(p.fading.size(), 3u);
}

TEST_F(ScatterPreviewTest, AFallTailEndsEarlyOnceEveryEmissionIsMadeAndTheFieldIsEmpty)
{
    ev.duration = 1.0f;
    struct Case {
        double particlesUntil, emitUntil;
        bool kept;
    };
    // Both conditions are needed to end a tail early. The first case still has particles, the
    // second still has emissions to make, and the third has neither left, so its tail is gone 0.2
    // s after the loop's end.
    const Case cases[] = {{1e9, 0.0, true}, {0.5, 1e9, true}, {0.5, 0.0, false}};
    for (const Case& k : cases) {
        ScriptedSim::s.particlesUntil = k.particlesUntil;
        ScriptedSim::s.emitUntil = k.emitUntil;
        p = Preview();
        TickFor(1.2);
        EXPECT_EQ(p.fading.size(), k.kept ? 1u : 0u) << k.particlesUntil << " " << k.emitUntil;
    }
    // A Swarm tail lasts 0.45 s past the event.
    ScriptedSim::s = ScriptedSim::Script();
    ev.scatterVoice = 1;
    p = Preview();
    // This is 0.3 s into the tail, inside its 0.45 s. A further 0.25 s makes 0.55 s, which is past
    // it, while the second loop is still too young to leave a tail of its own.
    TickFor(1.3);
    EXPECT_EQ(p.fading.size(), 1u);
    TickFor(0.25);
    EXPECT_EQ(p.fading.size(), 0u);
}

// [SECTION] locked to the transport

TEST_F(ScatterPreviewTest, PlayingThroughTheEventLocksToThePlayheadAndHidesAfterTheTail)
{
    struct Case {
        int voice;
        double lastShown, firstHidden;
    };
    // Times from the event's start: 4 s of event, then 5 s of tail for voice 0 and 0.4 s for voice
    // 1. The tail of voice 1 is slightly shorter here than the 0.45 s it gets when looping.
    const Case cases[] = {{0, 4.0 + 5.0, 4.0 + 5.1}, {1, 4.0 + 0.4, 4.0 + 0.41}};
    for (const Case& k : cases) {
        p = Preview();
        ev.scatterVoice = k.voice;
        in.playing = true;
        PlayheadAt(-0.2);
        EXPECT_FALSE(Tick());
        EXPECT_TRUE(p.hidden) << "before the event";
        for (double rel = 0.0; rel < 1.0; rel += 1.0 / 60.0) {
            PlayheadAt(rel);
            EXPECT_TRUE(Tick());
            ASSERT_TRUE(p.following);
            ASSERT_NEAR(p.current.sim->clock, (double)in.playhead - 10.0, kTol + 1e-6) << rel;
        }
        // The small margin keeps the rounding of the playhead to float from pushing it past the
        // last moment shown.
        PlayheadAt(k.lastShown - 1e-4);
        Tick();
        EXPECT_FALSE(p.hidden) << k.voice;
        PlayheadAt(k.firstHidden);
        EXPECT_FALSE(Tick()) << "a hidden preview without a job asks for no frames";
        EXPECT_TRUE(p.hidden) << k.voice;
        EXPECT_TRUE(p.flashes.empty());
    }
}

TEST_F(ScatterPreviewTest, ABackwardsScrubReRunsThroughTheSeekRunShowingRecentFlashesOnly)
{
    // At clock 1.0 the impact at 0.62 is 0.38 s old and already spent, and the one at 1.2 has not
    // happened yet, which leaves three that can show.
    for (float t : {0.5f, 0.62f, 0.7f, 0.8f, 0.95f, 1.2f})
        ScriptedSim::s.impacts.push_back(ImpactAt(t));
    PlayheadAt(3.0);
    Tick();
    ASSERT_TRUE(p.current.Exists());
    EXPECT_NEAR(p.current.sim->clock, 3.0, kTol);
    const ScriptedSim* before = p.current.sim.get();
    const int made = ScriptedSim::s_made;

    PlayheadAt(1.0);
    EXPECT_FALSE(Tick()) << "caught up: still";
    EXPECT_TRUE(p.scrubbingInRange);
    EXPECT_NE(p.current.sim.get(), before) << "a new run, from the start";
    EXPECT_GE(ScriptedSim::s_made, made);
    EXPECT_NEAR(p.current.sim->clock, 1.0, kTol);
    EXPECT_TRUE(p.synced);
    ASSERT_EQ(p.flashes.size(), 3u) << "0.7, 0.8 and 0.95: within 0.34 s";
    // Energy falls by 3 a second, so the impact at 0.95 has about 0.85 left and the one at 0.7
    // about 0.1.
    EXPECT_NEAR(p.flashes[0].energy, 1.0 - 3.0 * (p.current.sim->clock - 0.95), 1e-4) << "newest first";
    EXPECT_NEAR(p.flashes[2].energy, 1.0 - 3.0 * (p.current.sim->clock - 0.7), 1e-4);
    // The two impacts too old to flash count as seen as well, so later ticks don't take them up
    // again.
    EXPECT_EQ(p.current.seen, 5u);
    EXPECT_EQ(p.frameStep, 0.0f);
}

TEST_F(ScatterPreviewTest, ASeekPastTheBudgetFinishesOverSeveralTicksShowingTheOldRun)
{
    // Without particles the steps are cheap, and the first seek reaches 0.1 within one tick. That
    // gives the test an old run to keep on show.
    ScriptedSim::s.liveParticles = 0;
    PlayheadAt(0.1);
    Tick();
    ASSERT_NEAR(p.current.sim->clock, 0.1, kTol);
    const ScriptedSim* old = p.current.sim.get();

    // Each step now costs 11,683 units: six steps of a seek's share a tick.
    ScriptedSim::s.liveParticles = 11667;
    // Holding the mouse keeps this a scrub while the playhead stands still over several ticks.
    // Once released, the preview would go back to looping.
    in.mouseHeld = true;
    PlayheadAt(0.05);
    int ticks = 0;
    // A finished seek replaces the current run, so a changed pointer marks the end. The limit of
    // 20 keeps a seek that makes no progress from hanging the test.
    while (p.current.sim.get() == old && ticks < 20) {
        const int64_t steps = ScriptedSim::s_steps;
        const bool moving = Tick();
        ticks++;
        // The fresh run's first step has no particles yet: seven the first time.
        EXPECT_LE(ScriptedSim::s_steps - steps, ticks == 1 ? 7 : 6) << ticks;
        EXPECT_EQ(moving, p.current.sim.get() == old) << "a caught-up scrub is still";
        if (p.current.sim.get() == old) {
            EXPECT_TRUE(p.seek.Exists());
            EXPECT_NEAR(p.current.sim->clock, 0.1, kTol) << "the old run stays on show";
        }
    }
    // Three ticks can take at most 7 + 6 + 6 = 19 steps, so the last five need a fourth.
    EXPECT_EQ(ticks, 4) << "24 steps at six or seven a tick";
    EXPECT_NEAR(p.current.sim->clock, 0.05, kTol);
    EXPECT_FALSE(p.seek.Exists());
}

TEST_F(ScatterPreviewTest, TheMouseHeldStillAfterAScrubFreezesAndTheReleaseLoopsOnFromThere)
{
    // This tick sees the playhead outside the event and starts a loop, so the jump to 2.0 that
    // follows is a real move.
    Tick();
    in.mouseHeld = true;
    PlayheadAt(2.0);
    Tick();
    ASSERT_TRUE(p.synced);
    const double at = p.current.sim->clock;
    for (int i = 0; i < 5; i++)
        EXPECT_FALSE(Tick()) << "frozen";
    EXPECT_EQ(p.current.sim->clock, at);
    EXPECT_TRUE(p.scrubbing);

    in.mouseHeld = false;
    EXPECT_TRUE(Tick());
    EXPECT_FALSE(p.scrubbing);
    EXPECT_FALSE(p.synced);
    EXPECT_GT(p.current.sim->clock, at);
    EXPECT_LT(p.current.sim->clock, at + 1.0 / 30.0 + kTol) << "on from there, one short step";
}

// [SECTION] controls, window, jobs, mute

TEST_F(ScatterPreviewTest, AControlChangeWhileLoopingKeepsTheLoopPosition)
{
    TickFor(2.5);
    const double at = p.current.sim->clock;
    // The key identifies the controls a simulation was made from. A tick replaces the run when the
    // key changes, so values that don't affect the simulation must stay out of it.
    const uint64_t key = p.controlsKey;
    // The attack shapes the mix, not the simulation: the run goes on.
    ev.scatterAttack = 1;
    Tick();
    EXPECT_EQ(p.controlsKey, key);
    // The voice makes another simulation, sought to the same moment.
    ev.scatterVoice = 1;
    Tick();
    EXPECT_NE(p.controlsKey, key);
    EXPECT_EQ(p.current.key, p.controlsKey);
    EXPECT_TRUE(p.current.sim->swarm);
    EXPECT_GE(p.current.sim->clock, at - kTol);
    // A restart would put the clock near 0 and fail the lower bound; the upper one allows for the
    // tick's own advance.
    EXPECT_LT(p.current.sim->clock, at + 0.1);
}

TEST_F(ScatterPreviewTest, AnInvisibleWindowIsStillUnlessAJobForTheEventIsPending)
{
    TickFor(0.5);
    in.windowVisible = false;
    const double at = p.current.sim->clock;
    EXPECT_FALSE(Tick());
    EXPECT_TRUE(p.synced);
    EXPECT_EQ(p.current.sim->clock, at);

    // The first three are the places a pending job can be in. The fourth puts a job for event 1 in
    // the queue, which must not wake the preview of event 0: the event's index decides, not
    // whether the lists are empty.
    for (const char* where : {"queue", "running", "done", "other"}) {
        {
            // The lock ends with this inner block, so it is free again when Tick looks at the same
            // lists. A std::mutex must not be locked twice by one thread.
            std::lock_guard<std::mutex> lock(g_scatterJobs.mutex);
            ScatterJobs::Job j;
            j.event = std::string(where) == "other" ? 1 : 0;
            if (std::string(where) == "running")
                g_scatterJobs.running = 0;
            else if (std::string(where) == "done")
                g_scatterJobs.done.push_back(j);
            else
                g_scatterJobs.queue.push_back(j);
        }
        const double t = p.current.sim->clock;
        const bool pending = std::string(where) != "other";
        EXPECT_EQ(Tick(), pending) << where;
        EXPECT_EQ(p.current.sim->clock > t, pending) << where;
        std::lock_guard<std::mutex> lock(g_scatterJobs.mutex);
        g_scatterJobs.queue.clear();
        g_scatterJobs.done.clear();
        g_scatterJobs.running = -1;
    }
}

TEST_F(ScatterPreviewTest, MutingHidesAndResetsAndAnotherEventStartsAfresh)
{
    TickFor(1.0);
    ev.muted = true;
    EXPECT_FALSE(Tick());
    EXPECT_TRUE(p.hidden);
    // An index of -1 matches no event, so the first tick after unmuting treats event 0 as new and
    // starts its run from the beginning.
    EXPECT_EQ(p.eventIndex, -1);
    EXPECT_FALSE(p.current.Exists());
    EXPECT_TRUE(p.flashes.empty());

    ev.muted = false;
    Tick();
    EXPECT_EQ(p.eventIndex, 0);
    EXPECT_FALSE(p.hidden);
    EXPECT_NEAR(p.current.sim->clock, 0.0, kTol) << "afresh";

    TickFor(1.0);
    // The event's data is the same and only the index differs, which is enough to start afresh.
    Tick(3);
    EXPECT_EQ(p.eventIndex, 3);
    EXPECT_NEAR(p.current.sim->clock, 0.0, kTol);
}

// [SECTION] flashes

TEST_F(ScatterPreviewTest, FlashEnergyFallsWithAgeAndItsRadiusFollowsTheImpactSize)
{
    struct Case {
        bool swarm;
        float heftScale, speed, heft, age;
        float energy, radius;
    };
    // The radii fit 2 + 8 x size, with the size capped at 1: 0.5 gives 6 and 0.1 gives 2.8. A
    // Swarm's size is half the speed in these rows. Otherwise it is the root of the heft times the
    // speed over a divisor, which is 6 at heftScale 1. In the fifth row that is 0.1 x 1 / 0.2 =
    // 0.5. The energy is 1 - 3 x age, so an age of 0.2 leaves 0.4.
    const Case cases[] = {
        {true, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 6.0f},      // size 0.5
        {true, 1.0f, 4.0f, 1.0f, 0.1f, 0.7f, 10.0f},     // size 2: capped at 1
        {false, 1.0f, 3.0f, 4.0f, 0.2f, 0.4f, 10.0f},    // 2 x 3 / 6
        {false, 1.0f, 0.6f, 1.0f, 0.0f, 1.0f, 2.8f},     // 0.1
        {false, 1e-4f, 1.0f, 0.01f, 0.0f, 1.0f, 6.0f},   // divisor held at 0.2
        {false, 1.0f, 1.0f, 1.0f, 1.0f / 3.0f, 0.0f, 0.0f}, // spent: no flash
    };
    for (const Case& k : cases) {
        ScriptedSim::s = ScriptedSim::Script();
        ScriptedSim::s.heftScale = k.heftScale;
        Scatter::Controls c;
        c.swarm = k.swarm;
        ScatterRunT<ScriptedSim> run;
        ScatterPreviewDetail::MakeRun(run, c, 1);
        // Clock and impact are set by hand, without a step, so the impact's age is exactly the one
        // in the table.
        run.sim->clock = 1.0;
        run.sim->impacts.push_back(ImpactAt((float)(1.0 - k.age), k.speed, k.heft));
        Preview q;
        ScatterPreviewDetail::EmitFlashes(q, run);
        // Holds for the spent impact too: it is passed over for good although it gives no flash.
        EXPECT_EQ(run.seen, 1u);
        if (k.energy == 0.0f) {
            EXPECT_TRUE(q.flashes.empty());
            continue;
        }
        ASSERT_EQ(q.flashes.size(), 1u);
        EXPECT_NEAR(q.flashes[0].energy, k.energy, 1e-5f);
        EXPECT_NEAR(q.flashes[0].radius, k.radius, 1e-4f);
        EXPECT_EQ(q.flashes[0].x, 3.0f);
        EXPECT_EQ(q.flashes[0].depth, 2.0f);
    }

    // Ageing: 3 per second; spent ones go; the newest 600 stay.
    std::vector<ScatterPreviewFlash> f(700);
    // The radius serves as a label here, so the checks below can tell which flashes were kept.
    for (size_t i = 0; i < f.size(); i++)
        f[i].radius = (float)i;
    f[699].energy = 0.05f;
    // 0.02 s takes off 0.06. Flash 699 had 0.05 and goes, which leaves 699 flashes; the limit then
    // drops the 99 oldest from the front, so 99 to 698 remain, with 0.94 each.
    ScatterPreviewDetail::AgeFlashes(f, 0.02f);
    ASSERT_EQ(f.size(), 600u);
    EXPECT_EQ(f.front().radius, 99.0f);
    EXPECT_EQ(f.back().radius, 698.0f);
    EXPECT_NEAR(f.back().energy, 0.94f, 1e-6f);
}

// [SECTION] controls key

TEST(ScatterControlsKey, EveryValueAndTheDensityCurveChangeTheKey)
{
    Scatter::Controls base;
    base.density.assign(256, 0.5f);
    const uint64_t k0 = ScatterControlsKey(base);
    EXPECT_EQ(ScatterControlsKey(base), k0);
    using Change = void (*)(Scatter::Controls&);
    // Each entry changes a single value, so a value left out of the key shows up under its own
    // index. The last two change one point of the density curve and its length.
    const Change changes[] = {
        [](Scatter::Controls& c) { c.duration += 1.0f; },    [](Scatter::Controls& c) { c.meanWeight += 0.1f; },
        [](Scatter::Controls& c) { c.swarm = 1; },            [](Scatter::Controls& c) { c.floatAmount += 0.1f; },
        [](Scatter::Controls& c) { c.maxRate -= 1.0f; },      [](Scatter::Controls& c) { c.throwAmount += 0.1f; },
        [](Scatter::Controls& c) { c.bounce += 0.1f; },       [](Scatter::Controls& c) { c.rhythm += 0.1f; },
        [](Scatter::Controls& c) { c.speed += 0.1f; },        [](Scatter::Controls& c) { c.life += 0.1f; },
        [](Scatter::Controls& c) { c.length += 0.1f; },       [](Scatter::Controls& c) { c.stereoWidth += 0.1f; },
        [](Scatter::Controls& c) { c.pitchRange += 0.1f; },   [](Scatter::Controls& c) { c.seed += 1; },
        [](Scatter::Controls& c) { c.density[200] = 0.6f; },  [](Scatter::Controls& c) { c.density.pop_back(); },
    };
    for (size_t i = 0; i < std::size(changes); i++) {
        // Starts from the base again each time, so that changes don't add up and cover for one
        // another.
        Scatter::Controls c = base;
        changes[i](c);
        EXPECT_NE(ScatterControlsKey(c), k0) << i;
    }
}

// [SECTION] the real simulation

TEST_F(ScatterPreviewTest, TheRealSimulationLoopsDeterministically)
{
    ev.intensity.fill(0.5f); // 100 landings a second
    ev.intensityScale = 1.0f;
    ScatterPreview a, b;
    for (int i = 0; i < 90; i++) {
        // Raised by hand because Tick drives p. Both previews get the same frame number, and each
        // keeps its own record of the last frame it handled.
        in.frame++;
        ScatterPreviewAdvance(a, ev, 0, in);
        ScatterPreviewAdvance(b, ev, 0, in);
    }
    ASSERT_TRUE(a.current.Live());
    // Rules out two empty runs, which would pass the comparisons below without showing anything.
    EXPECT_GT(a.current.sim->particles.size() + a.current.sim->impacts.size(), 0u);
    EXPECT_EQ(a.current.sim->clock, b.current.sim->clock);
    EXPECT_EQ(a.current.sim->particles.size(), b.current.sim->particles.size());
    EXPECT_EQ(a.flashes.size(), b.flashes.size());
}

} // namespace
