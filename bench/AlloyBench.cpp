/*
 * Times one block rendered from four generated files by AudioMixerState::LoadAudioAlloy under
 * three cache states, and CityHash64 by itself. The state measured depends on what is cleared
 * inside the timed loop: both global caches, the output cache alone, or neither after one warming
 * render. The caches outlive a benchmark, so each render benchmark sets up the state it needs
 * instead of relying on the order of runs.
 */
#include "audio/generators/AlloyOutputCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "audio/cache/DecodedAudioCache.h"
#include "dsp/AlloyDSP.h"
#include "model/ResultBlock.h"
#include "platform/CityHash.h"
#include "tests/support/WavFixture.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <unistd.h>

// The alloy generator renders every alloy block the render cache builds or
// restores (when its output is not cached). Items are output frames.

namespace {

constexpr int kRate = 48000;

// Four 20 s stereo files of noise and tone, written once per process.
const std::vector<std::string>& Parts()
{
    static std::vector<std::string> s_paths;
    if (s_paths.empty()) {
        char dir[] = "/tmp/tw_bench_alloyXXXXXX";
        if (!mkdtemp(dir))
            return s_paths;
        for (int k = 0; k < 4; k++) {
            WavFixture::Spec s;
            s.channels = 2;
            s.rate = kRate;
            s.bits = 24;
            s.frames = 20 * (int64_t)kRate;
            // The seeds 1 to 4 are fixed, so the noise repeats from run to run. The shared pointer
            // lets a const lambda advance the generator, and copies of the function object go on
            // sharing one state.
            auto rng = std::make_shared<std::mt19937>(k + 1);
            s.gen = [rng, k](int64_t f, int) {
                const float n = std::uniform_real_distribution<float>(-0.2f, 0.2f)(*rng);
                return n + 0.3f * (float)std::sin(2.0 * 3.14159265 * (110.0 * (k + 1)) * (double)f / kRate);
            };
            const std::string p = std::string(dir) + "/part" + std::to_string(k) + ".wav";
            WavFixture::Write(p, s);
            s_paths.push_back(p);
        }
    }
    return s_paths;
}

ResultBlock Block(float seconds)
{
    const std::vector<std::string>& p = Parts();
    ResultBlock r;
    r.procMode = ProcMode::Alloy;
    r.duration = seconds;
    r.filepath = p[0];
    r.sourceDuration = seconds;
    r.alloySources.Edit().mid = {p[1], "", 1.0f, seconds, "mid"};
    r.alloySources.Edit().high = {p[2], "", 2.0f, seconds, "high"};
    r.alloySources.Edit().env = {p[3], "", 0.5f, seconds, "shape"};
    r.alloySeed = 777;
    r.hasAlloyW = true;
    // The 32 weights rise evenly from 0 to 1: j = 31 gives 31/31.
    for (int j = 0; j < 32; j++)
        r.alloyW[j] = (float)j / 31.0f;
    r.alloyIntLead = true;
    return r;
}

// A whole render from files with nothing cached (source reads included).
void BM_AlloyRenderUncached(benchmark::State& state)
{
    const float seconds = (float)state.range(0);
    const ResultBlock r = Block(seconds);
    CachedAudio out;
    for (auto _ : state) {
        // The previous iteration filled the caches, so they are emptied each time, and the
        // clearing is timed too. The system's page cache is untouched, so reads may not reach the
        // disk.
        g_alloyCache.Clear();
        g_audioCache.Clear();
        AudioMixerState::LoadAudioAlloy(r, kRate, true, out, -1);
        benchmark::DoNotOptimize(out.left.data());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)(seconds * kRate));
}
BENCHMARK(BM_AlloyRenderUncached)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond);

// The render with its reads cached (a rebuild after an edit of the block).
void BM_AlloyRenderReadsCached(benchmark::State& state)
{
    const float seconds = (float)state.range(0);
    const ResultBlock r = Block(seconds);
    CachedAudio out;
    // This untimed render leaves the decoded sources in g_audioCache. The loop then drops the
    // finished output alone, so the block is rendered again from cached reads.
    AudioMixerState::LoadAudioAlloy(r, kRate, true, out, -1);
    for (auto _ : state) {
        g_alloyCache.Clear();
        AudioMixerState::LoadAudioAlloy(r, kRate, true, out, -1);
        benchmark::DoNotOptimize(out.left.data());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)(seconds * kRate));
}
BENCHMARK(BM_AlloyRenderReadsCached)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond);

// A hit in the output cache: key, lookup and the copy out.
void BM_AlloyRenderCacheHit(benchmark::State& state)
{
    const ResultBlock r = Block(10.0f);
    CachedAudio out;
    g_alloyCache.Clear();
    AudioMixerState::LoadAudioAlloy(r, kRate, true, out, -1);
    for (auto _ : state) {
        AudioMixerState::LoadAudioAlloy(r, kRate, true, out, -1);
        benchmark::DoNotOptimize(out.left.data());
    }
    // The 10 repeats the length given to Block above, 480,000 frames per iteration, so the two
    // must change together.
    state.SetItemsProcessed(state.iterations() * 10 * kRate);
}
BENCHMARK(BM_AlloyRenderCacheHit)->Unit(benchmark::kMillisecond);

void BM_CityHash64(benchmark::State& state)
{
    std::string text((size_t)state.range(0), 'a');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('a' + i % 26);
    for (auto _ : state)
        benchmark::DoNotOptimize(CityHash::Hash64(text));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Short and long inputs separate the fixed cost of a call from the cost per byte.
BENCHMARK(BM_CityHash64)->Arg(16)->Arg(300)->Arg(4096);

} // namespace
