#include "casting/FilePool.h"
#include "casting/SourceAnalysis.h"
#include "casting/SourceRegion.h"
#include "library/AudioFileInfo.h"
#include "model/ShapeType.h"
#include "tests/support/WavFixture.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

// Time per layer of choosing a source region. Casting opens and reads the
// chosen file for every layer: cold, the region detector or the energy
// envelope reads up to 300 s first; warm, they come from their caches and
// only the short onset, loudest-point and decay reads remain.

namespace {

// A stereo 48 kHz 24-bit source of `seconds`: a hit every 2 s decaying into
// a faint noise floor (separate sound regions, as most effects libraries
// hold), or into a bed loud enough that the whole file is one region (the
// worst case: the layer's loudest point is searched over up to 300 s). Made
// once per kind and removed at exit.
const AudioFileInfo& Source(int seconds, bool bed)
{
    static std::map<int, AudioFileInfo> s_files;
    const int key = seconds * 2 + (bed ? 1 : 0);
    auto it = s_files.find(key);
    if (it != s_files.end())
        return it->second;
    static std::string s_dir;
    if (s_dir.empty()) {
        char tmpl[] = "/tmp/tw_region_bench_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        s_dir = dir ? dir : "/tmp";
        std::atexit([] {
            for (auto& f : s_files)
                std::remove(f.second.path.c_str());
            rmdir(s_dir.c_str());
        });
    }
    AudioFileInfo info;
    info.path = s_dir + "/source" + std::to_string(seconds) + (bed ? "s_bed.wav" : "s.wav");
    info.duration = (float)seconds;
    info.channels = 2;
    WavFixture::Spec spec;
    spec.channels = 2;
    spec.rate = 48000;
    spec.bits = 24;
    spec.frames = (int64_t)seconds * 48000;
    uint32_t noise = 7;
    const double floor = bed ? 0.02 : 0.0003;
    spec.gen = [&noise, floor](int64_t f, int c) -> float {
        noise = noise * 1664525u + 1013904223u;
        const double t = f / 48000.0;
        const double hit = std::exp(-std::fmod(t, 2.0) * 6.0) * std::sin(6.283185307179586 * (c ? 181.0 : 180.0) * t);
        return (float)(0.6 * hit + floor * ((double)(noise >> 8) / 8388608.0 - 1.0));
    };
    WavFixture::Write(info.path, spec);
    return s_files.emplace(key, info).first->second;
}

void RunLayers(benchmark::State& state, ShapeType shape, bool cold)
{
    const AudioFileInfo& file = Source((int)state.range(0), state.range(1) != 0);
    Curve swell;
    RaisedCosineCurve(0.4f, swell);
    uint32_t seed = 12345;
    ClearAnalysisCaches();
    if (!cold)
        (void)ChooseSourceRegion(file, 1.5f, shape, 1.0f, seed, &swell, 0.5f, nullptr, nullptr);
    for (auto _ : state) {
        if (cold)
            ClearAnalysisCaches();
        SourceRegion r = ChooseSourceRegion(file, 1.5f, shape, 1.0f, seed, &swell, 0.5f, nullptr, nullptr);
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(std::string(ShapeName(shape)) + (cold ? " cold" : " warm") + (state.range(1) ? ", one long region" : ", hits"));
}

} // namespace

static void BM_SourceRegion_SpotCold(benchmark::State& state) { RunLayers(state, ShapeType::Spot, true); }
static void BM_SourceRegion_SpotWarm(benchmark::State& state) { RunLayers(state, ShapeType::Spot, false); }
static void BM_SourceRegion_ContourCold(benchmark::State& state) { RunLayers(state, ShapeType::Contour, true); }
static void BM_SourceRegion_ContourWarm(benchmark::State& state) { RunLayers(state, ShapeType::Contour, false); }
static void BM_SourceRegion_Fill(benchmark::State& state) { RunLayers(state, ShapeType::Fill, false); }

// Args: source seconds, and 1 for the source whose bed makes one long region.
#define TW_REGION_ARGS ArgsProduct({{30, 300}, {0, 1}})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_SourceRegion_SpotCold)->TW_REGION_ARGS;
BENCHMARK(BM_SourceRegion_SpotWarm)->TW_REGION_ARGS;
BENCHMARK(BM_SourceRegion_ContourCold)->Args({30, 0})->Args({300, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceRegion_ContourWarm)->Args({30, 0})->Args({300, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceRegion_Fill)->Args({30, 0})->Args({300, 0})->Unit(benchmark::kMillisecond);
