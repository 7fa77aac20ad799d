#include "bench/CastSession.h"
#include "casting/CharCalibration.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "tests/support/SyntheticLibrary.h"

#include <benchmark/benchmark.h>

#include <cmath>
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

// A category and a modifier, one pair per kind of sound.
void Keywords(SyncEvent& ev, int kind)
{
    const std::string words = std::string(SyntheticLibrary::kCategories[kind % 16]) + " " +
                              SyntheticLibrary::kModifiers[(kind / 16) % 16];
    CopyText(ev.keywords, words.c_str());
}

// Casts the session session() builds, timing the pass only.
void TimePass(benchmark::State& state, void (*session)(Engine&, benchmark::State&))
{
    const LibraryState& lib = Library();
    size_t layers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto e = std::make_unique<Engine>();
        session(*e, state);
        state.ResumeTiming();
        e->Render(lib, -1, -1.0f, -1.0f, false, true, 0);
        layers = e->results.size();
    }
    state.counters["layers"] = (double)layers;
}

// kinds: how many different keyword sets the events use (a session repeats
// its sounds; 256 makes nearly every event search anew).
void Session(Engine& e, int events, int kinds)
{
    FillCastSession(e, events, [kinds](SyncEvent& ev, int i) { Keywords(ev, i % kinds); });
}

void BM_CastPass(benchmark::State& state)
{
    TimePass(state, [](Engine& e, benchmark::State& st) { Session(e, (int)st.range(0), (int)st.range(1)); });
}

// Bloom and Contour events only, with curves that move: a swell of intensity
// and the weight stepping between plateaus, so each event plans several
// slots and levels and searches its palette per level and per piece.
void BloomContourSession(Engine& e, int events)
{
    e.totalDuration = 3.0f * (float)events + 20.0f;
    for (int i = 0; i < events; i++) {
        SyncEvent ev;
        ev.shape = i % 2 ? ShapeType::Contour : ShapeType::Bloom;
        ev.time = 3.0f * (float)i;
        ev.duration = 4.0f + (float)(i % 5) * 2.0f;
        ev.syncOffset = 0.5f * ev.duration;
        ev.spread = (float)(i % 3) / 2.0f;
        ev.pitchVariation = i % 4 == 0 ? 0.2f : 0.0f;
        const int plateaus = 1 + i % 4;
        for (int k = 0; k < kCurvePoints; k++) {
            const float x = (float)k / (float)(kCurvePoints - 1);
            ev.intensity[(size_t)k] = 0.2f + 0.8f * (1.0f - std::fabs(2.0f * x - 1.0f));
            ev.weight[(size_t)k] = (float)((k * plateaus / kCurvePoints + i) % 4) / 3.0f;
        }
        Keywords(ev, i % 24);
        e.events.push_back(ev);
    }
}

void BM_CastPassBloomContour(benchmark::State& state)
{
    TimePass(state, [](Engine& e, benchmark::State& st) { BloomContourSession(e, (int)st.range(0)); });
}

} // namespace

BENCHMARK(BM_CastPassBloomContour)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CastPass)->Args({500, 256})->Args({500, 24})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
