// Residency around the playhead: which blocks give their samples up, which
// are restored and in what order, how often full passes run, which finished
// restores are committed, restoring for an offline render and the pages
// asked for ahead of streamed blocks.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/stream/PagedCache.h"
#include "audio/stream/RestoreWorker.h"
#include "model/ResultBlock.h"
#include "tests/support/FakePages.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kSourceFrames = kRate / 2; // the fixture file: 0.5 s

const std::string& SineFile()
{
    static const std::string path = WavFixture::WriteChecked(
        TestEnv::MakeScratchDir("residency") + "/sine.wav",
        WavFixture::FloatSpec(1, kRate, kSourceFrames, WavFixture::Sine(440.0, kRate, 0.5)));
    return path;
}

struct Rig {
    SeamPins::Clocks clocks{1700000000.0, 1000.0}; // outlives the mixer and its worker
    std::unique_ptr<AudioMixerState> m = std::make_unique<AudioMixerState>();
    LayerList results;

    Rig()
    {
        m->sampleRate = kRate;
        m->cacheReady = true;
        m->residencyWindow = 30.0f;
        // Restores run only when the test serves them, in order.
        m->restoreWorker = std::make_unique<AudioMixerState::RestoreWorker>();
        m->restoreWorker->threaded = false;
    }
    // A block of [start, start + duration) seconds from a plain result over
    // the fixture file; resident blocks hold samples. Returns its index.
    int Add(float start, float duration, bool evicted)
    {
        ResultBlock r;
        r.filepath = SineFile();
        r.sourceDuration = 0.5f;
        r.duration = duration;
        r.startTime = start;
        r.uid = 100 + (int)results.size();
        r.eventIdx = (int)results.size();
        results.push_back(r);
        CachedAudio b;
        b.start = start;
        b.nominalStart = start;
        b.duration = duration;
        b.resultIndex = (int)results.size() - 1;
        b.uid = r.uid;
        b.eventIndex = r.eventIdx;
        b.evicted = evicted;
        if (!evicted) {
            b.left.assign(1000, 0.25f);
            b.frames = 1000;
        }
        m->blocks.push_back(std::move(b));
        m->blockCount = (int32_t)m->blocks.size();
        return (int)m->blocks.size() - 1;
    }
    void At(double seconds) { m->playhead = (int64_t)std::llround(seconds * kRate); }
    void Pass(bool scrubbing = false) { m->RunEvictionPass(results, (int)results.size(), scrubbing); }
    void ServeAll()
    {
        while (m->restoreWorker->ServeOne(*m)) {
        }
    }
    std::vector<int32_t> InFlight()
    {
        std::lock_guard<std::mutex> lock(m->restoreWorker->mutex);
        return m->restoreWorker->inFlight;
    }
    std::vector<int32_t> Queued()
    {
        std::vector<int32_t> out;
        std::lock_guard<std::mutex> lock(m->restoreWorker->mutex);
        for (const auto& j : m->restoreWorker->jobs)
            out.push_back(j.blockIndex);
        return out;
    }
    const CachedAudio& B(int i) const { return m->blocks[(size_t)i]; }
};

} // namespace

