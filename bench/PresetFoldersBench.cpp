// Refreshing the recipe and chain lists from their folders: every file read
// and parsed, the rewrite rule checked, the lists sorted and the recipes
// folder tidied (nothing to delete). The Clip and Bed recipes name their
// audio with folders as older builds did and the audio is there, so the
// check finds it by content and runs its write-read-write; the writer the
// check uses makes each text unique, so nothing is rewritten and every pass
// does the same work.
#include "documents/presets/PresetFolders.h"

#include "model/FileResolver.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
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

void PresetFoldersBenchWrite(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string PresetFoldersBenchAudio(const std::string& name)
{
    const std::string path = PresetFoldersBenchDir() + "/audio/" + name;
    if (!std::filesystem::exists(path))
        PresetFoldersBenchWrite(path, "RIFF" + name + std::string(2000, 'x'));
    return path;
}

// A recipe of every shape in turn, with the settings a real one carries.
EventPreset PresetFoldersBenchRecipe(int i, int count)
{
    EventPreset r;
    std::snprintf(r.name, sizeof(r.name), "Recipe %03d", (i * 7919) % count);
    r.shape = (ShapeType)(i % 7);
    std::snprintf(r.keywords, sizeof(r.keywords), "door metal slam %d", i);
    for (int k = 0; k < kCurvePoints; k++) {
        r.weight[(size_t)k] = (float)k / kCurvePoints;
        r.intensity[(size_t)k] = 1.0f - (float)k / kCurvePoints;
    }
    FileResolver& resolver = GetFileResolver();
    if (r.shape == ShapeType::Clip) {
        const std::string door = PresetFoldersBenchAudio("door " + std::to_string(i % 50) + ".wav");
        std::snprintf(r.pinnedFile, sizeof(r.pinnedFile), "%s", door.c_str());
        r.pinnedFileId = resolver.Acquire(door).id;
    }
    if (r.shape == ShapeType::Bed) {
        r.pinnedFiles = {PresetFoldersBenchAudio("rain.wav"), PresetFoldersBenchAudio("wind.wav")};
        r.pinnedFileIds = {resolver.Acquire(r.pinnedFiles[0]).id, resolver.Acquire(r.pinnedFiles[1]).id};
        r.bedLayerLoop = {1, 0};
        r.bedLayerWeight = {0.25f, 0.75f};
    }
    return r;
}

// The text as an older build wrote it: pinned files with their folders.
std::string PresetFoldersBenchWithFolders(std::string text)
{
    const std::string folder = "\"" + PresetFoldersBenchDir() + "/audio/";
    for (const char* name : {"\"door ", "\"rain.wav\"", "\"wind.wav\""})
        for (size_t at = 0; (at = text.find(name, at)) != std::string::npos; at += folder.size())
            text.replace(at, 1, folder);
    return text;
}

std::atomic<uint64_t> g_presetBenchBuilds{0};
std::string PresetFoldersBenchBuildRecipe(const EventPreset& r)
{
    return BuildEventPresetJSON(r) + std::to_string(g_presetBenchBuilds++);
}
std::string PresetFoldersBenchBuildChain(const char* name, const std::vector<GroupPresetEvent>& events)
{
    return BuildGroupPresetJSON(name, events) + std::to_string(g_presetBenchBuilds++);
}

void BM_RefreshEventPresets(benchmark::State& state)
{
    const std::string dir = PresetFoldersBenchDir() + "/Recipes";
    std::filesystem::remove_all(dir);
    const int count = (int)state.range(0);
    for (int i = 0; i < count; i++)
        PresetFoldersBenchWrite(dir + "/r" + std::to_string(i) + ".twrecipe",
                                PresetFoldersBenchWithFolders(BuildEventPresetJSON(PresetFoldersBenchRecipe(i, count))));
    g_presetsDirOverride = dir;
    g_presetCodec.buildRecipe = PresetFoldersBenchBuildRecipe;
    for (auto _ : state) {
        RefreshEventPresets();
        benchmark::DoNotOptimize(g_eventPresets.data());
    }
    state.counters["recipes"] = (double)g_eventPresets.size();
    g_presetCodec = DefaultPresetCodec();
    g_presetsDirOverride.clear();
    g_eventPresets.clear();
}
BENCHMARK(BM_RefreshEventPresets)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_RefreshGroupPresets(benchmark::State& state)
{
    const std::string dir = PresetFoldersBenchDir() + "/Chains";
    std::filesystem::remove_all(dir);
    const int count = (int)state.range(0);
    for (int i = 0; i < count; i++) {
        std::vector<GroupPresetEvent> events(4);
        for (int k = 0; k < 4; k++) {
            events[(size_t)k].preset = PresetFoldersBenchRecipe(i * 4 + k, count * 4);
            events[(size_t)k].preset.name[0] = 0;
            events[(size_t)k].relTime = 0.5f * (float)k;
        }
        char name[64];
        std::snprintf(name, sizeof name, "Chain %03d", (i * 31) % count);
        PresetFoldersBenchWrite(dir + "/c" + std::to_string(i) + ".twchain",
                                PresetFoldersBenchWithFolders(BuildGroupPresetJSON(name, events)));
    }
    g_groupPresetsDirOverride = dir;
    g_presetCodec.buildChain = PresetFoldersBenchBuildChain;
    for (auto _ : state) {
        RefreshGroupPresets();
        benchmark::DoNotOptimize(g_groupPresets.data());
    }
    state.counters["chains"] = (double)g_groupPresets.size();
    g_presetCodec = DefaultPresetCodec();
    g_groupPresetsDirOverride.clear();
    g_groupPresets.clear();
}
BENCHMARK(BM_RefreshGroupPresets)->Arg(100)->Unit(benchmark::kMillisecond);

} // namespace
