/*
 * Tests the background solver's queue and the conversion of blocks into solver clips. Post numbers
 * a request and leaves it for the worker thread, which runs compute and passes a result that is
 * still current and of the right size to store. A newer post makes earlier ones stale, Wait blocks
 * until the newest is finished, and Stop ends the thread for good. Both callbacks run on the
 * worker thread, so data they share with a test needs a lock until Stop has joined it.
 */
#include "audio/output/DeconEQWorker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace DeconEQWork;

namespace {

// Bands b0 to b1, both included, hold hi in every frame; the others hold lo.
std::shared_ptr<const DeconEQ::Spectrum> Steady(int frames, float lo, float hi, int b0, int b1)
{
    auto s = std::make_shared<DeconEQ::Spectrum>();
    s->frames = frames;
    s->levels.assign((size_t)frames * DeconEQ::kBandCount, -200.0f);
    for (int f = 0; f < frames; ++f)
        for (int b = 0; b < DeconEQ::kBandCount; ++b)
            s->levels[(size_t)f * DeconEQ::kBandCount + b] = (b >= b0 && b <= b1) ? hi : lo;
    return s;
}

// The tag goes in twice because compute sees the clips and store sees the uids, and both need to
// tell which request they have.
DeconEQWorker::Req Tagged(int tag)
{
    DeconEQWorker::Req r;
    r.uids = {tag};
    DeconEQ::Clip c;
    c.eventIdx = tag;
    r.clips.push_back(c);
    return r;
}

// A solver stand-in that holds its first computation until released.
struct Gate {
    // Guards the fields below, which the worker thread and the test both touch.
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool released = false;
    std::vector<int> computed;  // tag of every computation
    std::vector<bool> cancelledSeen;
    std::vector<int> stored;    // tag of every stored result
};

} // namespace

TEST(DeconEQWorker, NoWorkerMeansWaitReturnsAtOnce)
{
    EXPECT_TRUE(Wait(nullptr, 0));
    EXPECT_TRUE(Wait(nullptr, 30000));
}

TEST(DeconEQWorker, ThreePostsCoalesceIntoOneStoredRun)
{
    Gate gate;
    DeconEQWorker w;
    w.compute = [&](const std::vector<DeconEQ::Clip>& clips, const DeconEQ::Params& p) {
        const int tag = clips.empty() ? -1 : clips[0].eventIdx;
        std::unique_lock<std::mutex> lk(gate.m);
        // Only the first computation stops here, as computed is filled after the wait. Waiting
        // releases the mutex, so the test can see started and set released.
        if (gate.computed.empty()) {
            gate.started = true;
            gate.cv.notify_all();
            gate.cv.wait(lk, [&] { return gate.released; });
        }
        gate.computed.push_back(tag);
        DeconEQ::Result r;
        // Asked after the release, when requests 2 and 3 have been posted, so the first run sees
        // itself cancelled.
        r.cancelled = p.cancel && p.cancel();
        gate.cancelledSeen.push_back(r.cancelled);
        // A result needs one setting per uid, or the worker drops it before store.
        r.settings.resize(clips.size());
        r.benefitDb.resize(clips.size());
        return r;
    };
    w.store = [&](const DeconEQWorker::Req& req, const DeconEQ::Result&, uint64_t n) {
        ASSERT_TRUE(w.IsCurrent(n));
        std::lock_guard<std::mutex> lk(gate.m);
        gate.stored.push_back(req.uids[0]);
    };

    ASSERT_TRUE(Post(w, Tagged(1)));
    {
        std::unique_lock<std::mutex> lk(gate.m);
        // Request 1 must already be taken when the next is posted. Otherwise 2 or 3 could replace
        // it in the queue and it would never be computed.
        gate.cv.wait(lk, [&] { return gate.started; });
    }
    // The first is being computed: a zero wait fails.
    EXPECT_FALSE(Wait(&w, 0));
    ASSERT_TRUE(Post(w, Tagged(2))); // makes the first stale
    ASSERT_TRUE(Post(w, Tagged(3))); // replaces the second before the loop takes it
    {
        std::lock_guard<std::mutex> lk(gate.m);
        gate.released = true;
    }
    gate.cv.notify_all();
    EXPECT_TRUE(Wait(&w, 30000));
    Stop(w);

    // Stop has joined the thread, so the gate can be read without its lock.
    EXPECT_EQ(gate.computed, (std::vector<int>{1, 3}));
    EXPECT_EQ(gate.cancelledSeen, (std::vector<bool>{true, false}));
    EXPECT_EQ(gate.stored, std::vector<int>{3});
    EXPECT_EQ(w.posted, 3u);
    // Request 2 never ran, yet it counts as completed: finishing 3 settles everything posted
    // before it.
    EXPECT_EQ(w.completed, 3u);
    EXPECT_FALSE(w.worker.Joinable());
}

