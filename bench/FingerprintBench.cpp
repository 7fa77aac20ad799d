#include "bench/BenchMovies.h"
#include "bench/BenchProcess.h"
#include "conform/FingerprintCache.h"
#include "conform/PictureFingerprint.h"
#include "picture/PictureConform.h"
#include "picture/VideoFrameReader.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/TestShell.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// What fingerprinting a movie costs beside reading its every frame alone and
// beside `ffmpeg -threads 2 -f null` on the same file, pinned to two cores as
// on a busy machine: frames a second over wall time and the minutes a
// two-hour reel at 24 fps would take. Goal: fingerprinting at most 10 % over
// the every-frame read, and a cached second run of a two-hour cut under 2 s.
// The two-hour cut is made once when TW_BENCH_BIG=1; otherwise the ten-minute
// movie stands in and its times are projected to two hours. Store and load of
// synthetic one- and two-hour fingerprints give time and file size.

namespace {

enum class FpBenchMovie : int { H264_360, H264_720, H264_1080, DNxHD_1080, Reel, COUNT };

struct FpBenchRecipe {
    const char* name;
    const char* file;
    const char* args;
};

// The first four are the frame reader bench's movies (same files).
const FpBenchRecipe kFpBenchRecipes[] = {
    {"360p h264", "bench_reader_360.mp4", "-f lavfi -i testsrc2=s=640x360:r=24:d=10 -c:v libx264 -preset veryfast -g 48 -pix_fmt yuv420p "},
    {"720p h264", "bench_reader_720.mp4", "-f lavfi -i testsrc2=s=1280x720:r=24:d=10 -c:v libx264 -preset veryfast -g 48 -pix_fmt yuv420p "},
    {"1080p h264", "bench_reader_1080.mp4", "-f lavfi -i testsrc2=s=1920x1080:r=24:d=10 -c:v libx264 -preset veryfast -g 48 -pix_fmt yuv420p "},
    {"1080p dnxhd", "bench_reader_1080_dnxhd.mov", "-f lavfi -i testsrc2=s=1920x1080:r=24:d=10 -c:v dnxhd -b:v 36M -pix_fmt yuv422p "},
    {"two-hour 1080p h264 cut", "bench_fingerprint_2h_1080.mp4",
     "-f lavfi -i testsrc2=s=1920x1080:r=24:d=7200 -c:v libx264 -preset ultrafast -g 48 -threads 2 -pix_fmt yuv420p "},
};
static_assert(std::size(kFpBenchRecipes) == (size_t)FpBenchMovie::COUNT);

constexpr double kFpReelFrames = 2.0 * 3600.0 * 24.0;

bool FpBenchBig()
{
    const char* v = std::getenv("TW_BENCH_BIG");
    return v && v[0] == '1';
}

// The movie's path, made on first use; the reel is the ten-minute movie
// unless the big run was asked for.
std::string FpBenchPath(int movie)
{
    if (movie == (int)FpBenchMovie::Reel && !FpBenchBig())
        return MovieFixture::Path(MovieFixture::Kind::Bench1080H264TenMinutes);
    const auto& r = kFpBenchRecipes[movie];
    return BenchMovieMadeOnce(r.file, r.args);
}

const char* FpBenchLabel(int movie, const char* what)
{
    static thread_local std::string s;
    s = std::string(movie == (int)FpBenchMovie::Reel && !FpBenchBig() ? "ten-minute 1080p h264 (projected to 2 h)"
                                                                      : kFpBenchRecipes[movie].name) +
        ", " + what + ", 2 cores";
    return s.c_str();
}

// The cache folder of the bench: its own, emptied before every cold run.
struct FpBenchCacheDir {
    std::string saved;
    std::string dir;
    FpBenchCacheDir()
    {
        const char* x = std::getenv("XDG_CACHE_HOME");
        saved = x ? x : "";
        dir = std::filesystem::temp_directory_path().string() + "/tw_fingerprint_bench_" + std::to_string((long)::getpid());
        ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    }
    void Empty()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    ~FpBenchCacheDir()
    {
        Empty();
        if (saved.empty())
            ::unsetenv("XDG_CACHE_HOME");
        else
            ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    }
};

// Wall rates on a loaded machine mislead; the CPU rates (the process and the
// decoder threads it starts, or ffmpeg's own) compare the rows.
void FpBenchReport(benchmark::State& state, double frames, double wall, double cpu, const char* label)
{
    const double fps = wall > 0.0 ? frames / wall : 0.0;
    const double fpsCpu = cpu > 0.0 ? frames / cpu : 0.0;
    state.counters["fps_wall"] = fps;
    state.counters["fps_cpu"] = fpsCpu;
    state.counters["reel_min_wall"] = fps > 0.0 ? kFpReelFrames / fps / 60.0 : 0.0;
    state.counters["reel_cpu_min"] = fpsCpu > 0.0 ? kFpReelFrames / fpsCpu / 60.0 : 0.0;
    state.SetLabel(label);
}

double FpBenchSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Fingerprinting with a cold cache (read, builder, content id, store).
void BM_FingerprintVideo(benchmark::State& state)
{
    const int movie = (int)state.range(0);
    const std::string path = FpBenchPath(movie);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    BenchTwoCores pin(true);
    FpBenchCacheDir cache;
    double frames = 0.0, wall = 0.0, cpu = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        cache.Empty();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = BenchCpuSeconds(RUSAGE_SELF);
        PictureConform::Fingerprint fp;
        std::string error;
        if (!PictureFingerprint::FingerprintVideo(path, fp, nullptr, {}, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        wall += FpBenchSince(t0);
        cpu += BenchCpuSeconds(RUSAGE_SELF) - c0;
        frames += fp.Frames();
    }
    FpBenchReport(state, frames, wall, cpu, FpBenchLabel(movie, "FingerprintVideo, cold cache"));
}

// The every-frame read alone, on the same file in the same run.
void BM_FingerprintReadOnly(benchmark::State& state)
{
    const int movie = (int)state.range(0);
    const std::string path = FpBenchPath(movie);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    BenchTwoCores pin(true);
    double frames = 0.0, wall = 0.0, cpu = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = BenchCpuSeconds(RUSAGE_SELF);
        int n = 0;
        std::string error;
        if (!BenchReadEveryFrame(path, n, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        wall += FpBenchSince(t0);
        cpu += BenchCpuSeconds(RUSAGE_SELF) - c0;
        frames += n;
    }
    FpBenchReport(state, frames, wall, cpu, FpBenchLabel(movie, "VideoReadEveryFrame alone"));
}

// FFmpeg's own decode of the same file to nothing, two threads.
void BM_FingerprintFfmpegNull(benchmark::State& state)
{
    const int movie = (int)state.range(0);
    const std::string path = FpBenchPath(movie);
    if (path.empty() || !TestShell::HaveTool("ffmpeg")) {
        state.SkipWithError("no ffmpeg tool");
        return;
    }
    BenchTwoCores pin(true);
    // The frame count from the stream's duration and rate (the reader stops
    // at the first frame).
    double movieFrames = 0.0;
    {
        VideoFrameStreamInfo info;
        VideoReadEveryFrame(path.c_str(), [](double, const uint8_t*) { return false; }, nullptr, info);
        movieFrames = info.fpsDen > 0 ? std::round(info.duration * (double)info.fpsNum / (double)info.fpsDen) : 0.0;
    }
    const std::string cmd = "taskset -c " + pin.cores +
                            " ffmpeg -hide_banner -loglevel error -nostdin -threads 2 -i '" + path + "' -an -f null - 2>&1";
    double frames = 0.0, wall = 0.0, cpu = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = BenchCpuSeconds(RUSAGE_CHILDREN);
        int status = -1;
        TestShell::Run(cmd, &status);
        if (status != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        wall += FpBenchSince(t0);
        cpu += BenchCpuSeconds(RUSAGE_CHILDREN) - c0;
        frames += movieFrames;
    }
    FpBenchReport(state, frames, wall, cpu, FpBenchLabel(movie, "ffmpeg -threads 2 -f null"));
}

// The second run of the reel: answered from the cache.
void BM_FingerprintCachedReel(benchmark::State& state)
{
    const std::string path = FpBenchPath((int)FpBenchMovie::Reel);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    BenchTwoCores pin(true);
    FpBenchCacheDir cache;
    PictureConform::Fingerprint fp;
    std::string error;
    if (!PictureFingerprint::FingerprintVideo(path, fp, nullptr, {}, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    double wall = 0.0, runs = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        PictureConform::Fingerprint again;
        if (!PictureFingerprint::Cached(path, again)) {
            state.SkipWithError("no cache hit");
            break;
        }
        wall += FpBenchSince(t0);
        runs += 1.0;
        benchmark::DoNotOptimize(again.thumbs.data());
    }
    const double perRun = runs > 0.0 ? wall / runs : 0.0;
    state.counters["frames"] = fp.Frames();
    state.counters["s_per_run"] = perRun;
    state.counters["s_two_hours"] = fp.Frames() > 0 ? perRun * kFpReelFrames / fp.Frames() : 0.0;
    state.SetLabel(FpBenchLabel((int)FpBenchMovie::Reel, "cached second run"));
}

// A synthetic fingerprint of `hours` at 24 fps: smooth moving pictures with a
// little noise, so zlib sees what it sees in real thumbnails.
PictureConform::Fingerprint FpBenchSynthetic(double hours)
{
    PictureConform::Fingerprint fp;
    const int32_t frames = (int32_t)(hours * 3600.0 * 24.0);
    fp.fps = {24, 1};
    fp.file = "synthetic.mov";
    fp.stream = "FFmpeg h264 1920x1080";
    fp.filled.assign((size_t)frames, 0);
    fp.thumbs.resize((size_t)frames * PictureConform::kThumbBytes);
    uint32_t noise = 1;
    for (int32_t f = 0; f < frames; ++f) {
        const int shot = f / 120;
        uint8_t* t = fp.thumbs.data() + (size_t)f * PictureConform::kThumbBytes;
        for (int y = 0; y < 18; ++y)
            for (int x = 0; x < 32; ++x) {
                noise = noise * 1664525u + 1013904223u;
                const double v = 128.0 + 60.0 * std::sin(0.3 * x + 0.05 * f + shot) * std::cos(0.4 * y + shot * 0.7) +
                                 (double)(noise >> 29);
                t[y * 32 + x] = (uint8_t)std::clamp((int)v, 0, 255);
            }
    }
    return fp;
}

void BM_FingerprintStoreLoad(benchmark::State& state)
{
    const double hours = (double)state.range(0);
    FpBenchCacheDir cache;
    const std::string movie = cache.dir + "_movie.mov";
    {
        FILE* f = std::fopen(movie.c_str(), "wb");
        if (!f) {
            state.SkipWithError("cannot write the stand-in movie");
            return;
        }
        std::fputs("movie", f);
        std::fclose(f);
    }
    PictureConform::Fingerprint fp = FpBenchSynthetic(hours);
    PictureFingerprint::FileKey key;
    PictureFingerprint::KeyOf(movie, key);
    fp.fileSize = key.size;
    fp.fileTime = key.mtime;
    double store = 0.0, load = 0.0, runs = 0.0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        PictureFingerprint::Store(movie, fp);
        store += FpBenchSince(t0);
        t0 = std::chrono::steady_clock::now();
        PictureConform::Fingerprint back;
        if (!PictureFingerprint::Cached(movie, back)) {
            state.SkipWithError("no cache hit");
            break;
        }
        load += FpBenchSince(t0);
        runs += 1.0;
    }
    std::error_code ec;
    const double bytes = (double)std::filesystem::file_size(PictureFingerprint::CacheFile(key), ec);
    ::unlink(movie.c_str());
    state.counters["store_s"] = runs > 0.0 ? store / runs : 0.0;
    state.counters["load_s"] = runs > 0.0 ? load / runs : 0.0;
    state.counters["file_MB"] = bytes / 1e6;
    state.counters["thumbs_MB"] = (double)fp.thumbs.size() / 1e6;
    state.SetLabel(std::to_string((int)hours) + " h synthetic fingerprint, store and load");
}

// The movies of the side-by-side rate: long enough that ffmpeg's start
// counts for little, short enough to make in a minute.
const FpBenchRecipe kFpBesideRecipes[] = {
    {"1080p h264, 20 s", "bench_fp_beside_1080_h264.mp4",
     "-f lavfi -i testsrc2=s=1920x1080:r=24:d=20 -c:v libx264 -preset veryfast -g 48 -pix_fmt yuv420p "},
    {"1080p dnxhd, 20 s", "bench_fp_beside_1080_dnxhd.mov",
     "-f lavfi -i testsrc2=s=1920x1080:r=24:d=20 -c:v dnxhd -b:v 36M -pix_fmt yuv422p "},
    {"six-minute 640x360 h264 reel", "bench_fp_beside_reel_360.mp4",
     "-f lavfi -i testsrc2=s=640x360:r=24:d=360 -c:v libx264 -preset veryfast -g 48 -pix_fmt yuv420p "},
};

// Fingerprinting (cold cache) beside `ffmpeg -threads 2 -f null` of the same
// file, both pinned to the same two cores, in five pairs of runs (the order
// within a pair alternating): the frames a second of each over wall time, the
// ratio over all runs and the median of the pairs' ratios (goal: at least
// 0.9), and the cores each kept busy. Other work shares the two cores on a
// loaded machine, which the pairs even out; the load is given.
// Measured on the shared 15-core build machine under a load of 23-29, the
// reader that decoded, expanded and reduced on one thread in brackets (same
// bench, run just before): 1080p H.264 0.91, pairs 0.87-0.89 and above [0.53];
// 1080p DNxHD 0.91, median 0.94 [0.52]; the six-minute 640x360 reel 0.96,
// median 1.02 [0.71]. On two idle cores of it (chosen as the least busy)
// under a load of 14-20: 0.98, 0.97 and 1.03, medians 0.98, 0.99 and 1.10.
// The thumbnail of a 1080p frame cost 1.2-1.3 ms with floats in four-row
// lanes; with bytes in the lanes and several outputs summed at once (AVX2)
// it costs 0.3-0.4 ms (BM_FingerprintThumb1080). With it, in runs
// alternating with the reader before it [in brackets], under loads of
// 14-47 and 18-41: 1080p H.264 1.12 and 1.22 [1.04, 0.96], DNxHD 1.15 and
// 0.97 [1.06, 0.92], the reel 0.97 and 0.87 [0.83, 0.95], and 0.81 on two
// nearly idle cores (load 5). With frame threads the caller then reduced
// each frame itself instead of handing it over: the reel 0.97-1.01 at loads
// 16-50 and 0.87 at 52, against 1.01-1.09 with the hand-off in the runs
// between; within the noise of this machine, so the simpler form stayed.
// Profiled on two quiet pinned cores, the reel's fingerprint spent the
// codec's CPU of ffmpeg (within 2 %) plus the thumbnails (5 % of its
// samples) and the cache's zlib, but kept 1.63 of its cores busy against
// ffmpeg's 1.70: FFmpeg's automatic three frame threads on two cores read
// the reel 4-8 % slower than two, and the caller reducing each frame itself
// delayed the next packet. With one codec thread per core, the helper
// reducing with frame threads too and the cache packed on two threads
// (cores 12 and 13, main and this form alternating, one-minute loads 3-13):
// the reel 0.74-0.88 before, 0.88-0.93 after (it keeps 1.72-1.74 cores
// busy); 1080p H.264 0.86-1.09 before, 0.96-1.10 after; DNxHD 0.87-0.94
// before and 0.87-1.03 after, its CPU a frame still about 5 % over ffmpeg's
// (the 1080p thumbnail) and its cores 1.75 against 1.87. Single runs here
// still fall to a third of their rate now and then, on either side. The
// ring then shrank from six frames to two, which kept the frames in the
// caches: in three runs alternating with main at one-minute loads 4-22,
// 1080p H.264 0.98, 0.98 and 0.99 [0.89, 0.88, 0.90], DNxHD 1.03, 0.99 and
// 1.00 [0.79, 0.81, 0.88], the reel 0.98, 0.96 and 0.97 [0.83, 0.84, 0.80],
// each run's worst pair 0.89 or more; 1.84-1.94 cores busy against ffmpeg's
// 1.79-1.87 [1.52-1.76].
void BM_FingerprintBesideFfmpeg(benchmark::State& state)
{
    const FpBenchRecipe& r = kFpBesideRecipes[state.range(0)];
    const std::string path = BenchMovieMadeOnce(r.file, r.args);
    if (path.empty() || !TestShell::HaveTool("ffmpeg")) {
        state.SkipWithError("the ffmpeg tool cannot make or decode the movie");
        return;
    }
    BenchTwoCores pin(true);
    FpBenchCacheDir cache;
    const std::string cmd = "taskset -c " + pin.cores +
                            " ffmpeg -hide_banner -loglevel error -nostdin -threads 2 -i '" + path + "' -an -f null - 2>&1";
    double frames = 0.0, fpWall = 0.0, fpCpu = 0.0, ffWall = 0.0, ffCpu = 0.0;
    std::vector<double> ratios;
    double load0 = 0.0;
    getloadavg(&load0, 1);
    const auto ffmpegRun = [&](double& wall) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = BenchCpuSeconds(RUSAGE_CHILDREN);
        int status = -1;
        TestShell::Run(cmd, &status);
        wall = FpBenchSince(t0);
        ffCpu += BenchCpuSeconds(RUSAGE_CHILDREN) - c0;
        return status == 0;
    };
    const auto fingerprintRun = [&](double& wall, int32_t& n, std::string& error) {
        cache.Empty();
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = BenchCpuSeconds(RUSAGE_SELF);
        PictureConform::Fingerprint fp;
        const bool ok = PictureFingerprint::FingerprintVideo(path, fp, nullptr, {}, error);
        wall = FpBenchSince(t0);
        fpCpu += BenchCpuSeconds(RUSAGE_SELF) - c0;
        n = fp.Frames();
        return ok;
    };
    for (auto _ : state) {
        for (int pair = 0; pair < 5; ++pair) {
            double ff = 0.0, fp = 0.0;
            int32_t n = 0;
            std::string error;
            bool ok = true;
            if (pair % 2 == 0)
                ok = ffmpegRun(ff) && fingerprintRun(fp, n, error);
            else
                ok = fingerprintRun(fp, n, error) && ffmpegRun(ff);
            if (!ok) {
                state.SkipWithError(error.empty() ? "ffmpeg failed" : error.c_str());
                return;
            }
            // Both decode every frame of the file; the fingerprint counts them.
            frames += n;
            fpWall += fp;
            ffWall += ff;
            ratios.push_back(fp > 0.0 ? ff / fp : 0.0);
        }
    }
    std::sort(ratios.begin(), ratios.end());
    double load1 = 0.0;
    getloadavg(&load1, 1);
    state.counters["fingerprint_fps"] = fpWall > 0.0 ? frames / fpWall : 0.0;
    state.counters["ffmpeg_fps"] = ffWall > 0.0 ? frames / ffWall : 0.0;
    state.counters["ratio"] = fpWall > 0.0 ? ffWall / fpWall : 0.0;
    state.counters["ratio_median"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
    state.counters["ratio_worst"] = ratios.empty() ? 0.0 : ratios.front();
    state.counters["fingerprint_cores"] = fpWall > 0.0 ? fpCpu / fpWall : 0.0;
    state.counters["ffmpeg_cores"] = ffWall > 0.0 ? ffCpu / ffWall : 0.0;
    state.counters["load"] = 0.5 * (load0 + load1);
    state.SetLabel(std::string(r.name) + ", fingerprint beside ffmpeg -threads 2 -f null, cores " + pin.cores);
}

// The thumbnail of one 1080p luma plane, video range (expanded in the
// lanes) or full: what each frame costs the reducing thread.
void BM_FingerprintThumb1080(benchmark::State& state)
{
    const bool videoRange = state.range(0) != 0;
    const int w = 1920, h = 1080, stride = 1984;
    std::vector<uint8_t> px((size_t)stride * h);
    uint32_t noise = 7;
    for (uint8_t& b : px) {
        noise = noise * 1664525u + 1013904223u;
        b = (uint8_t)(noise >> 24);
    }
    uint8_t thumb[PictureConform::kThumbBytes];
    for (auto _ : state) {
        PictureConform::ThumbFromPixels(px.data(), w, h, stride, thumb, videoRange);
        benchmark::DoNotOptimize(thumb[0]);
    }
    state.SetLabel(videoRange ? "1920x1080, video range" : "1920x1080, full range");
}

void FpBenchMovieArgs(benchmark::internal::Benchmark* b)
{
    for (int m = 0; m < (int)FpBenchMovie::COUNT; ++m)
        b->Args({m});
}

} // namespace

BENCHMARK(BM_FingerprintVideo)->Apply(FpBenchMovieArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FingerprintReadOnly)->Apply(FpBenchMovieArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FingerprintFfmpegNull)->Apply(FpBenchMovieArgs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FingerprintBesideFfmpeg)->DenseRange(0, (int)std::size(kFpBesideRecipes) - 1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FingerprintThumb1080)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FingerprintCachedReel)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FingerprintStoreLoad)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
