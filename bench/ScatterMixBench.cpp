// The scatter mix of a long, dense cloud: every scatter block built, restored
// after eviction or exported runs it once per mix key. Arg: the hardware
// thread count the mixer sees (1 mixes serially, 2 splits the cloud).
#include "audio/generators/ScatterMix.h"
#include "tests/support/SeamPins.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

constexpr int kRate = 48000;

// 30 s, 2,000 hits from 16 slices of 0.6 s: flat hits panned and pitched
// over two octaves, one in five moving through the world.
void BM_ScatterMix30s2000Hits(benchmark::State& state)
{
    SeamPins::HardwareThreads pin((unsigned)state.range(0));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Scatter::SliceMap slices;
    for (int s = 0; s < 16; s++) {
        std::vector<float>& v = slices[{s, 0}];
        v.resize((size_t)(0.6 * kRate));
        for (size_t i = 0; i < v.size(); i++)
            v[i] = (u(rng) * 2.0f - 1.0f) * (float)std::exp(-(double)i / 6000.0);
    }
    std::vector<ScatterHit> hits(2000);
    for (size_t i = 0; i < hits.size(); i++) {
        ScatterHit& h = hits[i];
        h.source = (uint16_t)(i % 16);
        h.time = u(rng) * 30.0f;
        h.sliceLen = 0.05f + 0.45f * u(rng);
        h.gain = 0.2f + 0.8f * u(rng);
        h.rate = std::exp2(u(rng) * 2.0f - 1.0f);
        h.pan = u(rng) * 2.0f - 1.0f;
        h.attackTime = i % 2 ? 0.02f : 0.0f;
        if (i % 5 == 0) {
            h.depth = 2.0f + 8.0f * u(rng);
            h.lateral = u(rng) * 20.0f - 10.0f;
            h.lateralEnd = -h.lateral;
        }
    }
    const int frames = 30 * kRate;
    std::vector<float> left, right;
    for (auto _ : state) {
        left.assign((size_t)frames, 0.0f);
        right.assign((size_t)frames, 0.0f);
        Scatter::MixCore(hits, frames, kRate, true, Scatter::MapLookup(slices), &left, &right, nullptr, nullptr);
        benchmark::DoNotOptimize(left.data());
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)hits.size());
}
BENCHMARK(BM_ScatterMix30s2000Hits)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
