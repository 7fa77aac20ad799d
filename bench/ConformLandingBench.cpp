#include "audio/cache/AudioMixerState.h"
#include "bench/BenchProcess.h"
#include "bench/CacheHoldProbe.h"
#include "conform/ConformLanding.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "model/Undo.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Landing a conform once its new picture plays: the undo step with the old
// picture, the room for the copies (the old list kept for the blocks), the
// move without the mixer's cache mutex, the history entry, the review and
// its counts and, for a built session with one block per result, the cache
// re-sync (resync_ms), which publishes where the blocks play by a pointer
// swap and withdraws it by another (locked_ms: the longer of the two holds).
// A stand-in audio thread measures how long it could not take the mutex:
// held_ms is the longest such stretch of a landing, resync_held_ms the
// longest within the re-sync; a stretch in which the probe itself was mostly
// off its core is left out of them and shown as worst_unwatched_ms. 10,000
// events with five results each and 200 scenes over a two-hour picture at 24
// fps whose new cut moves, trims, drops and inserts shots (one event in ten a
// scene's bed, whose results are made again, so the re-sync leaves their
// 5,000 blocks for the re-render). Untitled, so no snapshot is written.
// Pinned to two cores. Goal: the audio thread never kept from a buffer.
// Measured on the shared 15-core build machine under a load of 32: at 10,000
// events with 50,000 blocks the landing 138 ms, the re-sync 46 ms, holds of
// 0.13-0.19 us, the probe's longest wait 0.007 ms; without blocks 53 ms, a
// longest wait of 0.28 ms (the re-laid curves copied under the mutex, which
// no longer happens without blocks); at 1,000 events 22 ms, no wait seen.
// Before (the apply under the mutex, the re-sync in half-millisecond slices),
// under a load of 2: the move 1.7-3.2 ms under the mutex, the re-sync 38-44
// ms in holds of 0.5-1 ms, once 16 ms.
namespace {

constexpr double kLbOff = 3600.0;

PictureConform::ConformMap LbMap()
{
    using PictureConform::Region;
    PictureConform::ConformMap m;
    m.fps = PictureConform::Rational{24, 1};
    const int32_t shot = 432, shots = 400;
    m.oldMovie.frames = shot * shots;
    m.oldMovie.file = "old.mov";
    m.newMovie.file = "new.mov";
    int32_t at = 0;
    for (int32_t k = 0; k < shots; ++k) {
        const int32_t s = k == 100 ? 101 : k == 101 ? 100 : k;
        if (s % 9 == 4)
            continue;
        Region r;
        const int32_t trim = s % 13 == 6 ? 5 : 0;
        r.oldStart = s * shot + trim;
        r.oldEnd = (s + 1) * shot;
        r.newStart = at;
        r.newEnd = at + (r.oldEnd - r.oldStart);
        r.offset = r.newStart - r.oldStart;
        r.strongFrames = r.newEnd - r.newStart;
        m.regions.push_back(r);
        at = r.newEnd;
        if (s % 17 == 3) {
            Region n;
            n.type = Region::New;
            n.newStart = at;
            n.newEnd = at + 24;
            m.regions.push_back(n);
            at = n.newEnd;
        }
    }
    m.newMovie.frames = at;
    m.oldFrameRegion.assign((size_t)m.oldMovie.frames, -1);
    m.oldFrameReused.assign((size_t)m.oldMovie.frames, 0);
    for (size_t i = 0; i < m.regions.size(); ++i)
        if (m.regions[i].type == Region::Matched)
            for (int32_t o = m.regions[i].oldStart; o < m.regions[i].oldEnd; ++o)
                m.oldFrameRegion[(size_t)o] = (int32_t)i;
    for (int32_t o = 0; o < m.oldMovie.frames;) {
        if (m.oldFrameRegion[(size_t)o] >= 0) {
            ++o;
            continue;
        }
        int32_t e = o;
        while (e < m.oldMovie.frames && m.oldFrameRegion[(size_t)e] < 0)
            ++e;
        m.removed.push_back({o, e});
        o = e;
    }
    return m;
}

void LbSession(int32_t events, int32_t layers = 5)
{
    std::mt19937 rng(11);
    const double length = 7200.0;
    eng.scenes.clear();
    for (int32_t i = 0; i < 200; ++i) {
        Scene sc;
        std::snprintf(sc.name, sizeof sc.name, "Scene %d", i + 1);
        sc.inTime = (float)(kLbOff + length * i / 200.0);
        sc.outTime = (float)(kLbOff + length * (i + 1) / 200.0);
        eng.scenes.push_back(sc);
    }
    std::vector<SyncEvent> list;
    LayerList results;
    list.reserve((size_t)events + (size_t)events / 2);
    std::uniform_real_distribution<double> when(0.0, length);
    for (int32_t i = 0; i < events; ++i) {
        SyncEvent e;
        const bool bed = i % 10 == 0;
        const bool linked = bed || i % 10 == 1;
        const int32_t scene = (int32_t)(rng() % 200);
        e.shape = bed ? ShapeType::Bed : ShapeType::Spot;
        e.sceneLink = linked ? scene : -1;
        e.time = linked ? eng.scenes[(size_t)scene].inTime : (float)(kLbOff + when(rng));
        e.duration = linked ? eng.scenes[(size_t)scene].outTime - eng.scenes[(size_t)scene].inTime : 2.0f;
        list.push_back(e);
        for (int32_t k = 0; k < layers; ++k) {
            ResultBlock r;
            r.eventIdx = i;
            r.startTime = e.time + 0.1f * k;
            r.duration = 1.0f;
            results.push_back(r);
        }
    }
    eng.events = std::move(list);
    eng.results = std::move(results);
}

void LbDropBlocks()
{
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks = std::vector<CachedAudio>();
        mixer.blockFadeIn.clear();
        mixer.blockFadeOut.clear();
        mixer.blockCount = 0;
    }
    std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
    g_pendingEventCache.clear();
}

