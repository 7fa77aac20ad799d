#include "ui/inspector/EQAnalyser.h"
#include "ui/inspector/EQModel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

// The EQ view's per-frame curve work with 50 selected events whose EQs are
// all active: 50 ghost curves of 160 points (the primary's is one more).
static void BM_EQViewCurves50(benchmark::State& state)
{
    std::vector<SyncEvent::EventEQ> eqs(50);
    for (int i = 0; i < 50; i++) {
        eqs[(size_t)i].lowCut = 40.0f + (float)i;
        eqs[(size_t)i].highCut = 9000.0f + 50.0f * (float)i;
        eqs[(size_t)i].bell1 = {300.0f + (float)i, 4.0f, 1.2f};
        eqs[(size_t)i].bell2 = {2500.0f, -3.0f, 2.0f};
    }
    EQModel::Plot p;
    p.left = 10.0f;
    p.top = 10.0f;
    p.width = 560.0f;
    p.height = 220.0f;
    ImVec2 pts[EQModel::kCurvePoints];
    for (auto _ : state) {
        for (const SyncEvent::EventEQ& eq : eqs) {
            EQModel::Curve(eq, p, 48000.0, pts);
            benchmark::DoNotOptimize(pts[80].y);
        }
    }
}
BENCHMARK(BM_EQViewCurves50)->Unit(benchmark::kMicrosecond);

// One analysis at 96 kHz: two 8192-point real FFTs and the band sums.
static void BM_EQAnalyser96k(benchmark::State& state)
{
    EQAnalyser::Analyzer a;
    EQAnalyser::Prepare(a, 96000);
    std::vector<float> l(32768), r(32768);
    uint32_t x = 1;
    for (size_t i = 0; i < l.size(); i++) {
        x = x * 1664525u + 1013904223u;
        l[i] = (float)std::sin(0.05 * (double)i) * 0.5f;
        r[i] = (float)(x >> 8) / 16777216.0f - 0.5f;
    }
    EQAnalyser::TapView tap{8192, l.data(), r.data(), 32768};
    float measured[EQAnalyser::kBands];
    for (auto _ : state) {
        tap.count += 1024;
        benchmark::DoNotOptimize(EQAnalyser::Analyse(a, tap, 0.0, measured));
    }
}
BENCHMARK(BM_EQAnalyser96k)->Unit(benchmark::kMicrosecond);
