#include "audio/cache/AudioMixerState.h"
#include "audio/cache/DecodedAudioCache.h"
#include "model/ResultBlock.h"
#include "tests/support/SeamPins.h"
#include "tests/support/WavFixture.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <unistd.h>

// A full cache build: 200 five-second stereo results rendered into a private
// mixer, by one worker and by six. Each result reads its own region of a
// 44.1 kHz source, so every block is decoded and resampled; the decoded-audio
// cache is emptied before every build. Items are results.

namespace {

const std::string& Source()
{
    static std::string s_path;
    if (s_path.empty()) {
        char dir[] = "/tmp/tw_bench_buildXXXXXX";
        if (!mkdtemp(dir))
            return s_path;
        s_path = std::string(dir) + "/source.wav";
        WavFixture::Spec s;
        s.channels = 2;
        s.rate = 44100;
        s.bits = 24;
        s.frames = 60 * 44100;
        s.gen = WavFixture::Sine(330.0, 44100, 0.4);
        WavFixture::Write(s_path, s);
    }
    return s_path;
}

void BM_FullCacheBuild(benchmark::State& state)
{
    const int workers = (int)state.range(0);
    // Six workers need eight cores (two stay free for the UI and audio).
    SeamPins::HardwareThreads pin(workers == 1 ? 2u : (unsigned)workers + 2u);
    LayerList results(200);
    for (int i = 0; i < 200; i++) {
        ResultBlock& r = results[(size_t)i];
        r.filepath = Source();
        r.sourceOffset = 0.25f * (float)i;
        r.sourceDuration = 5.0f;
        r.duration = 5.0f;
        r.startTime = 2.0f * (float)i;
        r.fmt = 1;
        r.eventIdx = -1;
    }
    auto mix = std::make_unique<AudioMixerState>();
    for (auto _ : state) {
        g_audioCache.Clear();
        mix->BeginBuildCache(48000, 200);
        mix->CacheBlocks(results, 48000, nullptr, 0, nullptr, ScaleType::Off, 0, nullptr, nullptr);
        mix->FinalizeBuildCache(true);
        benchmark::DoNotOptimize(mix->blocks.data());
    }
    state.SetItemsProcessed(state.iterations() * 200);
}

} // namespace

BENCHMARK(BM_FullCacheBuild)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();
