// The clip recache worker: renders land only while they still match the
// session, stale ones are rendered again, failures change nothing, and a
// blocking job first waits for all of them.
#include "audio/cache/AnalysisCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipRecache.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/stream/PagedCache.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "tests/support/PageDecodes.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

constexpr int kRate = 48000;

std::string SineFile(const std::string& name, double seconds)
{
    return WavFixture::WriteFloat(TestEnv::MakeScratchDir("recache") + "/" + name, 1, kRate, seconds,
                                  WavFixture::Sine(440.0, kRate, 0.25));
}

// `count` Clip events of 0.5 s from a 2 s file, rendered into the cache.
void ClipSession(int count)
{
    const std::string path = SineFile("clip.wav", 2.0);
    for (int e = 0; e < count; e++) {
        SyncEvent ev;
        ev.shape = ShapeType::Clip;
        ev.time = (float)e;
        ev.duration = 0.5f;
        snprintf(ev.pinnedFile, sizeof(ev.pinnedFile), "%s", path.c_str());
        eng.events.push_back(ev);
        ResultBlock r;
        r.filepath = path;
        r.sourceDuration = r.duration = 0.5f;
        r.startTime = (float)e;
        r.eventIdx = e;
        eng.results.push_back(r);
    }
    RebuildCache();
}

void Trim(int result, float seconds) { eng.results[(size_t)result].duration = eng.results[(size_t)result].sourceDuration = seconds; }

const CachedAudio* BlockOf(int event)
{
    for (const CachedAudio& b : mixer.blocks)
        if (b.eventIndex == event)
            return &b;
    return nullptr;
}

class ClipRecache : public testing::Test {
protected:
    void SetUp() override
    {
        ResetSessionForTest();
        g_audioCache.Clear();
    }
    void TearDown() override { ResetSessionForTest(); }
};

TEST_F(ClipRecache, SignatureIgnoresPlaceAndPitchOnly)
{
    ResultBlock r;
    r.filepath = "a.wav";
    const uint64_t base = ClipBlockSig(r);
    EXPECT_EQ(base, ClipBlockSig(r));
    ResultBlock moved = r;
    moved.startTime = 3.0f;
    moved.pitchShift = 2.0f;
    EXPECT_EQ(ClipBlockSig(moved), base);

    ResultBlock changed[6] = {r, r, r, r, r, r};
    changed[0].duration = 1.0f;
    changed[1].sourceOffset = 0.1f;
    changed[2].reversed = true;
    changed[3].pitchVarShift = 1.0f;
    changed[4].hasIntGain = true;
    changed[5].intGain[200] = 0.5f; // counts only with its flag
    for (int i = 0; i < 5; i++)
        EXPECT_NE(ClipBlockSig(changed[i]), base) << i;
    EXPECT_EQ(ClipBlockSig(changed[5]), base);
}

// A second trim while the first render runs: that render is refused at
// landing (and the old audio keeps playing); the event is rendered again
// with the latest trim.
TEST_F(ClipRecache, ATrimDuringARenderIsRefusedAndRenderedAgain)
{
    ClipSession(1);
    const float* old = BlockOf(0)->left.data();
    Trim(0, 0.3f);
    RecacheClipEdit(0);
    ASSERT_TRUE(g_clipRecache.job);
    Trim(0, 0.2f);
    LandClipRecache();
    EXPECT_EQ(BlockOf(0)->left.data(), old);
    EXPECT_EQ(g_clipRecache.queue, std::vector<int32_t>{eng.results[0].uid});
    EXPECT_EQ(g_clipRecache.retries[eng.results[0].uid], 1);

    PollClipRecache(); // starts the queued render
    PollClipRecache(); // waits here only if it has not finished; lands it
    FlushClipRecache();
    EXPECT_EQ(BlockOf(0)->frames, kRate / 5);
    EXPECT_EQ(mixer.blocks.size(), 1u);
    EXPECT_TRUE(g_clipRecache.retries.empty());
    EXPECT_FALSE(ui.pendingCacheRebuild.load());
}

