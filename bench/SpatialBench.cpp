#include "dsp/BinauralFolder.h"
#include "dsp/FDNReverb.h"
#include "platform/Denormals.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

// Both run on the audio device thread for every buffer: ns per frame, and the
// share of one core at the rate (ns/frame x rate / 1e9), show the headroom.

namespace {
constexpr int kBuffer = 512;

void SetFrameCounters(benchmark::State& state, int rate)
{
    const double frames = (double)state.iterations() * kBuffer;
    const auto perTime = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
    // Inverted rates: seconds per frame, and seconds of work per second of
    // audio (the share of one core; printed as a time, 8.9ms means 0.89 %).
    state.counters["ns_per_frame"] = benchmark::Counter(frames, perTime);
    state.counters["core_share"] = benchmark::Counter(frames / rate, perTime);
    state.SetItemsProcessed((int64_t)frames);
}
} // namespace

// Binaural fold of a 7.1.4 mix plus the early reflections, 48 kHz.
static void BM_BinauralFold714(benchmark::State& state)
{
    Platform::ScopedFlushDenormals ftz;
    const int rate = (int)state.range(0);
    auto folder = std::make_unique<Spatial::BinauralFolder>();
    auto refl = std::make_unique<Spatial::EarlyReflections>();
    folder->configure(Downmix::TargetRef(Downmix::kTarget714), rate);
    folder->reset();
    refl->configure(rate);
    std::vector<float> in(12 * kBuffer), l(kBuffer), r(kBuffer);
    for (size_t i = 0; i < in.size(); i++) in[i] = 0.1f * std::sin(0.013f * (float)i);
    for (auto _ : state) {
        folder->process(in.data(), 12, kBuffer, l.data(), r.data());
        refl->process(l.data(), r.data(), kBuffer);
        benchmark::DoNotOptimize(l.data());
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, rate);
}
BENCHMARK(BM_BinauralFold714)->Arg(48000)->MinTime(0.2);

// The reverb with its stereo return and eight per-line returns.
static void BM_FDNReverb(benchmark::State& state)
{
    Platform::ScopedFlushDenormals ftz;
    const int rate = (int)state.range(0);
    auto rev = std::make_unique<FDNReverb>();
    rev->Init(rate);
    ReverbParams p;
    std::vector<float> inL(kBuffer), inR(kBuffer), oL(kBuffer), oR(kBuffer);
    std::vector<std::vector<float>> extra(8, std::vector<float>(kBuffer));
    float* ex[8];
    for (int i = 0; i < 8; i++) ex[i] = extra[i].data();
    for (int i = 0; i < kBuffer; i++) {
        inL[i] = 0.1f * std::sin(0.01f * (float)i);
        inR[i] = 0.1f * std::cos(0.017f * (float)i);
    }
    for (auto _ : state) {
        rev->UpdateParams(p);
        rev->Process(inL.data(), inR.data(), oL.data(), oR.data(), kBuffer, ex, 8);
        benchmark::DoNotOptimize(oL.data());
        benchmark::ClobberMemory();
    }
    SetFrameCounters(state, rate);
}
BENCHMARK(BM_FDNReverb)->Arg(48000)->Arg(96000)->MinTime(0.2);
