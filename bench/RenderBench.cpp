#include "bench/DenseSession.h"
#include "bench/BenchProcess.h"
#include "bench/CacheHoldProbe.h"
#include "audio/stream/PagedCache.h"
#include "dsp/Lanczos16.h"
#include "tests/support/WavFixture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

// The audio thread's stereo render of a dense session: every block sounds at
// the playhead (the worst case), a quarter with EQ, half stereo, all sending
// to the reverb. share_of_period is render time over the 512-frame buffer's
// duration.
static void BM_RenderStereo512(benchmark::State& state)
{
    using namespace DenseSession;
    auto m = Mixer();
    DeconEQ::Settings eq;
    eq.lowCut = 120.0f;
    const DeconEQ::SvfSet designed = DeconEQ::DesignSvf(eq, kRate);
    AddBlocks(*m, (int)state.range(0), 0.01f, [&](CachedAudio& b, int i) {
        if (i % 4 == 0) {
            b.eqStates.resize(CachedAudio::kEQChannels);
            b.eqTarget = designed;
            b.eqTargetGen = 1;
        }
    });
    std::vector<float> l(kBuffer), r(kBuffer);
    Play(state, *m, [&] {
        m->Render(l.data(), r.data(), kBuffer);
        return l.data();
    });
}
BENCHMARK(BM_RenderStereo512)->Arg(64)->Arg(256)->Arg(512);