TEST(DeconEQWorker, MismatchedResultIsDiscarded)
{
    DeconEQWorker w;
    int stored = 0;
    w.compute = [](const std::vector<DeconEQ::Clip>&, const DeconEQ::Params&) {
        DeconEQ::Result r;
        r.settings.resize(5); // not one per uid
        return r;
    };
    w.store = [&](const DeconEQWorker::Req&, const DeconEQ::Result&, uint64_t) { ++stored; };
    ASSERT_TRUE(Post(w, Tagged(1)));
    // A discarded result still completes its request, so the wait succeeds although nothing is
    // stored.
    EXPECT_TRUE(Wait(&w, 30000));
    Stop(w);
    EXPECT_EQ(stored, 0);
}

TEST(DeconEQWorker, SolvesARealRequestAndStopsCleanly)
{
    // compute is left alone here, so the real solver runs.
    DeconEQWorker w;
    std::mutex m;
    std::vector<DeconEQ::Settings> got;
    w.store = [&](const DeconEQWorker::Req&, const DeconEQ::Result& r, uint64_t) {
        std::lock_guard<std::mutex> lk(m);
        got = r.settings;
    };
    DeconEQWorker::Req req;
    req.uids = {10, 11, 12};
    BlockInfo hero;
    hero.role = DeconEQ::kRoleHero;
    hero.eventIdx = 0;
    hero.length = 10.0;
    hero.spectrum = Steady(100, -200.0f, -45.0f, 14, 18);
    BlockInfo bed = hero;
    bed.role = DeconEQ::kRoleBed;
    bed.eventIdx = 1;
    // A deep copy, because Steady returns a const spectrum and the upper bands are still to be
    // filled in.
    auto sp = std::make_shared<DeconEQ::Spectrum>(*Steady(100, -200.0f, -26.0f, 14, 18));
    for (int f = 0; f < 100; ++f)
        for (int b = 22; b <= 27; ++b)
            sp->levels[(size_t)f * DeconEQ::kBandCount + b] = -8.0f;
    bed.spectrum = sp;
    BlockInfo muted = bed;
    muted.muted = true;
    // The muted block keeps its place as an empty clip, so that settings and uids line up by
    // index.
    for (const BlockInfo* b : {&hero, &bed, &muted})
        req.clips.push_back(MakeClip(*b, nullptr));
    ASSERT_TRUE(Post(w, std::move(req)));
    EXPECT_TRUE(Wait(&w, 30000));
    Stop(w);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[0].Active());
    EXPECT_TRUE(got[1].Active());
    EXPECT_FALSE(got[2].Active());

    // Stopped: nothing more is taken, and waiting returns at once.
    EXPECT_FALSE(Post(w, Tagged(4)));
    EXPECT_TRUE(Wait(&w, 0));
}

TEST(DeconEQWorker, StopWithoutAnyRequest)
{
    DeconEQWorker w;
    Stop(w);
    EXPECT_TRUE(w.stop);
    // Stop advances this number by itself, although no request was posted.
    EXPECT_EQ(w.latest.load(), 1u);
    EXPECT_TRUE(Wait(&w, 0));
}

