// The scatter simulation of a long, dense Scatter event: runs on the casting
// thread for every cast and after every scatter edit. Items are emissions
// (falling model) or creatures' calls (swarm).
#include "audio/generators/ScatterSim.h"
#include "model/Engine.h"

#include <benchmark/benchmark.h>

namespace {

SyncEvent DenseEvent(int voice, float bounce, float intensity)
{
    SyncEvent ev;
    ev.shape = ShapeType::Scatter;
    ev.duration = 60.0f;
    ev.intensity.fill(intensity);
    ev.weight.fill(0.5f);
    ev.scatterVoice = voice;
    ev.scatterThrow = 0.6f;
    ev.scatterBounce = bounce;
    ev.scatterLife = 0.6f;
    ev.scatterLength = 0.3f;
    ev.scatterSeed = 0x1234567u;
    return ev;
}

// 60 s at full density: 60,000 emissions. Arg 0: no bounce; 1: bouncing and
// breaking.
void BM_ScatterFalling60s(benchmark::State& state)
{
    const SyncEvent ev = DenseEvent(0, state.range(0) ? 0.6f : 0.0f, 1.0f);
    const Scatter::Controls c = Engine::ScatterControlsOf(ev, Scatter::MeanWeight(ev));
    size_t emissions = 0, impacts = 0;
    for (auto _ : state) {
        Scatter::Sim sim(c);
        sim.RunToEnd();
        emissions += sim.emissions.size();
        impacts = sim.impacts.size();
        benchmark::DoNotOptimize(sim.impacts.data());
    }
    state.SetItemsProcessed((int64_t)emissions);
    state.counters["impacts"] = (double)impacts;
}
BENCHMARK(BM_ScatterFalling60s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ScatterSwarm60s(benchmark::State& state)
{
    const SyncEvent ev = DenseEvent(1, 0.0f, 0.8f);
    const Scatter::Controls c = Engine::ScatterControlsOf(ev, Scatter::MeanWeight(ev));
    size_t calls = 0;
    for (auto _ : state) {
        Scatter::Sim sim(c);
        sim.RunToEnd();
        calls += sim.impacts.size();
        benchmark::DoNotOptimize(sim.impacts.data());
    }
    state.SetItemsProcessed((int64_t)calls);
}
BENCHMARK(BM_ScatterSwarm60s)->Unit(benchmark::kMillisecond);

// The whole re-simulation of three layers with their slices in memory:
// simulation plus the choice of source, slice and pitch per hit.
void BM_ScatterReSimulate60s(benchmark::State& state)
{
    const SyncEvent ev = DenseEvent(0, 0.6f, 1.0f);
    LayerList layers(3);
    for (int l = 0; l < 3; l++) {
        ResultBlock& b = layers[(size_t)l];
        b.procMode = ProcMode::Scatter;
        b.scatterParts.Edit().lane = l;
        b.scatterParts.Edit().sliceLen = ev.scatterLength;
        b.scatterParts.Edit().sources.push_back({"/bench/src" + std::to_string(l) + ".wav", "", "src"});
        for (int k = 0; k < 40; k++)
            b.scatterParts.Edit().slices.push_back({0, 0.2f * (float)k, 0.3f, 0.3f + 0.2f * (float)l});
    }
    size_t hits = 0;
    for (auto _ : state) {
        std::vector<ResultBlock*> p = {&layers[0], &layers[1], &layers[2]};
        Engine::ReSimulateScatterBlocks(ev, p);
        hits = layers[0].scatterHits().size() + layers[1].scatterHits().size() + layers[2].scatterHits().size();
    }
    state.SetItemsProcessed((int64_t)(60000 * state.iterations()));
    state.counters["hits"] = (double)hits;
}
BENCHMARK(BM_ScatterReSimulate60s)->Unit(benchmark::kMillisecond);

} // namespace
