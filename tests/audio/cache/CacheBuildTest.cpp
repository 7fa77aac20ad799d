// The full cache build: workers, landing, balancing of gains, cancel and
// failures, eviction during the build, and swapping an event's blocks while
// playing.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/stream/PagedCache.h"
#include "audio/stream/SourceFile.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "tests/support/FakePages.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;

std::string SineFile(const std::string& name, double freq, double amp, double seconds)
{
    return WavFixture::WriteFloat(TestEnv::MakeScratchDir("build") + "/" + name, 1, kRate, seconds,
                                  WavFixture::Sine(freq, kRate, amp));
}

// A session of `events` Spot events, each with `perEvent` layers of 0.2 s
// from `path`, laid out one after another.
void MakeSession(const std::string& path, int events, int perEvent)
{
    // All layers of event e start at e seconds, so they overlap fully and share the event's level
    // when gains are balanced. fadeIn grows by 0.01 s per layer, which shows whether a landed
    // block got the fade of its own result.
    for (int e = 0; e < events; e++) {
        SyncEvent ev;
        ev.shape = ShapeType::Spot;
        ev.duration = 0.5f;
        eng.events.push_back(ev);
        for (int k = 0; k < perEvent; k++) {
            ResultBlock r;
            r.filepath = path;
            r.sourceDuration = 0.2f;
            r.duration = 0.2f;
            r.startTime = (float)e;
            r.eventIdx = e;
            r.fadeIn = 0.01f * (float)(k + 1);
            eng.results.push_back(r);
        }
    }
}

// Builds a block with no samples, only an overview holding one peak in bucket 5. That is enough
// for the finalising tests, which work on gains, times and peaks. StampOverview comes last because
// the buckets are written by hand here instead of by BuildWaveformOverview.
CachedAudio Block(int eventIndex, float gain, float start, float duration, float peak)
{
    CachedAudio b;
    b.eventIndex = eventIndex;
    b.gain = b.baseGain = gain;
    b.start = start;
    b.duration = duration;
    b.overviewPeak.assign(CachedAudio::kOverviewBuckets, 0.0f);
    b.overviewPeak[5] = peak;
    b.StampOverview();
    return b;
}

// Installs a file-open hook for one scope, so it is also removed when a failed assertion or an
// exception leaves the test early. The hook is a plain function pointer, so lambdas passed here
// can't capture. The destructor sets null instead of restoring an earlier hook, so two of these
// must not be nested.
struct OpenHook {
    explicit OpenHook(void (*hook)(const std::string&)) { SourceFiles::g_openHook = hook; }
    ~OpenHook() { SourceFiles::g_openHook = nullptr; }
};

class CacheBuild : public testing::Test {
protected:
    void SetUp() override
    {
        ResetSessionForTest();
        // Several tests act from the file-open hook, so decoded audio held from an earlier test
        // must not stand in for opening the file.
        g_audioCache.Clear();
    }
    void TearDown() override { ResetSessionForTest(); }
};

} // namespace

TEST_F(CacheBuild, WorkerCountFollowsTheCores)
{
    struct Case {
        unsigned cores;
        int count;
        // The expected numbers fit cores minus two, held between 1 and 6 and never more than the
        // number of results: 4 cores give 2 workers, 16 give 6, 2 still give 1, and 8 cores with 3
        // results give 3.
        size_t threads;
    } cases[] = {{8, 100, 6}, {16, 100, 6}, {4, 100, 2}, {3, 100, 1}, {2, 100, 1}, {8, 1, 1}, {8, 3, 3}};
    for (const Case& c : cases) {
        SeamPins::HardwareThreads pin(c.cores);
        std::mutex m;
        std::set<std::thread::id> ids;
        std::atomic<int> calls{0};
        std::atomic<int> peak{0};
        std::vector<std::vector<CachedAudio>> outputs;
        std::atomic<int32_t> progress{0};
        const std::thread::id caller = std::this_thread::get_id();
        AudioMixerState::MakeBlocksParallel(
            c.count,
            [&](int i, std::vector<CachedAudio>* out) {
                peak = std::max(peak.load(), Paged::BuildersActive.load());
                {
                    std::lock_guard<std::mutex> lock(m);
                    ids.insert(std::this_thread::get_id());
                }
                // Each worker holds its first index until all expected workers
                // have one, so none can take the whole run alone (bounded, so
                // a wrong count fails instead of hanging).
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                for (;;) {
                    {
                        // The set of ids only grows, so the wait matters only for each worker's
                        // first index; once all expected workers have registered, later calls
                        // leave the loop at their first check.
                        std::lock_guard<std::mutex> lock(m);
                        if (ids.size() >= c.threads)
                            break;
                    }
                    if (std::chrono::steady_clock::now() > deadline)
                        break;
                    std::this_thread::yield();
                }
                out->emplace_back();
                // The index doubles as the uid, so the check below can tell that outputs[i] holds
                // the result of index i whatever order the workers finished in.
                out->back().uid = i;
                calls++;
            },
            outputs, nullptr, &progress);
        SCOPED_TRACE(testing::Message() << c.cores << " cores, " << c.count << " results");
        EXPECT_EQ(calls.load(), c.count);
        EXPECT_EQ(progress.load(), c.count);
        ASSERT_EQ(outputs.size(), (size_t)c.count);
        for (int i = 0; i < c.count; i++)
            EXPECT_EQ(outputs[(size_t)i].at(0).uid, i);
        EXPECT_EQ(ids.size(), c.threads);
        EXPECT_TRUE(ids.count(caller)); // the calling thread is one of the workers
        EXPECT_LE(peak.load(), (int)c.threads);
        // Each worker must take itself off the active count when it ends; a leftover here would
        // look like a build still running.
        EXPECT_EQ(Paged::BuildersActive.load(), 0);
    }
}

