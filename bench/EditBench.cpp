// Repacking a large session (every bus packed into rows, tracks and the layout
// hash), which runs after every build and every layout change.
#include "model/Engine.h"

#include <benchmark/benchmark.h>

namespace {

void FillSession(int events, int layersPerEvent)
{
    eng.events.clear();
    eng.results.clear();
    for (int i = 0; i < events; i++) {
        SyncEvent ev;
        ev.ApplyShape((ShapeType)(i % 4), 0.5f);
        ev.time = i * 0.4f;
        ev.hero = i % 17 == 0;
        eng.events.push_back(ev);
        for (int k = 0; k < layersPerEvent; k++) {
            ResultBlock r;
            r.eventIdx = i;
            r.startTime = ev.time + 0.05f * k;
            r.duration = 1.0f + 0.1f * (k % 5);
            r.layerGain = 1.0f - 0.1f * k;
            r.packRow = (int16_t)(k % 3 == 0 ? k : -1);
            eng.results.push_back(r);
        }
    }
    eng.totalDuration = events * 0.4f + 10.0f;
}

void BM_RepackAllTracks(benchmark::State& state)
{
    FillSession((int)state.range(0), 4);
    for (auto _ : state) {
        eng.RepackAllTracks();
        benchmark::DoNotOptimize(eng.layoutHash);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)eng.results.size());
}
// Events of four layers: 500 to 40000 events are 2k to 160k layers.
BENCHMARK(BM_RepackAllTracks)->Arg(500)->Arg(1250)->Arg(5000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

} // namespace