void BM_ConformLanding(benchmark::State& state)
{
    BenchTwoCores pin(true);
    const PictureConform::ConformMap map = LbMap();
    double total = 0.0, locked = 0.0, worstLocked = 0.0, resync = 0.0;
    double held = 0.0, worstHeld = 0.0, resyncHeld = 0.0, worstResyncHeld = 0.0, worstUnwatched = 0.0;
    CacheHoldProbe probe;
    int64_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ClearUndoHistory();
        eng.conformHistory.clear();
        LbSession((int32_t)state.range(0));
        LbDropBlocks();
        eng.built = state.range(1) != 0;
        if (eng.built)
            BenchBlockPerResult(true);
        ui.projectPath.clear();
        g_conformPending = ConformPending();
        g_conformPending.valid = true;
        g_conformPending.kind = ConformPending::Conformed;
        g_conformPending.map = map;
        g_conformPending.oldPath = "/movies/old.mov";
        g_conformPending.newPicture = "/movies/new.mov";
        g_conformPending.oldOffset = kLbOff;
        g_conformPending.newOffset = kLbOff;
        probe.Start();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        ConformOnPictureSwapped(true);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double end = CacheHoldProbe::Now();
        state.PauseTiming();
        probe.Stop();
        const double h = probe.LongestFrom(0.0);
        worstUnwatched = std::max(worstUnwatched, probe.LongestFrom(0.0, false));
        const double rh = probe.LongestFrom(end - g_conformLastResyncMs * 1e-3);
        held += h;
        worstHeld = std::max(worstHeld, h);
        resyncHeld += rh;
        worstResyncHeld = std::max(worstResyncHeld, rh);
        state.ResumeTiming();
        total += s;
        locked += g_conformLastLockedMs;
        worstLocked = std::max(worstLocked, g_conformLastLockedMs);
        ++runs;
        // The re-sync holds the mutex for its pass over the blocks.
        resync += g_conformLastResyncMs;
    }
    state.counters["total_ms"] = runs ? total / (double)runs * 1e3 : 0.0;
    state.counters["locked_ms"] = runs ? locked / (double)runs : 0.0;
    state.counters["worst_locked_ms"] = worstLocked;
    state.counters["resync_ms"] = runs ? resync / (double)runs : 0.0;
    state.counters["held_ms"] = runs ? held / (double)runs : 0.0;
    state.counters["worst_held_ms"] = worstHeld;
    state.counters["resync_held_ms"] = runs ? resyncHeld / (double)runs : 0.0;
    state.counters["worst_resync_held_ms"] = worstResyncHeld;
    state.counters["worst_unwatched_ms"] = worstUnwatched;
    state.counters["events_after"] = (double)eng.events.size();
    double load = 0.0;
    if (getloadavg(&load, 1) == 1)
        state.counters["load"] = load;
    LbDropBlocks();
    eng.built = false;
    ClearUndoHistory();
    eng.events = std::vector<SyncEvent>();
    eng.results = LayerList();
    eng.scenes.clear();
    eng.conformHistory.clear();
}

