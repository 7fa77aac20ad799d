// The presenter's and sampler's passes without a window, at pinned host
// times over a ring filled by hand: the refresh wait, the target and media
// time, the frame chosen in each case, late frames, the measured lag, and the
// sampler's estimate through jumps, stalls and bursty counters.
#include "picture/PictureOutputEngine.h"
#include "picture/PictureOutputPresenter.h"
#include "tests/support/PictureSoak.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

constexpr double kFps = 24.0;

// The engine's shared fields as a fresh show leaves them, with a 24 fps
// format of 240 frames and no frames in the ring.
struct PresenterFixture : ::testing::Test {
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }

    static void Clear()
    {
        pe::State& s = pe::S();
        {
            std::lock_guard<std::mutex> lock(s.transportLock);
            s.transport = PictureTransport();
            s.transportValid = false;
        }
        {
            std::lock_guard<std::mutex> lock(s.clockLock);
            s.clockSample = ClockSample();
        }
        {
            std::lock_guard<std::mutex> lock(s.linkLock);
            s.linkTicks = 0;
            s.linkOutputTime = 0.0;
            s.linkPeriod = 0.0;
        }
        {
            std::lock_guard<std::mutex> lock(s.presentLock);
            s.presentLags.clear();
        }
        s.presentLatency.store(0.0);
        {
            std::lock_guard<std::mutex> lock(s.ringLock);
            s.slots.clear();
            s.formatValid = false;
            s.shownTime = -1.0;
        }
        // A stopped presenter's flag stays raised; its passes run on this thread here.
        s.presenterThread.cancel.store(false);
        s.targetTime.store(0.0);
        s.targetPlaying.store(false);
        for (auto& c : s.counters)
            c.store(0);
        PE_SetClock(nullptr);
    }

    // A ring of 16 slots holding the given frame indices (as ready pictures
    // without textures) of a 24 fps, 1920 x 1080 movie.
    static void Ring(std::initializer_list<int> frames)
    {
        pe::State& s = pe::S();
        std::lock_guard<std::mutex> lock(s.ringLock);
        PictureSoak::SetRingFormat(s, 1920, 1080, 240, 16);
        size_t i = 0;
        for (int f : frames) {
            s.slots[i].state = pe::kSlotReady;
            s.slots[i].time = f / kFps;
            s.slots[i].frame = std::make_shared<pe::Frame>();
            i++;
        }
    }

    static void Publish(bool playing, double playhead, double hostTime, uint64_t generation = 7)
    {
        PictureTransport t;
        t.generation = generation;
        t.playing = playing;
        t.playhead = playhead;
        t.hostTime = hostTime;
        t.sampleRate = 48000;
        PE_Publish(t);
    }

    static void Refresh(double outputTime, double period = 1.0 / 60.0) { pe::LinkCallback(outputTime, period); }

    static double ShownTime()
    {
        std::lock_guard<std::mutex> lock(pe::S().ringLock);
        return pe::S().shownTime;
    }

    static int64_t Late() { return (int64_t)pe::S().counters[(int)PictureCounter::FramesLate].load(); }

    // A pass that counts as timed (the third refresh and later).
    static pe::PresenterPass Pass(pe::PresenterLocals& l, double now, bool untimed = false)
    {
        pe::PresenterPass p;
        pe::ChooseFrame(l, untimed, now, p);
        return p;
    }

    static pe::PresenterLocals Locals()
    {
        pe::PresenterLocals l;
        l.drawableWidth = 1920;
        l.drawableHeight = 1080;
        return l;
    }
};

} // namespace

TEST_F(PresenterFixture, TheFirstTwoRefreshesAndATimeOutAreUntimed)
{
    pe::PresenterLocals l = Locals();
    bool untimed = false;
    for (int i = 0; i < 4; i++) {
        Refresh(100.0 + i / 60.0);
        ASSERT_EQ(pe::WaitForTick(l, untimed), 1);
        EXPECT_EQ(untimed, i < 2) << "refresh " << i;
    }
    // No refresh for 100 ms: the pass goes on, untimed.
    untimed = false;
    EXPECT_EQ(pe::WaitForTick(l, untimed), 0);
    EXPECT_TRUE(untimed);
}

