#include "bench/BenchProcess.h"
#include "bench/ProcStatus.h"
#include "conform/reconform/AudioMatch.h"
#include "conform/reconform/ReconformRun.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

// Locating returned print clips in their delivered audio, the one step of a
// reconform whose cost grows with the audio: the job cannot be cancelled, so
// it must stay bounded. Run pinned to two cores (taskset -c A,B, or the
// benches' own pinning below) with --benchmark_filter=Reconform.
//
// BM_ReconformCorrelation/W: one correlation (forward and reversed passes over
// one shared window transform) of a 10 s probe against a window of W
// seconds: 60 s, 110 s (a 30 s clip's window: the delivered clip, the
// returned clip's length and 10 s each side, plus the used span) and 600 s.
// BM_ReconformClips/K: the run's matching step over 200 returned clips of
// 30 s against a 10-minute delivered file (two threads, as the run matches
// them), K 0 all untouched (exact), 1 all low-passed (correlated), 2 all
// reversed. Goal: 200 processed clips in under two minutes on two cores.
//
// Measured pinned to two cores of the shared 15-core machine under a load
// average of 18-32, with the block size chosen per window (2^21 points for
// these windows; 2^20 for a window little longer than its probe):
//   correlation, plans made in the call: 60 s 0.68-0.79 s (165 MiB peak),
//   110 s 1.0-1.2 s (194 MiB), 600 s 7.5 s wall, 5.1 s CPU (463 MiB).
//   200 clips: exact 2.0-2.2 s of CPU (247 MiB); processed 93-123 s
//   (555-589 MiB), reversed 113-126 s (605 MiB). In alternating runs under
//   one load, processed took 112 and 114 s where blocks of 2^20 took 140
//   and 161 s.
// Earlier, with blocks of 2^20 always, on the shared 8-core build machine
// under a load average of 15-25 (other builds and benches running):
//   correlation, plans made in the call: 60 s 0.69 s (115 MiB peak),
//   110 s 0.98 s (145 MiB), 600 s 7.0 s (414 MiB); blocks of 1,048,576
//   points (the largest transform met).
//   200 clips: exact 1.9 s (246 MiB); processed 161 s (488 MiB; 92 s of
//   CPU on the calling thread, as much again on the second); reversed
//   160 s (509 MiB). About 0.9 s of CPU per processed clip, 35 transforms of
//   a million points most of it, so two idle cores would take about 95 s.
// Before the blocks (one transform over the whole window, 7.2M points for
// these clips): 110 s 3.0 s, 600 s 16.7 s (1,053 MiB), processed 328 s.

namespace {

constexpr int64_t kRmbRate = 48000;

// Shaped noise bursts straight into samples at full scale 2^31.
std::vector<int32_t> RmbBursts(int64_t count, uint64_t seed)
{
    std::vector<int32_t> out((size_t)count);
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    const int64_t burst = 9600, period = 12000;
    for (int64_t i = 0; i < count; ++i) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        const double noise = (double)(s >> 40) / (double)(1ull << 23) - 1.0;
        const int64_t at = i % period;
        const double env = at < burst ? 0.4 * 0.5 * (1.0 - std::cos(2.0 * M_PI * (double)at / (double)burst)) : 0.01;
        out[(size_t)i] = (int32_t)std::lround(noise * env * 2147483647.0);
    }
    return out;
}

std::vector<int32_t> RmbLowPass(const std::vector<int32_t>& in)
{
    std::vector<int32_t> out(in.size());
    const size_t n = in.size();
    for (size_t i = 0; i < n; ++i) {
        const double l = i > 0 ? in[i - 1] : 0, r = i + 1 < n ? in[i + 1] : 0;
        out[i] = (int32_t)std::lround(0.7 * (0.125 * l + 0.75 * in[i] + 0.125 * r));
    }
    return out;
}

