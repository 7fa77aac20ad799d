#include "bench/BenchProcess.h"
#include "conform/ConformApply.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

// Moving a session through a conform map, the step the landing runs under
// the mixer's cache mutex: 1,000, 10,000 and 50,000 events with five results
// each and 200 scenes over a two-hour picture at 24 fps whose new cut moves,
// trims, drops and inserts shots (about one event in ten is a scene's bed,
// so scenes split and beds are re-laid). Pinned to two cores. Goal: well
// under one 8.3 ms frame at 10,000 events.
// Measured on the shared 8-core build machine under a load of 18-25 (a
// virtual machine whose page faults are dear), 200 scenes, 860 events
// parked and about 180 more flagged per 10,000: 1.4 ms at 1,000 events,
// 7.1-7.5 ms at 10,000, 46-56 ms at 50,000 (before signing four events at
// a time, one walk over the results and one resampling per bed: 2.4, 16
// and 98 ms). With no spare capacity in the event list (second argument 1)
// ConformMakeRoom copies the list before the mutex (room_ms, 350 ms at
// 10,000 here) and the step itself stays at about 12 ms; without it the
// first copy of a split scene's bed moved the whole list under the mutex.

namespace {

constexpr double kCaOldOff = 3600.0;

// Old picture: 400 shots of 432 frames. New cut: every 9th shot dropped,
// every 13th trimmed by 5 frames at its head, every 17th followed by 24
// frames of new picture, shots 100 and 101 swapped.
PictureConform::ConformMap CaBenchMap()
{
    using PictureConform::Region;
    PictureConform::ConformMap m;
    m.fps = PictureConform::Rational{24, 1};
    const int32_t shot = 432, shots = 400;
    m.oldMovie.frames = shot * shots;
    std::vector<int32_t> order;
    for (int32_t s = 0; s < shots; ++s)
        order.push_back(s);
    std::swap(order[100], order[101]);
    int32_t at = 0;
    for (int32_t s : order) {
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

struct CaSession {
    std::vector<SyncEvent> events;
    LayerList results;
    std::vector<Scene> scenes;
};

CaSession CaBenchSession(int32_t events)
{
    CaSession s;
    std::mt19937 rng(11);
    const double length = 7200.0;
    for (int32_t i = 0; i < 200; ++i) {
        Scene sc;
        std::snprintf(sc.name, sizeof sc.name, "Scene %d", i + 1);
        sc.inTime = (float)(kCaOldOff + length * i / 200.0);
        sc.outTime = (float)(kCaOldOff + length * (i + 1) / 200.0);
        s.scenes.push_back(sc);
    }
    std::uniform_real_distribution<double> when(0.0, length);
    for (int32_t i = 0; i < events; ++i) {
        SyncEvent e;
        const bool bed = i % 10 == 0;
        const bool linked = bed || i % 10 == 1;
        const int32_t scene = (int32_t)(rng() % 200);
        e.shape = bed ? ShapeType::Bed : ShapeType::Spot;
        e.sceneLink = linked ? scene : -1;
        e.time = linked ? s.scenes[(size_t)scene].inTime : (float)(kCaOldOff + when(rng));
        e.duration = linked ? s.scenes[(size_t)scene].outTime - s.scenes[(size_t)scene].inTime : 2.0f;
        s.events.push_back(e);
        for (int32_t k = 0; k < 5; ++k) {
            ResultBlock r;
            r.eventIdx = i;
            r.startTime = e.time + 0.1f * k;
            r.duration = 1.0f;
            s.results.push_back(r);
        }
    }
    return s;
}

void BM_ConformApply(benchmark::State& state)
{
    BenchTwoCores pin(true);
    const PictureConform::ConformMap map = CaBenchMap();
    const CaSession session = CaBenchSession((int32_t)state.range(0));
    double seconds = 0.0, worst = 0.0, room = 0.0;
    int64_t runs = 0;
    ConformApplyResult last;
    for (auto _ : state) {
        state.PauseTiming();
        // A loaded session's list grew by appending and has room to spare;
        // with none (second argument 1) the first copy of a re-laid bed
        // moves the whole list.
        eng.events = std::vector<SyncEvent>();
        if (state.range(1) == 0)
            eng.events.Edit().reserve(session.events.size() + session.events.size() / 2);
        eng.events.Edit().insert(eng.events.Edit().end(), session.events.begin(), session.events.end());
        eng.results = session.results;
        eng.scenes = session.scenes;
        // The room for the copies is made before the cache mutex is taken:
        // timed apart.
        const auto r0 = std::chrono::steady_clock::now();
        ConformPrep prep = ConformMakeRoom(map, kCaOldOff, kCaOldOff);
        room += std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
        state.ResumeTiming();
        float in = 0.0f, out = 0.0f;
        const auto t0 = std::chrono::steady_clock::now();
        last = ConformApplyToSession(map, kCaOldOff, kCaOldOff, in, out, false,
                                     [](double t) { return std::to_string((int64_t)t); }, &prep);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        seconds += s;
        worst = std::max(worst, s);
        ++runs;
    }
    state.counters["ms"] = runs ? seconds / (double)runs * 1e3 : 0.0;
    state.counters["worst_ms"] = worst * 1e3;
    state.counters["room_ms"] = runs ? room / (double)runs * 1e3 : 0.0;
    state.counters["split"] = last.scenesSplit;
    state.counters["events_after"] = (double)eng.events.size();
    eng.events = std::vector<SyncEvent>();
    eng.results = LayerList();
    eng.scenes.clear();
}

} // namespace

BENCHMARK(BM_ConformApply)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({50000, 0})
    ->Args({10000, 1})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