TEST_F(CacheBuild, ThrowingWorkerDoesNotStopTheOthers)
{
    SeamPins::HardwareThreads pin(8);
    std::vector<std::vector<CachedAudio>> outputs;
    std::atomic<int> calls{0};
    // Two of the twenty calls throw. The call must finish all indices first and only then pass an
    // exception to the caller. Only the type is checked, because which of the two errors comes out
    // is not part of the contract tested here.
    EXPECT_THROW(AudioMixerState::MakeBlocksParallel(
                     20,
                     [&](int i, std::vector<CachedAudio>* out) {
                         // Counted before the throw, so the total of 20 includes the two failing
                         // calls.
                         calls++;
                         if (i == 3 || i == 11)
                             throw std::runtime_error("worker " + std::to_string(i));
                         out->emplace_back();
                     },
                     outputs, nullptr, nullptr),
                 std::runtime_error);
    EXPECT_EQ(calls.load(), 20);
    // A failed index keeps its slot, empty, so the outputs after it still line up with their
    // results.
    EXPECT_TRUE(outputs[3].empty());
    EXPECT_EQ(outputs[4].size(), 1u);
    EXPECT_EQ(Paged::BuildersActive.load(), 0);
}

TEST_F(CacheBuild, EmptySession)
{
    // With no results there is nothing to render, yet the build must still run to its end: the
    // cache becomes ready, block storage is reserved, and the limiter gets its attack value and a
    // cleared envelope.
    RebuildCache();
    EXPECT_TRUE(mixer.cacheReady);
    EXPECT_EQ(mixer.blockCount, 0);
    EXPECT_TRUE(mixer.blocks.empty());
    EXPECT_GE(mixer.blocks.capacity(), 256u);
    EXPECT_GT(mixer.limiterAttack.load(), 0.0f);
    EXPECT_EQ(mixer.limiterEnv.load(), 0.0f);
}

TEST_F(CacheBuild, FullBuildLandsEveryResultInOrder)
{
    SeamPins::HardwareThreads pin(8);
    const std::string path = SineFile("a.wav", 220.0, 0.2, 0.5);
    MakeSession(path, 12, 3);
    // The generation must rise by exactly one for the whole build, not once for each of the 36
    // blocks that land.
    const int gen = mixer.cacheGen;
    RebuildCache();
    ASSERT_EQ(mixer.blocks.size(), eng.results.size());
    EXPECT_EQ(mixer.blockCount, (int)eng.results.size());
    EXPECT_EQ(mixer.buildProgress.load(), (int)eng.results.size());
    EXPECT_TRUE(mixer.cacheReady);
    EXPECT_EQ(mixer.cacheGen, gen + 1);
    ASSERT_EQ(mixer.blockFadeIn.size(), mixer.blocks.size());
    for (size_t i = 0; i < mixer.blocks.size(); i++) {
        EXPECT_EQ(mixer.blocks[i].uid, eng.results[i].uid);
        EXPECT_EQ(mixer.blocks[i].resultIndex, (int)i);
        EXPECT_FLOAT_EQ(mixer.blockFadeIn[i], eng.results[i].fadeIn);
        // Three layers of equal gain share one layer's power.
        EXPECT_NEAR(mixer.blocks[i].gain, mixer.blocks[i].baseGain / std::sqrt(3.0f), 1e-5f);
    }
    // A cache that was just built must pass its own validation; otherwise each build would ask for
    // the next one.
    ValidateAndRepairCache();
    EXPECT_FALSE(ui.pendingCacheRebuild.load());
}

TEST_F(CacheBuild, PerEventNormalisation)
{
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        // Peaks of 0.01 keep the summed level far below the point where session headroom acts, so
        // the gains checked below come from the balancing within each event alone.
        mixer.blocks.push_back(Block(0, 1.0f, 0.0f, 1.0f, 0.01f));
        mixer.blocks.push_back(Block(0, 1.0f, 0.0f, 1.0f, 0.01f));
        mixer.blocks.push_back(Block(0, 1.0f, 0.0f, 1.0f, 0.01f));
        mixer.blocks.back().muted = true; // scaled with the others, adds nothing
        mixer.blocks.push_back(Block(1, 0.5f, 0.0f, 1.0f, 0.01f));
        mixer.blocks.push_back(Block(-1, 3.0f, 0.0f, 1.0f, 0.01f)); // no event: left alone
        mixer.blocks.push_back(Block(2, 2.0f, 0.0f, 1.0f, 0.01f));
        mixer.blocks.back().isScatterMix = true; // scatter fields are exempt
    }
    mixer.FinalizeBuildCache(true);
    // Two audible layers of gain 1 have a power of 2, so each is scaled by 1 / sqrt(2) = 0.7071.
    // Counting the muted third layer would give 0.5774 instead.
    EXPECT_NEAR(mixer.blocks[0].gain, 0.70710678f, 1e-6f);
    EXPECT_NEAR(mixer.blocks[1].gain, 0.70710678f, 1e-6f);
    EXPECT_NEAR(mixer.blocks[2].gain, 0.70710678f, 1e-6f);
    // A lone layer keeps its base gain: the balancing divides by the number of layers sharing the
    // power and does not raise the event to unity.
    EXPECT_FLOAT_EQ(mixer.blocks[3].gain, 0.5f);
    EXPECT_FLOAT_EQ(mixer.blocks[4].gain, 3.0f);
    EXPECT_FLOAT_EQ(mixer.blocks[5].gain, 2.0f);

    // An incremental finalize starts from the base gains too: a gain left
    // behind by an earlier balance never survives it.
    mixer.blocks[3].baseGain = 0.9f;
    mixer.blocks[4].gain = 0.1f;
    mixer.FinalizeBuildCache(false);
    EXPECT_FLOAT_EQ(mixer.blocks[3].gain, 0.9f);
    EXPECT_FLOAT_EQ(mixer.blocks[4].gain, 3.0f);
    // Starting again from the base gain is what keeps this stable; scaling the already balanced
    // 0.7071 once more would give 0.5.
    EXPECT_NEAR(mixer.blocks[0].gain, 0.70710678f, 1e-6f);
}