TEST(Residency, EvictsAndRestoresAroundThePlayhead)
{
    // K = 30 s, playhead at 100 s: inner window 70..130 s, outer 55..145 s.
    Rig rig;
    const int far = rig.Add(20, 5, false);            // outside the outer window
    const int between = rig.Add(60, 5, false);        // inside the outer window only
    const int betweenEvicted = rig.Add(60, 5, true);  // ends before 70 s: not restored
    const int ahead = rig.Add(75, 5, true);           // inner window, 20 s behind
    const int later = rig.Add(120, 5, true);          // inner window, 20 s ahead
    const int under = rig.Add(98, 4, true);           // under the playhead
    const int farAfter = rig.Add(150, 5, false);      // past the outer window
    // A block no result renders again keeps its samples wherever it is.
    const int orphan = rig.Add(10, 5, false);
    rig.m->blocks[(size_t)orphan].resultIndex = -1;
    // A handover tail the render has finished with is freed.
    rig.m->blocks[(size_t)between].tailLeft.assign(100, 1.0f);
    rig.m->blocks[(size_t)between].tailStartFrame = -1;
    rig.At(100.0);
    rig.Pass();

    EXPECT_TRUE(rig.B(far).evicted);
    EXPECT_TRUE(rig.B(far).left.empty());
    EXPECT_TRUE(rig.B(farAfter).evicted);
    EXPECT_FALSE(rig.B(between).evicted);
    EXPECT_EQ(rig.B(between).left.size(), 1000u);
    EXPECT_TRUE(rig.B(between).tailLeft.empty());
    EXPECT_FALSE(rig.B(orphan).evicted);
    EXPECT_EQ(rig.B(orphan).left.size(), 1000u);
    // Queued nearest first; equal distances keep block order.
    EXPECT_EQ(rig.InFlight(), (std::vector<int32_t>{under, ahead, later}));
    EXPECT_EQ(rig.m->pendingRestores, 3);
    EXPECT_FALSE(rig.m->evictIdle);

    rig.ServeAll();
    rig.Pass(); // within the throttle: only commits
    EXPECT_EQ(rig.m->restoresDone.load(), 3u);
    for (int i : {ahead, later, under}) {
        EXPECT_FALSE(rig.B(i).evicted) << i;
        EXPECT_EQ(rig.B(i).frames, kSourceFrames) << i;
        EXPECT_EQ(rig.B(i).left.size(), (size_t)kSourceFrames) << i;
        EXPECT_FALSE(rig.B(i).sourceMissing) << i;
    }
    EXPECT_TRUE(rig.B(betweenEvicted).evicted);
    EXPECT_TRUE(rig.InFlight().empty());
}

TEST(Residency, StreamedBlocksGiveUpOnlyWhatTheyNoLongerPlay)
{
    Rig rig;
    auto src = std::make_shared<Paged::Source>();
    src->OpenFake(4 * (int64_t)Paged::kPageFrames, 2, kRate);
    const int paged = rig.Add(500, 5, false); // far away, but pages cost nothing to keep
    CachedAudio& p = rig.m->blocks[(size_t)paged];
    p.streamed = true;
    p.stream = src;
    p.left.assign(1000, 0.5f); // materialised for an export
    p.right.assign(1000, 0.5f);
    // A streamed block over a whole-source read is evicted like any other
    // and restored by reading the source again.
    const int mem = rig.Add(120, 2, false);
    CachedAudio& s = rig.m->blocks[(size_t)mem];
    s.left.clear();
    s.streamed = true;
    s.memStreamSeconds = 0.5f;
    s.memStream = AudioMixerState::ReadResampledShared(SineFile(), 0.0f, 0.5f, kRate, false);
    ASSERT_TRUE(s.memStream);

    rig.At(0.0);
    rig.Pass();
    EXPECT_FALSE(rig.B(paged).evicted);
    EXPECT_TRUE(rig.B(paged).left.empty());
    EXPECT_TRUE(rig.B(paged).right.empty());
    EXPECT_EQ(rig.B(paged).stream, src);
    EXPECT_TRUE(rig.B(mem).evicted);
    EXPECT_FALSE(rig.B(mem).memStream);

    rig.At(119.0);
    rig.Pass();
    rig.ServeAll();
    rig.Pass();
    EXPECT_FALSE(rig.B(mem).evicted);
    ASSERT_TRUE(rig.B(mem).memStream);
    EXPECT_EQ(rig.B(mem).memStream->frames, kSourceFrames);
    EXPECT_TRUE(rig.B(mem).left.empty()) << "a streamed block plays its plan, not samples";
}