// Refused renders come back at most four times in a row; an edit through
// RecacheClipEdit starts the count again.
TEST_F(ClipRecache, RefusalsAreRetriedFourTimes)
{
    ClipSession(1);
    const int32_t uid = eng.results[0].uid;
    RecacheClipEdit(0);
    int requeued = 0;
    for (int round = 0; round < 8 && g_clipRecache.job; round++) {
        Trim(0, 0.1f + 0.01f * (float)round); // an edit the worker is not told of
        LandClipRecache();
        if (!g_clipRecache.queue.empty())
            requeued++;
        StartNextClipRecache();
    }
    EXPECT_EQ(requeued, 4);
    EXPECT_FALSE(g_clipRecache.job);
    RecacheClipEdit(0);
    EXPECT_EQ(g_clipRecache.retries.count(uid), 0u);
    FlushClipRecache();
    EXPECT_EQ(BlockOf(0)->frames, (int)(eng.results[0].duration * kRate)); // the latest trim
}

// Things that happen while a render runs, and what landing makes of them.
TEST_F(ClipRecache, LandingChecksTheSessionAgain)
{
    struct Case {
        const char* what;
        void (*during)();
        bool lands;
        bool queuedAgain;
    };
    const Case cases[] = {
        {"moved in time", [] { eng.results[1].startTime = 7.0f; eng.events[1].time = 7.0f; }, true, false},
        {"pitch shift only", [] { eng.results[1].pitchShift = 3.0f; }, true, false},
        {"sample rate changed", [] { ui.projectSampleRate = 44100; }, false, true},
        {"event deleted", [] { DeleteEventsAndSync({1}); }, false, false},
        {"layer added", [] {
             ResultBlock r = eng.results[1];
             r.uid = g_nextResultUid.fetch_add(1);
             eng.results.push_back(r);
         }, false, true},
    };
    for (const Case& c : cases) {
        ResetSessionForTest();
        ClipSession(2);
        const float* first = BlockOf(0)->left.data();
        const float* old = BlockOf(1)->left.data();
        Trim(1, 0.4f);
        RecacheClipEdit(1);
        ASSERT_TRUE(g_clipRecache.job) << c.what;
        c.during();
        LandClipRecache();
        EXPECT_EQ(BlockOf(0)->left.data(), first) << c.what; // other events untouched
        const CachedAudio* b = BlockOf(1);
        if (c.lands) {
            ASSERT_TRUE(b) << c.what;
            EXPECT_NE(b->left.data(), old) << c.what;
            EXPECT_EQ(b->frames, (int)(0.4f * kRate)) << c.what;
            EXPECT_FLOAT_EQ(b->start, eng.results[1].startTime) << c.what;
            EXPECT_EQ(b->resultIndex, 1) << c.what;
            EXPECT_FALSE(ui.pendingCacheRebuild.load()) << c.what;
        } else if (b) {
            EXPECT_EQ(b->left.data(), old) << c.what;
        }
        EXPECT_EQ(!g_clipRecache.queue.empty(), c.queuedAgain) << c.what;
    }
}

TEST_F(ClipRecache, AThrowingRenderChangesNothing)
{
    ClipSession(1);
    const float* old = BlockOf(0)->left.data();
    const int32_t gen = mixer.cacheGen;
    g_clipRecache.beforeRender = [](const ResultBlock&) { throw std::runtime_error("disk gone"); };
    Trim(0, 0.3f);
    testing::internal::CaptureStderr();
    RecacheClipEdit(0);
    LandClipRecache();
    fflush(stderr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Cache] Clip re-render failed: disk gone\n");
    EXPECT_EQ(BlockOf(0)->left.data(), old);
    EXPECT_EQ(mixer.cacheGen, gen);
    EXPECT_TRUE(g_clipRecache.queue.empty()); // not retried until edited again
    EXPECT_FALSE(g_clipRecache.job);
}

