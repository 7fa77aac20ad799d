#include "bench/BenchProcess.h"
#include "bench/ProcStatus.h"
#include "conform/MatchPass.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

// What the picture matcher's search costs, pinned to two cores (two worker
// threads) as on a busy machine. Goal: the hash search well under a
// nanosecond a pair with the popcount instruction, so that one pass over two
// two-hour cuts (172,800 frames a side, 3 x 10^10 pairs) stays within
// minutes. Rows: the hash search with and without the instruction; features
// and one pass over synthetic ten-minute, one-hour and two-hour cuts (the
// two longer ones only with TW_BENCH_BIG=1) with wall seconds per stage and
// peak RSS; and one near-still shot of 5,000 frames, whose run growth is
// quadratic in its length. Numbers go to JSON with --benchmark_format=json.

namespace {

bool MpBenchBig()
{
    const char* v = std::getenv("TW_BENCH_BIG");
    return v && v[0] == '1';
}

uint64_t MpMix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Shots of 48 to 240 frames, each a moving texture of its own with a little
// noise; still: the texture hardly moves.
PictureConform::Fingerprint MpSynthetic(int32_t frames, uint64_t seed, bool still = false)
{
    using namespace PictureConform;
    Fingerprint fp;
    fp.thumbs.resize((size_t)frames * kThumbBytes);
    fp.filled.assign((size_t)frames, 0);
    int32_t shotStart = 0, shotLength = 0;
    uint64_t shot = 0;
    for (int32_t f = 0; f < frames; ++f) {
        if (f - shotStart >= shotLength) {
            shotStart = f;
            shot = MpMix(seed + (uint64_t)f);
            shotLength = still ? frames : 48 + (int32_t)(shot % 193);
        }
        const double t = (double)(f - shotStart) * (still ? 0.002 : 0.3);
        const double fx = 0.2 + (double)(shot & 0xff) / 512.0, fy = 0.2 + (double)((shot >> 8) & 0xff) / 400.0;
        const double base = 60.0 + (double)((shot >> 16) % 120);
        uint8_t* out = fp.thumbs.data() + (size_t)f * kThumbBytes;
        for (int p = 0; p < kThumbBytes; ++p) {
            const int x = p % kThumbWidth, y = p / kThumbWidth;
            double v = base + 30.0 * std::sin(fx * (x + t) + (double)(shot >> 40 & 7)) +
                       25.0 * std::cos(fy * (y - 0.5 * t) + fx * x * 0.3);
            v += (double)(MpMix(((uint64_t)f << 12) ^ (uint64_t)p ^ seed) % 5) - 2.0;
            out[p] = (uint8_t)std::clamp(v, 0.0, 255.0);
        }
    }
    return fp;
}

void BM_HashSearch(benchmark::State& state)
{
    BenchTwoCores pin(true);
    const int saved = PictureConform::g_popcountMode.load();
    PictureConform::g_popcountMode = (int)state.range(0);
    const int pool = 172800;
    std::vector<uint64_t> hashes((size_t)pool);
    for (int i = 0; i < pool; ++i)
        hashes[(size_t)i] = MpMix((uint64_t)i) >> 1;
    std::vector<uint8_t> dist((size_t)pool);
    uint64_t q = 1;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        PictureConform::HashDistances(MpMix(q++) >> 1, hashes.data(), pool, dist.data());
        benchmark::DoNotOptimize(dist.data());
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ns_per_pair"] = ns / ((double)state.iterations() * pool);
    state.counters["popcount"] = PictureConform::PopcountInstructionUsed() ? 1 : 0;
    PictureConform::g_popcountMode = saved;
    state.SetLabel(state.range(0) ? "popcount instruction" : "portable bit count");
}

void MpPass(benchmark::State& state, int32_t frames, bool still)
{
    BenchTwoCores pin(true);
    const PictureConform::Fingerprint oldFp = MpSynthetic(frames, 11, still);
    // The new cut: the old one with its halves swapped and a new stretch in.
    PictureConform::Fingerprint newFp = MpSynthetic(frames, 11, still);
    if (!still) {
        const size_t half = (size_t)frames / 2 * PictureConform::kThumbBytes;
        std::rotate(newFp.thumbs.begin(), newFp.thumbs.begin() + (ptrdiff_t)half, newFp.thumbs.end());
        const PictureConform::Fingerprint extra = MpSynthetic(frames / 20, 99);
        std::copy(extra.thumbs.begin(), extra.thumbs.end(), newFp.thumbs.begin() + (ptrdiff_t)half);
    }
    PictureConform::Params params;
    params.threads = 2;
    const std::vector<uint8_t> mask(PictureConform::kThumbBytes, 1);
    const float marks[] = {0.15f, 0.5f, 0.6f, 0.65f, 0.8f, 0.9f, 1.0f};
    const char* names[] = {"s_features", "s_candidates", "s_runs", "s_offsets", "s_scores", "s_path", "s_regions"};
    double stage[7] = {};
    size_t regions = 0;
    for (auto _ : state) {
        std::mutex lock;
        double at[7] = {};
        const auto t0 = std::chrono::steady_clock::now();
        PictureConform::detail::PassResult r = PictureConform::detail::MatchPass(
            oldFp, newFp, mask, params, nullptr,
            [&](float x) {
                for (int k = 0; k < 7; ++k)
                    if (x == marks[k]) {
                        std::lock_guard<std::mutex> g(lock);
                        at[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                    }
            },
            0.0f, 1.0f);
        regions = r.regions.size();
        for (int k = 0; k < 7; ++k)
            stage[k] += at[k] - (k ? at[k - 1] : 0.0);
    }
    for (int k = 0; k < 7; ++k)
        state.counters[names[k]] = stage[k] / (double)state.iterations();
    state.counters["regions"] = (double)regions;
    state.counters["frames"] = frames;
    state.counters["peak_rss_mib"] = ProcStatusKiB("VmHWM") / 1024.0;
}

void BM_MatchPass(benchmark::State& state)
{
    const int32_t frames = (int32_t)state.range(0);
    if (frames > 14400 && !MpBenchBig()) {
        state.SkipWithError("set TW_BENCH_BIG=1 for the one- and two-hour rows");
        return;
    }
    MpPass(state, frames, false);
}

void BM_MatchPassNearStill(benchmark::State& state) { MpPass(state, 5000, true); }

} // namespace

BENCHMARK(BM_HashSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchPass)->Arg(14400)->Arg(86400)->Arg(172800)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MatchPassNearStill)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
