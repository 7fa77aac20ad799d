#include "dsp/LUFSMeter.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cmath>
#include <vector>

// Integrated loudness of ten minutes of 48 kHz stereo, beside libebur128.

namespace {

constexpr int kRate = 48000;
constexpr int kFrames = kRate * 600;

const std::vector<float>& Channel(int which)
{
    static std::vector<float> s_ch[2];
    if (s_ch[which].empty()) {
        s_ch[which].resize(kFrames);
        uint32_t seed = 11 + which;
        for (int i = 0; i < kFrames; i++) {
            seed = seed * 1664525u + 1013904223u;
            const double env = 0.3 + 0.25 * std::sin(i * 2e-5);
            s_ch[which][i] = (float)(env * ((seed >> 8) / 16777216.0 - 0.5));
        }
    }
    return s_ch[which];
}

} // namespace

static void BM_LUFSMeter_10min_stereo(benchmark::State& state)
{
    const std::vector<float>& l = Channel(0);
    const std::vector<float>& r = Channel(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(LUFSMeter::Measure(l.data(), r.data(), kFrames, kRate));
    state.SetItemsProcessed(state.iterations() * (int64_t)kFrames);
}
BENCHMARK(BM_LUFSMeter_10min_stereo)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_Ebur128_10min_stereo(benchmark::State& state)
{
    const std::vector<float>& l = Channel(0);
    const std::vector<float>& r = Channel(1);
    std::vector<float> inter((size_t)kFrames * 2);
    for (int i = 0; i < kFrames; i++)
        inter[2 * (size_t)i] = l[i], inter[2 * (size_t)i + 1] = r[i];
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(2, kRate, EBUR128_MODE_I);
        ebur128_add_frames_float(st, inter.data(), (size_t)kFrames);
        double out = 0.0;
        ebur128_loudness_global(st, &out);
        benchmark::DoNotOptimize(out);
        ebur128_destroy(&st);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)kFrames);
}
BENCHMARK(BM_Ebur128_10min_stereo)->Unit(benchmark::kMillisecond)->Iterations(3);