TEST_F(CacheBuild, SessionHeadroom)
{
    // At master gain 1 the overlap sums to 1.4 and the gains are halved, bringing it to 0.7. At
    // master gain 0.05 the same sum is only 0.07, so the blocks stay at 1: headroom takes the
    // master gain into account and only ever lowers.
    struct Case {
        float masterGain;
        float expected;
    } cases[] = {{1.0f, 0.5f}, {0.05f, 1.0f}};
    for (const Case& c : cases) {
        ResetSessionForTest();
        mixer.masterGain = c.masterGain;
        {
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            // Two events overlapping for 1 s: the sum of peaks times gains is 1.4.
            mixer.blocks.push_back(Block(0, 1.0f, 0.0f, 2.0f, 0.7f));
            mixer.blocks.push_back(Block(1, 1.0f, 1.0f, 2.0f, 0.7f));
            // A muted block never sounds.
            mixer.blocks.push_back(Block(2, 1.0f, 1.5f, 1.0f, 0.9f));
            // This block overlaps both others from 1.5 s to 2 s; if it were counted, the sum would
            // be 2.3 and the gains would fall well below 0.5.
            mixer.blocks.back().muted = true;
        }
        mixer.FinalizeBuildCache(true);
        SCOPED_TRACE(c.masterGain);
        EXPECT_NEAR(mixer.blocks[0].gain, c.expected, 1e-5f);
        EXPECT_NEAR(mixer.blocks[1].gain, c.expected, 1e-5f);
    }

    // A long session of short blocks far apart: every loudest moment counts.
    ResetSessionForTest();
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.push_back(Block(0, 1.0f, 0.0f, 0.1f, 0.5f));
        mixer.blocks.push_back(Block(1, 1.0f, 50000.0f, 0.1f, 0.7f));
        // The overlap lasts about 0.05 s. Floats near 50000 are 1/256 s apart, so the start time
        // is rounded but the overlap survives.
        mixer.blocks.push_back(Block(2, 1.0f, 50000.05f, 0.1f, 0.7f));
    }
    mixer.FinalizeBuildCache(true);
    // Block 0 plays alone, yet it drops to 0.5 as well. The headroom is one factor for the whole
    // session, set by the loudest moment wherever it lies.
    EXPECT_NEAR(mixer.blocks[0].gain, 0.5f, 1e-5f);
}