TEST(DeconEQWorker, ClipLevelsFollowGainAutomationAndFades)
{
    BlockInfo b;
    b.role = DeconEQ::kRoleSupport;
    b.eventIdx = 4;
    b.start = 2.0;
    b.length = 1.0;
    b.spectrum = Steady(20, -30.0f, -30.0f, 0, 0);
    b.gain = 0.5f;
    b.hasFadeIn = true;
    b.fadeIn = 0.2f;
    b.hasFadeOut = true;
    b.fadeOut = 0.3f;
    // Gains are sampled at frame centres, 0.05 s, 0.15 s and so on, and the automation receives
    // time from the block's start, not from 0. Frame 3 is at 0.35 s and gets 0.5 * 1; frame 6 is
    // at 0.65 s and gets 0.5 * 2, which is 0 dB. Frame 8 is at 0.85 s, 0.15 s before the end, so
    // the 0.3 s fade-out halves it. Frame 10 is at 1.05 s, beyond the 1 s length.
    DeconEQ::Clip c = MakeClip(b, [](double t) { return t < 0.5 ? 1.0f : 2.0f; });
    EXPECT_EQ(c.role, DeconEQ::kRoleSupport);
    EXPECT_EQ(c.eventIdx, 4);
    EXPECT_EQ(c.start, 2.0);
    ASSERT_EQ(c.gainDb.size(), 11u); // ceil(1 / 0.1) + 1
    EXPECT_NEAR(c.gainDb[0], 20.0 * std::log10(0.5 * 0.05 / 0.2), 1e-4); // inside the fade-in
    EXPECT_NEAR(c.gainDb[3], 20.0 * std::log10(0.5), 1e-4);
    EXPECT_NEAR(c.gainDb[6], 20.0 * std::log10(1.0), 1e-4);
    EXPECT_NEAR(c.gainDb[8], 20.0 * std::log10(1.0 * 0.15 / 0.3), 1e-4); // inside the fade-out
    EXPECT_EQ(c.gainDb[10], -200.0f); // past the end

    // Defaults when the fade lists are short, NaN fades, clamps to 45 % of the length.
    struct Case {
        bool has;
        float in;
        double length;
        double firstGain;
    };
    // Frame 0 is sampled at 0.05 s, so a shorter fade-in has no effect on it. The 5 s fade is cut
    // to 0.45 s and leaves 0.05 / 0.45, about -19.1 dB.
    const Case cases[] = {
        {false, 0.0f, 1.0, 1.0},                                  // default 0.04 s: frame 0 at 0.05 s is past it
        {true, NAN, 1.0, 1.0},                                    // NaN: 1.5 ms
        {true, 5.0f, 1.0, 0.05 / 0.45},                           // clamped to 0.45 s
        {true, 0.0f, 1.0, 1.0},                                   // at least 1.5 ms
    };
    for (const Case& k : cases) {
        BlockInfo d;
        d.length = k.length;
        d.spectrum = b.spectrum;
        d.hasFadeIn = k.has;
        d.fadeIn = k.in;
        DeconEQ::Clip e = MakeClip(d, nullptr);
        ASSERT_FALSE(e.gainDb.empty());
        EXPECT_NEAR(e.gainDb[0], 20.0 * std::log10(k.firstGain), 1e-4) << k.in;
    }

    // Fewer spectrum frames than the length asks for: the frames bound the list.
    b.spectrum = Steady(4, -30.0f, -30.0f, 0, 0);
    // The 1 s length asks for 11 entries, but only 4 frames exist.
    EXPECT_EQ(MakeClip(b, nullptr).gainDb.size(), 4u);
}

TEST(DeconEQWorker, UnusableBlocksGiveEmptyClips)
{
    BlockInfo good;
    good.role = DeconEQ::kRoleBed;
    good.eventIdx = 2;
    good.length = 1.0;
    good.spectrum = Steady(10, -30.0f, -30.0f, 0, 0);
    // Each copy spoils one property of a usable block, so each reason for refusal is tested alone.
    BlockInfo muted = good, noSpectrum = good, noFrames = good, noLength = good;
    muted.muted = true;
    noSpectrum.spectrum = nullptr;
    noFrames.spectrum = std::make_shared<DeconEQ::Spectrum>();
    noLength.length = 0.0;
    for (const BlockInfo* b : {&muted, &noSpectrum, &noFrames, &noLength}) {
        const DeconEQ::Clip c = MakeClip(*b, nullptr);
        // The source had the bed role and event 2, so these values show that the clip is left at
        // its defaults, not partly filled.
        EXPECT_EQ(c.role, DeconEQ::kRoleNormal);
        EXPECT_EQ(c.eventIdx, -1);
        EXPECT_FALSE(c.spectrum);
        EXPECT_TRUE(c.gainDb.empty());
    }
    // The unspoiled block does give a spectrum, so the refusals above come from the changed fields
    // and not from the null automation.
    EXPECT_TRUE(MakeClip(good, nullptr).spectrum);
}
