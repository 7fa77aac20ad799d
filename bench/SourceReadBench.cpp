/*
 * Times two stages of getting audio ready: reading a source range at 48 kHz, with the cache
 * emptied or left filled, and reducing samples to overview peaks. The read benchmarks and the clip
 * waveform work on files that TenSeconds writes on first use, while the block overviews use
 * samples synthesised in memory by TenSecondBlock, so no disk access enters their times. The reads
 * share the global g_audioCache, whose contents carry over from one benchmark to the next unless
 * cleared.
 */
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipWaveform.h"
#include "audio/cache/DecodedAudioCache.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>

// Source reads feed every block render and restore; overviews are rebuilt for
// every rendered block and every clip placed. Items are source frames (reads)
// or block frames (overviews).

namespace {

// A 10 s stereo 24-bit file at the given rate, written once per process.
const std::string& TenSeconds(int rate)
{
    static std::string s_paths[2];
    // Slot 1 belongs to 48000 and slot 0 to any other rate, so only one other rate can be used per
    // process; a third would be handed the file made for the second.
    std::string& p = s_paths[rate == 48000 ? 1 : 0];
    // An empty path means not made yet. If mkdtemp fails the path stays empty, and the next call
    // tries again.
    if (p.empty()) {
        char dir[] = "/tmp/tw_bench_readXXXXXX";
        if (!mkdtemp(dir))
            return p;
        p = std::string(dir) + "/ten_" + std::to_string(rate) + ".wav";
        WavFixture::Spec s;
        s.channels = 2;
        s.rate = rate;
        s.bits = 24;
        s.frames = 10 * (int64_t)rate;
        s.gen = WavFixture::Sine(440.0, rate, 0.5);
        WavFixture::Write(p, s);
    }
    return p;
}

// Uncached reads: the cache is emptied before every read.
void BM_ReadResampled(benchmark::State& state, int fileRate)
{
    const std::string& path = TenSeconds(fileRate);
    std::vector<float> l, r;
    int32_t outRate = 0;
    bool outStereo = false;
    for (auto _ : state) {
        // Clearing sits inside the timed loop, so its own cost is part of the result.
        g_audioCache.Clear();
        AudioMixerState::ReadResampled(path, 0.0f, 10.0f, 48000, true, l, r, outRate, outStereo, nullptr);
        benchmark::DoNotOptimize(l.data());
    }
    // Counts frames at the file's rate, not the output rate: 441000 an iteration for the 44.1 kHz
    // file, though the output is at 48 kHz.
    state.SetItemsProcessed(state.iterations() * 10 * fileRate);
}
BENCHMARK_CAPTURE(BM_ReadResampled, same_rate_48k, 48000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadResampled, from_44k1_to_48k, 44100)->Unit(benchmark::kMillisecond);

void BM_ReadResampledCacheHit(benchmark::State& state)
{
    const std::string& path = TenSeconds(48000);
    // Nothing is cleared here, so a read cached by an earlier iteration can serve the same request
    // again.
    for (auto _ : state)
        benchmark::DoNotOptimize(AudioMixerState::ReadResampledShared(path, 0.0f, 10.0f, 48000, true));
}
BENCHMARK(BM_ReadResampledCacheHit);

CachedAudio TenSecondBlock()
{
    CachedAudio b;
    // 10 s at 48 kHz; the loop below pushes exactly this many samples to each channel, so frames
    // matches both vectors.
    b.frames = 480000;
    b.stereo = true;
    for (int i = 0; i < b.frames; i++) {
        b.left.push_back(0.5f * (float)std::sin(i * 0.01));
        b.right.push_back(0.4f * (float)std::sin(i * 0.013));
    }
    return b;
}

void BM_BuildWaveformOverview(benchmark::State& state)
{
    CachedAudio b = TenSecondBlock();
    for (auto _ : state) {
        b.BuildWaveformOverview();
        benchmark::DoNotOptimize(b.overviewPeak.data());
    }
    state.SetItemsProcessed(state.iterations() * b.frames);
}
BENCHMARK(BM_BuildWaveformOverview)->Unit(benchmark::kMicrosecond);

void BM_FineEnvelopeAndOverview(benchmark::State& state)
{
    CachedAudio b = TenSecondBlock();
    for (auto _ : state) {
        // The order matters: the overview is derived from the fine envelope, which has to be built
        // first.
        b.BuildFineEnvelope();
        b.WaveformFromFineEnv(b.frames);
        benchmark::DoNotOptimize(b.overviewPeak.data());
    }
    state.SetItemsProcessed(state.iterations() * b.frames);
}
BENCHMARK(BM_FineEnvelopeAndOverview)->Unit(benchmark::kMicrosecond);

void BM_WaveformFromFineEnvOnly(benchmark::State& state)
{
    CachedAudio b = TenSecondBlock();
    // Built once outside the loop, so only the derivation is timed; the difference from
    // BM_FineEnvelopeAndOverview is roughly the cost of building the envelope.
    b.BuildFineEnvelope();
    for (auto _ : state) {
        b.WaveformFromFineEnv(b.frames);
        benchmark::DoNotOptimize(b.overviewPeak.data());
    }
}
BENCHMARK(BM_WaveformFromFineEnvOnly)->Unit(benchmark::kMicrosecond);

void BM_ComputeClipWaveform(benchmark::State& state)
{
    const std::string& path = TenSeconds(48000);
    // One ClipWaveform is reused as the output of every iteration.
    ClipWaveform wf;
    for (auto _ : state) {
        ComputeClipWaveform(path, wf);
        benchmark::DoNotOptimize(wf.peak.data());
    }
    state.SetItemsProcessed(state.iterations() * 480000);
}
BENCHMARK(BM_ComputeClipWaveform)->Unit(benchmark::kMillisecond);

} // namespace