// Each edit an event can take, re-rendered alone, must sound as a full build
// of the edited session does: an edited block once came back without the
// session headroom, louder than the rest of the mix until the next build.
TEST_F(CacheBuild, EditedBlocksKeepTheSessionHeadroom)
{
    const std::string loud = SineFile("loud.wav", 330.0, 0.45, 1.0);
    const std::string quiet = SineFile("quiet.wav", 220.0, 0.2, 1.0);
    const std::string other = SineFile("other.wav", 550.0, 0.3, 1.0);
    // Each edit touches only event 2 and leaves it clear of the first 1.5 s, where events 0 and 1
    // play, so the loudest moment and with it the headroom must not change.
    struct Case {
        const char* edit;
        void (*apply)(const std::string& other);
    } cases[] = {
        {"gain", [](const std::string&) { eng.results[3].layerGain = 0.5f; }},
        {"move",
         [](const std::string&) {
             eng.results[2].startTime = 4.0f;
             eng.results[3].startTime = 4.25f;
         }},
        {"pitch",
         [](const std::string&) {
             eng.results[2].pitchVarShift = eng.results[2].pitchShift = 3.0f;
         }},
        {"mute", [](const std::string&) { eng.results[3].muted = true; }},
        {"recast",
         [](const std::string& path) {
             eng.results[2].filepath = path;
             // The id goes with the path, so the layer no longer carries the id of the file it
             // used before.
             eng.results[2].fileId.clear();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edit);
        ResetSessionForTest();
        SeamPins::HardwareThreads pin(4);
        // Events 0 and 1 overlap and set the headroom; event 2 (two layers)
        // plays alone later and is the one edited.
        MakeSession(loud, 3, 1);
        eng.results[1].startTime = 0.5f;
        ResultBlock layer = eng.results[2];
        // The copy needs a uid of its own, because blocks are matched to results by uid and the
        // map below is keyed by it.
        layer.uid = g_nextResultUid.fetch_add(1);
        eng.results.push_back(layer);
        for (size_t i = 0; i < eng.results.size(); i++)
            eng.results[i].duration = eng.results[i].sourceDuration = 1.0f;
        // Results 2 and 3 are the two layers of event 2. Starting at 5 s puts them well after
        // event 1, which ends at 1.5 s.
        eng.results[2].startTime = eng.results[3].startTime = 5.0f;
        eng.results[2].filepath = eng.results[3].filepath = quiet;
        // With levelling off, the file amplitudes decide the headroom: events 0 and 1 at 0.45 each
        // add up to about 0.9 between 0.5 s and 1 s.
        eng.normalizeLUFS = false;
        RebuildCache();
        const float headroom = mixer.sessionHeadroom;
        // The test proves something only if the headroom is clearly below 1; near 1, an edited
        // block that lost it would sound the same.
        ASSERT_LT(headroom, 0.9f);

        c.apply(other);
        IncrementalCacheEventNow(2);
        struct Heard {
            float gain;
            std::vector<float> left;
        };
        // The samples are copied, not referenced, because the full rebuild below replaces the
        // blocks they belong to.
        std::map<int32_t, Heard> edited;
        for (const CachedAudio& b : mixer.blocks)
            edited[b.uid] = {b.gain * b.levelGain * b.eventGain, b.left};

        RebuildCache();
        ASSERT_FLOAT_EQ(mixer.sessionHeadroom, headroom); // the edit leaves the loudest moment alone
        ASSERT_EQ(edited.size(), mixer.blocks.size());
        for (const CachedAudio& b : mixer.blocks) {
            SCOPED_TRACE(b.uid);
            ASSERT_EQ(edited.count(b.uid), 1u);
            const Heard& e = edited[b.uid];
            const float gain = b.gain * b.levelGain * b.eventGain;
            EXPECT_NEAR(e.gain, gain, 1e-6f);
            ASSERT_EQ(e.left.size(), b.left.size());
            float worst = 0.0f;
            // What is heard is the sample times its gains, so the products are compared over the
            // whole block, not just the gains.
            for (size_t k = 0; k < b.left.size(); k++)
                worst = std::max(worst, std::fabs(e.left[k] * e.gain - b.left[k] * gain));
            EXPECT_LE(worst, 1e-6f);
        }
    }
}

TEST_F(CacheBuild, AFailingWorkerLandsTheFinishedBlocksAndReports)
{
    SeamPins::HardwareThreads pin(8);
    const std::string good = SineFile("good.wav", 220.0, 0.2, 0.5);
    const std::string bad = SineFile("throws.wav", 220.0, 0.2, 0.5);
    MakeSession(good, 10, 1);
    // The failing layer has a file of its own, so the hook can hit exactly this result and leave
    // the other nine alone.
    eng.results[4].filepath = bad;
    OpenHook hook([](const std::string& p) {
        if (p.find("throws.wav") != std::string::npos)
            throw std::runtime_error("decoder fault");
    });
    EXPECT_THROW(RebuildCache(), std::runtime_error);
    // The nine finished blocks land before the exception reaches the caller, and the block count
    // follows what landed, not what was asked for.
    EXPECT_EQ(mixer.blocks.size(), 9u);
    EXPECT_EQ(mixer.blockCount, 9);
    for (const CachedAudio& b : mixer.blocks)
        EXPECT_NE(b.resultIndex, 4);
    // Nothing is half-finalised: the gains were not balanced, the cache is not ready.
    EXPECT_FALSE(mixer.cacheReady);
}

TEST_F(CacheBuild, CancelSkipsTheRestAndStillFinalises)
{
    SeamPins::HardwareThreads pin(2); // one worker: the calling thread in index order
    const std::string path = SineFile("c.wav", 220.0, 0.2, 0.5);
    MakeSession(path, 10, 1);
    eng.results[2].filepath = SineFile("stop.wav", 220.0, 0.2, 0.5);
    // The user cancels while the third result renders: it still lands.
    OpenHook hook([](const std::string& p) {
        // Cancelling is noticed between results. Indices 0 and 1 are done, index 2 is being opened
        // and is finished, and 3 to 9 are never started, which gives 3 blocks and a progress of 3.
        if (p.find("stop.wav") != std::string::npos)
            ui.busyCancel = true;
    });
    RebuildCache();
    EXPECT_EQ(mixer.blocks.size(), 3u);
    EXPECT_EQ(mixer.buildProgress.load(), 3);
    // Unlike a failure, a cancel leaves a usable cache: the blocks that landed are finalised and
    // can play.
    EXPECT_TRUE(mixer.cacheReady);
}

TEST_F(CacheBuild, EvictionDuringBuild)
{
    SeamPins::HardwareThreads pin(4);
    const std::string path = SineFile("e.wav", 220.0, 0.3, 0.5);
    MakeSession(path, 4, 1);
    eng.results[2].startTime = 100.0f; // far beyond 1.5 K of the playhead
    eng.results[3].startTime = 100.0f;
    // This result is as far away as result 2, so the only thing that keeps its samples is being a
    // scatter field.
    eng.results[3].procMode = ProcMode::Scatter; // a scatter field stays
    eng.results[3].scatterParts.Edit().sources = {{path, "", ""}};
    eng.events[3].shape = ShapeType::Scatter;
    mixer.evictDuringBuild = true;
    // 1.5 times 2 s is a reach of 3 s from the playhead at 0, so the blocks at 0 s and 1 s stay
    // and the one at 100 s is beyond it.
    mixer.residencyWindow = 2.0f;
    mixer.playhead = 0;
    RebuildCache();
    ASSERT_EQ(mixer.blocks.size(), 4u);
    EXPECT_FALSE(mixer.blocks[0].evicted);
    EXPECT_FALSE(mixer.blocks[0].left.empty());
    const CachedAudio& far = mixer.blocks[2];
    EXPECT_TRUE(far.evicted);
    EXPECT_TRUE(far.left.empty());
    // Clearing a vector keeps its storage, so the capacity is checked too: eviction has to give
    // the memory back.
    EXPECT_EQ(far.left.capacity(), 0u);
    EXPECT_GT(far.loudness, -90.0f); // measured before it gave its samples up
    EXPECT_NEAR(far.peak, 0.3f, 0.01f);
    EXPECT_NE(far.madeKey, 0u); // enough stays to restore it
    EXPECT_FALSE(mixer.blocks[3].evicted);
}

TEST_F(CacheBuild, LandingMovesBlocksUnderTheLock)
{
    LayerList results(2);
    std::vector<std::vector<CachedAudio>> outputs(2);
    outputs[0].emplace_back();
    outputs[0][0].left.assign(1000, 0.5f);
    outputs[1].emplace_back();
    outputs[1].emplace_back();
    outputs[1][1].left.assign(1000, 0.25f);
    // The sample addresses are noted before landing. Finding them unchanged afterwards proves that
    // the buffers were moved, so the time under the lock doesn't grow with the length of the
    // audio.
    const float* a = outputs[0][0].left.data();
    const float* b = outputs[1][1].left.data();
    results[1].fadeOut = 0.2f;
    mixer.LandBlocks(outputs, results);
    ASSERT_EQ(mixer.blocks.size(), 3u);
    EXPECT_EQ(mixer.blocks[0].left.data(), a);
    EXPECT_EQ(mixer.blocks[2].left.data(), b);
    EXPECT_TRUE(outputs[0][0].left.empty());
    // Result 1 made two blocks, which land at indices 1 and 2, and both belong to its fade-out.
    // The fades are stored per block, not per result.
    EXPECT_FLOAT_EQ(mixer.blockFadeOut[2], 0.2f);
    EXPECT_EQ(mixer.blockCount, 3);
}

TEST_F(CacheBuild, RenderingNeverWaitsForTheCacheMutex)
{
    SeamPins::HardwareThreads pin(8);
    const std::string path = SineFile("m.wav", 220.0, 0.2, 0.5);
    MakeSession(path, 8, 2);
    const int n = (int)eng.results.size();
    // Begun before the lock is taken, so that only CacheBlocks has to run against a held mutex.
    mixer.BeginBuildCache(kRate, n);
    std::unique_lock<std::mutex> held(mixer.cacheMutex);
    std::atomic<int32_t> progress{0};
    std::thread build([&] {
        mixer.CacheBlocks(eng.results.Edit(), kRate, nullptr, 0, nullptr, ScaleType::Off, 0, nullptr, &progress);
    });
    // Every block renders while the audio side holds the lock.
    while (progress.load() < n)
        std::this_thread::yield();
    // All blocks are rendered but none has landed, because landing is the one step that needs the
    // lock. It goes on after the unlock below.
    EXPECT_TRUE(mixer.blocks.empty());
    held.unlock();
    build.join();
    EXPECT_EQ(mixer.blocks.size(), (size_t)n);
}

namespace {

// A block of `frames` frames whose sample k is k / 1000 (left) and -k / 1000 (right).
CachedAudio Ramp(int eventIndex, int32_t uid, int frames, float start)
{
    // Each frame has its own value and the sign tells the channel, so a copied tail shows exactly
    // which frames it came from.
    CachedAudio b;
    b.eventIndex = eventIndex;
    b.uid = uid;
    b.start = b.nominalStart = start;
    b.frames = frames;
    b.stereo = true;
    b.left.resize((size_t)frames);
    b.right.resize((size_t)frames);
    for (int k = 0; k < frames; k++) {
        b.left[(size_t)k] = (float)k / 1000.0f;
        b.right[(size_t)k] = -(float)k / 1000.0f;
    }
    return b;
}

} // namespace

TEST_F(CacheBuild, SwapWritesHandoverTailsWhilePlaying)
{
    mixer.sampleRate = kRate;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.push_back(Ramp(0, 10, kRate, 1.0f));
        mixer.blocks.push_back(Ramp(1, 20, kRate, 0.0f));
        mixer.blocks[1].eqStates.resize(CachedAudio::kEQChannels);
        mixer.blocks[1].eqStates[0].ic1eq[0] = 0.125;
        mixer.blocks[1].eqTargetGen = 7;
        mixer.blocks.push_back(Ramp(1, 21, kRate, 0.0f));
        mixer.blocks[2].evicted = true;
        mixer.blocks[2].left.clear();
        mixer.blockFadeIn = {0.1f, 0.2f, 0.3f};
        mixer.blockFadeOut = {0.1f, 0.2f, 0.3f};
    }
    mixer.playing = true;
    // The blocks start at 0 s, so the playhead is at their frame 12100, inside both the old blocks
    // of 48000 frames and the new ones of 24000.
    mixer.playhead = kRate / 4 + 100; // 0.25 s + 100 frames into event 1's blocks

    std::vector<CachedAudio> fresh;
    fresh.push_back(Ramp(1, 20, kRate / 2, 0.0f));
    fresh.push_back(Ramp(1, 21, kRate / 2, 0.0f));
    const float* moved = fresh[0].left.data();
    // Only one pair of fades is passed for two blocks. The second block falls back to the default
    // fade-in of 0.04 s.
    mixer.SwapEventBlocks(1, std::move(fresh), {{0.5f, 0.6f}});

    ASSERT_EQ(mixer.blocks.size(), 3u);
    const CachedAudio& nb = mixer.blocks[1];
    EXPECT_EQ(nb.left.data(), moved); // in place, moved not copied
    EXPECT_EQ(nb.frames, kRate / 2);
    // 1440 frames are 30 ms at 48 kHz. The tail is the old block's sound from the playhead onward,
    // so its first sample is old frame 12100, with the value 12.1.
    ASSERT_EQ(nb.tailLeft.size(), 1440u);
    ASSERT_EQ(nb.tailRight.size(), 1440u);
    for (int j : {0, 1, 700, 1439}) {
        EXPECT_FLOAT_EQ(nb.tailLeft[(size_t)j], (float)(kRate / 4 + 100 + j) / 1000.0f);
        EXPECT_FLOAT_EQ(nb.tailRight[(size_t)j], -(float)(kRate / 4 + 100 + j) / 1000.0f);
    }
    EXPECT_EQ(nb.tailStartFrame, mixer.playhead);
    // The running EQ comes along, filter memory included.
    ASSERT_EQ(nb.eqStates.size(), (size_t)CachedAudio::kEQChannels);
    EXPECT_EQ(nb.eqStates[0].ic1eq[0], 0.125);
    EXPECT_EQ(nb.eqTargetGen, 7);
    // An evicted predecessor gives no tail; the fades follow the new blocks.
    EXPECT_TRUE(mixer.blocks[2].tailLeft.empty());
    EXPECT_FLOAT_EQ(mixer.blockFadeIn[1], 0.5f);
    EXPECT_FLOAT_EQ(mixer.blockFadeOut[1], 0.6f);
    EXPECT_FLOAT_EQ(mixer.blockFadeIn[2], 0.04f);
    EXPECT_EQ(mixer.blocks[0].uid, 10);

    // Stopped: no tails at all.
    mixer.playing = false;
    std::vector<CachedAudio> again;
    again.push_back(Ramp(1, 20, kRate / 2, 0.0f));
    again.push_back(Ramp(1, 21, kRate / 2, 0.0f));
    // Both predecessors now hold samples and the playhead is still inside them, so being stopped
    // is the only reason for the missing tails.
    mixer.SwapEventBlocks(1, std::move(again), {});
    EXPECT_TRUE(mixer.blocks[1].tailLeft.empty());
}