TEST(Residency, FullPassesAreThrottled)
{
    Rig rig;
    rig.Add(500, 5, false); // evicted by the first pass, nothing to restore after
    rig.At(10.0);
    rig.Pass();
    EXPECT_NEAR(rig.m->lastEvictPassAt, 1000.0, 1e-6);
    EXPECT_FALSE(rig.m->evictIdle);

    rig.clocks.Advance(0.1);
    rig.Pass();
    EXPECT_NEAR(rig.m->lastEvictPassAt, 1000.0, 1e-6) << "0.1 s later only commits";
    rig.clocks.Advance(0.2);
    rig.Pass();
    EXPECT_NEAR(rig.m->lastEvictPassAt, 1000.3, 1e-6) << "0.25 s passed";
    EXPECT_TRUE(rig.m->evictIdle);

    // Stopped and idle: a small playhead move waits for 2 s.
    rig.At(10.2);
    rig.clocks.Advance(1.0);
    rig.Pass();
    EXPECT_NEAR(rig.m->lastEvictPassAt, 1000.3, 1e-6);
    rig.clocks.Advance(0.8);
    rig.Pass();
    EXPECT_NEAR(rig.m->lastEvictPassAt, 1000.3, 1e-6);
    rig.clocks.Advance(0.3);
    rig.Pass();
    EXPECT_NEAR(rig.m->lastEvictPassAt, 1002.4, 1e-6);

    // Playing, the idle interval does not apply.
    rig.m->playing = true;
    rig.clocks.Advance(0.3);
    rig.Pass();
    EXPECT_NEAR(rig.m->lastEvictPassAt, 1002.7, 1e-6);
    rig.m->playing = false;

    // A playhead jump of 0.25 s or more, or a change of the block count,
    // runs a full pass at once.
    rig.clocks.Advance(0.01);
    rig.At(10.5);
    rig.Pass();
    EXPECT_NEAR(rig.m->lastEvictPassAt, 1002.71, 1e-6);
    rig.clocks.Advance(0.01);
    rig.Add(11, 1, false);
    rig.Pass();
    EXPECT_NEAR(rig.m->lastEvictPassAt, 1002.72, 1e-6);
}

TEST(Residency, RestoresNearestFirstAtMostSixInFlight)
{
    Rig rig;
    // Evicted blocks ahead of the playhead at 1..9 s, added farthest first.
    std::vector<int> byDistance(10, -1);
    for (int d = 9; d >= 1; d--)
        byDistance[(size_t)d] = rig.Add(50.0f + (float)d, 0.5f, true);
    rig.At(50.0);
    rig.Pass();
    EXPECT_EQ(rig.InFlight(), (std::vector<int32_t>{byDistance[1], byDistance[2], byDistance[3], byDistance[4],
                                                   byDistance[5], byDistance[6]}));
    EXPECT_EQ(rig.m->pendingRestores, 9);

    // The worker takes the nearest job first.
    ASSERT_TRUE(rig.m->restoreWorker->ServeOne(*rig.m));
    ASSERT_TRUE(rig.m->restoreWorker->ServeOne(*rig.m));
    {
        std::lock_guard<std::mutex> lock(rig.m->restoreWorker->mutex);
        ASSERT_EQ(rig.m->restoreWorker->done.size(), 2u);
        EXPECT_EQ(rig.m->restoreWorker->done[0].blockIndex, byDistance[1]);
        EXPECT_EQ(rig.m->restoreWorker->done[1].blockIndex, byDistance[2]);
    }
    // The next full pass queues before it commits: all six places are still
    // taken, and nothing in flight is queued twice. It commits the two.
    rig.clocks.Advance(0.3);
    rig.Pass();
    EXPECT_EQ(rig.m->lastRestoreCount, 2);
    EXPECT_FALSE(rig.B(byDistance[1]).evicted);
    EXPECT_FALSE(rig.B(byDistance[2]).evicted);
    EXPECT_EQ(rig.Queued(), (std::vector<int32_t>{byDistance[3], byDistance[4], byDistance[5], byDistance[6]}));
    EXPECT_EQ(rig.m->pendingRestores, 7);
    // The one after fills the two free places with the next nearest.
    rig.clocks.Advance(0.3);
    rig.Pass();
    EXPECT_EQ(rig.Queued(), (std::vector<int32_t>{byDistance[3], byDistance[4], byDistance[5], byDistance[6],
                                                 byDistance[7], byDistance[8]}));
    EXPECT_EQ(rig.m->pendingRestores, 7);
}

TEST(Residency, NothingIsQueuedWhileScrubbing)
{
    Rig rig;
    const int b = rig.Add(12, 1, true);
    rig.At(10.0);
    rig.Pass(true);
    EXPECT_TRUE(rig.InFlight().empty());
    EXPECT_EQ(rig.m->pendingRestores, 1);
    EXPECT_FALSE(rig.m->evictIdle);
    rig.clocks.Advance(0.3);
    rig.Pass(false);
    EXPECT_EQ(rig.InFlight(), (std::vector<int32_t>{b}));
}