// A blocking job starts only after every outstanding clip render landed,
// including stale clip blocks nobody asked for.
TEST_F(ClipRecache, ABlockingJobWaitsForEveryClipRender)
{
    ClipSession(3);
    Trim(0, 0.3f);
    Trim(1, 0.2f);
    Trim(2, 0.1f); // never asked for: its block's made key no longer matches
    ui.exportRunning = true;
    RecacheClipEdit(0);
    RecacheClipEdit(1);
    EXPECT_FALSE(g_clipRecache.job); // nothing starts while an export runs
    ui.exportRunning = false;
    RecacheClipEdit(0); // starts the first
    std::atomic<int> clipsSeenByJob{0};
    StartBusyWork("Job", [&] {
        for (int e = 0; e < 3; e++)
            if (BlockOf(e) && BlockOf(e)->frames == (int)(eng.results[(size_t)e].duration * kRate))
                clipsSeenByJob++;
    }, false, -1.0f);
    FinishBusyJobForTest();
    EXPECT_EQ(clipsSeenByJob.load(), 3);
    EXPECT_FALSE(g_clipRecache.job);
    EXPECT_TRUE(g_clipRecache.queue.empty());
}

// The worker renders and the UI thread lands while the audio thread plays the
// cache (run under ThreadSanitizer).
TEST_F(ClipRecache, RendersLandWhilePlaying)
{
    ClipSession(4);
    mixer.playing = true;
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<float> l(256), r(256);
        while (!stop.load())
            mixer.Render(l.data(), r.data(), 256);
    });
    for (int round = 0; round < 12; round++) {
        const int e = round % 4;
        Trim(e, 0.2f + 0.02f * (float)round);
        RecacheClipEdit(e);
        if (round % 3 == 0)
            Trim(e, 0.25f); // supersedes the render under way
        PollClipRecache();
    }
    FlushClipRecache();
    stop = true;
    audio.join();
    mixer.playing = false;
    for (int e = 0; e < 4; e++) {
        ASSERT_TRUE(BlockOf(e));
        EXPECT_EQ(BlockOf(e)->frames, (int)(eng.results[(size_t)e].duration * kRate)) << e;
    }
    ValidateAndRepairCache();
    EXPECT_FALSE(ui.pendingCacheRebuild.load());
}

} // namespace

namespace {

// The source pages plan frames [from, to) read.
std::set<int32_t> PlanPages(const std::vector<ResultBlock::FillChunkInfo>& map, int64_t from, int64_t to)
{
    CachedAudio plan;
    for (const ResultBlock::FillChunkInfo& c : map)
        plan.chunks.push_back({c.s, c.l, c.x});
    plan.VIndex();
    std::set<int32_t> pages;
    for (size_t k = 0; k < plan.chunks.size(); k++) {
        const int64_t cs = plan.chunkStarts[k], ce = cs + plan.chunks[k].l;
        const int64_t a = std::max(from, cs), z = std::min(to, ce);
        for (int64_t f = a; f < z; f += 1024)
            pages.insert((int32_t)((plan.chunks[k].s + f - cs) >> Paged::kPageShift));
        if (a < z)
            pages.insert((int32_t)((plan.chunks[k].s + z - 1 - cs) >> Paged::kPageShift));
    }
    return pages;
}

} // namespace