// A live predecessor holds no samples: its tail comes from its plan, read
// from the resident pages (at a varispeed ratio through the played frames),
// and from nothing while its pages are not resident.
TEST_F(CacheBuild, SwapHandsOverFromALivePredecessor)
{
    Paged::Cache cache;
    // Without readers, pages become resident only through GetSync below, so the test decides what
    // is resident.
    cache.readerCount = 0;
    auto src = FakePages::Open(4 * (int64_t)Paged::kPageFrames, 2, kRate,
                               [](int64_t i, int c) { return 0.3f * (float)std::sin(0.01 * (double)i + c); });
    cache.Adopt("handover", src);
    auto live = [&](double ratio) {
        CachedAudio b;
        b.eventIndex = 0;
        b.uid = 30;
        b.stereo = true;
        b.streamed = true;
        b.stream = src;
        // The second chunk overlaps the first by 3000 frames, so it starts at plan frame 87000 and
        // the plan is 90000 + 90000 - 3000 = 177000 frames long. At ratio 1.25 that plays in
        // 141600 frames.
        b.AddFillChunk(2000, 90000, 0);
        b.AddFillChunk(150000, 90000, 3000);
        b.VIndex();
        b.planFrames = 177000;
        b.varispeed = ratio;
        b.playFrames = b.frames = (int32_t)(b.planFrames / ratio);
        b.duration = (float)b.frames / kRate;
        return b;
    };
    mixer.sampleRate = kRate;
    mixer.playing = true;
    // At ratio 1 the 1440 tail frames run from 86250 to 87690 and enter the crossfade at 87000, so
    // the tail covers both a plain and a mixed stretch. At 1.25 the position falls at plan frame
    // 107812.5, between two source frames.
    const int64_t at = 86250; // 1.796875 s, exact in binary: into the crossfade of the second chunk
    for (double ratio : {1.0, 1.25}) {
        for (bool resident : {true, false}) {
            SCOPED_TRACE(testing::Message() << ratio << (resident ? " resident" : " missing"));
            for (int p = 0; p < src->pageCount; p++)
                if (resident)
                    cache.GetSync(src, p, true);
                else {
                    std::lock_guard<std::mutex> lock(cache.mutex);
                    // The resident pass runs first and loads the pages, so this pass has to take
                    // them away again, holding the cache's mutex.
                    cache.UnpublishLocked(*src, p);
                }
            {
                std::lock_guard<std::mutex> lock(mixer.cacheMutex);
                mixer.blocks.clear();
                mixer.blocks.push_back(live(ratio));
            }
            mixer.playhead = at;
            const uint64_t missed = Paged::Underruns.load();
            std::vector<CachedAudio> fresh;
            fresh.push_back(live(ratio));
            mixer.SwapEventBlocks(0, std::move(fresh), {});
            EXPECT_EQ(Paged::Underruns.load(), missed) << "reading a tail is no playback";
            const CachedAudio& nb = mixer.blocks[0];
            if (!resident) {
                // No tail at all is expected, not one filled with silence.
                EXPECT_TRUE(nb.tailLeft.empty());
                continue;
            }
            ASSERT_EQ(nb.tailLeft.size(), 1440u);
            ASSERT_EQ(nb.tailRight.size(), 1440u);
            std::vector<float> l(1440), r(1440), sl, sr;
            // The reference is read from a fresh copy of the predecessor, and the samples must
            // match exactly.
            live(ratio).MaterializeRange(l.data(), r.data(), at, 1440, sl, sr);
            for (size_t j = 0; j < 1440; j++) {
                ASSERT_EQ(nb.tailLeft[j], l[j]) << j;
                ASSERT_EQ(nb.tailRight[j], r[j]) << j;
            }
            // Guards against two silent buffers comparing equal.
            EXPECT_GT(std::fabs(l[700]), 0.0f);
            EXPECT_EQ(nb.tailStartFrame, at);
        }
    }
    mixer.playing = false;
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    // The blocks still refer to the source adopted by the local cache, so they are dropped before
    // that cache goes out of scope.
    mixer.blocks.clear();
}

