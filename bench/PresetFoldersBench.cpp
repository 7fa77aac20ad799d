// Refreshing the recipe list from a folder of 500 recipes: every file read
// and parsed, the list sorted, and the folder tidied (nothing to delete).
#include "documents/presets/PresetFolders.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const std::string& PresetFoldersBenchDir()
{
    static const std::string s_dir = "/tmp/tw_recipes_bench_" + std::to_string(getpid());
    static struct Cleanup {
        ~Cleanup()
        {
            std::error_code ec;
            std::filesystem::remove_all(s_dir, ec);
        }
    } s_cleanup;
    return s_dir;
}

void BM_RefreshEventPresets(benchmark::State& state)
{
    const std::string dir = PresetFoldersBenchDir();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const int count = (int)state.range(0);
    for (int i = 0; i < count; i++) {
        EventPreset r;
        std::snprintf(r.name, sizeof(r.name), "Recipe %03d", (i * 7919) % count);
        r.shape = (ShapeType)(i % 5);
        r.settings.shape = r.shape;
        std::snprintf(r.settings.keywords, sizeof(r.settings.keywords), "door metal slam %d", i);
        std::ofstream(dir + "/r" + std::to_string(i) + ".twrecipe") << BuildEventPresetJSON(r);
    }
    g_presetsDirOverride = dir;
    for (auto _ : state) {
        RefreshEventPresets();
        benchmark::DoNotOptimize(g_eventPresets.data());
    }
    state.counters["recipes"] = (double)g_eventPresets.size();
    g_presetsDirOverride.clear();
    g_eventPresets.clear();
}
BENCHMARK(BM_RefreshEventPresets)->Arg(500)->Unit(benchmark::kMillisecond);

} // namespace
