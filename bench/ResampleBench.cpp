#include "dsp/Lanczos16.h"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <vector>

// Resampling runs in every cache build, page-cache read and export; varispeed
// runs on the audio thread. Each case sits beside libsoxr HQ on the same input
// so the ratio of the two item rates is the figure to watch.

namespace {

std::vector<float> Noise(int64_t n, uint32_t seed)
{
    std::vector<float> v((size_t)n);
    for (float& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = (float)((seed >> 8) / 16777216.0 - 0.5);
    }
    return v;
}

// One second of planar stereo per iteration; items are output frames. The
// block path (Run) is what whole-source readers use; the one-output path (At)
// is kept beside it as the figure it replaced.
void FixedRatio(benchmark::State& state, int from, int to, bool block)
{
    const std::vector<float> src[2] = {Noise(from, 7), Noise(from, 8)};
    const Lanczos16::Plan& plan = *Lanczos16::PlanFor(from, to);
    const int64_t len = (int64_t)src[0].size();
    const int64_t n = plan.OutputLength(len);
    std::vector<float> out[2] = {std::vector<float>((size_t)n), std::vector<float>((size_t)n)};
    for (auto _ : state) {
        for (int c = 0; c < 2; c++) {
            if (block) {
                plan.Run(src[c].data(), 0, len, 0, n, out[c].data());
            } else {
                for (int64_t i = 0; i < n; i++)
                    out[c][(size_t)i] = plan.At(src[c].data(), 0, len, i);
            }
            benchmark::DoNotOptimize(out[c].data());
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// libsoxr HQ, interleaved float, one second per iteration, stream kept and
// cleared; items are output frames.
void Soxr(benchmark::State& state, double from, double to, unsigned channels)
{
    const int64_t frames = (int64_t)from;
    std::vector<float> src = Noise(frames * channels, 7);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(from, to, channels, &err, &io, &q, nullptr);
    if (!s || err) {
        state.SkipWithError("soxr_create failed");
        return;
    }
    std::vector<float> out((size_t)((double)frames * to / from + 1024) * channels);
    const size_t cap = out.size() / channels;
    int64_t produced = 0;
    for (auto _ : state) {
        size_t idone = 0, odone = 0, flushed = 0;
        soxr_process(s, src.data(), (size_t)frames, &idone, out.data(), cap, &odone);
        soxr_process(s, nullptr, 0, nullptr, out.data() + odone * channels, cap - odone, &flushed);
        produced += (int64_t)(odone + flushed);
        soxr_clear(s);
        benchmark::DoNotOptimize(out.data());
    }
    soxr_delete(s);
    state.SetItemsProcessed(produced);
}

// Varispeed: stereo, one second of output per iteration.
void Vari(benchmark::State& state, double ratio)
{
    const int64_t srcLen = 48000 * 5;
    const std::vector<float> l = Noise(srcLen, 3), r = Noise(srcLen, 4);
    const int64_t n = 48000;
    std::vector<float> ol((size_t)n), orr((size_t)n);
    for (auto _ : state) {
        Lanczos16::VariOut(ratio, srcLen, l.data(), r.data(), 0, srcLen, 100, 100 + n, ol.data(), orr.data());
        benchmark::DoNotOptimize(ol.data());
        benchmark::DoNotOptimize(orr.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The audio thread's kernel of one ratio, stereo, one second of output per
// iteration; wide picks its 8-lane (AVX) or 4-lane sums.
void VariKernelBench(benchmark::State& state, double ratio, bool wide)
{
    const int64_t srcLen = 48000 * 5;
    const std::vector<float> l = Noise(srcLen, 3), r = Noise(srcLen, 4);
    const int64_t n = 48000;
    std::vector<float> ol((size_t)n), orr((size_t)n);
    const std::shared_ptr<const Lanczos16::VariKernel> k = Lanczos16::VariKernelFor(ratio);
    const bool was = Lanczos16::g_variWideLanes.exchange(wide && Lanczos16::g_variWideLanes.load());
    for (auto _ : state) {
        k->Run(srcLen, l.data(), r.data(), 0, srcLen, 100, 100 + n, ol.data(), orr.data());
        benchmark::DoNotOptimize(ol.data());
        benchmark::DoNotOptimize(orr.data());
    }
    Lanczos16::g_variWideLanes = was;
    state.SetItemsProcessed(state.iterations() * n);
}

} // namespace

// Fixed ratios, stereo.
static void BM_Lanczos16_44k1_to_48k(benchmark::State& s) { FixedRatio(s, 44100, 48000, true); }
static void BM_Lanczos16At_44k1_to_48k(benchmark::State& s) { FixedRatio(s, 44100, 48000, false); }
static void BM_Soxr_44k1_to_48k(benchmark::State& s) { Soxr(s, 44100, 48000, 2); }
static void BM_Lanczos16_48k_to_44k1(benchmark::State& s) { FixedRatio(s, 48000, 44100, true); }
static void BM_Lanczos16At_48k_to_44k1(benchmark::State& s) { FixedRatio(s, 48000, 44100, false); }
static void BM_Soxr_48k_to_44k1(benchmark::State& s) { Soxr(s, 48000, 44100, 2); }
static void BM_Lanczos16_96k_to_48k(benchmark::State& s) { FixedRatio(s, 96000, 48000, true); }
static void BM_Lanczos16At_96k_to_48k(benchmark::State& s) { FixedRatio(s, 96000, 48000, false); }
static void BM_Soxr_96k_to_48k(benchmark::State& s) { Soxr(s, 96000, 48000, 2); }
static void BM_Lanczos16_192k_to_48k(benchmark::State& s) { FixedRatio(s, 192000, 48000, true); }
static void BM_Lanczos16At_192k_to_48k(benchmark::State& s) { FixedRatio(s, 192000, 48000, false); }
static void BM_Soxr_192k_to_48k(benchmark::State& s) { Soxr(s, 192000, 48000, 2); }
// Varispeed a semitone down (phase-major path) and up (widened kernel), stereo
// frames; soxr HQ resamples the same ratio as a fixed stereo conversion.
static void BM_VariOut_down_0_9439(benchmark::State& s) { Vari(s, 0.9439); }
static void BM_Soxr_vari_0_9439(benchmark::State& s) { Soxr(s, 48000 * 0.9439, 48000, 2); }
static void BM_VariOut_up_1_0595(benchmark::State& s) { Vari(s, 1.0595); }
static void BM_Soxr_vari_1_0595(benchmark::State& s) { Soxr(s, 48000 * 1.0595, 48000, 2); }
static void BM_VariOut_up_2_0(benchmark::State& s) { Vari(s, 2.0); }
static void BM_Soxr_vari_2_0(benchmark::State& s) { Soxr(s, 96000, 48000, 2); }

BENCHMARK(BM_Lanczos16_44k1_to_48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lanczos16At_44k1_to_48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Soxr_44k1_to_48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lanczos16_48k_to_44k1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lanczos16At_48k_to_44k1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Soxr_48k_to_44k1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lanczos16_96k_to_48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lanczos16At_96k_to_48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Soxr_96k_to_48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lanczos16_192k_to_48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lanczos16At_192k_to_48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Soxr_192k_to_48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VariOut_down_0_9439)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Soxr_vari_0_9439)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VariOut_up_1_0595)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Soxr_vari_1_0595)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VariOut_up_2_0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Soxr_vari_2_0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(VariKernelBench, up_fifth_8_lanes, 1.4983070768766815, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(VariKernelBench, up_fifth_4_lanes, 1.4983070768766815, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(VariKernelBench, down_semitone_8_lanes, 0.9438743126816935, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(VariKernelBench, down_semitone_4_lanes, 0.9438743126816935, false)->Unit(benchmark::kMillisecond);