TEST_F(CacheBuild, SwapToAnotherBlockCountTakesTheGeneralPath)
{
    mixer.sampleRate = kRate;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.push_back(Ramp(0, 1, 100, 0.0f));
        mixer.blocks.push_back(Ramp(0, 2, 100, 0.0f));
        mixer.blocks[1].eqStates.resize(CachedAudio::kEQChannels);
        mixer.blocks[1].eqTargetGen = 3;
        mixer.blocks.push_back(Ramp(1, 9, 100, 0.0f));
        mixer.blockFadeIn = {0.1f, 0.2f, 0.9f};
        mixer.blockFadeOut = {0.1f, 0.2f, 0.9f};
    }
    // Three blocks replace two, so they can't be swapped in place. The event's old blocks are
    // taken out, event 1's block moves to the front, and the new ones are appended in order.
    std::vector<CachedAudio> three;
    three.push_back(Ramp(0, 2, 50, 0.0f));
    three.push_back(Ramp(0, 3, 50, 0.0f));
    three.push_back(Ramp(0, 4, 50, 0.0f));
    mixer.SwapEventBlocks(0, std::move(three), {{0.3f, 0.31f}, {0.4f, 0.41f}});
    ASSERT_EQ(mixer.blocks.size(), 4u);
    EXPECT_EQ(mixer.blocks[0].uid, 9);
    EXPECT_EQ(mixer.blocks[1].uid, 2);
    EXPECT_EQ(mixer.blocks[1].eqTargetGen, 3); // EQ found by uid among the removed
    EXPECT_EQ(mixer.blocks[3].uid, 4);
    // The surviving block's fade moves with it to index 0. The two given pairs go to the first two
    // new blocks, and the third gets the defaults, 0.04 s in and 0.05 s out.
    const std::vector<float> in{0.9f, 0.3f, 0.4f, 0.04f};
    EXPECT_EQ(mixer.blockFadeIn, in);
    EXPECT_FLOAT_EQ(mixer.blockFadeOut[3], 0.05f);
    EXPECT_EQ(mixer.blockCount, 4);
}

