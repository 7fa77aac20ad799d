#include "audio/AudioMixerState.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

// The audio thread's stereo render of a dense session: every block sounds at
// the playhead (the worst case), a quarter with EQ, half stereo, all sending
// to the reverb. share_of_period is render time over the 512-frame buffer's
// duration.
static void BM_RenderStereo512(benchmark::State& state)
{
    const int rate = 48000, n = 512, blocks = (int)state.range(0);
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = rate;
    InitReverbUnit(*m->reverbUnit, rate);
    m->limiterAttack = 1.0f - std::exp(-1.0f / (0.002f * rate));
    m->limiterRelease = 1.0f - std::exp(-1.0f / (0.2f * rate));
    DeconEQ::Settings eq;
    eq.lowCut = 120.0f;
    const DeconEQ::SvfSet designed = DeconEQ::DesignSvf(eq, rate);
    for (int i = 0; i < blocks; i++) {
        CachedAudio b;
        b.start = b.nominalStart = 0.001f * (float)i;
        b.duration = 20.0f;
        b.frames = 20 * rate;
        b.left.resize((size_t)b.frames);
        for (int k = 0; k < b.frames; k++)
            b.left[(size_t)k] = 0.01f * (float)std::sin(0.003 * (double)k * (1 + i % 7));
        if (i % 2) {
            b.stereo = true;
            b.right = b.left;
        }
        b.panX = (float)(i % 9) * 0.25f - 1.0f;
        b.bus = i % 8;
        b.reverbSend = 0.2f;
        if (i % 4 == 0) {
            b.eqStates.resize(CachedAudio::kEQChannels);
            b.eqTarget = designed;
            b.eqTargetGen = 1;
        }
        m->blocks.push_back(std::move(b));
    }
    m->cacheReady = true;
    m->playing = true;
    std::vector<float> l(n), r(n);
    const int64_t loopStart = rate, loopEnd = 19 * rate;
    m->playhead = loopStart;
    double seconds = 0.0;
    int64_t buffers = 0;
    for (auto _ : state) {
        if (m->playhead >= loopEnd)
            m->pendingSeek = loopStart;
        const auto t0 = std::chrono::steady_clock::now();
        m->Render(l.data(), r.data(), n);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        buffers++;
        benchmark::DoNotOptimize(l.data());
    }
    state.counters["share_of_period"] = buffers ? seconds / (double)buffers / ((double)n / rate) : 0.0;
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RenderStereo512)->Arg(64)->Arg(256)->Arg(512);
