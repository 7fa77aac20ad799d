/*
 * Compares the project's limiter and meters with libebur128 on generated noise. Mix produces one
 * buffer per channel; the project's functions read those buffers directly, while the libebur128
 * cases first interleave the same samples outside the timed loop. The two 5.1 loudness cases share
 * one mix that is built on first use and kept until exit. Thin wrappers at the end fix the channel
 * count and give each case its reported name.
 */
#include "audio/cache/AudioMixerState.h"
#include "dsp/Downmix.h"
#include "dsp/LUFSMeter.h"
#include "dsp/TruePeak.h"
#include "export/MasterLimiter.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cmath>
#include <cstdint>
#include <vector>

// The mixdown's last steps in ns per frame (items are frames): the master
// limiter and the true-peak reading of the ceiling step, for stereo and for
// twelve channels, beside libebur128's true peak of the same buffer; and the
// weighted loudness of a ten-minute 5.1 mix beside libebur128's.

namespace {

constexpr int kRate = 48000;

// Returns repeatable noise, one vector per channel. Each channel has its own seed and envelope
// phase, so channels differ, yet two calls with the same arguments give identical samples. The
// envelope moves between 0.2 and 1.0, so no sample exceeds level in magnitude.
std::vector<std::vector<float>> Mix(int channels, int64_t frames, float level)
{
    std::vector<std::vector<float>> ch((size_t)channels, std::vector<float>((size_t)frames));
    for (int c = 0; c < channels; c++) {
        uint32_t seed = 17u + (uint32_t)c;
        for (int64_t i = 0; i < frames; i++) {
            seed = seed * 1664525u + 1013904223u;
            const double env = 0.6 + 0.4 * std::sin((double)i * 3e-5 + c);
            // Uses the upper 24 bits of the generator, since the low bits of one that wraps at
            // 2^32 repeat quickly. They map to -1 up to just under 1: 0 gives -1 and 8388608 gives
            // 0.
            ch[(size_t)c][(size_t)i] = (float)(level * env * ((seed >> 8) / 8388608.0 - 1.0));
        }
    }
    return ch;
}

// Ten seconds driven into the limiter; each pass limits a fresh copy.
void Limiter(benchmark::State& state, int channels)
{
    // Being static, this state outlives the call and is shared by the stereo and twelve-channel
    // runs.
    static AudioMixerState s_mixer;
    const int64_t frames = (int64_t)kRate * 10;
    // A level of 1.6 lets the envelope's crests go well past full scale, which gives the limiter
    // peaks to reduce.
    const auto source = Mix(channels, frames, 1.6f);
    auto work = source;
    for (auto _ : state) {
        // The copy is kept off the clock. Without it, later passes would receive a signal that has
        // already been limited.
        state.PauseTiming();
        work = source;
        state.ResumeTiming();
        ApplyMasterLimiterMulti(s_mixer, work, frames, kRate);
        benchmark::DoNotOptimize(work[0][frames - 1]);
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

void OurTruePeak(benchmark::State& state, int channels)
{
    const int64_t frames = (int64_t)kRate * 10;
    const auto mix = Mix(channels, frames, 0.8f);
    std::vector<const float*> p;
    for (const auto& c : mix)
        p.push_back(c.data());
    for (auto _ : state)
        benchmark::DoNotOptimize(TruePeak::Measure(p.data(), channels, frames, true));
    state.SetItemsProcessed(state.iterations() * frames);
}

void EburTruePeak(benchmark::State& state, int channels)
{
    const int64_t frames = (int64_t)kRate * 10;
    const auto mix = Mix(channels, frames, 0.8f);
    std::vector<float> inter((size_t)(frames * channels));
    for (int64_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            inter[(size_t)(i * channels + c)] = mix[(size_t)c][(size_t)i];
    for (auto _ : state) {
        // The state remembers the highest peak since init, so each pass creates its own. Setup and
        // teardown are therefore part of the measured time.
        ebur128_state* st = ebur128_init((unsigned)channels, kRate, EBUR128_MODE_TRUE_PEAK);
        ebur128_add_frames_float(st, inter.data(), (size_t)frames);
        double peak = 0.0, p = 0.0;
        // The library reports a peak per channel; the largest one is the result for the whole
        // buffer.
        for (int c = 0; c < channels; c++)
            if (ebur128_true_peak(st, (unsigned)c, &p) == EBUR128_SUCCESS && p > peak)
                peak = p;
        benchmark::DoNotOptimize(peak);
        ebur128_destroy(&st);
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

// Six channels of 28,800,000 floats take about 691 MB, so the mix is built once and handed out by
// reference.
const std::vector<std::vector<float>>& TenMinutes51()
{
    static const auto s_mix = Mix(6, (int64_t)kRate * 600, 0.3f);
    return s_mix;
}

void OurWeighted51(benchmark::State& state)
{
    const auto& mix = TenMinutes51();
    const Downmix::TargetLayout t = Downmix::GetTarget(1);
    std::vector<const float*> p;
    std::vector<float> w;
    // Pointers and weights are pushed together, so index c means the same channel in both arrays
    // passed to the meter.
    for (size_t c = 0; c < mix.size(); c++)
        p.push_back(mix[c].data()), w.push_back(LUFSMeter::ChannelWeight(t.roles[c]));
    const int64_t frames = (int64_t)mix[0].size();
    for (auto _ : state)
        benchmark::DoNotOptimize(LUFSMeter::MeasureWeighted(p.data(), w.data(), 6, frames, kRate));
    state.SetItemsProcessed(state.iterations() * frames);
}

void EburWeighted51(benchmark::State& state)
{
    const auto& mix = TenMinutes51();
    const int64_t frames = (int64_t)mix[0].size();
    std::vector<float> inter((size_t)frames * 6);
    for (int64_t i = 0; i < frames; i++)
        for (int c = 0; c < 6; c++)
            inter[(size_t)(i * 6 + c)] = mix[(size_t)c][(size_t)i];
    // The labels follow the mix's channel order. Index 3 is marked unused, which leaves it out of
    // the loudness sum, and the last two get the surround weighting.
    const int labels[6] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND,
                           EBUR128_RIGHT_SURROUND};
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(6, kRate, EBUR128_MODE_I);
        // Labels must be set before frames are added, because the library applies the channel
        // weights while it gathers its gating blocks.
        for (unsigned c = 0; c < 6; c++)
            ebur128_set_channel(st, c, labels[c]);
        ebur128_add_frames_float(st, inter.data(), (size_t)frames);
        double out = 0.0;
        // Integrated loudness covers all frames since init; a state reused between passes would
        // mix their measurements.
        ebur128_loudness_global(st, &out);
        benchmark::DoNotOptimize(out);
        ebur128_destroy(&st);
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

} // namespace

static void BM_MasterLimiter_stereo(benchmark::State& s) { Limiter(s, 2); }
static void BM_MasterLimiter_12ch(benchmark::State& s) { Limiter(s, 12); }
static void BM_TruePeak_stereo(benchmark::State& s) { OurTruePeak(s, 2); }
static void BM_TruePeak_12ch(benchmark::State& s) { OurTruePeak(s, 12); }
static void BM_Ebur128TruePeak_stereo(benchmark::State& s) { EburTruePeak(s, 2); }
static void BM_Ebur128TruePeak_12ch(benchmark::State& s) { EburTruePeak(s, 12); }
static void BM_LUFSWeighted_10min_51(benchmark::State& s) { OurWeighted51(s); }
static void BM_Ebur128_10min_51(benchmark::State& s) { EburWeighted51(s); }
BENCHMARK(BM_MasterLimiter_stereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MasterLimiter_12ch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TruePeak_stereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TruePeak_12ch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ebur128TruePeak_stereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ebur128TruePeak_12ch)->Unit(benchmark::kMillisecond);
// Ten-minute inputs make a pass long, so the count is fixed at three instead of being searched for
// by the library.
BENCHMARK(BM_LUFSWeighted_10min_51)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Ebur128_10min_51)->Unit(benchmark::kMillisecond)->Iterations(3);