TEST(Residency, StaleRestoresAreDiscarded)
{
    struct Case {
        const char* name;
        void (*change)(Rig& rig, int block);
    };
    const Case cases[] = {
        {"result re-cast (other uid)", [](Rig& r, int) { r.results[0].uid = 999; }},
        {"block resident again", [](Rig& r, int b) { r.m->blocks[(size_t)b].evicted = false; }},
        {"block plays another result", [](Rig& r, int b) { r.m->blocks[(size_t)b].resultIndex = 1; }},
        {"mix rate changed", [](Rig& r, int) { r.m->sampleRate = 44100; }},
        {"result list shorter", [](Rig& r, int) { r.results.resize(0); }},
    };
    for (const Case& c : cases) {
        Rig rig;
        const int b = rig.Add(12, 1, true);
        rig.Add(500, 1, true);
        rig.At(10.0);
        rig.Pass();
        rig.ServeAll();
        c.change(rig, b);
        const bool wasEvicted = rig.B(b).evicted;
        EXPECT_EQ(rig.m->CommitRestores(rig.results, (int)rig.results.size()), 0) << c.name;
        EXPECT_EQ(rig.B(b).evicted, wasEvicted) << c.name;
        EXPECT_TRUE(rig.B(b).left.empty() || !wasEvicted) << c.name;
        EXPECT_TRUE(rig.InFlight().empty()) << c.name;
    }

    // A re-cast block is queued again by the next full pass.
    Rig rig;
    const int b = rig.Add(12, 1, true);
    rig.At(10.0);
    rig.Pass();
    rig.ServeAll();
    rig.results[0].uid = 999;
    rig.clocks.Advance(0.3);
    rig.Pass(); // still in flight while it queues; the commit discards it
    EXPECT_TRUE(rig.B(b).evicted);
    EXPECT_TRUE(rig.InFlight().empty());
    rig.clocks.Advance(0.3);
    rig.Pass();
    EXPECT_EQ(rig.InFlight(), (std::vector<int32_t>{b}));
    rig.ServeAll();
    rig.Pass();
    EXPECT_FALSE(rig.B(b).evicted);
}

TEST(Residency, CommittedRestoresFinishOrCarryLiveEdits)
{
    // The restore already plays the edit: live edit ends, the block takes
    // its place from the result.
    {
        Rig rig;
        const int b = rig.Add(12, 1, true);
        rig.results[0].startTime = 12.5f;
        rig.results[0].deconOffset = 0.25f;
        CachedAudio& blk = rig.m->blocks[(size_t)b];
        blk.liveEdit = true;
        blk.liveInit = true;
        blk.liveXfade = 64;
        rig.At(10.0);
        rig.Pass();
        rig.ServeAll();
        EXPECT_EQ(rig.m->CommitRestores(rig.results, (int)rig.results.size()), 1);
        EXPECT_FALSE(rig.B(b).liveEdit);
        EXPECT_FALSE(rig.B(b).liveInit);
        EXPECT_EQ(rig.B(b).liveXfade, 0);
        EXPECT_FLOAT_EQ(rig.B(b).start, 12.75f);
        EXPECT_FLOAT_EQ(rig.B(b).nominalStart, 12.5f);
        EXPECT_FLOAT_EQ(rig.B(b).duration, 1.0f);
    }
    // The edit moved on after the restore was queued: the live ratios are
    // carried over to the restore's varispeed rate (an octave up here).
    {
        Rig rig;
        const int b = rig.Add(12, 1, true);
        rig.results[0].pitchVarShift = 12.0f;
        CachedAudio& blk = rig.m->blocks[(size_t)b];
        blk.liveEdit = true;
        blk.varRate = 1.0f;
        blk.liveRate = 1.5f;
        blk.liveCurRatio = 3.0;
        blk.livePrevRatio = 0.4;
        rig.At(10.0);
        rig.Pass();
        rig.ServeAll();
        rig.results[0].sourceOffset = 0.1f; // the result now describes other audio
        EXPECT_EQ(rig.m->CommitRestores(rig.results, (int)rig.results.size()), 1);
        EXPECT_TRUE(rig.B(b).liveEdit);
        EXPECT_FLOAT_EQ(rig.B(b).varRate, 2.0f);
        EXPECT_FLOAT_EQ(rig.B(b).liveRate, 0.75f);
        EXPECT_DOUBLE_EQ(rig.B(b).liveCurRatio, 1.5);
        EXPECT_DOUBLE_EQ(rig.B(b).livePrevRatio, 0.25) << "clamped";
        EXPECT_FLOAT_EQ(rig.B(b).start, 12.0f);
    }
}

