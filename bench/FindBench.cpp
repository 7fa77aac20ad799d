#include "bench/RealisticLibrary.h"
#include "casting/Find.h"
#include "casting/FindIndex.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>

// The search runs on the UI thread on every pause in typing, so each keystroke
// must cost well under a millisecond of CPU, at a million library records of
// real-world shape (see RealisticLibrary.h). Times are taken after the index
// exists; the build itself is measured apart.
namespace {

size_t s_loaded = 0;

// shape 0: the developers' library; 1: the heavier head of real names (a word
// in 15 % of names, words joined by separators with many candidates); 2: the
// same records as 1 split into 8 libraries, as a studio mounts several drives;
// 3: UCS-style names over a Zipf vocabulary of 80,000 words in 8 libraries;
// 4: the same records in one library.
constexpr int kShapeSplit = 2;
constexpr int kShapeZipf = 3;
constexpr int kShapeZipfOne = 4;
constexpr size_t kSplitLibraries = 8;

void Load(size_t count, int shape = 0)
{
    const size_t key = count * 8 + (size_t)shape;
    if (s_loaded == key)
        return;
    sfxLib.libraries.clear();
    FindIndex::Prepare();
    FindIndex::WaitForBuilds();
    if (shape == kShapeSplit)
        sfxLib.libraries = BenchLibrary::MakeFrequentSplit(count, kSplitLibraries);
    else if (shape == kShapeZipf || shape == kShapeZipfOne)
        sfxLib.libraries = BenchLibrary::MakeZipfSplit(count, shape == kShapeZipf ? kSplitLibraries : 1);
    else
        sfxLib.libraries.push_back(shape ? BenchLibrary::MakeFrequent(count) : BenchLibrary::Make(count));
    s_loaded = key;
    eng.events.clear();
    ui.selectionAnchor = -1;
    FindIndex::WaitForBuilds();
}

void Run(const std::string& query)
{
    std::snprintf(g_findQuery, sizeof(g_findQuery), "%s", query.c_str());
    FindRunSearch();
}

// One query with nothing remembered from earlier ones.
void BM_Find(benchmark::State& state, const char* query)
{
    Load((size_t)state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        FindIndex::DropWordCaches();
        state.ResumeTiming();
        Run(query);
        benchmark::DoNotOptimize(g_findHits.data());
    }
    state.counters["total"] = (double)g_findTotal;
}

// range(1): the shape, 1 to 4.
void BM_FindFrequent(benchmark::State& state, const char* query)
{
    Load((size_t)state.range(0), (int)state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        FindIndex::DropWordCaches();
        state.ResumeTiming();
        Run(query);
        benchmark::DoNotOptimize(g_findHits.data());
    }
    state.counters["total"] = (double)g_findTotal;
}

// One keystroke of typing text: its first range(1) letters searched, with
// the search of one letter fewer run untimed before it, as the previous
// keystroke would have.
void TypeKeystroke(benchmark::State& state, const std::string& text)
{
    const size_t len = (size_t)state.range(1);
    for (auto _ : state) {
        state.PauseTiming();
        FindIndex::DropWordCaches();
        if (len > 1)
            Run(text.substr(0, len - 1));
        state.ResumeTiming();
        Run(text.substr(0, len));
        benchmark::DoNotOptimize(g_findHits.data());
    }
    state.SetLabel("\"" + text.substr(0, len) + "\"");
    state.counters["total"] = (double)g_findTotal;
}

// One keystroke of typing "door slam metal": the words typed before it are
// remembered from the previous keystroke's search, the last one is new.
void BM_FindTyping(benchmark::State& state)
{
    Load((size_t)state.range(0));
    TypeKeystroke(state, "door slam metal");
}

// Typing "door s gust_r .wav" in the library with the heavier head: the
// frequent word, then words joined by separators.
// range(2): the shape, as for BM_FindFrequent.
void BM_FindTypingFrequent(benchmark::State& state)
{
    Load((size_t)state.range(0), (int)state.range(2));
    TypeKeystroke(state, "door s gust_r .wav");
}

// What the generated vocabulary holds: distinct words over all libraries of
// the shape range(1), and the share of records holding "door" and "gust_r".
void BM_FindVocabulary(benchmark::State& state)
{
    Load((size_t)state.range(0), (int)state.range(1));
    size_t words = 0;
    for (auto _ : state) {
        SFXLibrary all;
        for (const SFXLibrary& lib : sfxLib.libraries)
            all.files.insert(all.files.end(), lib.files.begin(), lib.files.end());
        words = BenchLibrary::DistinctWords(all);
    }
    state.counters["distinct_words"] = (double)words;
    Run("door");
    state.counters["door_share"] = (double)g_findTotal / (double)(state.range(0));
    Run("gust_r");
    state.counters["gust_r_share"] = (double)g_findTotal / (double)(state.range(0));
}

double ThreadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

// The index build after the libraries' lists changed: the copy of their
// texts, a slice per frame on the UI thread (the longest and mean slice and the
// number of frames), then the builds on the build thread (wall time to the
// indexes). range(1): the shape.
void BM_FindIndexBuild(benchmark::State& state)
{
    Load((size_t)state.range(0), (int)state.range(1));
    double sliceMax = 0.0, sliceSum = 0.0, buildMs = 0.0;
    int slices = 0;
    for (auto _ : state) {
        for (SFXLibrary& lib : sfxLib.libraries)
            lib.FilesChanged();
        const auto t0 = std::chrono::steady_clock::now();
        slices = 0;
        sliceMax = 0.0;
        sliceSum = 0.0;
        // Frames until the copy is handed to the build thread: the memory the
        // index reports drops to 0 for the new list and comes back when built.
        while (true) {
            const double c0 = ThreadCpuMs();
            FindIndex::Prepare();
            const double ms = ThreadCpuMs() - c0;
            sliceMax = std::max(sliceMax, ms);
            sliceSum += ms;
            slices++;
            if (!FindIndex::Copying())
                break;
        }
        FindIndex::WaitForBuilds();
        buildMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    double records = 0.0;
    for (const SFXLibrary& lib : sfxLib.libraries)
        records += (double)lib.files.size();
    state.counters["slice_max_ms"] = sliceMax;
    state.counters["slices"] = slices;
    state.counters["slice_mean_ms"] = slices ? sliceSum / slices : 0.0;
    state.counters["build_ms"] = buildMs;
    state.counters["index_bytes_per_record"] = (double)FindIndex::MemoryBytes() / records;
    if (sfxLib.libraries.size() == 1)
        state.counters["distinct_words"] = (double)BenchLibrary::DistinctWords(sfxLib.libraries[0]);
}

} // namespace

// Each size whole before the next, so each library is generated once.
#define FIND_CASES(n)                                                                                      \
    BENCHMARK_CAPTURE(BM_Find, one_letter, "d")->Arg(n)->Unit(benchmark::kMicrosecond);                    \
    BENCHMARK_CAPTURE(BM_Find, two_letters, "do")->Arg(n)->Unit(benchmark::kMicrosecond);                  \
    BENCHMARK_CAPTURE(BM_Find, word, "door")->Arg(n)->Unit(benchmark::kMicrosecond);                       \
    BENCHMARK_CAPTURE(BM_Find, word_exclude, "door -wood")->Arg(n)->Unit(benchmark::kMicrosecond);         \
    BENCHMARK_CAPTURE(BM_Find, exclude_only, "-door")->Arg(n)->Unit(benchmark::kMicrosecond);              \
    BENCHMARK_CAPTURE(BM_Find, no_match, "xqzvk")->Arg(n)->Unit(benchmark::kMicrosecond);                  \
    BENCHMARK(BM_FindTyping)->ArgsProduct({{n}, benchmark::CreateDenseRange(1, 15, 1)})->Unit(benchmark::kMicrosecond); \
    BENCHMARK(BM_FindIndexBuild)->Args({n, 0})->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime()

FIND_CASES(100000);
FIND_CASES(1000000);

// shape 1 then shape 2, each whole, so each is generated once per size.
#define FIND_FREQUENT_CASES(n, shape)                                                                                \
    BENCHMARK_CAPTURE(BM_FindFrequent, one_letter, "d")->Args({n, shape})->Unit(benchmark::kMicrosecond);            \
    BENCHMARK_CAPTURE(BM_FindFrequent, two_letters, "do")->Args({n, shape})->Unit(benchmark::kMicrosecond);          \
    BENCHMARK_CAPTURE(BM_FindFrequent, word, "door")->Args({n, shape})->Unit(benchmark::kMicrosecond);               \
    BENCHMARK_CAPTURE(BM_FindFrequent, word_letter, "door s")->Args({n, shape})->Unit(benchmark::kMicrosecond);      \
    BENCHMARK_CAPTURE(BM_FindFrequent, two_words, "library 3")->Args({n, shape})->Unit(benchmark::kMicrosecond);     \
    BENCHMARK_CAPTURE(BM_FindFrequent, word_exclude, "door -wood")->Args({n, shape})->Unit(benchmark::kMicrosecond); \
    BENCHMARK_CAPTURE(BM_FindFrequent, separator_after, "gust_")->Args({n, shape})->Unit(benchmark::kMicrosecond);   \
    BENCHMARK_CAPTURE(BM_FindFrequent, separator_word, "gust_r")->Args({n, shape})->Unit(benchmark::kMicrosecond);   \
    BENCHMARK_CAPTURE(BM_FindFrequent, separator_inside, "r_s")->Args({n, shape})->Unit(benchmark::kMicrosecond);    \
    BENCHMARK_CAPTURE(BM_FindFrequent, separator_before, ".wav")->Args({n, shape})->Unit(benchmark::kMicrosecond);   \
    BENCHMARK(BM_FindTypingFrequent)                                                                                 \
        ->ArgsProduct({{n}, benchmark::CreateDenseRange(1, 18, 1), {shape}})                                         \
        ->Unit(benchmark::kMicrosecond)

FIND_FREQUENT_CASES(100000, 1);
FIND_FREQUENT_CASES(1000000, 1);
FIND_FREQUENT_CASES(1000000, kShapeSplit);

// The Zipf vocabulary over 8 libraries, then in one library.
BENCHMARK(BM_FindVocabulary)->Args({1000000, kShapeZipf})->Iterations(1)->Unit(benchmark::kMillisecond);
FIND_FREQUENT_CASES(1000000, kShapeZipf);
BENCHMARK(BM_FindIndexBuild)->Args({1000000, kShapeZipf})->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
FIND_FREQUENT_CASES(1000000, kShapeZipfOne);
