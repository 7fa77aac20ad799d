#include "bench/CastSession.h"
#include "bench/RealisticLibrary.h"
#include "casting/CharCalibration.h"
#include "casting/KeywordPostings.h"
#include "casting/KeywordQuery.h"
#include "library/LibraryState.h"
#include "model/Engine.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

// Casting at film scale: whole passes of 1k, 5k and 20k events against a
// realistic library of 100k records, and the one-event and one-layer recasts
// of a cast 1k-event session. The records have no audio behind them, so this
// times the choosing (pools, masks, candidate searches, reuse penalties,
// placement and the tail), not file reads. Process CPU time is measured: the
// searches run on several threads. Per event: the time over the events count.
namespace {

const LibraryState& Library()
{
    static std::unique_ptr<LibraryState> s_lib;
    if (!s_lib) {
        s_lib = std::make_unique<LibraryState>();
        s_lib->libraries.push_back(BenchLibrary::Make(100000, 3));
        BuildCharCalibration(s_lib->libraries);
    }
    return *s_lib;
}

// A query word taken from a record's keywords, so events ask for what the
// library holds, repeating a few hundred sounds over the session.
std::string QueryWord(const LibraryState& lib, int kind)
{
    const std::vector<AudioFileInfo>& files = lib.libraries[0].files;
    const std::string& k = files[((size_t)kind * 7919u) % files.size()].keywords;
    const size_t end = k.find_first_of(", ");
    return k.substr(0, end);
}

void Session(Engine& e, const LibraryState& lib, int events)
{
    FillCastSession(e, events, [&lib](SyncEvent& ev, int i) {
        const std::string words = QueryWord(lib, i % 300) + (i % 5 == 0 ? " -" + QueryWord(lib, i % 300 + 1) : "");
        CopyText(ev.keywords, words.c_str());
    });
}

void BM_CastScalePass(benchmark::State& state)
{
    const LibraryState& lib = Library();
    const int events = (int)state.range(0);
    size_t layers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto e = std::make_unique<Engine>();
        e->variationSeed = 1;
        Session(*e, lib, events);
        state.ResumeTiming();
        e->Render(lib, -1, -1.0f, -1.0f, false, true, 0);
        layers = e->results.size();
    }
    state.counters["layers"] = (double)layers;
    state.counters["per_event"] =
        benchmark::Counter((double)events, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Events asking for two words at once: most files match one of them, a few
// both, so the searches keep to the files matching both (keyword tiers).
void BM_CastScalePassTwoWords(benchmark::State& state)
{
    const LibraryState& lib = Library();
    const int events = (int)state.range(0);
    size_t layers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto e = std::make_unique<Engine>();
        e->variationSeed = 1;
        FillCastSession(*e, events, [&lib](SyncEvent& ev, int i) {
            const std::string words = QueryWord(lib, i % 300) + " " + QueryWord(lib, (i * 7 + 13) % 300);
            CopyText(ev.keywords, words.c_str());
        });
        state.ResumeTiming();
        e->Render(lib, -1, -1.0f, -1.0f, false, true, 0);
        layers = e->results.size();
    }
    state.counters["layers"] = (double)layers;
    state.counters["per_event"] =
        benchmark::Counter((double)events, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One cast session of 1k events kept for the recast cases.
Engine& CastSession()
{
    static std::unique_ptr<Engine> s_e;
    if (!s_e) {
        s_e = std::make_unique<Engine>();
        s_e->variationSeed = 1;
        Session(*s_e, Library(), 1000);
        s_e->Render(Library(), -1, -1.0f, -1.0f, false, true, 0);
    }
    return *s_e;
}

void BM_CastScaleRecastEvent(benchmark::State& state)
{
    const LibraryState& lib = Library();
    Engine& e = CastSession();
    int k = 0;
    for (auto _ : state) {
        e.Render(lib, (k * 37) % 1000, -1.0f, -1.0f, false, true, 0);
        k++;
    }
}

void BM_CastScaleRecastLayer(benchmark::State& state)
{
    const LibraryState& lib = Library();
    Engine& e = CastSession();
    int k = 0;
    for (auto _ : state) {
        const int block = (k * 101) % (int)e.results.size();
        benchmark::DoNotOptimize(e.ReRenderLayer(block, lib));
        k++;
    }
}

// The word index a pass's first query builds over the 100k records (kept
// after for the library's life).
void BM_CastScaleWordIndex(benchmark::State& state)
{
    const LibraryState& lib = Library();
    const std::vector<const AudioFileInfo*> pool = Engine::BuildFilePool(lib, -1, nullptr);
    const uint64_t hash = KeywordPoolHash(pool);
    const std::vector<KeywordToken> tokens = TokenizeKeywords(QueryWord(lib, 1).c_str());
    for (auto _ : state) {
        KeywordPostings::Clear();
        float none = 0.0f;
        benchmark::DoNotOptimize(KeywordPostings::Sparse(lib, pool, hash, tokens, none));
    }
    KeywordPostings::Clear();
}

} // namespace

BENCHMARK(BM_CastScaleWordIndex)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(5);
BENCHMARK(BM_CastScalePass)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(1);
BENCHMARK(BM_CastScalePassTwoWords)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(1);
BENCHMARK(BM_CastScaleRecastEvent)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(20);
BENCHMARK(BM_CastScaleRecastLayer)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(20);