// The same render with every block streamed from resident pages (2 s chunks
// joined by 50 ms crossfades over one 60 s stereo file, half the blocks
// stereo), played plain or at a varispeed ratio: a pitched streamed block is
// what going live makes of a pitched Bed or Fill layer. Each case plays in a
// child process of its own pinned to one core (the first of BenchCores():
// TW_BENCH_CORES or the least busy) at the audio thread's real-time priority
// where the system grants it (realtime 1), so no case inherits another's
// heap, caches or page state, a busy machine's other threads do not take
// turns on its core, and the plain voice is measured in the same run as the
// pitched ones. The reported time is the mean wall time of a render call
// over about 2 s of playing; share_of_period is that over the buffer's
// duration (10.67 ms), cpu_share_of_period the same for the thread's CPU
// time, median_share the median buffer's (which a neighbour's burst on the
// shared machine moves least), load the machine's one-minute load average
// when the case ended and core the core it ran on.
// Measured at 256 voices on the shared 15-core build machine, share_of_period,
// the kernel and render before the pitched voices were made cheaper in
// brackets, same runs. Other agents' work alone (load 12-14, two runs):
// down a semitone 0.37-0.40 [0.46-0.59], up a semitone 0.31-0.34
// [0.44-0.53], up a fifth 0.37-0.47 [0.52-0.61], the fifth in 4 lanes
// 0.46-0.60 [0.54-0.88], plain 0.34-0.46 [0.31-0.37]. With fifteen busy
// loops besides (load 16-22, three runs): 0.31-0.48 [0.37-0.68], 0.31-0.47
// [0.37-0.73], 0.38-0.56 [0.42-0.75], 4 lanes 0.43-0.70 [0.54-0.91], plain
// 0.30-0.58 [0.28-0.47]. The spread between runs is mostly the machine's
// (the plain voice moves as much); within a run the pitched voices take a
// quarter to a third less than before.
namespace {

// The 60 s stereo file the streamed cases play, written once a run and
// removed with its folder when the run ends; empty when it could not be
// written.
std::string s_streamedDir;

const std::string& StreamedSourcePath()
{
    static const std::string s_path = [] {
        using namespace DenseSession;
        char dir[] = "/tmp/tw_bench_renderXXXXXX";
        if (!mkdtemp(dir))
            return std::string();
        s_streamedDir = dir;
        std::atexit([] {
            std::remove((s_streamedDir + "/streamed.wav").c_str());
            rmdir(s_streamedDir.c_str());
        });
        WavFixture::Spec spec;
        spec.channels = 2;
        spec.rate = kRate;
        spec.bits = 24;
        spec.frames = 60 * (int64_t)kRate;
        spec.gen = WavFixture::Sine(330.0, kRate, 0.01);
        const std::string path = std::string(dir) + "/streamed.wav";
        return WavFixture::Write(path, spec) ? path : std::string();
    }();
    return s_path;
}

enum StreamedFigure { kSeconds, kCpuSeconds, kBuffers, kUnderruns, kCore, kRealtime, kMedian, kFigures };

// The child's side of a streamed case: pages every page of the source in,
// dresses the blocks and plays; false when the source could not be read.
bool PlayStreamed(int blocks, double ratio, bool wideLanes, std::vector<double>& figures)
{
    using namespace DenseSession;
    const std::vector<int>& cores = BenchCores().cores;
    const int core = cores.empty() ? -1 : cores[0];
    std::atomic<bool> realtime{false};
    BenchAudioThreadPlace(core, true, realtime);
    Lanczos16::g_variWideLanes = wideLanes && Lanczos16::g_variWideLanes.load();
    // Left to the child's exit: the blocks' sources point into it.
    Paged::Cache* cache = new Paged::Cache();
    const std::shared_ptr<Paged::Source> src = cache->Acquire(StreamedSourcePath(), kRate, true, Paged::Mix, 0);
    if (!src)
        return false;
    for (int32_t p = 0; p < src->pageCount; p++)
        if (!cache->GetSync(src, p, true))
            return false;
    auto m = Mixer();
    AddBlocks(
        *m, blocks, 0.01f,
        [&](CachedAudio& b, int i) {
            std::vector<float>().swap(b.left);
            std::vector<float>().swap(b.right);
            for (int k = 0; k < 25; k++)
                b.AddFillChunk(((k * 37 + i) % 25) * 96000, 96000, k ? 2400 : 0);
            b.VIndex();
            b.planFrames = 25 * 96000 - 24 * 2400;
            b.SetVarispeed(ratio);
            b.playFrames = (int32_t)((double)b.planFrames / ratio);
            b.streamed = true;
            b.stream = src;
        },
        false);
    std::vector<float> l(kBuffer), r(kBuffer);
    auto threadCpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
    };
    // Plays from 1 s, seeking back before 19 s; a few buffers first to warm
    // the caches, then at least 50 and about 2 s of them.
    const int64_t loopStart = kRate, loopEnd = 19 * kRate;
    m->playhead = loopStart;
    double seconds = 0.0, cpuSeconds = 0.0;
    int64_t buffers = 0;
    std::vector<double> each;
    each.reserve(20000);
    const uint64_t misses = Paged::Underruns.load();
    for (int warm = -8; warm < 0 || buffers < 50 || seconds < 2.0; warm++) {
        if (m->playhead >= loopEnd)
            m->pendingSeek = loopStart;
        const double c0 = threadCpu();
        const auto t0 = std::chrono::steady_clock::now();
        m->Render(l.data(), r.data(), kBuffer);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double c = threadCpu() - c0;
        benchmark::DoNotOptimize(l.data());
        if (warm < 0)
            continue;
        seconds += s;
        cpuSeconds += c;
        buffers++;
        each.push_back(s);
        if (buffers >= 20000)
            break;
    }
    figures.assign(kFigures, 0.0);
    figures[kSeconds] = seconds;
    figures[kCpuSeconds] = cpuSeconds;
    figures[kBuffers] = (double)buffers;
    // Frames played silent for want of a page: 0, or the figure flatters.
    figures[kUnderruns] = (double)(Paged::Underruns.load() - misses);
    figures[kCore] = (double)core;
    figures[kRealtime] = realtime ? 1.0 : 0.0;
    std::nth_element(each.begin(), each.begin() + (ptrdiff_t)(each.size() / 2), each.end());
    figures[kMedian] = each.empty() ? 0.0 : each[each.size() / 2];
    return true;
}

