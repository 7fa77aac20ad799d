#include "casting/CharCalibration.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "tests/support/SyntheticLibrary.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

// A whole casting pass: 500 events (mostly Spot, with Bloom, Contour and Fill
// among them; two to five layers each) against a library of 100k made-up
// records. The records have no audio behind them, so region choice falls back
// at once: this times the choosing (pools, keyword masks, candidate searches,
// layer placement and the tail), not file reads, which the region benchmark
// covers per layer.
namespace {

const LibraryState& Library()
{
    static std::unique_ptr<LibraryState> s_lib;
    if (!s_lib) {
        s_lib = std::make_unique<LibraryState>();
        SyntheticLibrary::Builder b("Bench");
        s_lib->libraries.push_back(b.Generate(100000, 11).Build());
        BuildCharCalibration(s_lib->libraries);
    }
    return *s_lib;
}

// kinds: how many different keyword sets the events use (a session repeats
// its sounds; 256 makes nearly every event search anew).
void Session(Engine& e, int events, int kinds)
{
    const ShapeType shapes[8] = {ShapeType::Spot, ShapeType::Spot, ShapeType::Spot, ShapeType::Spot,
                                 ShapeType::Spot, ShapeType::Bloom, ShapeType::Contour, ShapeType::Fill};
    e.totalDuration = 0.8f * (float)events + 10.0f;
    for (int i = 0; i < events; i++) {
        SyncEvent ev;
        ev.shape = shapes[i % 8];
        ev.time = 0.8f * (float)i;
        ev.duration = ev.shape == ShapeType::Spot ? 1.5f : 4.0f;
        ev.spread = (float)(i % 3) / 2.0f;
        ev.intensity.fill(0.3f + 0.7f * (float)(i % 7) / 6.0f);
        ev.weight.fill((float)(i % 11) / 10.0f);
        ev.pitchVariation = i % 4 == 0 ? 0.2f : 0.0f;
        const int kind = i % kinds;
        const std::string words = std::string(SyntheticLibrary::kCategories[kind % 16]) + " " +
                                   SyntheticLibrary::kModifiers[(kind / 16) % 16];
        CopyText(ev.keywords, words.c_str());
        e.events.push_back(ev);
    }
}

void BM_CastPass(benchmark::State& state)
{
    const LibraryState& lib = Library();
    size_t layers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto e = std::make_unique<Engine>();
        Session(*e, (int)state.range(0), (int)state.range(1));
        state.ResumeTiming();
        e->Render(lib, -1, -1.0f, -1.0f, false, true, 0);
        layers = e->results.size();
    }
    state.counters["layers"] = (double)layers;
}

} // namespace

BENCHMARK(BM_CastPass)->Args({500, 256})->Args({500, 24})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
