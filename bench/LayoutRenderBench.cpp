// One block into a delivery layout (5.1 and AmbiX) from its cached audio, from
// its source read back at native width and from a loop fill rebuilt window by
// window; and the sinc varispeed on 1, 2 and 8 threads beside libsoxr and
// libsamplerate at the same speed.
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "export/LayoutRender.h"
#include "export/SourceRegion.h"
#include "model/ResultBlock.h"
#include "tests/support/SeamPins.h"
#include "tests/support/WavFixture.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kLayoutBenchRate = 48000;
constexpr int kLayoutBenchSeconds = 20;

// A 10 s 5.1 float source in a temporary folder, removed at exit.
const std::string& LayoutBenchSource()
{
    static std::string s_path;
    if (!s_path.empty())
        return s_path;
    // Static, as mkdtemp writes the folder's final name into this array and the exit handler still
    // needs it. When no folder can be made, the file goes straight into /tmp.
    static char s_dir[] = "/tmp/tw_layout_bench_XXXXXX";
    if (!mkdtemp(s_dir))
        std::snprintf(s_dir, sizeof s_dir, "/tmp");
    s_path = std::string(s_dir) + "/s51.wav";
    // 480,000 frames; each channel's sine runs at (c + 1) times the first one's frequency, so no
    // two channels carry the same signal.
    WavFixture::Spec s = WavFixture::FloatSpec(6, kLayoutBenchRate, 10 * kLayoutBenchRate, [](int64_t f, int c) {
        return 0.2f * (float)std::sin(0.01 * (double)f * (c + 1));
    });
    s.container = WavFixture::Container::WavEx;
    s.channelMask = 0x3F;
    WavFixture::Write(s_path, s);
    // Registered after s_path was constructed, so it runs before that string is destroyed. The
    // file goes first because rmdir removes only an empty folder.
    std::atexit([] {
        std::remove(s_path.c_str());
        rmdir(s_dir);
    });
    return s_path;
}

enum LayoutBenchKind { kBenchCached = 0, kBenchNative = 1, kBenchFill = 2 };

void BM_AccumulateBlockToTarget(benchmark::State& state)
{
    const int target = (int)state.range(0);
    const int kind = (int)state.range(1);
    // The native case is as long as the source, 10 s or 480,000 frames; the other two render 20 s,
    // 960,000 frames.
    const int frames = (kind == kBenchNative ? 10 : kLayoutBenchSeconds) * kLayoutBenchRate;
    AudioMixerState mixer;
    mixer.sampleRate = kLayoutBenchRate;
    CachedAudio b;
    b.frames = frames;
    b.duration = (float)frames / kLayoutBenchRate;
    b.stereo = true;
    b.left.assign((size_t)frames, 0.1f);
    b.right.assign((size_t)frames, -0.1f);
    // -1 points at no layer, which leaves the cached case with the samples in left and right; 0
    // ties the block to results[0] and its source file.
    b.resultIndex = kind == kBenchCached ? -1 : 0;
    LayerList results(1);
    results[0].filepath = LayoutBenchSource();
    results[0].duration = b.duration;
    results[0].sourceDuration = b.duration;
    if (kind == kBenchFill) {
        results[0].procMode = ProcMode::Fill;
        // Ten pieces of 100,800 frames, less nine overlaps of 4,800, make 964,800 frames and so
        // just cover the block's 960,000. The starts cycle through 0, 48,000 and 96,000, so the
        // furthest read ends at frame 196,800, well inside the 480,000-frame source.
        for (int k = 0; k < 10; k++)
            b.fillChunks.push_back({(k % 3) * 48000, 2 * 48000 + 4800, k == 0 ? 0 : 4800});
        b.chunkCount = (int32_t)b.fillChunks.size();
    }
    const Downmix::TargetLayout& t = Downmix::TargetRef(target);
    // One buffer for each role of the target, allocated before the loop so that its cost stays out
    // of the timing. The passes share the buffers without clearing them.
    std::vector<std::vector<float>> seats(t.roles.size(), std::vector<float>((size_t)frames, 0.0f));
    for (auto _ : state) {
        AccumulateBlockToTarget(b, 0, mixer, results, t, seats, frames, kLayoutBenchRate, 1.0f, 0.0, 0, 0.0f, 0.0f,
                                nullptr, nullptr);
        benchmark::DoNotOptimize(seats[0].data());
    }
    // Counted in block frames, so the 10 s native case compares directly with the 20 s ones.
    state.counters["frames/s"] =
        benchmark::Counter((double)frames * (double)state.iterations(), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(t.name) + (kind == kBenchCached ? " cached" : kind == kBenchNative ? " native" : " fill"));
}
BENCHMARK(BM_AccumulateBlockToTarget)
    ->ArgsProduct({{Downmix::kTarget51, Downmix::kTargetAmbiX}, {kBenchCached, kBenchNative, kBenchFill}})
    ->Unit(benchmark::kMillisecond);

