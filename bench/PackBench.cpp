// Packing one bus into rows, which runs for every bus after each build and
// layout change on the UI thread. Items are layers: the time per layer should
// stay flat as the session grows.
#include "casting/PackBus.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// A reel at constant density, whatever its length: an event every `gap`
// seconds on average with one to six layers of 0.5 to 4.5 s; one event in
// twenty is a hero and one in five carries stored rows. A gap of 1 s packs
// into about 25 rows, 0.5 s (a dense action reel) into about 46.
void Session(int layers, float gap, std::vector<SyncEvent>& events, LayerList& results)
{
    uint32_t seed = 99;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    events.clear();
    results.clear();
    float t = 0.0f;
    while ((int)results.size() < layers) {
        SyncEvent ev;
        ev.hero = next(20) == 0;
        const bool stored = next(5) == 0;
        const int ei = (int)events.size();
        events.push_back(ev);
        t += (float)next(1000) * 0.002f * gap;
        const int count = 1 + (int)next(6);
        for (int k = 0; k < count && (int)results.size() < layers; k++) {
            ResultBlock r;
            r.eventIdx = ei;
            r.startTime = t + 0.01f * (float)next(20);
            r.duration = 0.5f + 0.001f * (float)next(4000);
            r.layerGain = 1.0f - 0.1f * (float)k;
            r.packRow = (int16_t)(stored ? k : -1);
            results.push_back(r);
        }
    }
}

void BM_PackBus(benchmark::State& state)
{
    std::vector<SyncEvent> events;
    LayerList results;
    Session((int)state.range(0), (float)state.range(1) * 0.001f, events, results);
    int rows = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(rows = PackBus(events, results, 0));
    state.counters["rows"] = rows;
    state.SetItemsProcessed(state.iterations() * (int64_t)results.size());
}
BENCHMARK(BM_PackBus)->ArgNames({"layers", "gap_ms"})->ArgsProduct({{5000, 40000, 160000}, {1000, 500}})->Unit(benchmark::kMillisecond);

} // namespace
