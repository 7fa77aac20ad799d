#include "dsp/Downmix.h"
#include "library/UCS.h"

#include <benchmark/benchmark.h>

#include <vector>

// The cache readers fold every streamed multichannel page to stereo.
static void BM_FoldToStereo51(benchmark::State& state)
{
    const int64_t frames = 48000;
    std::vector<float> in((size_t)frames * 6);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = (float)((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
    Downmix::Layout lay;
    lay.roles = {Downmix::L, Downmix::R, Downmix::C, Downmix::LFE, Downmix::Ls, Downmix::Rs};
    std::vector<float> l, r;
    for (auto _ : state) {
        Downmix::FoldToStereo(in.data(), frames, 6, lay, l, r);
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(r.data());
    }
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_FoldToStereo51);

// The audio thread routes every native channel once per buffer.
static void BM_RouteRole714(benchmark::State& state)
{
    std::vector<float> gains;
    gains.reserve(12);
    const Downmix::TargetLayout& t = Downmix::TargetRef(Downmix::kTarget714);
    int role = 0;
    for (auto _ : state) {
        Downmix::RouteRole((Downmix::Role)(role++ % 13), t, gains);
        benchmark::DoNotOptimize(gains.data());
    }
}
BENCHMARK(BM_RouteRole714);

// Matching scans the whole catalogue; it runs on user actions only.
static void BM_UCSMatch(benchmark::State& state)
{
    const std::vector<std::string> tokens{"door", "metal", "creak", "heavy"};
    for (auto _ : state)
        benchmark::DoNotOptimize(UCS::match(tokens));
}
BENCHMARK(BM_UCSMatch);
