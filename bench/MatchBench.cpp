#include "bench/BenchProcess.h"
#include "bench/ProcStatus.h"
#include "conform/PictureMatcher.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The whole picture matcher, pinned to two cores (two worker threads) as on
// a busy machine. Goals: matching two two-hour cuts takes less than
// fingerprinting one of them (about 19 minutes on two cores, the fingerprint
// bench) and stays under 2 GiB peak; Stop returns within a second from every
// stage. Rows: ten-minute, one-hour and two-hour pairs (the two longer ones
// only with TW_BENCH_BIG=1) with wall seconds per stage and peak RSS; stress
// rows of a 5,000-frame near-still shot, a cut of 2-frame fragments and one
// shot used 20 times; and the time from Stop to return in each stage (the
// ten-minute pair, the two-hour one with TW_BENCH_BIG=1). Numbers go to JSON
// with --benchmark_format=json.

namespace {

bool MbBig()
{
    const char* v = std::getenv("TW_BENCH_BIG");
    return v && v[0] == '1';
}

uint64_t MbMix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// One frame of a shot: a moving texture of its own with a little noise.
// still: the texture hardly moves.
void MbShotFrame(uint64_t shot, int32_t frame, bool still, uint8_t* out)
{
    using namespace PictureConform;
    const double t = (double)frame * (still ? 0.002 : 0.3);
    const double fx = 0.2 + (double)(shot & 0xff) / 512.0, fy = 0.2 + (double)((shot >> 8) & 0xff) / 400.0;
    const double base = 60.0 + (double)((shot >> 16) % 120);
    for (int p = 0; p < kThumbBytes; ++p) {
        const int x = p % kThumbWidth, y = p / kThumbWidth;
        double v = base + 30.0 * std::sin(fx * (x + t) + (double)(shot >> 40 & 7)) +
                   25.0 * std::cos(fy * (y - 0.5 * t) + fx * x * 0.3);
        v += (double)(MbMix(((uint64_t)frame << 12) ^ (uint64_t)p ^ shot) % 5) - 2.0;
        out[p] = (uint8_t)std::clamp(v, 0.0, 255.0);
    }
}

// A cut as a list of (shot, first frame, frames).
struct MbPiece {
    uint64_t shot;
    int32_t in, frames;
};

PictureConform::Fingerprint MbFingerprint(const std::vector<MbPiece>& pieces, bool still = false)
{
    using namespace PictureConform;
    Fingerprint fp;
    fp.fps = Rational{24, 1};
    int32_t total = 0;
    for (const MbPiece& p : pieces)
        total += p.frames;
    fp.thumbs.resize((size_t)total * kThumbBytes);
    fp.filled.assign((size_t)total, 0);
    size_t at = 0;
    for (const MbPiece& p : pieces)
        for (int32_t j = 0; j < p.frames; ++j, ++at)
            MbShotFrame(p.shot, p.in + j, still, fp.thumbs.data() + at * kThumbBytes);
    return fp;
}

// Shots of 48 to 240 frames up to `frames`.
std::vector<MbPiece> MbShots(int32_t frames, uint64_t seed)
{
    std::vector<MbPiece> shots;
    for (int32_t at = 0; at < frames;) {
        const uint64_t shot = MbMix(seed + (uint64_t)at);
        const int32_t n = std::min(frames - at, 48 + (int32_t)(shot % 193));
        shots.push_back({shot, 0, n});
        at += n;
    }
    return shots;
}

// The new version of a long cut: its two halves swapped, one shot in ten
// trimmed by 5 frames at its head, one in forty taken out, and new picture
// (a tenth of a minute every ten minutes) put in.
std::vector<MbPiece> MbRecut(const std::vector<MbPiece>& shots)
{
    std::vector<MbPiece> out;
    const size_t half = shots.size() / 2;
    for (size_t k = 0; k < shots.size(); ++k) {
        const size_t i = (k + half) % shots.size();
        MbPiece p = shots[i];
        if (i % 40 == 7)
            continue;
        if (i % 10 == 3 && p.frames > 60)
            p.in += 5, p.frames -= 5;
        out.push_back(p);
        if (k % 60 == 59)
            out.push_back({MbMix(0xabcdefull + k), 0, 144});
    }
    return out;
}

// Progress marks of a match: the first pass's stages (0 to 0.45), the
// second's (0.45 to 0.95, with the mask refinement before it), the
// verification and the layout (0.95 to 1).
struct MbStages {
    static constexpr int kCount = 8;
    double at[kCount] = {}; // seconds from the start at which each stage ended
    static const char* Name(int k)
    {
        static const char* kNames[kCount] = {"s1_features",   "s1_candidates", "s1_runs_path", "s1_regions",
                                             "s2_features",   "s2_candidates", "s2_runs_path", "s3_verify_layout"};
        return kNames[k];
    }
    // Pass-local progress x mapped to the whole match.
    static float Mark(int k)
    {
        static const float kPass[4] = {0.15f, 0.5f, 0.9f, 1.0f};
        if (k < 4)
            return 0.45f * kPass[k];
        if (k < 7)
            return 0.45f + 0.5f * kPass[k - 4];
        return 1.0f;
    }
};

PictureConform::ConformMap MbRun(const PictureConform::Fingerprint& oldFp, const PictureConform::Fingerprint& newFp,
                                 MbStages* stages, const std::atomic<bool>* cancel = nullptr)
{
    PictureConform::Params params;
    params.threads = 2;
    std::mutex lock;
    const auto t0 = std::chrono::steady_clock::now();
    const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    PictureConform::ConformMap m = PictureConform::Match(
        oldFp, newFp, params, cancel,
        [&](float x) {
            if (!stages)
                return;
            std::lock_guard<std::mutex> g(lock);
            for (int k = 0; k < MbStages::kCount; ++k)
                if (x >= MbStages::Mark(k) - 1e-6f && stages->at[k] == 0.0)
                    stages->at[k] = since();
        },
        nullptr);
    return m;
}

void MbReport(benchmark::State& state, const PictureConform::ConformMap& m, const MbStages& s, int32_t frames)
{
    for (int k = 0; k < MbStages::kCount; ++k)
        state.counters[MbStages::Name(k)] = s.at[k] - (k ? s.at[k - 1] : 0.0);
    state.counters["frames"] = frames;
    state.counters["regions"] = (double)m.regions.size();
    state.counters["coverage"] = m.stats.coverage;
    state.counters["status"] = m.status;
    state.counters["peak_rss_mib"] = ProcStatusKiB("VmHWM") / 1024.0;
    std::string label;
    for (const std::string& w : m.stats.warnings)
        label += (label.empty() ? "" : "; ") + w;
    state.SetLabel(label);
}

void BM_Match(benchmark::State& state)
{
    const int32_t frames = (int32_t)state.range(0);
    if (frames > 14400 && !MbBig()) {
        state.SkipWithError("set TW_BENCH_BIG=1 for the one- and two-hour rows");
        return;
    }
    BenchTwoCores pin(true);
    const std::vector<MbPiece> shots = MbShots(frames, 11);
    const PictureConform::Fingerprint oldFp = MbFingerprint(shots);
    const PictureConform::Fingerprint newFp = MbFingerprint(MbRecut(shots));
    ProcResetPeak();
    PictureConform::ConformMap m;
    MbStages s;
    for (auto _ : state)
        m = MbRun(oldFp, newFp, &s);
    MbReport(state, m, s, frames);
}

// One near-still shot of 5,000 frames against itself, trimmed at the head.
void BM_MatchNearStill(benchmark::State& state)
{
    BenchTwoCores pin(true);
    const PictureConform::Fingerprint oldFp = MbFingerprint({{MbMix(5), 0, 5000}}, true);
    const PictureConform::Fingerprint newFp = MbFingerprint({{MbMix(5), 40, 4960}}, true);
    ProcResetPeak();
    PictureConform::ConformMap m;
    MbStages s;
    for (auto _ : state)
        m = MbRun(oldFp, newFp, &s);
    MbReport(state, m, s, 5000);
}

// Ten minutes recut into fragments of the given length from all over the
// old cut: 2 frames (too short to match at all) and 24 (matched, and
// "unusually fragmented").
void BM_MatchFragments(benchmark::State& state)
{
    BenchTwoCores pin(true);
    const int32_t length = (int32_t)state.range(0);
    const std::vector<MbPiece> shots = MbShots(14400, 21);
    const PictureConform::Fingerprint oldFp = MbFingerprint(shots);
    std::vector<MbPiece> pieces;
    for (int32_t k = 0; k < 14400 / length; ++k) {
        const MbPiece& s = shots[(size_t)(MbMix((uint64_t)k) % shots.size())];
        pieces.push_back({s.shot, (int32_t)(MbMix((uint64_t)k + 77) % (uint64_t)std::max(1, s.frames - length)), length});
    }
    const PictureConform::Fingerprint newFp = MbFingerprint(pieces);
    ProcResetPeak();
    PictureConform::ConformMap m;
    MbStages s;
    for (auto _ : state)
        m = MbRun(oldFp, newFp, &s);
    MbReport(state, m, s, 14400);
}

// One 240-frame shot used 20 times in a ten-minute cut.
void BM_MatchReused(benchmark::State& state)
{
    BenchTwoCores pin(true);
    std::vector<MbPiece> shots = MbShots(14400, 31);
    const MbPiece reused{MbMix(999), 0, 240};
    std::vector<MbPiece> pieces;
    for (size_t k = 0; k < shots.size(); ++k) {
        pieces.push_back(shots[k]);
        if (k % 3 == 1 && k / 3 < 20)
            pieces.push_back(reused);
    }
    std::vector<MbPiece> old = shots;
    old.insert(old.begin() + (ptrdiff_t)(old.size() / 2), reused);
    const PictureConform::Fingerprint oldWithShot = MbFingerprint(old);
    const PictureConform::Fingerprint newFp = MbFingerprint(pieces);
    ProcResetPeak();
    PictureConform::ConformMap m;
    MbStages s;
    for (auto _ : state)
        m = MbRun(oldWithShot, newFp, &s);
    MbReport(state, m, s, newFp.Frames());
}

// The time from raising the cancel flag to Match's return, with the flag
// raised halfway through each stage of an uncancelled run.
void BM_MatchStop(benchmark::State& state)
{
    const int32_t frames = (int32_t)state.range(0);
    if (frames > 14400 && !MbBig()) {
        state.SkipWithError("set TW_BENCH_BIG=1 for the two-hour row");
        return;
    }
    BenchTwoCores pin(true);
    const std::vector<MbPiece> shots = MbShots(frames, 11);
    const PictureConform::Fingerprint oldFp = MbFingerprint(shots);
    const PictureConform::Fingerprint newFp = MbFingerprint(MbRecut(shots));
    MbStages full;
    MbRun(oldFp, newFp, &full);
    double worst = 0.0;
    for (auto _ : state) {
        for (int k = 0; k < MbStages::kCount; ++k) {
            const double begin = k ? full.at[k - 1] : 0.0;
            const double when = begin + 0.5 * (full.at[k] - begin);
            std::atomic<bool> cancel{false};
            std::atomic<double> raisedAt{0.0};
            const auto t0 = std::chrono::steady_clock::now();
            std::thread stopper([&] {
                std::this_thread::sleep_until(t0 + std::chrono::duration<double>(when));
                cancel.store(true);
                raisedAt.store(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            });
            const PictureConform::ConformMap m = MbRun(oldFp, newFp, nullptr, &cancel);
            const double returned = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            stopper.join();
            const double latency = cancel.load() && m.status == PictureConform::ConformMap::Cancelled
                                       ? std::max(0.0, returned - raisedAt.load())
                                       : -1.0; // finished before the flag went up
            state.counters[std::string("stop_") + MbStages::Name(k)] = latency;
            worst = std::max(worst, latency);
        }
    }
    state.counters["stop_worst"] = worst;
    state.counters["frames"] = frames;
}

} // namespace

BENCHMARK(BM_Match)->Arg(14400)->Arg(86400)->Arg(172800)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MatchNearStill)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MatchFragments)->Arg(2)->Arg(24)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MatchReused)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MatchStop)->Arg(14400)->Arg(172800)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