void StreamedCase(benchmark::State& state, double ratio, bool wideLanes)
{
    using namespace DenseSession;
    if (StreamedSourcePath().empty()) {
        state.SkipWithError("could not write the source");
        return;
    }
    const int blocks = (int)state.range(0);
    for (auto _ : state) {
        std::vector<double> f;
        std::string error;
        if (!BenchInChild([&](std::vector<double>& out) { return PlayStreamed(blocks, ratio, wideLanes, out); }, f,
                          &error) ||
            f.size() != kFigures || f[kBuffers] < 1.0) {
            state.SkipWithError(("the streamed case failed: " + (error.empty() ? "no figures" : error)).c_str());
            return;
        }
        const double period = (double)kBuffer / kRate, buffers = f[kBuffers];
        state.SetIterationTime(f[kSeconds] / buffers);
        state.counters["share_of_period"] = f[kSeconds] / buffers / period;
        state.counters["cpu_share_of_period"] = f[kCpuSeconds] / buffers / period;
        state.counters["buffers"] = buffers;
        state.counters["underruns"] = f[kUnderruns];
        state.counters["core"] = f[kCore];
        state.counters["realtime"] = f[kRealtime];
        state.counters["median_share"] = f[kMedian] / period;
    }
    double load = 0.0;
    if (getloadavg(&load, 1) == 1)
        state.counters["load"] = load;
    state.SetItemsProcessed(state.iterations() * kBuffer);
}

} // namespace