TEST(Residency, RenderingAgainFollowsTheResult)
{
    AudioMixerState m;
    const std::string gone = TestEnv::MakeScratchDir("residency-gone") + "/gone.wav";
    auto base = [] {
        ResultBlock r;
        r.filepath = SineFile();
        r.sourceDuration = 0.5f;
        r.duration = 0.5f;
        return r;
    };
    struct Case {
        const char* name;
        ResultBlock result;
        int frames;
        bool missing;
        bool silent;
    };
    std::vector<Case> cases;
    cases.push_back({"plain read", base(), kSourceFrames, false, false});
    {
        ResultBlock r = base();
        r.filepath = gone;
        cases.push_back({"unreadable source: silence, marked missing", r, kSourceFrames, true, true});
    }
    {
        ResultBlock r = base();
        r.sourceMissing = true;
        cases.push_back({"missing when made: silence, not marked", r, kSourceFrames, false, true});
    }
    {
        ResultBlock r = base();
        r.pitchShift = 12.0f;
        cases.push_back({"an octave up halves the frames", r, kSourceFrames / 2, false, false});
    }
    {
        ResultBlock r = base();
        r.procMode = ProcMode::Fill;
        r.duration = 2.0f;
        cases.push_back({"a fill walks the source again", r, 2 * kRate, false, false});
    }
    for (const Case& c : cases) {
        CachedAudio b;
        b.duration = c.result.duration;
        b.sourceMissing = !c.missing; // must be overwritten
        m.LoadEvictedSamples(b, c.result, kRate, false);
        EXPECT_NEAR(b.frames, c.frames, 2) << c.name;
        EXPECT_EQ(b.left.size(), (size_t)b.frames) << c.name;
        EXPECT_EQ(b.sourceMissing, c.missing) << c.name;
        float peak = 0.0f;
        for (float v : b.left)
            peak = std::max(peak, std::fabs(v));
        EXPECT_EQ(peak == 0.0f, c.silent) << c.name;
        EXPECT_EQ(b.madeKey, AudioMixerState::MadeKey(c.result)) << c.name;
    }

    // Reversed: the same samples back to front.
    ResultBlock fwd = base();
    ResultBlock rev = base();
    rev.reversed = true;
    CachedAudio a, b;
    m.LoadEvictedSamples(a, fwd, kRate, false);
    m.LoadEvictedSamples(b, rev, kRate, false);
    ASSERT_EQ(a.left.size(), b.left.size());
    EXPECT_EQ(a.left.front(), b.left.back());
    EXPECT_EQ(a.left[100], b.left[b.left.size() - 101]);

    // A streamed block reads its whole-source read again; its source gone,
    // it is marked missing.
    CachedAudio s;
    s.streamed = true;
    s.memStreamSeconds = 0.5f;
    m.LoadEvictedSamples(s, fwd, kRate, true);
    ASSERT_TRUE(s.memStream);
    EXPECT_FALSE(s.sourceMissing);
    EXPECT_TRUE(s.left.empty());
    CachedAudio sg;
    sg.streamed = true;
    sg.memStreamSeconds = 0.5f;
    ResultBlock g = base();
    g.filepath = gone;
    m.LoadEvictedSamples(sg, g, kRate, true);
    EXPECT_FALSE(sg.memStream);
    EXPECT_TRUE(sg.sourceMissing);
}

