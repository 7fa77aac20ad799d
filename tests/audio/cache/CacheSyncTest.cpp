// The cache after edits, undo and redo: blocks found again by uid, deletes,
// bed layers refitted in place, the integrity check, and what undo keeps,
// re-renders or rebuilds.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CacheSync.h"
#include "audio/cache/ClipRecache.h"
#include "audio/cache/DecodedAudioCache.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr int kRate = 48000;

std::string SineFile(const std::string& name, double amp, double seconds)
{
    return WavFixture::WriteFloat(TestEnv::MakeScratchDir("sync") + "/" + name, 1, kRate, seconds,
                                  WavFixture::Sine(330.0, kRate, amp));
}

// Events of `shape`, one layer each of 0.2 s from path, one second apart.
void AddLayeredEvents(const std::string& path, int events, ShapeType shape = ShapeType::Spot)
{
    for (int e = 0; e < events; e++) {
        SyncEvent ev;
        ev.shape = shape;
        ev.duration = 0.5f;
        ev.time = (float)e;
        if (shape == ShapeType::Clip)
            snprintf(ev.pinnedFile, sizeof(ev.pinnedFile), "%s", path.c_str());
        const int ei = (int)eng.events.size();
        eng.events.push_back(ev);
        ResultBlock r;
        r.filepath = path;
        r.sourceDuration = 0.2f;
        r.duration = 0.2f;
        r.startTime = (float)e;
        r.eventIdx = ei;
        eng.results.push_back(r);
    }
}

std::vector<int> Pending()
{
    std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
    return g_pendingEventCache;
}

class CacheSync : public testing::Test {
protected:
    void SetUp() override
    {
        ResetSessionForTest();
        g_audioCache.Clear();
    }
    void TearDown() override { ResetSessionForTest(); }
};

