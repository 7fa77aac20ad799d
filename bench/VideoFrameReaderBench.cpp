#include "bench/BenchMovies.h"
#include "bench/BenchProcess.h"
#include "picture/PictureConform.h"
#include "picture/VideoFrameReader.h"
#include "picture/VideoPlayer.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/TestShell.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// How long the trace's frame extraction (10 a second, 160 wide) and the
// conform's every-frame read take on whole movies, split into decoding,
// conversion and thumbnail, beside `ffmpeg -threads 2 -f null` on the same
// file. Pinned: the process (and the decoder threads it starts) on two cores,
// as on a busy machine; unpinned: every core. Counters: fps over the process's
// CPU time and over wall time, and the minutes a two-hour reel at 24 fps
// would take at the wall rate. The movies (10 s of moving test pattern) are
// made on first use beside the test fixtures.

namespace {

enum class ReaderBenchMovie : int { H264_360, H264_720, H264_1080, DNxHD_1080, COUNT };

struct ReaderBenchRecipe {
    const char* name;
    const char* file;
    const char* args;
};

const ReaderBenchRecipe kReaderBenchRecipes[] = {
    {"360p h264", "bench_reader_360.mp4", "-f lavfi -i testsrc2=s=640x360:r=24:d=10 -c:v libx264 -preset veryfast -g 48 -pix_fmt yuv420p "},
    {"720p h264", "bench_reader_720.mp4", "-f lavfi -i testsrc2=s=1280x720:r=24:d=10 -c:v libx264 -preset veryfast -g 48 -pix_fmt yuv420p "},
    {"1080p h264", "bench_reader_1080.mp4", "-f lavfi -i testsrc2=s=1920x1080:r=24:d=10 -c:v libx264 -preset veryfast -g 48 -pix_fmt yuv420p "},
    {"1080p dnxhd", "bench_reader_1080_dnxhd.mov", "-f lavfi -i testsrc2=s=1920x1080:r=24:d=10 -c:v dnxhd -b:v 36M -pix_fmt yuv422p "},
};
static_assert(std::size(kReaderBenchRecipes) == (size_t)ReaderBenchMovie::COUNT);

constexpr double kReelFrames = 2.0 * 3600.0 * 24.0;

std::string ReaderBenchPath(int movie)
{
    const auto& r = kReaderBenchRecipes[movie];
    return BenchMovieMadeOnce(r.file, r.args);
}

// Frames, CPU and wall time summed over the iterations, as counters.
struct ReaderBenchTally {
    double frames = 0.0, cpu = 0.0, wall = 0.0;
    void Report(benchmark::State& state, const std::string& label)
    {
        const double fpsCpu = cpu > 0.0 ? frames / cpu : 0.0;
        const double fpsWall = wall > 0.0 ? frames / wall : 0.0;
        state.counters["fps_cpu"] = fpsCpu;
        state.counters["fps_wall"] = fpsWall;
        state.counters["reel_min_wall"] = fpsWall > 0.0 ? kReelFrames / fpsWall / 60.0 : 0.0;
        state.counters["reel_cpu_min"] = fpsCpu > 0.0 ? kReelFrames / fpsCpu / 60.0 : 0.0;
        state.SetLabel(label);
    }
};

struct ReaderBenchClock {
    double cpu0 = BenchCpuSeconds(RUSAGE_SELF);
    std::chrono::steady_clock::time_point wall0 = std::chrono::steady_clock::now();
    void Add(ReaderBenchTally& t, double frames) const
    {
        t.frames += frames;
        t.cpu += BenchCpuSeconds(RUSAGE_SELF) - cpu0;
        t.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    }
};

const char* ReaderBenchLabel(int movie, bool pinned, const char* what)
{
    static thread_local std::string s;
    s = std::string(kReaderBenchRecipes[movie].name) + ", " + what + (pinned ? ", 2 cores" : ", all cores");
    return s.c_str();
}

// A private decoder opened with slice threading only (the comparison row) or
// as the readers open theirs (frame and slice).
bool ReaderBenchOpen(VideoDecodeOnly& d, const std::string& path, bool sliceOnly)
{
    if (!sliceOnly)
        return FFOpenDecodeOnly(&d, path.c_str());
    FFCloseDecodeOnly(&d);
    if (Movie::OpenContainer(d.movie, path) != Movie::OpenError::None || d.movie.videoStream < 0)
        return false;
    const AVStream* st = d.movie.fmt->streams[d.movie.videoStream];
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    d.movie.codec = dec ? avcodec_alloc_context3(dec) : nullptr;
    if (!d.movie.codec || avcodec_parameters_to_context(d.movie.codec, st->codecpar) < 0)
        return false;
    d.movie.codec->thread_count = 0;
    d.movie.codec->thread_type = FF_THREAD_SLICE;
    d.movie.codec->pkt_timebase = st->time_base;
    if (avcodec_open2(d.movie.codec, dec, nullptr) < 0)
        return false;
    d.streamIndex = d.movie.videoStream;
    d.frame = av_frame_alloc();
    d.packet = av_packet_alloc();
    return d.frame && d.packet;
}

// Decoding alone: every frame of the movie through the readers' decode loop.
void BM_ReaderDecodeOnly(benchmark::State& state)
{
    const int movie = (int)state.range(0);
    const bool pinned = state.range(1) != 0, sliceOnly = state.range(2) != 0;
    const std::string path = ReaderBenchPath(movie);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    BenchTwoCores pin(pinned);
    ReaderBenchTally tally;
    for (auto _ : state) {
        ReaderBenchClock clock;
        VideoDecodeOnly d;
        if (!ReaderBenchOpen(d, path, sliceOnly)) {
            state.SkipWithError("cannot open");
            break;
        }
        int frames = 0;
        double t = 0.0;
        while (FFDecodeOnlyFrame(&d, &t))
            ++frames;
        clock.Add(tally, frames);
    }
    tally.Report(state, ReaderBenchLabel(movie, pinned, sliceOnly ? "decode, slice threads only" : "decode"));
}

void ReaderBenchNoFrame(int, float, const uint8_t* rgba, int, int, void* user) { *(const uint8_t**)user = rgba; }

// The trace's extraction: 10 a second, 160 wide, from a loaded player.
void BM_ReaderExtractFrames(benchmark::State& state)
{
    const int movie = (int)state.range(0);
    const bool pinned = state.range(1) != 0;
    const std::string path = ReaderBenchPath(movie);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    BenchTwoCores pin(pinned);
    VideoPlayer v;
    v.device = (void*)0x1; // no textures on this path
    VideoResetLoadCancel();
    bool loaded = false;
    {
        BenchMuteStdout mute; // the load's line
        loaded = VideoLoad(v, path.c_str());
    }
    if (!loaded) {
        state.SkipWithError("load failed");
        return;
    }
    ReaderBenchTally tally;
    const double movieFrames = (double)v.duration * 24.0;
    for (auto _ : state) {
        ReaderBenchClock clock;
        const uint8_t* last = nullptr;
        const int n = VideoExtractFrames(v, 10.0f, 160, &ReaderBenchNoFrame, &last, nullptr, nullptr);
        benchmark::DoNotOptimize(last);
        if (n <= 0) {
            state.SkipWithError("nothing extracted");
            break;
        }
        clock.Add(tally, movieFrames); // every movie frame is decoded
    }
    VideoClose(v);
    tally.Report(state, ReaderBenchLabel(movie, pinned, "extract 10/s at 160 wide (fps of movie frames)"));
}

// The conform's read: every frame to a gray plane and a thumbnail.
void BM_ReaderEveryFrame(benchmark::State& state)
{
    const int movie = (int)state.range(0);
    const bool pinned = state.range(1) != 0;
    const std::string path = ReaderBenchPath(movie);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    BenchTwoCores pin(pinned);
    ReaderBenchTally tally;
    for (auto _ : state) {
        ReaderBenchClock clock;
        int frames = 0;
        std::string error;
        if (!BenchReadEveryFrame(path, frames, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        clock.Add(tally, frames);
    }
    tally.Report(state, ReaderBenchLabel(movie, pinned, "every frame to a thumbnail"));
}

// The per-frame stages after decoding, on one decoded frame of the movie:
// 0 RGBA at 160 wide (bilinear, the extraction), 1 full-size gray through
// swscale (the every-frame read of formats other than 8-bit YUV), 2 the
// thumbnail of the gray plane, 3 the 8-bit luma plane expanded from video
// range through a table (the every-frame read of 8-bit YUV).
void BM_ReaderFrameStage(benchmark::State& state)
{
    const int movie = (int)state.range(0);
    const int stage = (int)state.range(1);
    const std::string path = ReaderBenchPath(movie);
    VideoDecodeOnly d;
    double t = 0.0;
    if (path.empty() || !FFOpenDecodeOnly(&d, path.c_str()) || !FFDecodeOnlyFrame(&d, &t)) {
        state.SkipWithError("no frame");
        return;
    }
    const AVFrame* f = d.frame;
    const int w = stage == 0 ? 160 : f->width;
    const int h = stage == 0 ? (int)((int64_t)160 * f->height / f->width) : f->height;
    SwsContext* sws = sws_getContext(f->width, f->height, (AVPixelFormat)f->format, w, h,
                                     stage == 0 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_GRAY8,
                                     stage == 0 ? SWS_BILINEAR : SWS_POINT, nullptr, nullptr, nullptr);
    std::vector<uint8_t> out((size_t)w * h * (stage == 0 ? 4 : 1));
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    const int stride[4] = {stage == 0 ? w * 4 : w, 0, 0, 0};
    uint8_t thumb[PictureConform::kThumbBytes];
    if (stage == 2)
        sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
    uint8_t table[256];
    for (int i = 0; i < 256; ++i)
        table[i] = (uint8_t)std::clamp((int)std::lround((i - 16) * 255.0 / 219.0), 0, 255);
    for (auto _ : state) {
        if (stage == 2) {
            PictureConform::ThumbFromPixels(out.data(), w, h, w, thumb);
        } else if (stage == 3) {
            for (int y = 0; y < h; ++y) {
                const uint8_t* src = f->data[0] + (size_t)y * (size_t)f->linesize[0];
                uint8_t* row = out.data() + (size_t)y * (size_t)w;
                for (int x = 0; x < w; ++x)
                    row[x] = table[src[x]];
            }
        } else
            sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(thumb);
    }
    sws_freeContext(sws);
    static const char* kStages[] = {"RGBA 160 wide, bilinear", "gray full size, swscale point",
                                    "thumbnail of the gray plane", "luma plane to full range, table"};
    state.SetLabel(std::string(kReaderBenchRecipes[movie].name) + ", " + kStages[stage]);
}

// The reference: FFmpeg's own decode of the same file to nothing, two threads.
void BM_ReaderFfmpegNull(benchmark::State& state)
{
    const int movie = (int)state.range(0);
    const bool pinned = state.range(1) != 0;
    const std::string path = ReaderBenchPath(movie);
    if (path.empty() || !TestShell::HaveTool("ffmpeg")) {
        state.SkipWithError("no ffmpeg tool");
        return;
    }
    BenchTwoCores pin(pinned);
    const std::string cmd = std::string(pinned ? "taskset -c " + pin.cores + " " : "") +
                            "ffmpeg -hide_banner -loglevel error -nostdin -threads 2 -i '" + path + "' -an -f null - 2>&1";
    ReaderBenchTally tally;
    const double movieFrames = 240.0;
    for (auto _ : state) {
        const double cpu0 = BenchCpuSeconds(RUSAGE_CHILDREN);
        const auto wall0 = std::chrono::steady_clock::now();
        int status = -1;
        TestShell::Run(cmd, &status);
        if (status != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        tally.frames += movieFrames;
        tally.cpu += BenchCpuSeconds(RUSAGE_CHILDREN) - cpu0;
        tally.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    }
    tally.Report(state, ReaderBenchLabel(movie, pinned, "ffmpeg -threads 2 -f null (its own CPU)"));
}

constexpr int kRbMovies[] = {(int)ReaderBenchMovie::H264_360, (int)ReaderBenchMovie::H264_720,
                             (int)ReaderBenchMovie::H264_1080, (int)ReaderBenchMovie::DNxHD_1080};

void ReaderBenchMovieArgs(benchmark::internal::Benchmark* b)
{
    for (int m : kRbMovies)
        for (int pinned : {1, 0})
            b->Args({m, pinned});
}

} // namespace

BENCHMARK(BM_ReaderDecodeOnly)
    ->Apply([](benchmark::internal::Benchmark* b) {
        for (int m : kRbMovies)
            for (int pinned : {1, 0})
                b->Args({m, pinned, 0});
        for (int pinned : {1, 0})
            b->Args({(int)ReaderBenchMovie::H264_1080, pinned, 1});
    })
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderExtractFrames)->Apply(ReaderBenchMovieArgs)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderEveryFrame)->Apply(ReaderBenchMovieArgs)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderFrameStage)
    ->ArgsProduct({{(int)ReaderBenchMovie::H264_1080, (int)ReaderBenchMovie::DNxHD_1080}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReaderFfmpegNull)->Apply(ReaderBenchMovieArgs)->Iterations(2)->Unit(benchmark::kMillisecond);
