#include "audio/cache/AudioMixerState.h"
#include "audio/cache/DecodedAudioCache.h"
#include "audio/generators/FillWalk.h"
#include "bench/BenchProcess.h"
#include "bench/ProcStatus.h"
#include "tests/support/WavFixture.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <map>

// The loop fill generator renders every fill block of a build, up to six at
// once. Items are block frames. The peak case forks a child per measurement
// so its high-water mark is the fill's alone.

namespace {

constexpr int kRate = 48000;

// A stereo 24-bit ambience-like source of `seconds`: two drifting tones in
// noise under a slow swell, written once per process.
const std::string& Source(int seconds)
{
    static std::map<int, std::string> s_paths;
    std::string& p = s_paths[seconds];
    if (p.empty()) {
        char dir[] = "/tmp/tw_bench_fillXXXXXX";
        if (!mkdtemp(dir))
            return p;
        p = std::string(dir) + "/bed_" + std::to_string(seconds) + ".wav";
        WavFixture::Spec s;
        s.channels = 2;
        s.rate = kRate;
        s.bits = 24;
        s.frames = (int64_t)seconds * kRate;
        s.gen = [](int64_t f, int c) {
            uint64_t n = ((uint64_t)f * 2 + (uint64_t)c + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
            n ^= n >> 31;
            const double noise = (double)(n >> 11) * (1.0 / 4503599627370496.0) - 1.0;
            const double t = (double)f / kRate;
            const double swell = 0.6 + 0.4 * std::sin(2.0 * M_PI * 0.05 * t);
            return (float)(swell * (0.2 * noise + 0.3 * std::sin(2.0 * M_PI * (110.0 + 3.0 * std::sin(0.2 * t)) * t)));
        };
        WavFixture::Write(p, s);
    }
    return p;
}

// A 60 s block from a source of range(0) seconds; warm: the source read is
// already in the decoded-audio cache (a re-render), cold: decoded every time.
// 20 s: a walk of a few chunks; 90 s: a walk over a long analysed region;
// 300 s: the region holds the block twice, one piece.
void BM_FillWalk60s(benchmark::State& state)
{
    const std::string& path = Source((int)state.range(0));
    const bool cold = state.range(1) != 0;
    CachedAudio block;
    for (auto _ : state) {
        if (cold)
            g_audioCache.Clear();
        AudioMixerState::LoadAudioFill(path, 0.0f, 60.0f, kRate, true, block, 0, false);
        benchmark::DoNotOptimize(block.left.data());
    }
    state.counters["chunks"] = (double)block.fillChunks.size();
    state.SetItemsProcessed(state.iterations() * 60 * kRate);
}
BENCHMARK(BM_FillWalk60s)->ArgNames({"source_s", "cold"})->Args({20, 0})->Args({90, 0})->Args({300, 0})->Args({20, 1})->Args({90, 1})->Args({300, 1})
    ->Unit(benchmark::kMillisecond);

// The tile analysis of a 300 s source alone, on the threads it picks.
void BM_FillAnalyze300s(benchmark::State& state)
{
    std::vector<float> l, r;
    int32_t rate = 0;
    bool stereo = false;
    AudioMixerState::ReadResampled(Source(300), 0.0f, 600.0f, kRate, false, l, r, rate, stereo, nullptr);
    const AudioMixerState::MemL mem{&l};
    std::vector<AudioMixerState::FillFeature> f;
    for (auto _ : state) {
        int32_t hop = 0, window = 0;
        AudioMixerState::FillAnalyze(mem, kRate, 0, (int32_t)l.size(), hop, window, f);
        benchmark::DoNotOptimize(f.data());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)l.size());
}
BENCHMARK(BM_FillAnalyze300s)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak resident memory of one cold 60 s fill over what the forked process
// held before it, in MiB: what one block builder adds while it walks. The
// child resets its high-water mark first, so earlier work of the benchmark
// process does not count. -1 when the child could not measure.
double ChildPeakMiB(const std::string& path)
{
    double mib = -1.0;
    const bool ran = BenchInChildAs(
        [&](double& out) {
            malloc_trim(0); // freed heap the parent kept resident would hide the growth
            out = -1.0;
            if (!ProcResetPeak())
                return true;
            const double before = ProcStatusKiB("VmRSS");
            CachedAudio block;
            AudioMixerState::LoadAudioFill(path, 0.0f, 60.0f, kRate, true, block, 0, false);
            const double peak = ProcStatusKiB("VmHWM");
            if (before >= 0.0 && peak >= 0.0)
                out = (peak - before) / 1024.0;
            return true;
        },
        mib);
    return ran ? mib : -1.0;
}

void BM_FillPeakMemory(benchmark::State& state)
{
    const std::string& path = Source((int)state.range(0));
    g_audioCache.Clear();
    double peak = 0.0;
    for (auto _ : state)
        peak = ChildPeakMiB(path);
    state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_FillPeakMemory)->ArgName("source_s")->Arg(20)->Arg(90)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
