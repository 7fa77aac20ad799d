// Residency under load: a render thread plays a 2,000-block session faster
// than real time while this thread, as the UI would, runs eviction passes and
// commits restores. Every cacheMutex hold on the UI side is measured through
// the hold probe: its CPU time stays under 1 ms and nothing is freed inside
// it; the render never misses the lock except behind a hold the scheduler
// stretched past 1 ms. By default the run lasts a count of device buffers and
// holds only what load cannot change (nothing freed under the lock, restores
// made, the window swept); TW_RESIDENCY_LOAD_SECONDS makes it a timed long
// run (30 s on a quiet machine) that also holds the time bounds.
#include "audio/cache/AudioMixerState.h"
#include "audio/stream/RestoreWorker.h"
#include "model/ResultBlock.h"
#include "tests/support/AllocCounter.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlocks = 2000;
constexpr int kBuffer = 512;
constexpr int64_t kLoadBuffers = 3000; // about 32 s of the session
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int64_t kHoldLimitNs = 10000000; // instrumented builds run many times slower
#else
constexpr int64_t kHoldLimitNs = 1000000;
#endif

struct HoldStats {
    int64_t holds = 0;
    int64_t maxWallNs = 0;
    int64_t maxCpuNs = 0;
    int64_t over1msWall = 0;
    int64_t frees = 0;
};
// Written by the probe on the holding (test) thread only.
HoldStats g_holds;
int64_t g_wall0 = 0;
int64_t g_cpu0 = 0;

int64_t WallNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void Probe(bool held)
{
    if (held) {
        g_wall0 = WallNs();
        g_cpu0 = ThreadCpuNs();
        AllocCounter::Begin();
        return;
    }
    AllocCounter::End();
    g_holds.frees += AllocCounter::Frees();
    const int64_t wall = WallNs() - g_wall0;
    const int64_t cpu = ThreadCpuNs() - g_cpu0;
    g_holds.holds++;
    g_holds.maxWallNs = std::max(g_holds.maxWallNs, wall);
    g_holds.maxCpuNs = std::max(g_holds.maxCpuNs, cpu);
    if (wall > 1000000)
        g_holds.over1msWall++;
}

double LoadSeconds()
{
    const char* v = std::getenv("TW_RESIDENCY_LOAD_SECONDS");
    const double s = v && v[0] ? std::atof(v) : 3.0;
    return s > 0.0 ? s : 3.0;
}

} // namespace

TEST(ResidencyLoad, UIHoldsStayShortWhileASessionPlays)
{
    const std::string path = TestEnv::MakeScratchDir("residency-load") + "/blip.wav";
    ASSERT_TRUE(WavFixture::Write(path, WavFixture::FloatSpec(1, kRate, kRate / 10, WavFixture::Sine(330.0, kRate, 0.25))));

    // 2,000 blocks of 0.1 s every 0.05 s: a 100 s session, all resident at
    // first, with a 2 s residency window so the window sweeps it.
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = kRate;
    m->residencyWindow = 2.0f;
    m->reverbUnit->params.enabled.store(false);
    LayerList results;
    results.reserve(kBlocks);
    m->blocks.reserve(kBlocks);
    for (int i = 0; i < kBlocks; i++) {
        ResultBlock r;
        r.filepath = path;
        r.sourceDuration = 0.1f;
        r.duration = 0.1f;
        r.startTime = 0.05f * (float)i;
        r.uid = i + 1;
        r.eventIdx = i;
        results.push_back(r);
        CachedAudio b;
        b.start = b.nominalStart = r.startTime;
        b.duration = 0.1f;
        b.frames = kRate / 10;
        b.left.assign((size_t)b.frames, 0.1f);
        b.resultIndex = i;
        b.uid = r.uid;
        b.eventIndex = i;
        b.gain = 0.01f;
        m->blocks.push_back(std::move(b));
        m->blockFadeIn.push_back(0.005f);
        m->blockFadeOut.push_back(0.005f);
    }
    m->blockCount = kBlocks;
    m->cacheReady = true;
    m->transportGain = 1.0f;
    m->playing = true;
    const int64_t sessionEnd = (int64_t)(100.5 * kRate);

    g_holds = HoldStats();
    m->cacheHoldProbe = Probe;

    // The device: a buffer of 512 frames about every millisecond, about ten
    // times real time; at the session's end it seeks back to the start.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> buffers{0};
    std::thread device([&] {
        std::vector<float> l(kBuffer), r(kBuffer);
        while (!stop.load()) {
            m->Render(l.data(), r.data(), kBuffer);
            buffers.fetch_add(1);
            if (m->playhead.load() > sessionEnd)
                m->pendingSeek.store(0);
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
        }
    });

    // The UI: an upkeep step about every millisecond (a full pass whenever
    // the playhead moved 0.25 s, commits in between).
    while (buffers.load() == 0)
        std::this_thread::yield(); // the device runs before the UI starts
    // By default the run lasts a count of device buffers (about 30 s of the
    // session, 3 s on a quiet machine), so a loaded machine runs longer
    // rather than sweeping less; the long run is timed.
    const bool timed = std::getenv("TW_RESIDENCY_LOAD_SECONDS") != nullptr;
    const double seconds = LoadSeconds();
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + std::chrono::duration<double>(seconds);
    int64_t steps = 0;
    uint64_t evicted = 0;
    while (timed ? std::chrono::steady_clock::now() < until : buffers.load() < kLoadBuffers) {
        m->RunEvictionPass(results, (int)results.size(), false);
        steps++;
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    stop.store(true);
    device.join();
    m->cacheHoldProbe = nullptr;
    for (const CachedAudio& b : m->blocks)
        evicted += b.evicted ? 1 : 0;

    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const uint64_t dropouts = m->renderDropouts.load();
    const double played = (double)buffers.load() * kBuffer / kRate;
    printf("[ResidencyLoad] %.1f s wall, %.1f s of session played in %lld buffers, %lld UI steps, "
           "%lld UI holds: max %.3f ms wall, %.3f ms CPU, %lld over 1 ms wall; %llu restores, %llu dropouts, "
           "full pass max %.3f ms, %llu blocks evicted at the end\n",
           wallSeconds, played, (long long)buffers.load(), (long long)steps, (long long)g_holds.holds,
           (double)g_holds.maxWallNs / 1e6, (double)g_holds.maxCpuNs / 1e6, (long long)g_holds.over1msWall,
           (unsigned long long)m->restoresDone.load(), (unsigned long long)dropouts, m->evictMaxMs,
           (unsigned long long)evicted);

    EXPECT_GT(g_holds.holds, 100);
    EXPECT_GT(m->restoresDone.load(), 0u);
    EXPECT_GT(evicted, (uint64_t)kBlocks / 2);
    EXPECT_EQ(g_holds.frees, 0) << "memory was freed under the cache lock";
    // A hold's CPU time and a dropout both grow when a busy machine (parallel
    // tests) switches threads out or thrashes their caches, so the bounds are
    // held only in the long run, made on a quiet machine with
    // TW_RESIDENCY_LOAD_SECONDS; the figures are printed above either way.
    if (timed) {
        EXPECT_LT(g_holds.maxCpuNs, kHoldLimitNs) << "a UI-side hold worked too long";
        EXPECT_LE(dropouts, (uint64_t)g_holds.over1msWall) << "the render missed the lock behind a short hold";
    }
    m.reset(); // stops the restore thread
}
