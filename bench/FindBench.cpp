#include "casting/Find.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

// The search runs on the UI thread once typing pauses, so one keystroke's
// search must fit well inside a frame at 100k library records. Each case is
// one query of a word being typed.
namespace {

const char* const kCats[] = {"Door", "Glass", "Metal", "Wind", "Rain", "Footstep", "Impact", "Whoosh",
                             "Crowd", "Engine", "Water", "Fire", "Creak", "Gun", "Bird", "Thunder"};
const char* const kMods[] = {"Heavy", "Light", "Slam", "Close", "Distant", "Wood", "Gravel", "Big",
                             "Small", "Long", "Short", "Rattle", "Soft", "Hard", "Interior", "Exterior"};

void FillLibrary(int count)
{
    sfxLib.libraries.clear();
    SFXLibrary lib;
    lib.name = "Big";
    lib.folder = "/home/user/SFX/Big Library";
    lib.files.resize((size_t)count);
    for (int i = 0; i < count; i++) {
        AudioFileInfo& f = lib.files[(size_t)i];
        const char* cat = kCats[(unsigned)i % 16];
        const char* m1 = kMods[(unsigned)(i / 16) % 16];
        const char* m2 = kMods[(unsigned)(i / 256 + 5) % 16];
        const std::string n = std::to_string(i);
        f.name = std::string(cat) + "_" + m1 + " " + m2 + "_" + n;
        f.path = lib.folder + "/" + cat + "/" + m1 + "/" + f.name + ".wav";
        f.description = std::string(m1) + " " + cat + " " + m2 + " recorded in a quiet room, take " + n;
        f.keywords = std::string(cat) + " " + m1 + " " + m2 + " foley";
        f.duration = 0.5f + (float)(i % 100) * 0.037f;
        f.weight = 0.1f + (float)(i % 9) * 0.1f;
        f.channels = 1 + i % 2;
    }
    sfxLib.libraries.push_back(std::move(lib));
}

void BM_FindKeystroke(benchmark::State& state, const char* query)
{
    FillLibrary((int)state.range(0));
    eng.events.clear();
    ui.selectionAnchor = -1;
    std::snprintf(g_findQuery, sizeof(g_findQuery), "%s", query);
    FindRunSearch(); // the first search after a library change builds its word index
    for (auto _ : state) {
        FindRunSearch();
        benchmark::DoNotOptimize(g_findHits.data());
    }
    state.counters["total"] = (double)g_findTotal;
    sfxLib.libraries.clear();
}

// The one-off cost of the first search after a library changed.
void BM_FindFirstSearch(benchmark::State& state)
{
    eng.events.clear();
    ui.selectionAnchor = -1;
    std::snprintf(g_findQuery, sizeof(g_findQuery), "door");
    for (auto _ : state) {
        state.PauseTiming();
        FillLibrary((int)state.range(0));
        state.ResumeTiming();
        FindRunSearch();
    }
    sfxLib.libraries.clear();
}

} // namespace

BENCHMARK(BM_FindFirstSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_FindKeystroke, d, "d")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindKeystroke, doo, "doo")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindKeystroke, door, "door")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindKeystroke, door_sl, "door sl")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindKeystroke, door_minus_wood, "door -wood")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindKeystroke, nomatch, "xylophone")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