TEST_F(PresenterFixture, TargetIsTheReportedRefreshUnlessItIsUnusable)
{
    pe::PresenterLocals l = Locals();
    const double now = 500.0, period = 1.0 / 60.0;
    pe::S().presentLatency.store(0.02);
    struct Case {
        double outputTime;
        bool untimed;
        double target;
    };
    const Case cases[] = {
        {now + 0.010, false, now + 0.010},           // as reported
        {now + 0.001, false, now + 0.001 + period},  // too close: the next refresh
        {now - 0.020, false, now - 0.020 + 2 * period},
        {now - 1.5, false, now + period},            // stale by more than a second
        {0.0, false, now + period},                  // never reported
        {now + 0.010, true, now + period},           // untimed
    };
    for (const Case& c : cases) {
        Refresh(c.outputTime, period);
        const pe::PresenterPass p = Pass(l, now, c.untimed);
        EXPECT_NEAR(p.target, c.target, 1e-9) << c.outputTime;
        EXPECT_NEAR(p.onScreen, c.target + 0.02, 1e-9) << c.outputTime;
        EXPECT_GE(p.target, now + 0.002);
    }
}

TEST_F(PresenterFixture, NoTransportDrawsBlackAndLeavesTheTargetAlone)
{
    Ring({0, 1, 2});
    pe::S().targetTime.store(7.5);
    pe::S().targetPlaying.store(true);
    pe::PresenterLocals l = Locals();
    Refresh(1000.01);
    const pe::PresenterPass p = Pass(l, 1000.0);
    EXPECT_TRUE(p.black);
    EXPECT_FALSE(p.frame);
    EXPECT_EQ(p.uniforms.params[3], 1.0f);
    EXPECT_EQ(p.index, -1);
    EXPECT_EQ(pe::S().targetTime.load(), 7.5);
    EXPECT_TRUE(pe::S().targetPlaying.load());

    // Untimed with a transport: black, but the decoder is told where to go.
    Publish(false, 2.0, 1000.0);
    const pe::PresenterPass q = Pass(l, 1000.0, true);
    EXPECT_TRUE(q.black);
    EXPECT_DOUBLE_EQ(pe::S().targetTime.load(), 2.0);
    EXPECT_FALSE(pe::S().targetPlaying.load());
}

TEST_F(PresenterFixture, StoppedShowsTheExactFrameOfThePlayhead)
{
    Ring({10, 11, 12, 24, 25});
    pe::PresenterLocals l = Locals();
    Refresh(1000.01);
    struct Case {
        double playhead, offset;
        int64_t index;
    };
    const Case cases[] = {{1.0, 0.0, 24}, {11.5 / kFps, 0.0, 11}, {1.5, 0.5, 24}, {25.99 / kFps, 0.0, 25}};
    for (const Case& c : cases) {
        PictureTransport t;
        t.generation = 3;
        t.playhead = c.playhead;
        t.pictureOffset = c.offset;
        t.sampleRate = 48000;
        PE_Publish(t);
        const pe::PresenterPass p = Pass(l, 1000.0);
        EXPECT_FALSE(p.running);
        EXPECT_EQ(p.index, c.index) << c.playhead;
        EXPECT_TRUE(p.exact) << c.playhead;
        EXPECT_NEAR(p.frameTime, c.index / kFps, 1e-9);
        EXPECT_NEAR(ShownTime(), c.index / kFps, 1e-9);
        EXPECT_FALSE(p.black);
        EXPECT_EQ(p.uniforms.params[3], 0.0f);
        EXPECT_NEAR(pe::S().targetTime.load(), c.playhead - c.offset, 1e-12);
    }
    EXPECT_EQ(Late(), 0);
}