TEST(Residency, RestoreBlocksWhereMakesSelectedBlocksResident)
{
    Paged::Cache pages;
    pages.readerCount = 0;
    auto src = FakePages::Open(2 * (int64_t)Paged::kPageFrames, 2, kRate,
                               [](int64_t i, int c) { return 0.001f * (float)(i % 1000) - 0.3f * c; });
    pages.Adopt("restore-where", src);

    Rig rig;
    const int good = rig.Add(300, 1, true);
    const int gone = rig.Add(301, 1, true);
    rig.results[(size_t)gone].filepath = TestEnv::MakeScratchDir("residency-where") + "/gone.wav";
    const int retried = rig.Add(302, 1, false); // missing last time, readable now
    rig.m->blocks[(size_t)retried].sourceMissing = true;
    const int streamed = rig.Add(303, 1, false);
    {
        CachedAudio& s = rig.m->blocks[(size_t)streamed];
        s.left.clear();
        s.streamed = true;
        s.stream = src;
        s.stereo = true;
        s.AddFillChunk(500, 40000, 0);
        s.AddFillChunk(9000, 40000, 1000);
        s.chunkStarts = {0, 39000};
        s.planFrames = 79000;
        s.playFrames = s.frames = 79000;
    }
    const int other = rig.Add(304, 1, true);

    // Every block (an export): one source is missing.
    EXPECT_EQ(rig.m->RestoreBlocksWhere(rig.results, nullptr, nullptr), 1);

    EXPECT_FALSE(rig.B(good).evicted);
    EXPECT_EQ(rig.B(good).frames, kSourceFrames);
    EXPECT_TRUE(rig.B(gone).sourceMissing);
    EXPECT_EQ(rig.B(gone).frames, kRate) << "silence of the block's length";
    EXPECT_FALSE(rig.B(retried).sourceMissing);
    EXPECT_EQ(rig.B(retried).frames, kSourceFrames);
    EXPECT_FALSE(rig.B(other).evicted);

    std::vector<float> l, r;
    rig.B(streamed).MaterializeInto(l, r, rig.B(streamed).frames);
    EXPECT_EQ(rig.B(streamed).left, l);
    EXPECT_EQ(rig.B(streamed).right, r);
    EXPECT_EQ(rig.B(streamed).left.size(), 79000u);
}

TEST(Residency, RestoreBlocksWhereSelectsByEventAndNamesMissingSources)
{
    Rig rig;
    const int a = rig.Add(300, 1, true);
    const int gone = rig.Add(301, 1, true);
    rig.results[(size_t)gone].filepath = TestEnv::MakeScratchDir("residency-names") + "/missing take.wav";
    const int unselected = rig.Add(302, 1, true);

    const std::set<int> none;
    std::vector<std::string> names;
    EXPECT_EQ(rig.m->RestoreBlocksWhere(rig.results, &none, &names), 0);
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(rig.B(a).evicted) << "an empty set selects nothing";

    const std::set<int> events = {rig.B(a).eventIndex, rig.B(gone).eventIndex};
    EXPECT_EQ(rig.m->RestoreBlocksWhere(rig.results, &events, &names), 1);
    EXPECT_EQ(names, (std::vector<std::string>{"missing take.wav"}));
    EXPECT_FALSE(rig.B(a).evicted);
    EXPECT_FALSE(rig.B(gone).evicted);
    EXPECT_TRUE(rig.B(gone).sourceMissing);
    EXPECT_TRUE(rig.B(unselected).evicted);

    // A bounce asks without a list; the count alone comes back.
    EXPECT_EQ(rig.m->RestoreBlocksWhere(rig.results, &events, nullptr), 1);
}

namespace {

struct Wanted {
    const Paged::Source* source;
    int64_t begin, end;
    double deadline;
};

std::vector<Wanted> Prefetch(AudioMixerState& m, double behind, double ahead)
{
    std::vector<Wanted> out;
    m.PrefetchStreamsTo(behind, ahead,
                        [&out](const std::shared_ptr<Paged::Source>& s, int64_t b, int64_t e, double d) {
                            out.push_back({s.get(), b, e, d});
                        });
    return out;
}

} // namespace

