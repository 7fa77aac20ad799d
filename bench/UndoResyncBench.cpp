// Undo on a built session: 5,000 events and 50,000 layers with one cached
// block each (overviews, no samples), so the step re-syncs the block cache,
// taking the mixer's cache mutex in slices of half a millisecond. Edit 0
// nudges one event and its layers (every block is kept and re-seated); edit 1
// replaces the layers of the second event by one alloy layer, so its undo
// drops that layer's block near the start of the cache and every later block
// moves down. Reports the wall time of the undo, the longest stretch a
// stand-in audio thread could not take the mutex (held_ms; a stretch in
// which the probe was itself mostly off its core is left out and shown as
// worst_unwatched_ms) and the machine's load.
// Measured on the shared 15-core build machine under a load of 2, three runs
// alternating with the re-sync that held the mutex for its whole pass (in
// brackets): edit 0 9.4-10.5 ms a step, 0.5-0.7 ms held [8.9-10.9, 2.7-3.4];
// edit 1 31.5-33.3 ms, 0.5-0.7 ms held, worst 1.0 [31.4-32.9, 22.3 held,
// worst 23.6, nearly all of it moving the 50,000 blocks after the dropped one
// down, 3.4 KB each]. Under a load of 18-20 before: edit 0 6.7-7.0 ms held,
// edit 1 30-36 ms held. Before the blocks kept their overview's peak:
// 160-176 ms and 171-213 ms held.
#include "audio/cache/AudioMixerState.h"
#include "bench/CacheHoldProbe.h"
#include "model/Engine.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

void UrSession(int events, int layers)
{
    ClearUndoHistory();
    eng.events.clear();
    eng.results.clear();
    eng.events.reserve(events);
    for (int i = 0; i < events; i++) {
        SyncEvent ev;
        ev.ApplyShape(ShapeType::Spot, 0.5f);
        ev.time = (float)i * 0.5f;
        eng.events.push_back(std::move(ev));
    }
    eng.results.reserve(layers);
    for (int i = 0; i < layers; i++) {
        ResultBlock r;
        r.eventIdx = i / (layers / events);
        r.name = "door_slam_" + std::to_string(i) + ".wav";
        r.filepath = "/library/doors/" + r.name;
        r.startTime = eng.events.View()[(size_t)r.eventIdx].time + (float)(i % 10) * 0.01f;
        r.duration = 1.0f;
        eng.results.push_back(std::move(r));
    }
}

void UrEdit(int kind)
{
    const int e = 1;
    const LayerList& layers = eng.results.View();
    if (kind == 0) {
        eng.events[(size_t)e].time += 0.25f;
        for (size_t i = 0; i < layers.size(); i++)
            if (layers[i].eventIdx == e)
                eng.results[i].startTime += 0.25f;
        return;
    }
    auto first = std::find_if(layers.begin(), layers.end(), [e](const ResultBlock& r) { return r.eventIdx == e; });
    ResultBlock merged = *first;
    merged.uid = g_nextResultUid.fetch_add(1);
    merged.procMode = ProcMode::Alloy;
    auto last = std::find_if(first, layers.end(), [e](const ResultBlock& r) { return r.eventIdx != e; });
    const auto at = eng.results.erase(first, last);
    eng.results.insert(at, merged);
    eng.events[(size_t)e].alloy = !eng.events[(size_t)e].alloy;
}

void BM_UndoBuilt(benchmark::State& state)
{
    const int kind = (int)state.range(2);
    double step = 0.0, held = 0.0, worstHeld = 0.0, worstUnwatched = 0.0;
    CacheHoldProbe probe;
    for (auto _ : state) {
        state.PauseTiming();
        UrSession((int)state.range(0), (int)state.range(1));
        eng.built = true;
        PushUndo();
        UrEdit(kind);
        BenchBlockPerResult(false);
        {
            std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
            g_pendingEventCache.clear();
        }
        probe.Start();
        state.ResumeTiming();
        const double t0 = CacheHoldProbe::Now();
        Undo();
        step += CacheHoldProbe::Now() - t0;
        state.PauseTiming();
        probe.Stop();
        const double h = probe.LongestFrom(0.0);
        worstUnwatched = std::max(worstUnwatched, probe.LongestFrom(0.0, false));
        held += h;
        worstHeld = std::max(worstHeld, h);
        state.ResumeTiming();
    }
    const double runs = (double)state.iterations();
    state.counters["step_ms"] = step / runs * 1e3;
    state.counters["held_ms"] = held / runs;
    state.counters["worst_held_ms"] = worstHeld;
    state.counters["worst_unwatched_ms"] = worstUnwatched;
    double load = 0.0;
    if (getloadavg(&load, 1) == 1)
        state.counters["load"] = load;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks = std::vector<CachedAudio>();
        mixer.blockFadeIn.clear();
        mixer.blockFadeOut.clear();
        mixer.blockCount = 0;
    }
    {
        std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
        g_pendingEventCache.clear();
    }
    eng.built = false;
    ClearUndoHistory();
    eng.events = std::vector<SyncEvent>();
    eng.results = LayerList();
}

} // namespace

BENCHMARK(BM_UndoBuilt)
    ->ArgNames({"events", "layers", "edit"})
    ->Args({5000, 50000, 0})
    ->Args({5000, 50000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