void BM_ReconformCorrelation(benchmark::State& state)
{
    BenchTwoCores pin(true);
    const int64_t window = state.range(0) * kRmbRate, probe = AudioMatch::kProbeMax;
    const std::vector<int32_t> d = RmbBursts(window, 3);
    const int64_t at = window / 3;
    const std::vector<int32_t> r = RmbLowPass(std::vector<int32_t>(d.begin() + at, d.begin() + at + probe));
    AudioMatch::ResetTransformStats();
    double peakKiB = 0.0, score = 0.0;
    for (auto _ : state) {
        ProcResetPeak();
        // Plans made in the timed call, as for the first clip of a run.
        const AudioMatch::Correlation c =
            AudioMatch::Correlate({r.data(), probe}, {d.data(), window}, 0, probe, 0, window, nullptr);
        peakKiB = std::max(peakKiB, ProcStatusKiB("VmHWM"));
        score = c.score;
        benchmark::DoNotOptimize(c);
    }
    state.counters["score"] = score;
    state.counters["peak_rss_MiB"] = peakKiB / 1024.0;
    state.counters["transform"] = (double)AudioMatch::g_transformStats.largestSize.load();
}
BENCHMARK(BM_ReconformCorrelation)->Arg(60)->Arg(110)->Arg(600)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReconformClips(benchmark::State& state)
{
    BenchTwoCores pin(true);
    const int mode = (int)state.range(0);
    const int64_t clipLen = 30 * kRmbRate, gap = 2 * kRmbRate, clipsInD = 18;
    const int64_t dLen = clipsInD * (clipLen + gap) + 6 * kRmbRate;
    ReconformPcm delivered;
    delivered.samples = RmbBursts(dLen, 7);
    delivered.rate = (uint32_t)kRmbRate;
    // The returned files of the 18 places in D; 200 clips take them in turn.
    std::vector<ReconformPcm> returned((size_t)clipsInD);
    for (int64_t k = 0; k < clipsInD; ++k) {
        const int64_t from = 3 * kRmbRate + k * (clipLen + gap);
        std::vector<int32_t> r(delivered.samples.begin() + from, delivered.samples.begin() + from + clipLen);
        if (mode == 1)
            r = RmbLowPass(r);
        else if (mode == 2)
            std::reverse(r.begin(), r.end());
        returned[(size_t)k].samples = std::move(r);
        returned[(size_t)k].rate = (uint32_t)kRmbRate;
    }
    AafImportSession session;
    for (int i = 0; i < 200; ++i) {
        const int64_t k = i % clipsInD;
        AafImportClip c;
        c.start = 3 * kRmbRate + k * (clipLen + gap) + 4800;
        c.length = clipLen;
        c.rate = (double)kRmbRate;
        session.clips.push_back(c);
    }
    AudioMatch::ResetTransformStats();
    double peakKiB = 0.0;
    int located = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ReconformRun run;
        run.session = &session;
        // The audio as if read, held for the whole run.
        run.audio.holdAll = true;
        run.audio.cache["D.wav"] = delivered;
        for (int64_t k = 0; k < clipsInD; ++k)
            run.audio.cache["R" + std::to_string(k) + ".wav"] = returned[(size_t)k];
        for (int i = 0; i < 200; ++i) {
            const int64_t k = i % clipsInD;
            ReconformPrintClip& pc = run.printClips[i];
            pc.hasDelivered = pc.compare = true;
            pc.returnedPath = "R" + std::to_string(k) + ".wav";
            pc.delivered.sourceOffset = 3 * kRmbRate + k * (clipLen + gap);
            pc.delivered.length = clipLen;
            pc.delivered.rate = (double)kRmbRate;
            pc.delivered.path = "D.wav";
            run.anchors[i].printPos = pc.delivered.sourceOffset;
        }
        ProcResetPeak();
        state.ResumeTiming();
        ReconformMatchPrintClips(run);
        state.PauseTiming();
        peakKiB = std::max(peakKiB, ProcStatusKiB("VmHWM"));
        located = 0;
        for (const auto& [index, a] : run.anchors)
            located += a.kind == (mode == 0 ? 1 : mode == 1 ? 2 : 3);
        state.ResumeTiming();
    }
    state.counters["located"] = located;
    state.counters["peak_rss_MiB"] = peakKiB / 1024.0;
    state.counters["transform"] = (double)AudioMatch::g_transformStats.largestSize.load();
}
BENCHMARK(BM_ReconformClips)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
