#include "casting/Candidates.h"
#include "casting/ScoreFile.h"
#include "casting/CharCalibration.h"
#include "casting/KeywordQuery.h"
#include "model/Engine.h"
#include "tests/support/SeamPins.h"
#include "tests/support/SyntheticLibrary.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

// A cast asks FindCandidates for every layer of every event (a Spot event with
// three layers asks three times), and each event's first search with keywords
// matches the whole pool once. These cases time one search over libraries of
// 100k and 500k records, so a whole cast can be projected from them.
namespace {

struct Library {
    std::vector<SFXLibrary> libs; // one
    std::vector<const AudioFileInfo*> pool;
};

const Library& LibraryOf(size_t count)
{
    static std::map<size_t, std::unique_ptr<Library>> s_libs;
    std::unique_ptr<Library>& l = s_libs[count];
    if (!l) {
        l = std::make_unique<Library>();
        SyntheticLibrary::Builder b("Bench");
        l->libs.push_back(b.Generate(count, 11).Build());
        for (const AudioFileInfo& f : l->libs[0].files)
            l->pool.push_back(&f);
        BuildCharCalibration(l->libs);
    }
    return *l;
}

// keywords: 0 none, 1 with the mask reused (later layers of one event),
// 2 with the mask rebuilt (an event's first search). A second argument of 1
// pins the machine to one hardware thread, so nothing runs in parallel.
void BM_FindCandidates(benchmark::State& state, int keywords)
{
    const Library& l = LibraryOf((size_t)state.range(0));
    std::unique_ptr<SeamPins::HardwareThreads> pin;
    if (state.range(1) == 1)
        pin = std::make_unique<SeamPins::HardwareThreads>(1);
    const std::vector<KeywordToken> tokens =
        keywords ? TokenizeKeywords("door heavy") : std::vector<KeywordToken>();
    Engine e;
    e.variationSeed = 1;
    size_t found = 0;
    if (keywords == 1) // the event's first search built the mask
        (void)e.FindCandidates(l.pool, 0.5f, 2.0f, ShapeType::Spot, tokens, 16, 0.6f, nullptr, -1.0f, 0);
    for (auto _ : state) {
        if (keywords == 2)
            e.kwMaskValid = false;
        std::vector<FileCandidate> c =
            e.FindCandidates(l.pool, 0.5f, 2.0f, ShapeType::Spot, tokens, 16, 0.6f, nullptr, -1.0f, 0);
        found = c.size();
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["candidates"] = (double)found;
}

void BM_KeywordMask(benchmark::State& state)
{
    const Library& l = LibraryOf((size_t)state.range(0));
    const std::vector<KeywordToken> tokens = TokenizeKeywords("door heavy");
    Engine e;
    for (auto _ : state) {
        e.kwMaskValid = false;
        benchmark::DoNotOptimize(e.EnsureKwMask(l.pool, tokens).data());
    }
}

} // namespace

static void SizesAndThreads(benchmark::internal::Benchmark* b)
{
    for (int64_t size : {100000, 500000})
        for (int64_t oneThread : {0, 1})
            b->Args({size, oneThread});
    b->ArgNames({"files", "one_thread"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_CAPTURE(BM_FindCandidates, no_keywords, 0)->Apply(SizesAndThreads);
BENCHMARK_CAPTURE(BM_FindCandidates, keywords_mask_reused, 1)->Apply(SizesAndThreads);
BENCHMARK_CAPTURE(BM_FindCandidates, keywords_mask_built, 2)->Apply(SizesAndThreads);
BENCHMARK(BM_KeywordMask)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace {

// What a search does with its scored list: the best m and m / 4 variety
// draws from the rest. A cast makes thousands of these, most over lists of a
// few thousand files, some over tens of thousands.
void BM_CandidateHead(benchmark::State& state)
{
    const size_t n = (size_t)state.range(0);
    const size_t m = (size_t)state.range(1);
    std::vector<AudioFileInfo> files(n);
    std::vector<FileCandidate> made(n), list;
    uint32_t r = 12345u;
    for (size_t i = 0; i < n; i++) {
        r = r * 1103515245u + 12345u;
        const float u = (float)(r >> 8) / 16777216.0f;
        made[i] = {&files[i], 5.0f + 40.0f * u * u * u};
    }
    uint32_t seed = 1;
    for (auto _ : state) {
        list = made;
        HeadWithVariety(list, m, seed);
        benchmark::DoNotOptimize(list.data());
    }
}

} // namespace

BENCHMARK(BM_CandidateHead)->Args({600, 16})->Args({3000, 16})->Args({16000, 16})->Args({54000, 32})->Args({2000, 64})->Args({9000, 64});