// A streamed bed lengthened by an edit: its re-render takes the old block's
// analysis state, resumes the pass where the plans still agree (reading no
// page that only the frames before that point need) and lands the analysis a
// fresh build makes.
TEST_F(ClipRecache, ALengthenedStreamedBedResumesItsAnalysis)
{
    mixer.liveBlocks = mixer.pagedStreaming = mixer.evictDuringBuild = true; // as the preferences set them
    const std::string path = WavFixture::WriteFloat(
        TestEnv::MakeScratchDir("recache") + "/bed.wav", 2, kRate, 60.0, [](int64_t f, int c) {
            const double t = (double)f / kRate;
            return (float)((0.6 + 0.4 * std::sin(2.0 * M_PI * 0.37 * t)) * 0.3 * std::sin(2.0 * M_PI * 220.0 * t + c));
        });
    SyncEvent ev;
    ev.shape = ShapeType::Bed;
    ev.duration = 12.0f;
    eng.events.push_back(ev);
    ResultBlock r;
    r.filepath = path;
    r.procMode = ProcMode::Fill;
    r.fmt = 1;
    r.duration = 12.0f;
    r.eventIdx = 0;
    // A stored map of two sections: the lengthened plan keeps the first one
    // as it is, so the plans agree past the first resume point.
    r.fillChunks = {{0, 6 * kRate, 0}, {20 * kRate, 6 * kRate + 24000, 24000}};
    eng.results.push_back(r);
    RebuildCache();
    ASSERT_EQ(mixer.blocks.size(), 1u);
    ASSERT_TRUE(mixer.blocks[0].streamed && mixer.blocks[0].stream);
    ASSERT_TRUE(mixer.blocks[0].resume);
    const CachedAudio::StreamResume::Point kept = mixer.blocks[0].resume->points.at(0);
    ASSERT_EQ(kept.frame, CachedAudio::StreamResume::kResumeStep);

    // The edit: 20 s instead of 12. Its render would extend the stored map
    // by a walk; here the map gets one chunk from far into the file instead,
    // so the pages the frames before the resume point read stand apart.
    eng.events[0].duration = 20.0f;
    eng.results[0].duration = 20.0f;
    eng.results[0].fillChunks.push_back({30 * kRate, 24 * kRate, 24000});
    const ResultBlock edited = eng.results[0];
    const int64_t blockLen = (int64_t)(0.4 * kRate);
    const int64_t from = kept.frame - blockLen;
    std::set<int32_t> early = PlanPages(edited.fillChunks, 0, from);
    for (int32_t p : PlanPages(edited.fillChunks, from, INT32_MAX))
        early.erase(p);
    ASSERT_FALSE(early.empty()) << "some pages only the frames before the resume point read";

    {
        PageDecodes decoded(mixer.blocks[0].stream);
        RecacheClipEdit(0);
        ASSERT_TRUE(g_clipRecache.job);
        ASSERT_EQ(g_clipRecache.job->mixer->streamPriors.count(edited.uid), 1u);
        LandClipRecache();
        const std::set<int32_t> seen = decoded.Pages();
        EXPECT_FALSE(seen.empty());
        for (int32_t p : seen)
            EXPECT_EQ(early.count(p), 0u) << "page " << p << " lies before the resume point";
    }
    ASSERT_EQ(mixer.blocks.size(), 1u);
    const CachedAudio& landed = mixer.blocks[0];
    ASSERT_TRUE(landed.streamed);
    EXPECT_EQ(landed.frames, 20 * kRate);

    // A fresh build of the edited bed, with no prior and no stored analysis.
    std::error_code ec;
    std::filesystem::remove_all(AnalysisCache::Dir(), ec);
    AudioMixerState fresh;
    fresh.sampleRate = kRate;
    fresh.liveBlocks = fresh.pagedStreaming = true;
    ResultBlock again = edited;
    again.eventIdx = 0;
    SyncEvent evCopy = eng.events[0];
    std::vector<CachedAudio> out;
    fresh.CacheOneBlock(again, 0, kRate, nullptr, 1, &evCopy, ScaleType::Off, 0, &out);
    ASSERT_EQ(out.size(), 1u);
    const CachedAudio& f = out[0];
    ASSERT_TRUE(f.streamed);
    EXPECT_EQ(f.planFrames, landed.planFrames);
    EXPECT_FLOAT_EQ(landed.loudness, f.loudness);
    EXPECT_EQ(landed.peak, f.peak);
    EXPECT_EQ(landed.finePeak, f.finePeak);
    EXPECT_EQ(landed.fineMs, f.fineMs);
    ASSERT_TRUE(landed.resume && f.resume);
    EXPECT_EQ(landed.resume->blockValues, f.resume->blockValues);
    ASSERT_EQ(landed.resume->points.size(), f.resume->points.size());
    for (size_t i = 0; i < f.resume->points.size(); i++)
        EXPECT_EQ(std::memcmp(&landed.resume->points[i], &f.resume->points[i], 256), 0) << i;
}