// 20 s of a two-tone signal at 48 kHz, sped up by 1.5 (a fifth up).
constexpr double kVariBenchRatio = 1.5;

// Built on the first call and shared by the three varispeed benches, so they all work on the same
// 960,000 samples. The two tones together peak at no more than 0.6.
const std::vector<float>& VariBenchInput()
{
    static const std::vector<float> s_in = [] {
        std::vector<float> v((size_t)kLayoutBenchSeconds * kLayoutBenchRate);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = (float)(0.4 * std::sin(0.05 * (double)i) + 0.2 * std::sin(0.7 * (double)i));
        return v;
    }();
    return s_in;
}

void VariBenchCounters(benchmark::State& state)
{
    // Counts input samples, not output, which keeps the rate independent of how many samples each
    // resampler returns.
    state.counters["samples/s"] = benchmark::Counter((double)VariBenchInput().size() * (double)state.iterations(),
                                                     benchmark::Counter::kIsRate);
}

void BM_SincVarispeed(benchmark::State& state)
{
    SeamPins::HardwareThreads pin((unsigned)state.range(0));
    std::vector<float> buf;
    for (auto _ : state) {
        // SincVarispeed replaces the contents of buf, so each pass needs a fresh copy of the
        // input; without it the second pass would speed up an already shortened signal. The copy
        // is part of the measured time.
        buf = VariBenchInput();
        SincVarispeed(buf, kVariBenchRatio);
        benchmark::DoNotOptimize(buf.data());
    }
    VariBenchCounters(state);
}
// Wall time, because the CPU time of the calling thread would leave out work done on other
// threads.
BENCHMARK(BM_SincVarispeed)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SoxrVarispeed(benchmark::State& state)
{
    const std::vector<float>& in = VariBenchInput();
    // Room for the shortened signal plus one sample for rounding: 960,000 / 1.5 + 1 = 640,001.
    std::vector<float> out((size_t)((double)in.size() / kVariBenchRatio + 1.0));
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec((unsigned long)state.range(0), 0);
    for (auto _ : state) {
        size_t done = 0;
        // soxr takes an input and an output rate, so 1.5 to 1.0 gives two thirds of the samples.
        // The one-shot call also sets up and frees the resampler in each pass, and the null
        // runtime spec leaves it on one thread.
        soxr_oneshot(kVariBenchRatio, 1.0, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, &q,
                     nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    VariBenchCounters(state);
    state.SetLabel(state.range(0) == SOXR_VHQ ? "VHQ" : "HQ");
}
BENCHMARK(BM_SoxrVarispeed)->Arg(SOXR_HQ)->Arg(SOXR_VHQ)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibsamplerateVarispeed(benchmark::State& state)
{
    const std::vector<float>& in = VariBenchInput();
    std::vector<float> out((size_t)((double)in.size() / kVariBenchRatio + 1.0));
    for (auto _ : state) {
        SRC_DATA d{};
        d.data_in = in.data();
        d.input_frames = (long)in.size();
        d.data_out = out.data();
        d.output_frames = (long)out.size();
        // libsamplerate wants output over input, the inverse of the speed: 1 / 1.5 is about 0.667.
        d.src_ratio = 1.0 / kVariBenchRatio;
        src_simple(&d, (int)state.range(0), 1);
        benchmark::DoNotOptimize(out.data());
    }
    VariBenchCounters(state);
    state.SetLabel(state.range(0) == SRC_SINC_BEST_QUALITY ? "sinc best" : "sinc fastest");
}
BENCHMARK(BM_LibsamplerateVarispeed)
    ->Arg(SRC_SINC_FASTEST)
    ->Arg(SRC_SINC_BEST_QUALITY)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

namespace {

// A loop fill over a 30-minute six-channel 16-bit source: the windowed rebuild
// still holds the whole source at the render rate. Reports the process's peak
// resident size (run this case alone for a meaningful figure) and the time to
// open the fill and render it into 5.1.
void BM_FillNativeWindowsLongSource(benchmark::State& state)
{
    char dir[] = "/tmp/tw_fill_long_XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = std::string(dir) + "/long51.wav";
    // 86,400,000 frames; with six channels of two bytes each the file takes about 1.04 GB of disk
    // space in /tmp.
    const int64_t frames = 30LL * 60 * kLayoutBenchRate;
    {
        SF_INFO info{};
        info.samplerate = kLayoutBenchRate;
        info.channels = 6;
        info.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!f) {
            state.SkipWithError("cannot write the source");
            rmdir(dir);
            return;
        }
        int map[6] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
                      SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
        // The channel map has to be set before the first samples are written, so that it reaches
        // the file's header.
        sf_command(f, SFC_SET_CHANNEL_MAP_INFO, map, sizeof map);
        std::vector<float> chunk(48000 * 6);
        // Written a second at a time to keep the writer's own memory small, as the peak measured
        // later covers the whole process. The sine's phase comes from at + i and so runs on across
        // chunk borders. The length must be a whole number of seconds, since each write is a full
        // 48,000 frames.
        for (int64_t at = 0; at < frames; at += 48000) {
            for (int i = 0; i < 48000; i++)
                for (int c = 0; c < 6; c++)
                    chunk[(size_t)(i * 6 + c)] = 0.2f * (float)std::sin(0.003 * (double)(at + i) * (c + 1));
            sf_writef_float(f, chunk.data(), 48000);
        }
        sf_close(f);
    }
    struct rusage before{};
    // ru_maxrss is a high-water mark that never falls, so this reading shows how much of the final
    // peak was already reached before the render, by the setup or by earlier cases.
    getrusage(RUSAGE_SELF, &before);
    AudioMixerState mixer;
    mixer.sampleRate = kLayoutBenchRate;
    CachedAudio b;
    b.frames = 60 * kLayoutBenchRate; // a one-minute fill
    b.duration = 60.0f;
    b.resultIndex = 0;
    // Thirty pieces of 100,800 frames, less 29 overlaps of 4,800, make 2,884,800 and cover the
    // 2,880,000-frame block. Their starts lie 50 s apart, the last at 1,450 s, so the fill draws
    // on places spread over most of the source. left and right stay empty here.
    for (int k = 0; k < 30; k++)
        b.fillChunks.push_back({k * 50 * kLayoutBenchRate, 2 * kLayoutBenchRate + 4800, k == 0 ? 0 : 4800});
    b.chunkCount = (int32_t)b.fillChunks.size();
    LayerList results(1);
    results[0].procMode = ProcMode::Fill;
    results[0].filepath = path;
    results[0].duration = b.duration;
    const Downmix::TargetLayout& t = Downmix::TargetRef(Downmix::kTarget51);
    // Allocated after the first memory reading, so these buffers, about 11.5 MB a seat, count
    // towards the later peak.
    std::vector<std::vector<float>> seats(t.roles.size(), std::vector<float>((size_t)b.frames, 0.0f));
    for (auto _ : state) {
        AccumulateBlockToTarget(b, 0, mixer, results, t, seats, b.frames, kLayoutBenchRate, 1.0f, 0.0, 0, 0.0f, 0.0f,
                                nullptr, nullptr);
        benchmark::DoNotOptimize(seats[0].data());
    }
    struct rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // Linux gives ru_maxrss in kilobytes, hence the division by 1024.
    state.counters["peakRSS_MB"] = (double)after.ru_maxrss / 1024.0;
    state.counters["peakRSS_before_MB"] = (double)before.ru_maxrss / 1024.0;
    // Tells which way the last render on this thread took its source; a label of "not windowed"
    // means the figures do not describe the windowed rebuild. It has to be read on the thread that
    // rendered.
    state.SetLabel(LastLayoutSourceForThisThread() == LayoutSourceKind::FillWindows ? "fill windows" : "not windowed");
    std::remove(path.c_str());
    rmdir(dir);
}
// A fixed count of one keeps the library from calling the function again to find a suitable number
// of passes, which would write the long source each time.
BENCHMARK(BM_FillNativeWindowsLongSource)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
