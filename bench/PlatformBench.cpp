#include "platform/NumText.h"

#include <benchmark/benchmark.h>

// Number formatting sits under every file writer; switching the thread to the
// C locale per call must stay cheap.
static void BM_CFormat(benchmark::State& state)
{
    double v = 0.1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Num::CFormat("%.6f", v));
        v += 1.0;
    }
}
BENCHMARK(BM_CFormat);