TEST_F(PresenterFixture, TimelineTimeFollowsTheClockOnlyWhenItIsUsable)
{
    Ring({});
    const double now = 2000.0, period = 1.0 / 60.0;
    const double outputTime = now + 0.008;
    struct Case {
        const char* name;
        bool valid, settled;
        uint64_t generation;
        double age;
        bool clock;   // media time from the clock formula
        bool running;
    };
    const Case cases[] = {
        {"settled", true, true, 7, 0.001, true, true},
        {"not settled: held", true, false, 7, 0.001, false, false},
        {"stalled counter", true, true, 7, 0.31, false, true},
        {"older generation", true, true, 6, 0.001, false, true},
        {"no sample", false, false, 7, 1e9, false, true},
    };
    for (const Case& c : cases) {
        pe::PresenterLocals l = Locals();
        Refresh(outputTime, period);
        Publish(true, 3.0, now - 0.1);
        {
            pe::State& s = pe::S();
            std::lock_guard<std::mutex> lock(s.transportLock);
            s.transport.outputLatency = 0.05;
            s.transport.outputOffset = 0.004;
            s.transport.pictureOffset = 0.5;
        }
        ClockSample cs;
        cs.valid = c.valid;
        cs.settled = c.settled;
        cs.generation = c.generation;
        cs.hostTime = now - 0.0005;
        cs.position = 48000.0 * 4.0;
        cs.rate = 48004.8;
        cs.age = c.age;
        {
            std::lock_guard<std::mutex> lock(pe::S().clockLock);
            pe::S().clockSample = cs;
        }
        const pe::PresenterPass p = Pass(l, now);
        double timeline;
        if (c.clock)
            timeline = ((0.004 + p.onScreen - cs.hostTime) * cs.rate + cs.position) / 48000.0 - 0.05;
        else if (c.running)
            timeline = 3.0 + (p.onScreen - (now - 0.1));
        else
            timeline = 3.0;
        EXPECT_NEAR(p.media, timeline - 0.5, 1e-9) << c.name;
        EXPECT_EQ(p.running, c.running) << c.name;
        EXPECT_NEAR(pe::S().targetTime.load(), p.media, 1e-12) << c.name;
        EXPECT_EQ(pe::S().targetPlaying.load(), c.running) << c.name;
    }
}

