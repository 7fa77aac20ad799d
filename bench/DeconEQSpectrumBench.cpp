/*
 * Times DeconEQ::MeasureChannels alone, on a steady sine in one channel and seeded noise in the
 * other, both built before the loop.
 */
#include "dsp/DeconEQSpectrum.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

// Every cached block is measured while the cache builds: 10 s of stereo at 48 kHz.
static void BM_MeasureSpectrumStereo10s(benchmark::State& state)
{
    const int rate = 48000;
    const int64_t n = (int64_t)rate * 10;
    std::vector<float> l((size_t)n), r((size_t)n);
    uint32_t x = 1;
    for (int64_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        l[(size_t)i] = (float)std::sin(0.05 * (double)i) * 0.5f;
        // The top 24 bits, 0 to 16777215, fit a float exactly and map to -0.5 up to just under
        // 0.5.
        r[(size_t)i] = (float)(x >> 8) / 16777216.0f - 0.5f;
    }
    const float* ch[2] = {l.data(), r.data()};
    for (auto _ : state) {
        DeconEQ::Spectrum s;
        benchmark::DoNotOptimize(DeconEQ::MeasureChannels(ch, 2, n, rate, s));
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MeasureSpectrumStereo10s)->Unit(benchmark::kMillisecond);
