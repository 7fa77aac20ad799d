#pragma once
// The dense session the render benchmarks play: every block sounds at the
// playhead (the worst case), 20 s of a sine each, every other one stereo,
// spread over pans and buses, all sending to the reverb.
#include "audio/cache/AudioMixerState.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>

namespace DenseSession {

constexpr int kRate = 48000;
constexpr int kBuffer = 512; // frames a render call fills

// A mixer at kRate with the reverb and the limiter set up, no blocks yet.
std::unique_ptr<AudioMixerState> Mixer();

// Adds `blocks` blocks of a sine at `level`; dress(block, i) adds what a
// benchmark needs on block i. Marks the cache ready and playing. Without
// `samples` the blocks hold no samples of their own (streamed blocks, whose
// sines would only be thrown away: 20 s each is seconds of setup).
void AddBlocks(AudioMixerState& m, int blocks, float level, const std::function<void(CachedAudio&, int)>& dress,
               bool samples = true);

// Plays from 1 s, seeking back before 19 s, one render() per iteration.
// share_of_period is render time over the buffer's duration;
// cpu_share_of_period the same for this thread's CPU time, which a busy
// machine does not inflate by taking the processor away (the audio thread
// runs at real-time priority, the bench does not). render returns the buffer
// it wrote, kept from being optimised away.
template <class Render>
void Play(benchmark::State& state, AudioMixerState& m, Render render)
{
    const int64_t loopStart = kRate, loopEnd = 19 * kRate;
    m.playhead = loopStart;
    double seconds = 0.0, cpuSeconds = 0.0;
    int64_t buffers = 0;
    auto threadCpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
    };
    for (auto _ : state) {
        if (m.playhead >= loopEnd)
            m.pendingSeek = loopStart;
        const double c0 = threadCpu();
        const auto t0 = std::chrono::steady_clock::now();
        const float* out = render();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpuSeconds += threadCpu() - c0;
        buffers++;
        benchmark::DoNotOptimize(out);
    }
    const double period = (double)kBuffer / kRate;
    state.counters["share_of_period"] = buffers ? seconds / (double)buffers / period : 0.0;
    state.counters["cpu_share_of_period"] = buffers ? cpuSeconds / (double)buffers / period : 0.0;
    state.SetItemsProcessed(state.iterations() * kBuffer);
}

} // namespace DenseSession
