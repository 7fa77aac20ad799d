#include "model/Engine.h"
#include "model/PictureTrace.h"
#include "ui/panels/TraceImport.h"

#include <benchmark/benchmark.h>

#include <vector>

// Importing 2,000 picture candidates from a 2-hour trace (72,000 rows at
// 10 per second) into a session of 10,000 events: the energy window by row
// index, the 256-point gain curves and the appends.
namespace {

void BM_TraceImportTwoHours(benchmark::State& state)
{
    std::vector<FrameAnalysis> rows(72000);
    for (size_t i = 0; i < rows.size(); i++) {
        rows[i].features[0] = (float)i * 0.1f;
        rows[i].features[FrameAnalysis::kComposite] = (float)((i * 7919) % 1000) / 1000.0f;
    }
    std::vector<VideoDetectedEvent> candidates(2000);
    for (size_t i = 0; i < candidates.size(); i++) {
        candidates[i].time = 3.0f + (float)i * 3.55f;
        candidates[i].suggestedDuration = 1.5f;
        candidates[i].suggestedSyncOffset = 0.3f;
    }
    const std::vector<SyncEvent> base(10000);
    TraceImport::ImportOptions options;
    for (auto _ : state) {
        state.PauseTiming();
        eng.events = base;
        state.ResumeTiming();
        const std::vector<TraceImport::PlannedEvent> plan = TraceImport::ImportPlan(candidates, options, rows);
        const std::string folder = TraceImport::PictureFolder(eng.events.data(), eng.events.size());
        TraceImport::AddPlanned(eng, plan, folder, "", -1, -1);
        benchmark::DoNotOptimize(eng.events.size());
    }
}
BENCHMARK(BM_TraceImportTwoHours)->Unit(benchmark::kMillisecond);

} // namespace
