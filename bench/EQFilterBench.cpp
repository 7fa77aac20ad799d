#include "dsp/DeconEQ.h"

#include <benchmark/benchmark.h>

#include <vector>

// The event EQ runs per sample on the audio thread for every playing block.

namespace {

DeconEQ::Settings Full()
{
    DeconEQ::Settings s;
    s.lowCut = 80.0f;
    s.highCut = 12000.0f;
    s.bandCount = 2;
    s.bands[0] = {300.0f, -6.0f, 1.4f};
    s.bands[1] = {3000.0f, 4.0f, 0.7f};
    return s;
}

std::vector<float> Signal(int n)
{
    std::vector<float> v((size_t)n);
    uint32_t seed = 5;
    for (float& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = (float)((seed >> 8) / 16777216.0 - 0.5);
    }
    return v;
}

} // namespace

// Stereo playback path: Step once per frame, Tick each channel; `glide` set
// makes every frame part of a glide (coefficients move every sample).
static void BM_SvfRun_stereo(benchmark::State& state)
{
    const bool glide = state.range(0) != 0;
    const int n = 48000;
    const std::vector<float> in = Signal(n);
    std::vector<float> out((size_t)n * 2);
    const DeconEQ::SvfSet a = DeconEQ::DesignSvf(Full(), 48000);
    DeconEQ::Settings other = Full();
    other.bands[0].freq = 500.0f;
    other.bands[1].gainDb = -3.0f;
    const DeconEQ::SvfSet b = DeconEQ::DesignSvf(other, 48000);
    DeconEQ::SvfRun run;
    run.Jump(a);
    DeconEQ::SvfState st[2];
    bool flip = false;
    for (auto _ : state) {
        if (glide)
            run.Retarget(flip ? a : b, n), flip = !flip;
        for (int i = 0; i < n; i++) {
            run.Step();
            out[2 * (size_t)i] = (float)run.Tick(st[0], in[i]);
            out[2 * (size_t)i + 1] = (float)run.Tick(st[1], in[i]);
        }
        st[0].Tidy();
        st[1].Tidy();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)n);
}
BENCHMARK(BM_SvfRun_stereo)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Offline export path: one mono channel through a fixed stream filter.
static void BM_StreamFilter_mono(benchmark::State& state)
{
    const int n = 48000;
    const std::vector<float> in = Signal(n);
    std::vector<float> buf((size_t)n);
    DeconEQ::StreamFilter f;
    f.Begin(Full(), 48000);
    for (auto _ : state) {
        buf = in;
        f.Process(buf.data(), n);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)n);
}
BENCHMARK(BM_StreamFilter_mono)->Unit(benchmark::kMicrosecond);