TEST_F(CacheBuild, EventUpdateReplacesOnlyThatEvent)
{
    const std::string path = SineFile("u.wav", 220.0, 0.2, 0.5);
    MakeSession(path, 3, 2);
    RebuildCache();
    const float* other = mixer.blocks[0].left.data();
    eng.results[2].sourceDuration = 0.1f; // event 1, first layer
    eng.results[2].duration = 0.1f;
    IncrementalCacheEvent(1);
    // Asking twice must queue the event once, or it would be rendered twice.
    IncrementalCacheEvent(1);
    {
        std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
        EXPECT_EQ(g_pendingEventCache, std::vector<int>{1});
    }
    IncrementalCacheEvent(7); // not an event
    IncrementalCacheEventNow(1);
    ASSERT_EQ(mixer.blocks.size(), 6u);
    EXPECT_EQ(mixer.blocks[0].left.data(), other); // the rest is moved, not rendered
    EXPECT_TRUE(mixer.cacheReady);
    int shortOnes = 0;
    for (const CachedAudio& b : mixer.blocks)
        if (b.eventIndex == 1 && b.frames == kRate / 10)
            shortOnes++;
    EXPECT_EQ(shortOnes, 1);
    ValidateAndRepairCache();
    EXPECT_FALSE(ui.pendingCacheRebuild.load());
}

namespace {

// What a buffer rendered while an event's new audio is being read heard.
struct MidRender {
    std::string path; // the hook renders when this file is opened
    int buffers = 0;
    bool ready = true;
    float loudest = 0.0f;
};
// Kept at namespace scope because the open hook is a plain function pointer and can carry no state
// of its own.
MidRender s_midRender;

void RenderWhileOpening(const std::string& path)
{
    if (path != s_midRender.path)
        return;
    std::vector<float> l(512), r(512);
    // Renders from inside the opening call, so the buffer hears the mixer as it stands in the
    // middle of the event's update, before the new blocks are swapped in.
    mixer.Render(l.data(), r.data(), 512);
    s_midRender.buffers++;
    // Once false it stays false, so a single buffer that found the cache not ready is enough to
    // fail the test.
    s_midRender.ready = s_midRender.ready && mixer.cacheReady.load();
    for (float v : l)
        s_midRender.loudest = std::max(s_midRender.loudest, std::fabs(v));
}

} // namespace

// A re-render after a landing (or any event edit) renders the event's new
// audio while the cache plays on: the other events, and the event itself
// until its new blocks are swapped in.
TEST_F(CacheBuild, TheCachePlaysOnWhileAnEventRendersAgain)
{
    const std::string path = SineFile("p.wav", 220.0, 0.5, 0.5);
    const std::string other = SineFile("p2.wav", 330.0, 0.5, 0.5);
    MakeSession(path, 3, 1);
    RebuildCache();
    ASSERT_EQ(mixer.blocks.size(), 3u);
    const float* untouched = mixer.blocks[0].left.data();
    mixer.playing = true;
    // Frame 2400 is 0.05 s into a block of 0.2 s, past its 0.01 s fade-in, so a buffer of 512
    // frames holds more than two periods of the 220 Hz tone at full level.
    mixer.pendingSeek = kRate / 20; // inside event 0's block

    eng.results[2].filepath = other; // event 2 recast
    eng.results[2].fileId.clear();
    s_midRender = MidRender();
    s_midRender.path = other;
    {
        OpenHook hook(&RenderWhileOpening);
        IncrementalCacheEventNow(2);
    }
    mixer.playing = false;
    // If the hook never ran, the ready flag would still have its initial true and prove nothing.
    ASSERT_GE(s_midRender.buffers, 1) << "the new file was read";
    EXPECT_TRUE(s_midRender.ready) << "the cache stays ready while the event renders";
    EXPECT_GT(s_midRender.loudest, 0.05f) << "event 0 was heard meanwhile";

    ASSERT_EQ(mixer.blocks.size(), 3u);
    EXPECT_EQ(mixer.blocks[0].left.data(), untouched);
    int recast = 0;
    for (const CachedAudio& b : mixer.blocks)
        if (b.eventIndex == 2 && b.uid == eng.results[2].uid)
            recast++;
    EXPECT_EQ(recast, 1);
    EXPECT_TRUE(mixer.cacheReady);
    ValidateAndRepairCache();
    EXPECT_FALSE(ui.pendingCacheRebuild.load());
}

TEST_F(CacheBuild, ValidationFindsBrokenAndOrphanedBlocks)
{
    const std::string path = SineFile("v.wav", 220.0, 0.2, 0.5);
    MakeSession(path, 2, 1);
    RebuildCache();
    ValidateAndRepairCache();
    EXPECT_FALSE(ui.pendingCacheRebuild.load());

    mixer.blocks[1].eventIndex = 5; // not an event
    ValidateAndRepairCache();
    EXPECT_TRUE(ui.pendingCacheRebuild.load());

    ui.pendingCacheRebuild = false;
    // The index is repaired and the flag cleared first, so the second request can only come from
    // the missing block.
    mixer.blocks[1].eventIndex = 1;
    mixer.blocks.pop_back(); // its result is orphaned
    ValidateAndRepairCache();
    EXPECT_TRUE(ui.pendingCacheRebuild.load());
}