// Layers moved to another bus (a layout edit, or the repack of an edit to
// some other event) take their blocks along at once: new bus, new row and
// the new bus's loudness target, the same levels and gains a full build
// gives, and no block rendered again. A block never measured is measured.
TEST_F(CacheSync, ReroutedLayersPlayOnTheirNewBusWithoutARender)
{
    struct Case {
        const char* name;
        void (*sync)();
    } cases[] = {
        {"layout resync", [] { ResyncCacheToLayout(); }},
        {"edit of another event", [] { IncrementalCacheEventNow(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSessionForTest();
        AddLayeredEvents(SineFile("a.wav", 0.3, 0.5), 2);
        AddLayeredEvents(SineFile("b.wav", 0.05, 0.5), 1);
        eng.results[2].startTime = 0.1f; // overlaps event 0, so the headroom sees both
        eng.normalizeLUFS = true;
        eng.trackLayout.busOrder[0] = 2; // bus 2 shown first: its rows come before bus 0's
        eng.trackLayout.busOrder[2] = 0;
        RebuildCache();
        ASSERT_EQ(mixer.blocks.size(), 3u);
        for (const CachedAudio& b : mixer.blocks)
            ASSERT_EQ(b.bus, 0);

        eng.events[1].groupOverride = eng.trackLayout.buses[2].busId;
        eng.events[2].groupOverride = eng.trackLayout.buses[1].busId;
        std::map<int32_t, const float*> samples;
        {
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            mixer.blocks[1].loudness = -1000.0f; // never measured
            for (const CachedAudio& b : mixer.blocks)
                samples[b.uid] = b.left.data();
        }
        c.sync();

        struct Heard {
            int bus, track;
            float loudness, levelGain, gain;
        };
        std::map<int32_t, Heard> synced;
        for (size_t i = 0; i < mixer.blocks.size(); i++) {
            const CachedAudio& b = mixer.blocks[i];
            ASSERT_GE(b.resultIndex, 0);
            const ResultBlock& r = eng.results[(size_t)b.resultIndex];
            EXPECT_EQ(b.bus, r.group);
            EXPECT_EQ(b.track, r.track);
            synced[b.uid] = {b.bus, b.track, b.loudness, b.levelGain, b.gain};
            if (b.eventIndex != 0) { // the edited event's block is rendered again; the others are not
                EXPECT_EQ(b.left.data(), samples[b.uid]);
            }
        }
        EXPECT_EQ(eng.results[1].group, 2);
        EXPECT_EQ(eng.results[2].group, 1);
        EXPECT_GT(synced[eng.results[1].uid].loudness, -90.0f);

        RebuildCache();
        for (const CachedAudio& b : mixer.blocks) {
            SCOPED_TRACE(b.uid);
            ASSERT_EQ(synced.count(b.uid), 1u);
            const Heard& h = synced[b.uid];
            EXPECT_EQ(h.bus, b.bus);
            EXPECT_EQ(h.track, b.track);
            EXPECT_NEAR(h.loudness, b.loudness, 1e-4f);
            EXPECT_NEAR(h.levelGain, b.levelGain, 1e-6f);
            EXPECT_NEAR(h.gain, b.gain, 1e-6f);
        }
    }
}

TEST_F(CacheSync, BlocksFollowTheLaterOfTwoResultsSharingAUid)
{
    ResultBlock a, b;
    b.uid = a.uid;
    eng.results = {a, b};
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        CachedAudio x;
        x.uid = a.uid;
        mixer.blocks.push_back(x);
        CachedAudio gone;
        gone.uid = a.uid + 1000;
        gone.resultIndex = 0;
        mixer.blocks.push_back(gone);
    }
    RemapMixerResultIndices();
    EXPECT_EQ(mixer.blocks[0].resultIndex, 1);
    EXPECT_EQ(mixer.blocks[1].resultIndex, -1);
    eng.results.clear();
    RemapMixerResultIndices();
    EXPECT_EQ(mixer.blocks[0].resultIndex, -1);
}

TEST_F(CacheSync, DeletingTheFirstOfThreeEventsKeepsTheOthersAudio)
{
    const std::string path = SineFile("d.wav", 0.2, 0.5);
    AddLayeredEvents(path, 3, ShapeType::Fill);
    RebuildCache();
    ASSERT_EQ(mixer.blocks.size(), 3u);
    const float* second = mixer.blocks[1].left.data();
    for (CachedAudio& b : mixer.blocks)
        b.automation = eng.events[(size_t)b.eventIndex].intensity.data(); // follows its event's curve
    DeleteEventsAndSync({0});
    ASSERT_EQ(mixer.blocks.size(), 2u);
    EXPECT_EQ(mixer.blocks[0].left.data(), second);
    EXPECT_EQ(mixer.blocks[0].eventIndex, 0);
    EXPECT_EQ(mixer.blocks[1].eventIndex, 1);
    EXPECT_EQ(mixer.blocks[0].resultIndex, 0);
    EXPECT_EQ(mixer.blocks[1].automation, eng.events[1].intensity.data());
    EXPECT_EQ(mixer.blockCount, 2);
    EXPECT_EQ(mixer.blockFadeIn.size(), 2u);
    EXPECT_FALSE(ui.pendingCacheRebuild.load());
}

// The integrity check's exact reports, and the blocks and results it lets
// pass because their audio is on its way.
TEST_F(CacheSync, IntegrityCheckReportsAndDefers)
{
    for (int e = 0; e < 3; e++) {
        SyncEvent ev;
        ev.shape = e == 2 ? ShapeType::Clip : ShapeType::Spot;
        eng.events.push_back(ev);
        ResultBlock r;
        r.eventIdx = e;
        eng.results.push_back(r);
    }
    auto blocksFor = [](std::vector<int> results) {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.clear();
        for (int ri : results) {
            CachedAudio b;
            b.uid = eng.results[(size_t)ri].uid;
            b.resultIndex = ri;
            b.eventIndex = eng.results[(size_t)ri].eventIdx;
            mixer.blocks.push_back(b);
        }
    };
    auto check = [] {
        ui.pendingCacheRebuild = false;
        testing::internal::CaptureStderr();
        ValidateAndRepairCache();
        fflush(stderr);
        return testing::internal::GetCapturedStderr();
    };

    blocksFor({0, 1, 2});
    EXPECT_EQ(check(), "");
    EXPECT_FALSE(ui.pendingCacheRebuild.load());

    struct Case {
        const char* what;
        void (*breakIt)(CachedAudio&);
        const char* report;
    };
    const Case cases[] = {
        {"no result", [](CachedAudio& b) { b.resultIndex = -1; },
         "[Cache] Integrity check failed at block 1, deferring rebuild\n"},
        {"index past the results", [](CachedAudio& b) { b.resultIndex = 3; },
         "[Cache] Integrity check failed at block 1, deferring rebuild\n"},
        {"another uid", [](CachedAudio& b) { b.uid += 77; },
         "[Cache] Integrity check failed at block 1, deferring rebuild\n"},
        {"no event", [](CachedAudio& b) { b.eventIndex = 3; },
         "[Cache] Integrity check failed at block 1, deferring rebuild\n"},
    };
    for (const Case& c : cases) {
        blocksFor({0, 1, 2});
        c.breakIt(mixer.blocks[1]);
        EXPECT_EQ(check(), c.report) << c.what;
        EXPECT_TRUE(ui.pendingCacheRebuild.load()) << c.what;
    }

    blocksFor({0});
    EXPECT_EQ(check(), "[Cache] 2 orphaned results, deferring rebuild\n");
    EXPECT_TRUE(ui.pendingCacheRebuild.load());

    // Event 1 waits for a per-event render and the clip (event 2) sits in the
    // clip recache queue: their results are not orphans, and a block of the
    // clip that lost its result waits for its replacement; so does one of
    // event 1, whose render takes the event's blocks out (a landing leaves
    // such blocks). A block of event 0, which waits for nothing, does not.
    ui.exportRunning = true; // keeps the clip queued
    RecacheClipEdit(2);
    IncrementalCacheEvent(1);
    blocksFor({0, 2});
    mixer.blocks[1].resultIndex = -1;
    EXPECT_EQ(check(), "");
    EXPECT_FALSE(ui.pendingCacheRebuild.load());
    mixer.blocks[1].eventIndex = 1;
    EXPECT_EQ(check(), "");
    mixer.blocks[1].eventIndex = 0;
    EXPECT_EQ(check(), "[Cache] Integrity check failed at block 1, deferring rebuild\n");
}

// A planned bed layer: lengthening within its plan refits the block in
// place; beyond the plan, or with another weight, the whole event goes to the
// clip recache worker.
TEST_F(CacheSync, BedLayersRefitInPlaceOrGoToTheWorker)
{
    SyncEvent bed;
    bed.shape = ShapeType::Bed;
    bed.duration = 3.0f;
    eng.events.push_back(bed);
    ResultBlock r;
    r.eventIdx = 0;
    r.duration = 1.0f;
    r.procMode = ProcMode::Fill;
    r.filepath = "/nowhere/bed.wav";
    eng.results.push_back(r);
    mixer.cacheReady = true;
    ui.exportRunning = true; // the worker only queues
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        CachedAudio b;
        b.uid = r.uid;
        b.eventIndex = 0;
        b.resultIndex = 0;
        b.weight = 0.5f;
        b.duration = 1.0f;
        b.frames = kRate;
        b.planned = true;
        b.left.assign((size_t)kRate * 2, 0.25f); // the plan holds 2 s
        b.chunks = {{0, kRate, 0}, {5000, kRate, 480}};
        b.fillChunks = {{0, kRate, 0}};
        b.hasFillGain = true;
        mixer.blocks.push_back(b);
        mixer.blockFadeIn.push_back(0.0f);
        mixer.blockFadeOut.push_back(0.0f);
    }
    const float* samples = mixer.blocks[0].left.data();
    const int32_t gen = mixer.cacheGen;

    eng.results[0].duration = 1.5f;
    eng.results[0].startTime = 2.0f;
    eng.results[0].fadeIn = 0.3f;
    SyncBedBlocks(0);
    const CachedAudio& b = mixer.blocks[0];
    EXPECT_EQ(b.left.data(), samples); // not rendered again
    EXPECT_EQ(b.frames, kRate * 3 / 2);
    EXPECT_FLOAT_EQ(b.duration, 1.5f);
    EXPECT_FLOAT_EQ(b.start, 2.0f);
    EXPECT_FLOAT_EQ(b.fillGainSpan, 3.0f);
    EXPECT_EQ(b.overviewMax, 0.25f); // the refit's overview, for the next gain
    EXPECT_FLOAT_EQ(mixer.blockFadeIn[0], 0.3f);
    ASSERT_EQ(eng.results[0].fillChunks.size(), 2u); // the played chunks
    EXPECT_EQ(eng.results[0].fillChunks[1].l, kRate / 2 + 480);
    EXPECT_GT(mixer.cacheGen, gen);
    EXPECT_FALSE(ClipRecacheHoldsEvent(0));

    eng.results[0].duration = 2.5f; // beyond the plan
    SyncBedBlocks(0);
    EXPECT_EQ(mixer.blocks[0].frames, kRate * 3 / 2); // unchanged
    EXPECT_TRUE(ClipRecacheHoldsEvent(0));

    StopClipRecache();
    eng.results[0].duration = 1.5f;
    eng.results[0].weight = 0.9f;
    SyncBedBlocks(0);
    EXPECT_TRUE(ClipRecacheHoldsEvent(0));

    // Held by the worker: left alone even when it could move in place.
    eng.results[0].weight = 0.5f;
    eng.results[0].startTime = 4.0f;
    SyncBedBlocks(0);
    EXPECT_FLOAT_EQ(mixer.blocks[0].start, 2.0f);
}

TEST_F(CacheSync, AnEventWithoutResultsLosesItsBlocks)
{
    const std::string path = SineFile("n.wav", 0.2, 0.5);
    AddLayeredEvents(path, 2);
    RebuildCache();
    eng.results.erase(eng.results.begin() + 1);
    IncrementalCacheEventNow(1);
    ASSERT_EQ(mixer.blocks.size(), 1u);
    EXPECT_EQ(mixer.blocks[0].eventIndex, 0);
    EXPECT_TRUE(mixer.cacheReady);
}

// A pass over the blocks that lets the mutex go between slices leaves the
// list whole at every point where it could: each block a reader can see is
// whole, once, with its own fades, and a slot a block has left is skipped.
// It ends where the pass in one hold ends.
TEST_F(CacheSync, ASlicedPassShowsAWholeListAtEveryPause)
{
    const auto fill = [](AudioMixerState& m) {
        m.blocks.clear();
        m.blockFadeIn.clear();
        m.blockFadeOut.clear();
        for (int i = 0; i < 400; i++) {
            CachedAudio b;
            b.uid = i + 1;
            b.left.assign(1, (float)(i + 1));
            b.automation = b.left.data();
            m.blocks.push_back(std::move(b));
            m.blockFadeIn.push_back(0.001f * (float)(i + 1));
            m.blockFadeOut.push_back(0.002f * (float)(i + 1));
        }
    };
    const auto drops = [](const CachedAudio& b) { return b.uid == 4 || b.uid % 7 == 0 || b.uid > 390; };
    // Whole: no uid twice, samples and fades its own, no curve on a left slot.
    const auto whole = [](const AudioMixerState& m) {
        std::vector<char> seen(402, 0); // uids 1 to 400
        for (size_t i = 0; i < m.blocks.size(); i++) {
            const CachedAudio& b = m.blocks[i];
            if (b.evicted) {
                if (b.automation)
                    return false;
                continue;
            }
            if (b.uid < 1 || (size_t)b.uid >= seen.size() || seen[(size_t)b.uid]++ || b.left.size() != 1 ||
                b.left[0] != (float)b.uid ||
                i >= m.blockFadeIn.size() || m.blockFadeIn[i] != 0.001f * (float)b.uid)
                return false;
        }
        return true;
    };

    AudioMixerState once;
    fill(once);
    once.KeepBlocksLocked([&](CachedAudio& b, float& in, float&) {
        b.start = 2.0f;
        (void)in;
        return !drops(b);
    });

    fill(mixer);
    std::atomic<bool> stop{false};
    std::atomic<int> broken{0};
    std::thread reader([&] {
        while (!stop.load()) {
            if (!mixer.cacheMutex.try_lock())
                continue;
            if (!whole(mixer))
                broken++;
            mixer.cacheMutex.unlock();
        }
    });
    std::vector<CachedAudio> taken;
    taken.reserve(400);
    int calls = 0;
    {
        std::unique_lock<std::mutex> lock(mixer.cacheMutex);
        // A slice of no time: the mutex is let go every 16 blocks; each call
        // sees the list as a reader at the pause before it would.
        mixer.KeepBlocksSliced(
            lock,
            [&](CachedAudio& b, float&, float&) {
                if (!whole(mixer))
                    ADD_FAILURE() << "a broken list before block " << b.uid;
                calls++;
                b.start = 2.0f;
                if (!drops(b))
                    return true;
                if (b.uid % 2 == 0)
                    taken.push_back(std::move(b));
                return false;
            },
            0.0);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(calls, 400);
    ASSERT_EQ(mixer.blocks.size(), once.blocks.size());
    EXPECT_EQ(mixer.blockCount, (int32_t)once.blocks.size());
    ASSERT_EQ(mixer.blockFadeIn.size(), once.blocks.size());
    ASSERT_EQ(mixer.blockFadeOut.size(), once.blocks.size());
    for (size_t i = 0; i < once.blocks.size(); i++) {
        EXPECT_EQ(mixer.blocks[i].uid, once.blocks[i].uid);
        EXPECT_FALSE(mixer.blocks[i].evicted);
        EXPECT_EQ(mixer.blocks[i].start, 2.0f);
        EXPECT_EQ(mixer.blocks[i].left, once.blocks[i].left);
        EXPECT_EQ(mixer.blockFadeIn[i], once.blockFadeIn[i]);
        EXPECT_EQ(mixer.blockFadeOut[i], once.blockFadeOut[i]);
    }
    for (const CachedAudio& b : taken)
        EXPECT_EQ(b.left[0], (float)b.uid); // taken whole
}

// A landing's re-sync publishes where every block plays and writes the
// blocks outside the cache mutex: while it does, the mutex is free, the
// blocks still hold their old places, and the render plays the new ones
// (a moved layer at its new time, a layer re-made elsewhere not at all).
// It ends where the re-sync in place ends, but for the block of the re-made
// layer, which stays, left, until its event's re-render.
TEST_F(CacheSync, ALandingPublishesWhereBlocksPlayAndHoldsTheMutexOnlyToSwap)
{
    const std::string path = SineFile("land.wav", 0.3, 0.5);
    const auto session = [&] {
        ResetSessionForTest();
        AddLayeredEvents(path, 4);
        RebuildCache();
        ASSERT_EQ(mixer.blocks.size(), 4u);
        // The conform: event 1 moves from 1 s to 5 s, event 2's layer is
        // made again (a new uid), event 3 is muted by its event.
        eng.events[1].time = 5.0f;
        eng.results[1].startTime = 5.0f;
        eng.results[2].uid = g_nextResultUid.fetch_add(1);
        eng.events[3].muted = true;
        CancelPendingEventCache();
    };
    struct Seen {
        float start, nominalStart, duration, gain, baseGain, eventGain, fadeIn, fadeOut;
        int32_t bus, eventIndex, resultIndex;
        bool muted, followsCurve;
    };
    const auto seen = [](size_t i) {
        const CachedAudio& b = mixer.blocks[i];
        const bool follows = b.eventIndex >= 0 && (size_t)b.eventIndex < eng.events.size() &&
                             b.automation == eng.events.View()[(size_t)b.eventIndex].intensity.data();
        return Seen{b.start, b.nominalStart, b.duration, b.gain, b.baseGain, b.eventGain,
                    mixer.blockFadeIn[i], mixer.blockFadeOut[i], b.bus, b.eventIndex, b.resultIndex, b.muted, follows};
    };

    session();
    SyncCacheAfterStateRestore();
    ASSERT_EQ(mixer.blocks.size(), 3u);
    std::map<int32_t, Seen> inPlace;
    for (size_t i = 0; i < mixer.blocks.size(); i++)
        inPlace[mixer.blocks[i].eventIndex] = seen(i); // one block an event

    session();
    const int32_t goneUid = mixer.blocks[2].uid;
    mixer.sampleRate = kRate;
    const auto loudness = [](double at) {
        mixer.playing = true;
        mixer.cacheReady = true;
        mixer.pendingSeek.store((int64_t)(at * kRate));
        std::vector<float> l(2048), r(2048);
        mixer.Render(l.data(), r.data(), 2048);
        mixer.playing = false;
        float peak = 0.0f;
        for (float x : l)
            peak = std::max(peak, std::fabs(x));
        return peak;
    };
    bool ran = false;
    SyncCacheAfterLanding([&] {
        ran = true;
        ASSERT_TRUE(mixer.cacheMutex.try_lock());
        EXPECT_NE(mixer.placements, nullptr);
        EXPECT_EQ(mixer.blocks[1].start, 1.0f); // not written yet
        mixer.cacheMutex.unlock();
        EXPECT_GT(loudness(5.02), 0.01f);
        EXPECT_EQ(loudness(1.02), 0.0f);
        EXPECT_EQ(loudness(2.02), 0.0f);
        EXPECT_EQ(loudness(3.02), 0.0f);
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(mixer.placements, nullptr);
    ASSERT_EQ(mixer.blocks.size(), 4u);
    for (size_t i = 0; i < mixer.blocks.size(); i++) {
        const CachedAudio& b = mixer.blocks[i];
        if (b.uid == goneUid) {
            EXPECT_TRUE(b.evicted);
            EXPECT_EQ(b.resultIndex, -1);
            EXPECT_EQ(b.automation, nullptr);
            EXPECT_EQ(b.eventIndex, 2);
            continue;
        }
        ASSERT_TRUE(inPlace.count(b.eventIndex)) << i;
        const Seen a = seen(i), w = inPlace[b.eventIndex];
        EXPECT_EQ(a.start, w.start) << i;
        EXPECT_EQ(a.nominalStart, w.nominalStart) << i;
        EXPECT_EQ(a.duration, w.duration) << i;
        EXPECT_EQ(a.gain, w.gain) << i;
        EXPECT_EQ(a.baseGain, w.baseGain) << i;
        EXPECT_EQ(a.eventGain, w.eventGain) << i;
        EXPECT_EQ(a.fadeIn, w.fadeIn) << i;
        EXPECT_EQ(a.fadeOut, w.fadeOut) << i;
        EXPECT_EQ(a.bus, w.bus) << i;
        EXPECT_EQ(a.eventIndex, w.eventIndex) << i;
        EXPECT_EQ(a.resultIndex, w.resultIndex) << i;
        EXPECT_EQ(a.muted, w.muted) << i;
        EXPECT_EQ(a.followsCurve, w.followsCurve) << i;
    }
    EXPECT_EQ(Pending(), std::vector<int>{2});
    EXPECT_FALSE(ui.pendingCacheRebuild.load());
    EXPECT_TRUE(mixer.cacheReady);
    // The re-render of event 2 takes the left block out.
    IncrementalCacheEventNow(2);
    ASSERT_EQ(mixer.blocks.size(), 4u);
    for (const CachedAudio& b : mixer.blocks)
        EXPECT_NE(b.uid, goneUid);
}

class CacheAfterUndo : public CacheSync {
protected:
    void SetUp() override
    {
        CacheSync::SetUp();
        eng.built = true;
    }
};

TEST_F(CacheAfterUndo, AnUndoneMoveKeepsTheSameSamples)
{
    const std::string path = SineFile("m.wav", 0.2, 0.5);
    AddLayeredEvents(path, 2);
    RebuildCache();
    const float* samples = mixer.blocks[1].left.data();
    PushUndo();
    eng.events[1].time = 5.0f;
    eng.results[1].startTime = 5.0f;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks[1].start = mixer.blocks[1].nominalStart = 5.0f;
    }
    ui.playhead = 1.25f;
    mixer.reverbReset = false;
    ASSERT_TRUE(Undo());
    ASSERT_EQ(mixer.blocks.size(), 2u);
    EXPECT_EQ(mixer.blocks[1].left.data(), samples);
    EXPECT_FLOAT_EQ(mixer.blocks[1].start, 1.0f);
    EXPECT_EQ(mixer.blocks[1].resultIndex, 1);
    EXPECT_EQ(mixer.pendingSeek.load(), 60000); // playback goes on from the playhead
    EXPECT_TRUE(mixer.reverbReset.load());
    EXPECT_TRUE(Pending().empty());
    EXPECT_FALSE(ui.pendingCacheRebuild.load());
}

// The mend: the gain set after undo follows the render's rule, peak limit
// included, so a loud block plays no louder after an undo than after its
// render.
TEST_F(CacheAfterUndo, GainAfterUndoKeepsThePeakLimit)
{
    const std::string path = SineFile("loud.wav", 0.9, 0.5);
    AddLayeredEvents(path, 1);
    eng.results[0].weight = 0.8f;
    RebuildCache();
    const float rendered = mixer.blocks[0].baseGain;
    const float expected = (1.0f - 0.3f * (0.1f / 0.15f)) * 0.5f / 0.9f;
    ASSERT_NEAR(rendered, expected, 2e-3f);
    PushUndo();
    eng.results[0].startTime = 0.5f;
    ASSERT_TRUE(Undo());
    EXPECT_FLOAT_EQ(mixer.blocks[0].baseGain, rendered);
    EXPECT_FLOAT_EQ(mixer.blocks[0].gain, rendered);
    ASSERT_TRUE(Redo());
    EXPECT_FLOAT_EQ(mixer.blocks[0].gain, rendered);
}

// Every kind of block comes back from undo and redo at the gain of its
// render: held samples by the peak their overview keeps, a streamed bed by
// its measured peak. The test reads the whole overview for the rule.
TEST_F(CacheAfterUndo, GainsAfterUndoMatchTheRenderForEveryKindOfBlock)
{
    mixer.liveBlocks = mixer.pagedStreaming = true;
    AddLayeredEvents(SineFile("loud.wav", 0.9, 0.5), 1);
    AddLayeredEvents(SineFile("quiet.wav", 0.3, 0.5), 1);
    SyncEvent bed;
    bed.shape = ShapeType::Bed;
    bed.time = 2.0f;
    bed.duration = 8.0f;
    std::fill(bed.intensity.begin(), bed.intensity.end(), 1.0f);
    eng.events.push_back(bed);
    ResultBlock layer;
    layer.filepath = WavFixture::WriteFloat(TestEnv::MakeScratchDir("sync") + "/bed.wav", 2, kRate, 30.0,
                                            [](int64_t f, int c) {
                                                const double t = (double)f / kRate;
                                                return (float)((0.4 + 0.35 * std::sin(0.9 * t)) *
                                                               std::sin(2.0 * M_PI * 220.0 * t + c));
                                            });
    layer.procMode = ProcMode::Fill;
    layer.duration = 8.0f;
    layer.startTime = 2.0f;
    layer.fmt = 1;
    layer.eventIdx = 2;
    eng.results.push_back(layer);
    eng.results[0].weight = 0.8f;
    RebuildCache();
    ASSERT_EQ(mixer.blocks.size(), 3u);
    std::map<int32_t, float> rendered;
    bool streamed = false;
    for (const CachedAudio& b : mixer.blocks) {
        rendered[b.uid] = b.baseGain;
        streamed = streamed || (b.streamed && b.stream);
    }
    ASSERT_TRUE(streamed) << "the bed plays from pages";
    auto expectRenderGains = [&](const char* step) {
        for (const CachedAudio& b : mixer.blocks) {
            float whole = 0.0f;
            for (float v : b.overviewPeak)
                whole = std::max(whole, v);
            const float peak = b.streamed && b.stream ? b.peak : whole;
            const ResultBlock& r = eng.results.View()[(size_t)b.resultIndex];
            EXPECT_EQ(b.baseGain, AudioMixerState::BlockGain(r, peak)) << step << " uid " << b.uid;
            EXPECT_EQ(b.baseGain, rendered[b.uid]) << step << " uid " << b.uid;
        }
    };
    expectRenderGains("render");
    PushUndo();
    for (ResultBlock& r : eng.results)
        r.startTime += 0.5f;
    ASSERT_TRUE(Undo());
    ASSERT_EQ(mixer.blocks.size(), 3u);
    expectRenderGains("undo");
    ASSERT_TRUE(Redo());
    ASSERT_EQ(mixer.blocks.size(), 3u);
    expectRenderGains("redo");
}

// An undone clip trim plays the old audio live at the restored place while
// the worker renders it; the event is queued once although asked for twice.
TEST_F(CacheAfterUndo, AnUndoneClipTrimGoesLiveAndRecachesOnce)
{
    const std::string path = SineFile("clip.wav", 0.2, 1.0);
    AddLayeredEvents(path, 1, ShapeType::Clip);
    eng.results[0].duration = eng.results[0].sourceDuration = 0.5f;
    RebuildCache();
    PushUndo();
    eng.results[0].duration = eng.results[0].sourceDuration = 0.25f; // the trim
    IncrementalCacheEventNow(0);
    ASSERT_EQ(mixer.blocks[0].frames, kRate / 4);
    const float* trimmed = mixer.blocks[0].left.data();

    ASSERT_TRUE(Undo());
    ASSERT_EQ(mixer.blocks.size(), 1u);
    const CachedAudio& live = mixer.blocks[0];
    EXPECT_EQ(live.left.data(), trimmed); // still the trimmed audio
    EXPECT_TRUE(live.liveEdit);
    EXPECT_TRUE(live.liveInit);
    EXPECT_FLOAT_EQ(live.liveCurLength, 0.25f);
    EXPECT_FLOAT_EQ(live.liveLength, 0.5f);
    EXPECT_FLOAT_EQ(live.liveRate, 1.0f);
    ASSERT_TRUE(g_clipRecache.job);
    EXPECT_EQ(g_clipRecache.job->eventIndex, 0);
    EXPECT_TRUE(g_clipRecache.queue.empty()); // asked twice, queued once
    EXPECT_TRUE(Pending().empty());
    EXPECT_FALSE(ui.pendingCacheRebuild.load());

    LandClipRecache();
    EXPECT_EQ(mixer.blocks[0].frames, kRate / 2);
    EXPECT_FALSE(mixer.blocks[0].liveEdit);
}

// More than max(10, events / 4) events without blocks rebuild everything at
// once; up to that many are re-rendered event by event.
TEST_F(CacheAfterUndo, ManyLostEventsRebuildInFull)
{
    const std::string path = SineFile("many.wav", 0.2, 0.5);
    for (int deleted : {10, 11}) {
        ResetSessionForTest();
        eng.built = true;
        AddLayeredEvents(path, 20);
        RebuildCache();
        PushUndo();
        std::vector<int> doomed;
        for (int i = 0; i < deleted; i++)
            doomed.push_back(i);
        DeleteEventsAndSync(doomed);
        ASSERT_EQ(mixer.blocks.size(), 20u - deleted);
        ASSERT_TRUE(Undo());
        if (deleted == 10) {
            EXPECT_EQ(mixer.blocks.size(), 10u);
            EXPECT_EQ(Pending(), doomed);
            EXPECT_FALSE(ui.pendingCacheRebuild.load());
        } else {
            EXPECT_EQ(mixer.blocks.size(), 20u);
            EXPECT_TRUE(Pending().empty());
        }
    }
}

// A restored scatter event whose simulation differs plays another mix: its
// block goes and the event is rendered again; a block whose result vanished
// goes too.
TEST_F(CacheAfterUndo, ChangedScatterMixesAndVanishedResultsAreDropped)
{
    const std::string path = SineFile("s.wav", 0.2, 0.5);
    AddLayeredEvents(path, 2);
    eng.events[0].shape = ShapeType::Scatter;
    ResultBlock& s = eng.results[0];
    s.procMode = ProcMode::Scatter;
    s.scatterParts.Edit().sources.resize(1);
    s.scatterParts.Edit().sources[0].filepath = path;
    s.scatterParts.Edit().hits.resize(3);
    RebuildCache();
    ASSERT_TRUE(mixer.blocks[0].isScatterMix);

    PushUndo();
    eng.results[0].scatterParts.Edit().hits[1].gain = 0.5f; // a new simulation, rendered
    IncrementalCacheEventNow(0);
    ASSERT_TRUE(Undo());
    ASSERT_EQ(mixer.blocks.size(), 1u);
    EXPECT_EQ(mixer.blocks[0].eventIndex, 1);
    EXPECT_EQ(Pending(), std::vector<int>{0});

    // A block with no result leaves; the layer keeps its audio otherwise.
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        CachedAudio stray;
        stray.uid = -5;
        mixer.blocks.push_back(stray);
    }
    SyncCacheAfterStateRestore();
    ASSERT_EQ(mixer.blocks.size(), 1u);
    EXPECT_EQ(mixer.blocks[0].eventIndex, 1);
}

} // namespace