TEST(Residency, PrefetchAsksForThePagesAheadOfStreamedBlocks)
{
    AudioMixerState m;
    m.sampleRate = kRate;
    m.cacheReady = true;
    auto mix = std::make_shared<Paged::Source>();
    auto native = std::make_shared<Paged::Source>();
    // A streamed block at 10 s: two chunks of 60,000 plan frames with a
    // 2,000-frame crossfade.
    auto streamedAt = [&](double v) {
        CachedAudio b;
        b.start = 10.0f;
        b.streamed = true;
        b.stream = mix;
        b.AddFillChunk(1000, 60000, 0);
        b.AddFillChunk(70000, 60000, 2000);
        b.chunkStarts = {0, 58000};
        b.planFrames = 118000;
        b.varispeed = v;
        b.frames = b.playFrames = (int32_t)(118000 / v);
        b.duration = (float)b.frames / kRate;
        return b;
    };
    struct Case {
        const char* name;
        double v, at, behind, ahead;
        std::vector<Wanted> want;
    };
    const Paged::Source* s = mix.get();
    const Case cases[] = {
        {"whole block in the window", 1.0, 10.5, 1.0, 2.0, {{s, 1000, 61000, 0.0}, {s, 70000, 130000, 58000.0 / kRate - 0.5}}},
        {"window ends in the first chunk", 1.0, 9.0, 1.0, 1.5, {{s, 1000, 25002, 1.0}}},
        {"varispeed 1.5 widens by the kernel",
         1.5,
         10.5,
         0.25,
         0.5,
         {{s, 18969, 61000, 0.0}, {s, 70000, 84031, 58000.0 / 72000.0 - 0.5}}},
        {"block past the window", 1.0, 2.0, 1.0, 6.0, {}},
        {"block behind the window", 1.0, 20.0, 1.0, 6.0, {}},
    };
    for (const Case& c : cases) {
        m.blocks.clear();
        m.blocks.push_back(streamedAt(c.v));
        m.playhead = (int64_t)std::llround(c.at * kRate);
        const std::vector<Wanted> got = Prefetch(m, c.behind, c.ahead);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].source, c.want[i].source) << c.name << " " << i;
            EXPECT_EQ(got[i].begin, c.want[i].begin) << c.name << " " << i;
            EXPECT_EQ(got[i].end, c.want[i].end) << c.name << " " << i;
            EXPECT_NEAR(got[i].deadline, c.want[i].deadline, 1e-9) << c.name << " " << i;
        }
    }

    // Native channels are asked for beside the mix; blocks that are not
    // streamed, or whose chunk list is inconsistent, are not.
    m.blocks.clear();
    m.blocks.push_back(streamedAt(1.0));
    m.blocks.back().nativeStream = native;
    CachedAudio plain = streamedAt(1.0);
    plain.streamed = false;
    m.blocks.push_back(plain);
    CachedAudio broken = streamedAt(1.0);
    broken.chunkStarts.pop_back();
    m.blocks.push_back(broken);
    m.playhead = 9 * kRate;
    const std::vector<Wanted> got = Prefetch(m, 1.0, 1.5);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].source, mix.get());
    EXPECT_EQ(got[1].source, native.get());
    EXPECT_EQ(got[1].begin, 1000);
    EXPECT_EQ(got[1].end, 25002);

    // A seek not yet taken by the audio thread is where the window is.
    m.pendingSeek = (int64_t)(10.5 * kRate);
    EXPECT_EQ(Prefetch(m, 1.0, 2.0).size(), 4u);
    m.pendingSeek = std::numeric_limits<int64_t>::lowest();

    // Nothing without a ready cache.
    m.cacheReady = false;
    EXPECT_TRUE(Prefetch(m, 1.0, 2.0).empty());
}

TEST(Residency, TheRestoreThreadRestoresAndStopsWithTheMixer)
{
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = kRate;
    m->cacheReady = true;
    LayerList results;
    for (int i = 0; i < 8; i++) {
        ResultBlock r;
        r.filepath = SineFile();
        r.sourceDuration = 0.5f;
        r.duration = 0.5f;
        r.startTime = (float)i;
        r.uid = i + 1;
        results.push_back(r);
        CachedAudio b;
        b.start = (float)i;
        b.duration = 0.5f;
        b.resultIndex = i;
        b.uid = i + 1;
        b.evicted = true;
        m->blocks.push_back(std::move(b));
    }
    m->blockCount = 8;
    // The thread serves the queue; commits come with later passes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m->restoresDone.load() < 8 && std::chrono::steady_clock::now() < until) {
        m->lastEvictPassAt = -1.0e9; // every call a full pass
        m->RunEvictionPass(results, (int)results.size(), false);
        std::this_thread::yield();
    }
    EXPECT_EQ(m->restoresDone.load(), 8u);
    for (const CachedAudio& b : m->blocks)
        EXPECT_FALSE(b.evicted);
    ASSERT_TRUE(m->restoreWorker);
    EXPECT_TRUE(m->restoreWorker->thread.Running());
    m.reset(); // stops and joins the thread
}