TEST(CachedBlockAutomation, GainAt)
{
    CachedAudio b;
    b.duration = 2.0f;
    EXPECT_FLOAT_EQ(b.AutomationGainAt(1.0f, true), 1.0f);

    float curve[256];
    for (int i = 0; i < 256; i++)
        curve[i] = (float)i / 255.0f;
    // The block keeps a pointer to the curve, not a copy, so the array must outlive its use here.
    b.automation = curve;
    b.automationCount = 256;
    b.automationScale = 1.0f;
    EXPECT_FLOAT_EQ(b.AutomationGainAt(0.0f, false), 0.3f); // lifted floor
    // 1 s of 2 s falls at position 127.5 of the ramp, which reads 0.5. The lifted range maps that
    // to 0.3 + 0.7 * 0.5 = 0.65, while the full range below gives 0.5 itself.
    EXPECT_NEAR(b.AutomationGainAt(1.0f, false), 0.3f + 0.7f * 0.5f, 1e-5f);
    b.automationFullRange = true;
    EXPECT_NEAR(b.AutomationGainAt(1.0f, false), 0.5f, 1e-5f);
    EXPECT_FLOAT_EQ(b.AutomationGainAt(-3.0f, false), 0.0f);
    // NaN reads as the start of the curve, just as a negative time does, while a time past the end
    // holds the last value. No time may index outside the curve.
    EXPECT_FLOAT_EQ(b.AutomationGainAt(std::nanf(""), false), 0.0f);
    EXPECT_FLOAT_EQ(b.AutomationGainAt(99.0f, false), 1.0f);
    b.automationScale = 4.0f;
    EXPECT_FLOAT_EQ(b.AutomationGainAt(1.0f, false), 1.0f); // clamped

    // Without automation: the intensity curve, the fill gain over its span and
    // the declutter curve only when asked.
    b.automation = nullptr;
    b.hasIntensity = true;
    std::fill(std::begin(b.intensityCurve), std::end(b.intensityCurve), 0.5f);
    b.hasFillGain = true;
    std::fill(std::begin(b.fillGainCurve), std::end(b.fillGainCurve), 0.5f);
    b.fillGainCurve[127] = 1.0f;
    b.fillGainSpan = 4.0f;
    b.hasDeconGain = true;
    std::fill(std::begin(b.deconGainCurve), std::end(b.deconGainCurve), 0.5f);
    // The curves multiply: intensity 0.5 times fill 0.5 is 0.25, and the declutter curve halves
    // that to 0.125 when asked for.
    EXPECT_FLOAT_EQ(b.AutomationGainAt(1.0f, false), 0.25f);
    EXPECT_FLOAT_EQ(b.AutomationGainAt(1.0f, true), 0.125f);
    EXPECT_FLOAT_EQ(b.AutomationGainAt(4.0f, false), 0.5f); // span end reached only at 4 s
    b.duration = 0.0f;
    // A block of zero length has no position on its curves, so it plays at unity even with all of
    // them switched on.
    EXPECT_FLOAT_EQ(b.AutomationGainAt(1.0f, true), 1.0f);
}

TEST_F(CacheBuild, AskingFromInsideABlockingJobRendersAtOnce)
{
    const std::string path = SineFile("j.wav", 220.0, 0.2, 0.5);
    MakeSession(path, 2, 1);
    RecordUIThread();
    ui.busyRunning = true;
    // The call comes from a thread other than the recorded UI thread while a job is running, so it
    // counts as part of that job and must render before it returns instead of queueing.
    std::thread job([] { IncrementalCacheEvent(1); });
    job.join();
    IncrementalCacheEvent(0); // the UI thread only queues while the job runs
    ui.busyRunning = false;
    // The recorded id is cleared so that later tests don't run with this thread marked as the UI
    // thread.
    g_uiThreadId = std::thread::id();
    // No full build ran, so the one block here is the one the job's thread rendered; event 0 is
    // still only queued.
    ASSERT_EQ(mixer.blocks.size(), 1u);
    EXPECT_EQ(mixer.blocks[0].eventIndex, 1);
    std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
    EXPECT_EQ(g_pendingEventCache, std::vector<int>{0});
}

TEST_F(CacheBuild, QueuedEventsBecomeOneLoadingJob)
{
    const std::string path = SineFile("q.wav", 220.0, 0.2, 0.5);
    MakeSession(path, 3, 1);
    ui.playhead = 2.0f;
    IncrementalCacheEvent(2);
    IncrementalCacheEvent(0);
    ui.exportRunning = true;
    ProcessPendingEventCache(); // waits while an export runs
    EXPECT_FALSE(ui.busyRunning.load());
    ui.exportRunning = false;
    // Both are reset so that the values checked after the job must have been set by it.
    mixer.pendingSeek = 0;
    mixer.reverbReset = false;
    ProcessPendingEventCache();
    EXPECT_STREQ(ui.busyLabel, "Loading audio\u2026");
    {
        std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
        // The queue is emptied when the job is started, not when it ends, so an edit made in
        // between can queue its event again.
        EXPECT_TRUE(g_pendingEventCache.empty());
    }
    FinishBusyJobForTest();
    ASSERT_EQ(mixer.blocks.size(), 2u);
    // The blocks follow the order of the requests, 2 before 0, not the order of the events.
    EXPECT_EQ(mixer.blocks[0].eventIndex, 2);
    EXPECT_EQ(mixer.blocks[1].eventIndex, 0);
    // The playhead of 2 s at 48000 frames a second is frame 96000: the job sends the mixer back to
    // where the UI stands.
    EXPECT_EQ(mixer.pendingSeek.load(), 96000);
    EXPECT_TRUE(mixer.reverbReset.load());
    EXPECT_TRUE(ui.pendingCacheRebuild.load()); // event 1 has no block yet

    // The deferred rebuild renders everything.
    ui.pendingCacheRebuild = false;
    RebuildCacheAsync("Updating audio\u2026", false);
    FinishBusyJobForTest();
    EXPECT_EQ(mixer.blocks.size(), 3u);
    ValidateAndRepairCache();
    EXPECT_FALSE(ui.pendingCacheRebuild.load());
}