// A landing with the audio side on a core of its own and every core it uses
// loaded by a spinning thread, the figures of the goal: in one landing a
// stand-in audio thread (CacheHoldProbe) at a real-time priority reports its
// longest wait for the cache mutex (probe_worst_ms, goal under 1 ms; a
// stretch in which it was off its core is shown apart as
// probe_unwatched_ms), in the next the program's stereo render at real time
// (512 frames a buffer) counts the buffers it played silent for want of the
// mutex (render_silent, goal 0), its buffers, those it finished late and its
// longest. The session is the one above, built (one lean block a result),
// the landing on two cores and the audio thread on a third, with a hog on
// all three. realtime is 1 when the system granted the audio threads
// SCHED_FIFO.
// Measured on the shared 15-core build machine under a load of 23-28, the
// code before this re-sync (the apply under an EventsPushGuard, the re-sync
// in half-millisecond slices) in brackets, same bench and load: 10,000 x 5
// (50,000 blocks): probe 0 ms [20-28 ms], 0 of 54 buffers silent [19 of 86,
// 24 of 98], landing 130 ms [242-282]; 50,000 x 5 (250,000 blocks): probe 0
// ms [81, and 60 unwatched], 0 of 613 silent [177 of 24,881], landing 1.5 s
// [58 s, the sliced pass waiting behind the render's buffers]; 50,000 x 1:
// probe 0.006 ms [39], 0 of 99 silent [25 of 139]. At 250,000 blocks the
// render itself takes 67-98 ms a 512-frame buffer, before and after (its pass
// over every block), so nearly every buffer is late there either way. On
// three cores idle at the start under a load of 11-13: the probe 0 ms at all
// three sizes, no buffer silent (68, 1,489 and 108 buffers).
void BM_ConformLandingUnderLoad(benchmark::State& state)
{
    BenchTwoCores pin(true);
    const int audioCore = BenchCoreBeside(pin);
    if (audioCore < 0 || BenchCores().cores.size() < 2) {
        state.SkipWithError("three cores are needed");
        return;
    }
    // The landing's two cores, then the audio thread's.
    std::vector<int> cores = BenchCores().cores;
    cores.push_back(audioCore);
    const PictureConform::ConformMap map = LbMap();
    const int32_t events = (int32_t)state.range(0), layers = (int32_t)state.range(1);
    double probeWorst = 0.0, probeUnwatched = 0.0, landing = 0.0, resync = 0.0, longestHold = 0.0;
    double renderLongest = 0.0;
    int64_t silent = 0, buffers = 0, late = 0, calls = 0;
    bool realtime = true;
    int64_t runs = 0;
    const auto prepare = [&] {
        ClearUndoHistory();
        eng.conformHistory.clear();
        LbSession(events, layers);
        LbDropBlocks();
        eng.built = true;
        BenchBlockPerResult(true, true);
        ui.projectPath.clear();
        g_conformPending = ConformPending();
        g_conformPending.valid = true;
        g_conformPending.kind = ConformPending::Conformed;
        g_conformPending.map = map;
        g_conformPending.oldPath = "/movies/old.mov";
        g_conformPending.newPicture = "/movies/new.mov";
        g_conformPending.oldOffset = kLbOff;
        g_conformPending.newOffset = kLbOff;
    };
    const auto land = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        ConformOnPictureSwapped(true);
        landing += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        resync += g_conformLastResyncMs;
        longestHold = std::max(longestHold, g_conformLastLockedMs);
    };
    for (auto _ : state) {
        state.PauseTiming();
        prepare();
        {
            CacheHoldProbe probe;
            BenchCoreHogs hogs(cores);
            probe.Start(cores[2], true);
            land();
            probe.Stop();
            realtime = realtime && probe.realtimeSet.load();
            probeWorst = std::max(probeWorst, probe.LongestFrom(0.0));
            probeUnwatched = std::max(probeUnwatched, probe.LongestFrom(0.0, false));
        }
        prepare();
        {
            BenchRealTimeRender render;
            BenchCoreHogs hogs(cores);
            render.Start(cores[2], true);
            // A few buffers before the landing, so the render plays into it.
            while (render.buffers.load() < 4)
                std::this_thread::yield();
            land();
            const int64_t at = render.buffers.load();
            while (render.buffers.load() < at + 4)
                std::this_thread::yield();
            render.Stop();
            realtime = realtime && render.realtimeSet.load();
            silent += (int64_t)render.Dropouts();
            calls += (int64_t)render.Calls();
            buffers += render.buffers.load();
            late += render.late.load();
            renderLongest = std::max(renderLongest, render.longestMs);
        }
        ++runs;
        state.ResumeTiming();
    }
    const double n = runs > 0 ? (double)(2 * runs) : 1.0;
    state.counters["probe_worst_ms"] = probeWorst;
    state.counters["probe_unwatched_ms"] = probeUnwatched;
    state.counters["render_silent"] = (double)silent;
    state.counters["render_calls"] = (double)calls;
    state.counters["render_buffers"] = (double)buffers;
    state.counters["render_late"] = (double)late;
    state.counters["render_longest_ms"] = renderLongest;
    state.counters["landing_ms"] = landing / n;
    state.counters["resync_ms"] = resync / n;
    state.counters["longest_hold_ms"] = longestHold;
    state.counters["realtime"] = realtime ? 1.0 : 0.0;
    state.counters["blocks"] = (double)mixer.blocks.size();
    double load = 0.0;
    if (getloadavg(&load, 1) == 1)
        state.counters["load"] = load;
    state.SetLabel("landing on cores " + pin.cores + ", audio on core " + std::to_string(cores[2]) +
                   ", a hog on each");
    LbDropBlocks();
    eng.built = false;
    ClearUndoHistory();
    eng.events = std::vector<SyncEvent>();
    eng.results = LayerList();
    eng.scenes.clear();
    eng.conformHistory.clear();
}

} // namespace

// Arguments: events, and whether the session is built (one block a result).
BENCHMARK(BM_ConformLanding)
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
// Arguments: events, and layers (one block each) an event.
BENCHMARK(BM_ConformLandingUnderLoad)
    ->Args({10000, 5})
    ->Args({50000, 5})
    ->Args({50000, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
