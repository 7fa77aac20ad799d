// The arrangement passes after casting. Density, clearance and deconflict
// also rerun on the UI thread whenever a declutter setting changes, so the
// three together should stay well within a frame on a long reel.
#include "model/Engine.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// A reel at about the density of a busy action scene: an event every 0.5 s
// on average with one to six layers of 0.5 to 4.5 s, one event in seventeen
// a hero, one in twenty a Fill bed of 10 s, and a pause of a few seconds
// every forty events so there are gaps to protect.
std::unique_ptr<Engine> Reel(int layers)
{
    auto e = std::make_unique<Engine>();
    uint32_t seed = 7;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    float t = 1.0f;
    while ((int)e->results.size() < layers) {
        const int ei = (int)e->events.size();
        SyncEvent ev;
        const bool bed = ei % 20 == 7;
        ev.shape = bed ? ShapeType::Fill : ShapeType::Spot;
        ev.hero = ei % 17 == 0;
        t += 0.001f * (float)next(1000) + (ei % 40 == 39 ? 3.0f : 0.0f);
        ev.time = t;
        ev.syncOffset = 0.0f;
        ev.duration = bed ? 10.0f : 0.5f + 0.001f * (float)next(2000);
        e->events.push_back(ev);
        const int count = bed ? 2 : 1 + (int)next(6);
        for (int k = 0; k < count && (int)e->results.size() < layers; k++) {
            ResultBlock r;
            r.eventIdx = ei;
            r.startTime = t + 0.004f * (float)next(5);
            r.duration = bed ? 10.0f : 0.5f + 0.001f * (float)next(4000);
            r.weight = 0.001f * (float)next(1000);
            r.layerGain = 1.0f - 0.12f * (float)k;
            r.procMode = next(50) == 0 ? ProcMode::Scatter : ProcMode::Plain;
            r.packRow = (int16_t)(ei % 5 == 0 ? k : -1);
            e->results.push_back(r);
        }
    }
    e->totalDuration = t + 15.0f;
    return e;
}

// What gap protection changes, put back outside the timing so every run
// cuts the same blocks.
struct Cuts {
    std::vector<float> duration, fadeIn, fadeOut;
    std::vector<char> muted;
    void Save(const Engine& e)
    {
        for (const ResultBlock& r : e.results) {
            duration.push_back(r.duration);
            fadeIn.push_back(r.fadeIn);
            fadeOut.push_back(r.fadeOut);
            muted.push_back(r.muted);
        }
    }
    void Restore(Engine& e) const
    {
        for (size_t i = 0; i < e.results.size(); i++) {
            ResultBlock& r = e.results[i];
            r.duration = duration[i];
            r.fadeIn = fadeIn[i];
            r.fadeOut = fadeOut[i];
            r.muted = muted[i];
        }
    }
};

void BM_ProtectSilence(benchmark::State& state)
{
    auto e = Reel((int)state.range(0));
    Cuts cuts;
    cuts.Save(*e);
    for (auto _ : state) {
        state.PauseTiming();
        cuts.Restore(*e);
        state.ResumeTiming();
        e->ProtectSilence();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)e->results.size());
}
BENCHMARK(BM_ProtectSilence)->ArgName("layers")->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_NarrativeDensityContour(benchmark::State& state)
{
    auto e = Reel((int)state.range(0));
    for (auto _ : state)
        e->NarrativeDensityContour();
    state.SetItemsProcessed(state.iterations() * (int64_t)e->results.size());
}
BENCHMARK(BM_NarrativeDensityContour)->ArgName("layers")->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_HeroClearance(benchmark::State& state)
{
    auto e = Reel((int)state.range(0));
    for (auto _ : state)
        e->HeroClearance();
    state.SetItemsProcessed(state.iterations() * (int64_t)e->results.size());
}
BENCHMARK(BM_HeroClearance)->ArgName("layers")->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_DeconflictTimeline(benchmark::State& state)
{
    auto e = Reel((int)state.range(0));
    e->NarrativeDensityContour();
    e->HeroClearance();
    for (auto _ : state)
        e->DeconflictTimeline();
    state.SetItemsProcessed(state.iterations() * (int64_t)e->results.size());
}
BENCHMARK(BM_DeconflictTimeline)->ArgName("layers")->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_RepackAllTracksReel(benchmark::State& state)
{
    auto e = Reel((int)state.range(0));
    for (auto _ : state)
        e->RepackAllTracks();
    state.SetItemsProcessed(state.iterations() * (int64_t)e->results.size());
}
BENCHMARK(BM_RepackAllTracksReel)->ArgName("layers")->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// What a declutter setting change costs on the UI thread.
void BM_ReapplyDeclutterPasses(benchmark::State& state)
{
    auto e = Reel((int)state.range(0));
    for (auto _ : state) {
        e->NarrativeDensityContour();
        e->HeroClearance();
        e->DeconflictTimeline();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)e->results.size());
}
BENCHMARK(BM_ReapplyDeclutterPasses)->ArgName("layers")->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// The same three passes in one go, reading each block once.
void BM_DeclutterPasses(benchmark::State& state)
{
    auto e = Reel((int)state.range(0));
    for (auto _ : state)
        e->DeclutterPasses();
    state.SetItemsProcessed(state.iterations() * (int64_t)e->results.size());
}
BENCHMARK(BM_DeclutterPasses)->ArgName("layers")->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// Everything the build job runs after a casting pass.
void BM_ArrangementAfterBuild(benchmark::State& state)
{
    auto e = Reel((int)state.range(0));
    Cuts cuts;
    cuts.Save(*e);
    for (auto _ : state) {
        state.PauseTiming();
        cuts.Restore(*e);
        state.ResumeTiming();
        e->ProtectSilence();
        e->NarrativeDensityContour();
        e->HeroClearance();
        e->DeconflictTimeline();
        e->RepackAllTracks();
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)e->results.size());
}
BENCHMARK(BM_ArrangementAfterBuild)->ArgName("layers")->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

} // namespace
