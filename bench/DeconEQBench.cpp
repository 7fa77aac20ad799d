/*
 * Times two stages of the DeconEQ code on generated input: measuring the spectrum of one stereo
 * block, and solving the EQ for forty clips. The solver's spectra are filled in directly, so its
 * time leaves out the measurement. Inputs are built before the timed loops from fixed seeds, so
 * runs are comparable.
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

#include "dsp/DeconEQSolver.h"

// The EQ worker solves the whole timeline on every cache build: 40 blocks of
// 20 s spread over 5 minutes.
static void BM_SolveMaskingEQ40Clips(benchmark::State& state)
{
    std::vector<DeconEQ::Clip> clips;
    uint32_t x = 7;
    for (int i = 0; i < 40; ++i) {
        auto sp = std::make_shared<DeconEQ::Spectrum>();
        sp->hop = 0.1f;
        // 200 frames of 0.1 s cover the clip's 20 s; length and the gainDb count below match this.
        sp->frames = 200;
        sp->levels.resize((size_t)sp->frames * DeconEQ::kBandCount);
        for (float& v : sp->levels) {
            x = x * 1664525u + 1013904223u;
            v = -45.0f + (float)(x >> 8) / 16777216.0f * 30.0f;
        }
        for (float& t : sp->tonality)
            t = 0.2f;
        DeconEQ::Clip c;
        c.role = 1 + i % 4;
        c.eventIdx = i;
        // Starts step by 7 s from 0 to 273, so up to three 20 s clips overlap, each with a
        // different role.
        c.start = (i * 7) % 280;
        c.length = 20.0;
        c.spectrum = sp;
        c.gainDb.assign(200, 0.0f);
        clips.push_back(std::move(c));
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(DeconEQ::Compute(clips, DeconEQ::Params()));
}
BENCHMARK(BM_SolveMaskingEQ40Clips)->Unit(benchmark::kMillisecond);