static void BM_RenderStereoStreamed512(benchmark::State& state, double ratio)
{
    StreamedCase(state, ratio, true);
}
BENCHMARK_CAPTURE(BM_RenderStereoStreamed512, plain, 1.0)
    ->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RenderStereoStreamed512, down_semitone, 0.9438743126816935)
    ->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RenderStereoStreamed512, up_semitone, 1.0594630943592953)
    ->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RenderStereoStreamed512, up_fifth, 1.4983070768766815)
    ->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The fifth up with the 4-lane sums a processor without AVX runs (the same
// output bits), beside the row above for the gain of the 8-lane form.
static void BM_RenderStereoStreamed512FourLanes(benchmark::State& state, double ratio)
{
    StreamedCase(state, ratio, false);
}
BENCHMARK_CAPTURE(BM_RenderStereoStreamed512FourLanes, up_fifth, 1.4983070768766815)
    ->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The stereo render of a whole session at the size the landing benches play:
// events over a two-hour picture, five one-second layers each (one block a
// layer), the blocks at and around the playhead holding their samples and the
// rest evicted as the residency leaves them. A 512-frame buffer lasts 10.7
// ms. Arguments: blocks, and whether the render goes through the block index
// (0: the walk over every block it made before, the reference). ms_per_buffer
// is the wall time of a render call, cpu_ms_per_buffer its thread's CPU time
// (which a loaded machine does not inflate), worst_ms the longest call and
// late the calls over a buffer's length; load is the machine's one-minute
// load average at the end.
// Measured on the shared 15-core build machine under a load of 50, the walk
// in brackets, same run: 10,000 blocks 0.16 ms a buffer [0.38]; 50,000 0.20
// ms [1.08]; 250,000 0.38 ms, worst 1.2, none late [8.4 ms, worst 12.2, 3 of
// 100 late; 11.9 ms and all 100 late in a run under a load of 15].
namespace {

std::unique_ptr<AudioMixerState> s_session;
int s_sessionBlocks = -1;

AudioMixerState& WholeSession(int blocks)
{
    using namespace DenseSession;
    if (s_session && s_sessionBlocks == blocks)
        return *s_session;
    s_session.reset();
    s_session = Mixer();
    AudioMixerState& m = *s_session;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> when(3600.0, 3600.0 + 7200.0);
    const int events = blocks / 5;
    m.blocks.reserve((size_t)events * 5);
    for (int e = 0; e < events; e++) {
        const float t = (float)when(rng);
        for (int k = 0; k < 5; k++) {
            CachedAudio b;
            b.overviewPeak = std::vector<float>();
            b.overviewRms = std::vector<float>();
            b.start = b.nominalStart = t + 0.1f * (float)k;
            b.duration = 1.0f;
            b.eventIndex = e;
            b.uid = e * 5 + k + 1;
            b.bus = k % 4;
            b.panX = (float)(e % 9) * 0.25f - 1.0f;
            b.reverbSend = 0.2f;
            b.frames = kRate;
            // Resident around the stretch played (7,200 to 7,210 s).
            if (b.start + b.duration > 7199.0f && b.start < 7211.0f) {
                b.left.resize((size_t)b.frames);
                for (int f = 0; f < b.frames; f++)
                    b.left[(size_t)f] = 0.01f * (float)std::sin(0.003 * (double)f * (1 + k));
                if (e % 2) {
                    b.stereo = true;
                    b.right = b.left;
                }
            } else {
                b.evicted = true;
            }
            m.blocks.push_back(std::move(b));
            m.blockFadeIn.push_back(0.01f);
            m.blockFadeOut.push_back(0.01f);
        }
    }
    m.blockCount = (int32_t)m.blocks.size();
    m.cacheReady = true;
    m.playing = true;
    s_sessionBlocks = blocks;
    return m;
}

} // namespace

static void BM_RenderSession512(benchmark::State& state)
{
    using namespace DenseSession;
    AudioMixerState& m = WholeSession((int)state.range(0));
    if (state.range(1))
        m.PublishBlockIndex();
    else {
        std::lock_guard<std::mutex> lock(m.cacheMutex);
        m.DropBlockIndexLocked();
    }
    const int64_t loopStart = 7200 * (int64_t)kRate, loopEnd = 7210 * (int64_t)kRate;
    m.pendingSeek = loopStart;
    std::vector<float> l(kBuffer), r(kBuffer);
    const double period = (double)kBuffer / kRate;
    double seconds = 0.0, cpuSeconds = 0.0, worst = 0.0;
    int64_t buffers = 0, late = 0;
    auto threadCpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
    };
    float loudest = 0.0f;
    for (auto _ : state) {
        if (m.playhead >= loopEnd)
            m.pendingSeek = loopStart;
        const double c0 = threadCpu();
        const auto t0 = std::chrono::steady_clock::now();
        m.Render(l.data(), r.data(), kBuffer);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpuSeconds += threadCpu() - c0;
        seconds += s;
        worst = std::max(worst, s);
        late += s > period ? 1 : 0;
        buffers++;
        loudest = std::max(loudest, std::fabs(l[0]));
        benchmark::DoNotOptimize(l.data());
    }
    state.counters["ms_per_buffer"] = buffers ? seconds / (double)buffers * 1e3 : 0.0;
    state.counters["cpu_ms_per_buffer"] = buffers ? cpuSeconds / (double)buffers * 1e3 : 0.0;
    state.counters["worst_ms"] = worst * 1e3;
    state.counters["share_of_period"] = buffers ? seconds / (double)buffers / period : 0.0;
    state.counters["late"] = (double)late;
    state.counters["heard"] = loudest > 0.0f ? 1.0 : 0.0;
    double load = 0.0;
    if (getloadavg(&load, 1) == 1)
        state.counters["load"] = load;
    state.SetItemsProcessed(state.iterations() * kBuffer);
}
// Each size with the reference first, then through the index, in one run.
BENCHMARK(BM_RenderSession512)->Args({10000, 0})->Iterations(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderSession512)->Args({10000, 1})->Iterations(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderSession512)->Args({50000, 0})->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderSession512)->Args({50000, 1})->Iterations(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderSession512)->Args({250000, 0})->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderSession512)->Args({250000, 1})->Iterations(4000)->Unit(benchmark::kMillisecond);

// What the index costs the thread that builds it (a finalisation or the
// upkeep, when it is missing or crowded): spans of the session above
// gathered and bucketed. load as above. Under a load of 50: 0.39 ms at
// 10,000 blocks, 3.5 ms at 50,000, 18.4 ms at 250,000.
static void BM_BlockIndexBuild(benchmark::State& state)
{
    AudioMixerState& m = WholeSession((int)state.range(0));
    for (auto _ : state)
        m.PublishBlockIndex();
    double load = 0.0;
    if (getloadavg(&load, 1) == 1)
        state.counters["load"] = load;
    state.SetItemsProcessed(state.iterations() * (int64_t)m.blocks.size());
}
BENCHMARK(BM_BlockIndexBuild)->Arg(10000)->Arg(50000)->Arg(250000)->Unit(benchmark::kMillisecond);
