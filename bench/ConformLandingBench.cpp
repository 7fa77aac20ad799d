#include "bench/BenchProcess.h"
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
#include <random>
#include <string>
#include <vector>

// Landing a conform once its new picture plays: the undo step with the old
// picture, the room for the copies, the move under the mixer's cache mutex,
// the history entry, the review and its counts. 10,000 events with five
// results each and 200 scenes over a two-hour picture at 24 fps whose new
// cut moves, trims, drops and inserts shots (one event in ten a scene's bed).
// Untitled, so no snapshot is written. Pinned to two cores. Goal: the time
// under the mutex (locked_ms) within one 8.3 ms frame.
// Measured on the shared 8-core build machine under a load of 17-18: at
// 1,000 events 1.1 ms under the mutex, 8.8 ms in all; at 10,000 events
// 9.2 ms under the mutex (worst 13.7 ms; the move alone, BM_ConformApply,
// 7.7 ms in the same run), 58 ms in all, most of it the undo step's first
// copy of every event and result.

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

void LbSession(int32_t events)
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
    std::vector<ResultBlock> results;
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
        for (int32_t k = 0; k < 5; ++k) {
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

void BM_ConformLanding(benchmark::State& state)
{
    BenchTwoCores pin(true);
    const PictureConform::ConformMap map = LbMap();
    double total = 0.0, locked = 0.0, worstLocked = 0.0;
    int64_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ClearUndoHistory();
        eng.conformHistory.clear();
        LbSession((int32_t)state.range(0));
        ui.projectPath.clear();
        g_conformPending = ConformPending();
        g_conformPending.valid = true;
        g_conformPending.kind = ConformPending::Conformed;
        g_conformPending.map = map;
        g_conformPending.oldPath = "/movies/old.mov";
        g_conformPending.newPicture = "/movies/new.mov";
        g_conformPending.oldOffset = kLbOff;
        g_conformPending.newOffset = kLbOff;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        ConformOnPictureSwapped(true);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total += s;
        locked += g_conformLastLockedMs;
        worstLocked = std::max(worstLocked, g_conformLastLockedMs);
        ++runs;
    }
    state.counters["total_ms"] = runs ? total / (double)runs * 1e3 : 0.0;
    state.counters["locked_ms"] = runs ? locked / (double)runs : 0.0;
    state.counters["worst_locked_ms"] = worstLocked;
    state.counters["events_after"] = (double)eng.events.size();
    ClearUndoHistory();
    eng.events = std::vector<SyncEvent>();
    eng.results = std::vector<ResultBlock>();
    eng.scenes.clear();
    eng.conformHistory.clear();
}

} // namespace

BENCHMARK(BM_ConformLanding)->Arg(1000)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);
