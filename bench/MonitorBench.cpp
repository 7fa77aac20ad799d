#include "audio/AudioMixerState.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

// The multichannel monitor render of a dense session on 7.1.4: every block
// sounds at the playhead, a mix of point-panned mono and stereo, scatter
// fields, native 5.1 files, B-format and scatter stems, all sending to the
// reverb with its eight taps and the halo bus on. share_of_period is render
// time over the 512-frame buffer's duration.
static void BM_RenderMulti714(benchmark::State& state)
{
    const int rate = 48000, n = 512, blocks = (int)state.range(0);
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = rate;
    InitReverbUnit(*m->reverbUnit, rate);
    m->limiterAttack = 1.0f - std::exp(-1.0f / (0.002f * rate));
    m->limiterRelease = 1.0f - std::exp(-1.0f / (0.2f * rate));
    m->InitMonitor();
    m->monitorLayout = Downmix::kTarget714;
    Spatial::g_diffuse = 0.3f;
    const std::vector<Downmix::Role> r51 = {Downmix::L, Downmix::R, Downmix::C, Downmix::LFE, Downmix::Ls, Downmix::Rs};
    for (int i = 0; i < blocks; i++) {
        CachedAudio b;
        b.start = b.nominalStart = 0.001f * (float)i;
        b.duration = 20.0f;
        b.frames = 20 * rate;
        b.left.resize((size_t)b.frames);
        for (int k = 0; k < b.frames; k++)
            b.left[(size_t)k] = 0.005f * (float)std::sin(0.003 * (double)k * (1 + i % 7));
        if (i % 2) {
            b.stereo = true;
            b.right = b.left;
        }
        b.panX = (float)(i % 9) * 0.25f - 1.0f;
        b.bus = i % 8;
        b.reverbSend = 0.2f;
        b.haloFactor = i % 3 == 0 ? 1.0f : 0.0f;
        switch (i % 8) {
        case 1: b.isScatterMix = true; b.spread = 0.5f; break;
        case 3: // a native 5.1 file
            b.nativeChannels.assign(6, b.left);
            b.nativeRoles = r51;
            b.nativeLoaded = true;
            break;
        case 5: // B-format
            b.nativeChannels.assign(4, b.left);
            b.nativeLoaded = b.nativeAmbiX = true;
            break;
        case 7: // scatter stems
            b.nativeChannels.assign(15, b.left);
            b.nativeRoles.assign(15, Downmix::Other);
            b.nativeLoaded = b.scatterStems = true;
            b.stemGains.assign(30 * 12, 0.0f);
            break;
        default: break;
        }
        m->blocks.push_back(std::move(b));
    }
    m->cacheReady = true;
    m->playing = true;
    std::vector<float> out((size_t)12 * n);
    const int64_t loopStart = rate, loopEnd = 19 * rate;
    m->playhead = loopStart;
    double seconds = 0.0;
    int64_t buffers = 0;
    for (auto _ : state) {
        if (m->playhead >= loopEnd)
            m->pendingSeek = loopStart;
        const auto t0 = std::chrono::steady_clock::now();
        m->RenderMulti(out.data(), 12, n);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        buffers++;
        benchmark::DoNotOptimize(out.data());
    }
    Spatial::g_diffuse = 0.0f;
    state.counters["share_of_period"] = buffers ? seconds / (double)buffers / ((double)n / rate) : 0.0;
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RenderMulti714)->Arg(256);