TEST_F(PresenterFixture, RunningShowsThePickersIndexAndCountsEachLateFrameOnce)
{
    Ring({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    pe::PresenterLocals l = Locals();
    picture::FramePicker reference;
    const double period = 1.0 / 60.0, start = 3000.0;
    Publish(true, 0.0, start);
    // 0.6 s of refreshes at 60 Hz following the playhead by host time.
    int64_t lastIndex = -1;
    for (int k = 0; k < 36; k++) {
        const double now = start + k * period;
        Refresh(now + period, period);
        const pe::PresenterPass p = Pass(l, now);
        const int64_t want = reference.Pick(p.media, period, {24, 1}, 240, false);
        ASSERT_EQ(p.index, want) << "refresh " << k;
        EXPECT_TRUE(p.exact) << "refresh " << k;
        EXPECT_NEAR(p.frameTime, want / kFps, 1e-9);
        EXPECT_GE(p.index, lastIndex); // never steps back while running
        lastIndex = p.index;
    }
    EXPECT_EQ(Late(), 0);

    // Frame 17 is missing: the newest earlier one is shown and the miss is
    // counted once, however many refreshes want it.
    Ring({14, 15, 16, 18});
    pe::PresenterLocals m = Locals();
    Publish(true, 17.2 / kFps, start, 8);
    for (int k = 0; k < 2; k++) {
        Refresh(start + 0.004 + k * 0.001, period);
        const pe::PresenterPass p = Pass(m, start + k * 0.001);
        EXPECT_EQ(p.index, 17);
        EXPECT_FALSE(p.exact);
        EXPECT_NEAR(p.frameTime, 16 / kFps, 1e-9);
    }
    EXPECT_EQ(Late(), 1);
    // Nothing at or before the wanted frame: black, and the next index is late too.
    Ring({30});
    pe::PresenterLocals n = Locals();
    Publish(true, 18.2 / kFps, start, 9);
    Refresh(start + 0.004, period);
    const pe::PresenterPass p = Pass(n, start);
    EXPECT_TRUE(p.black);
    EXPECT_EQ(ShownTime(), -1.0);
    EXPECT_EQ(Late(), 2);
}

TEST_F(PresenterFixture, WhileStillTheFrameOnScreenIsHeld)
{
    Ring({10, 11, 20});
    pe::PresenterLocals l = Locals();
    Refresh(4000.01);
    Publish(false, 11 / kFps, 4000.0, 1);
    ASSERT_NEAR(Pass(l, 4000.0).frameTime, 11 / kFps, 1e-9);
    // The playhead steps to frame 25, not decoded yet: frame 11 stays up
    // (not frame 20, the newest earlier one), and nothing counts as late.
    Publish(false, 25 / kFps, 4000.0, 2);
    pe::PresenterPass p = Pass(l, 4000.0);
    EXPECT_EQ(p.index, 25);
    EXPECT_FALSE(p.exact);
    EXPECT_NEAR(p.frameTime, 11 / kFps, 1e-9);
    EXPECT_EQ(Late(), 0);
    // Once the held frame has left the ring: black.
    {
        std::lock_guard<std::mutex> lock(pe::S().ringLock);
        pe::S().slots[1] = pe::Slot();
    }
    p = Pass(l, 4000.0);
    EXPECT_TRUE(p.black);
    EXPECT_EQ(ShownTime(), -1.0);
    // Without a published format there is no frame at all.
    {
        std::lock_guard<std::mutex> lock(pe::S().ringLock);
        pe::S().formatValid = false;
    }
    p = Pass(l, 4000.0);
    EXPECT_TRUE(p.black);
    EXPECT_EQ(p.index, -1);
}

TEST_F(PresenterFixture, PresentationLatencyIsTheClampedMedianOfThirtyLags)
{
    struct Case {
        const char* name;
        double firstLag, step; // lags firstLag + i x step, i = 0..29
        double latency;
    };
    const Case cases[] = {
        {"median", 0.001, 0.001, 0.016}, // sorted, element 15
        {"below zero", -0.040, 0.001, 0.0},
        {"above a quarter second", 0.3, 0.001, 0.25},
    };
    for (const Case& c : cases) {
        Clear();
        // Out of order, so the median really is sorted for.
        for (int i = 29; i >= 1; i--) {
            pe::Presented(10.0, 10.0, 10.0 + c.firstLag + i * c.step);
            ASSERT_EQ(pe::S().presentLatency.load(), 0.0) << c.name << ": set before the 30th";
        }
        pe::Presented(10.0, 10.0, 10.0 + c.firstLag);
        EXPECT_NEAR(pe::S().presentLatency.load(), c.latency, 1e-9) << c.name;
        std::lock_guard<std::mutex> lock(pe::S().presentLock);
        EXPECT_TRUE(pe::S().presentLags.empty()) << c.name;
    }
    // A drawable never presented teaches nothing.
    Clear();
    pe::Presented(10.0, 10.0, 0.0);
    std::lock_guard<std::mutex> lock(pe::S().presentLock);
    EXPECT_TRUE(pe::S().presentLags.empty());
}

namespace {

// A fake audio counter driven by the test: `ppm` fast against host time,
// advanced in bursts of `burst` samples as a device period completes.
struct FakeCounter {
    std::atomic<int64_t> value{0};
    double start = 0.0, rate = 48000.0;
    int64_t burst = 512;
    int64_t base = 0;
    void At(double t)
    {
        const int64_t continuous = (int64_t)std::floor((t - start) * rate);
        value.store(base + continuous / burst * burst);
    }
};

ClockSample Sample()
{
    std::lock_guard<std::mutex> lock(pe::S().clockLock);
    return pe::S().clockSample;
}

} // namespace

TEST_F(PresenterFixture, SamplerSkipsWithoutTransportOrCounterAndIsInvalidWhenStopped)
{
    pe::SamplerLocals l;
    FakeCounter counter;
    EXPECT_FALSE(pe::SamplerPass(l, 10.0)); // no transport
    Publish(false, 0.0, 10.0);
    EXPECT_FALSE(pe::SamplerPass(l, 10.0)); // no counter
    PE_SetClock(&counter.value);
    EXPECT_TRUE(pe::SamplerPass(l, 10.0));
    const ClockSample s = Sample();
    EXPECT_FALSE(s.valid);
    EXPECT_EQ(s.hostTime, 0.0);
    EXPECT_EQ(s.rate, 48000.0);
    EXPECT_EQ(s.age, 1e9);
    EXPECT_EQ(s.generation, 7u);
}

TEST_F(PresenterFixture, SamplerSettlesOnBurstyCounterAfterAQuarterSecond)
{
    FakeCounter counter;
    counter.start = 100.0;
    counter.rate = 48000.0 * 1.0001; // 100 ppm fast
    PE_SetClock(&counter.value);
    Publish(true, 0.0, 100.0);
    pe::SamplerLocals l;
    double firstValid = -1.0, firstSettled = -1.0;
    double worst = 0.0;
    for (int ms = 0; ms <= 3000; ms++) {
        const double now = 100.0 + ms * 0.001;
        counter.At(now);
        ASSERT_TRUE(pe::SamplerPass(l, now));
        const ClockSample s = Sample();
        if (s.valid && firstValid < 0)
            firstValid = now;
        if (s.settled && firstSettled < 0)
            firstSettled = now;
        if (s.settled && ms > 500) {
            // The estimate stands between bursts where the counter really is.
            const double truth = (now - counter.start) * counter.rate;
            worst = std::max(worst, std::fabs(s.position - truth));
        }
    }
    ASSERT_GT(firstValid, 0.0);
    ASSERT_GT(firstSettled, 0.0);
    EXPECT_NEAR(firstSettled - firstValid, 0.25, 0.002);
    // Within a sixth of a burst (about 2 ms of audio), bursts notwithstanding.
    EXPECT_LT(worst, 512.0 / 6.0);
}

TEST_F(PresenterFixture, SamplerStartsOverOnJumpsAndTransportChanges)
{
    FakeCounter counter;
    counter.start = 200.0;
    PE_SetClock(&counter.value);
    Publish(true, 0.0, 200.0);
    pe::SamplerLocals l;
    double now = 200.0;
    auto runFor = [&](double seconds) {
        for (double end = now + seconds; now < end; now += 0.001) {
            counter.At(now);
            pe::SamplerPass(l, now);
        }
    };
    runFor(0.5);
    ASSERT_TRUE(Sample().settled);

    // The counter jumps back by one second: the very next pass starts over.
    counter.base -= 48000;
    counter.At(now);
    pe::SamplerPass(l, now);
    EXPECT_FALSE(Sample().valid);
    EXPECT_FALSE(l.estimator.started);
    runFor(0.1);
    EXPECT_TRUE(Sample().valid);
    EXPECT_FALSE(Sample().settled);
    runFor(0.3);
    EXPECT_TRUE(Sample().settled);
    EXPECT_NEAR(Sample().position, (now - 0.001 - counter.start) * 48000.0 - 48000.0, 600.0);

    // A jump of less than a quarter second is followed, not restarted.
    counter.base += 4800;
    counter.At(now);
    pe::SamplerPass(l, now);
    EXPECT_TRUE(Sample().settled);

    // A new generation and a new rate each start over.
    Publish(true, 0.0, now, 8);
    counter.At(now);
    pe::SamplerPass(l, now);
    EXPECT_FALSE(Sample().valid);
    EXPECT_EQ(Sample().generation, 8u);
    runFor(0.4);
    ASSERT_TRUE(Sample().settled);
    {
        std::lock_guard<std::mutex> lock(pe::S().transportLock);
        pe::S().transport.sampleRate = 44100;
    }
    counter.At(now);
    pe::SamplerPass(l, now);
    EXPECT_FALSE(Sample().valid);
    EXPECT_EQ(l.estimator.rate, 44100.0);
}

TEST_F(PresenterFixture, AStalledCounterHandsThePictureBackToThePlayhead)
{
    FakeCounter counter;
    counter.start = 300.0;
    PE_SetClock(&counter.value);
    Publish(true, 1.0, 300.0);
    Ring({});
    pe::SamplerLocals sl;
    pe::PresenterLocals pl = Locals();
    double now = 300.0;
    for (; now < 300.6; now += 0.001) {
        counter.At(now);
        pe::SamplerPass(sl, now);
    }
    Refresh(now + 0.01);
    pe::PresenterPass p = Pass(pl, now);
    // Following the clock: the counter started at the published playhead's
    // host time, but from 0, so the clock and the playhead differ by 1 s.
    EXPECT_NEAR(p.media, p.onScreen - counter.start, 0.002);

    // The device stalls: the counter stops. For a while the estimate is
    // still trusted (it extrapolates); once the counter lags it by a quarter
    // second the sampler starts over, and by 0.3 s the published playhead
    // has taken over.
    const double stallStart = now;
    for (; now < stallStart + 0.2; now += 0.001)
        pe::SamplerPass(sl, now);
    Refresh(now + 0.01);
    p = Pass(pl, now);
    EXPECT_NEAR(p.media, (p.onScreen - counter.start), 0.002);
    for (; now < stallStart + 0.32; now += 0.001)
        pe::SamplerPass(sl, now);
    Refresh(now + 0.01);
    p = Pass(pl, now);
    EXPECT_TRUE(p.running);
    EXPECT_NEAR(p.media, 1.0 + (p.onScreen - 300.0), 1e-9);
}
