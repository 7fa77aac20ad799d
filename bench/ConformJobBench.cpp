#include "bench/BenchProcess.h"
#include "conform/ConformJob.h"
#include "conform/FingerprintCache.h"
#include "conform/PictureFingerprint.h"
#include "tests/support/MovieFixture.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

// How quickly the picture conform answers Stop and quit, on a ten-minute
// pair of 360p movies (the new cut a second name of the current one, so the
// match runs over every frame), pinned to two cores. Stop: from raising the
// job's cancel flag in each phase to the job reading Finished. Quit: the two
// clean-exit steps (job joined, prepare worker stopped) with the job in each
// phase and the prepare worker decoding a third name of the movie. Goal: each
// under 1 s.
//
// Measured (8 x 2.1 GHz shared, load about 13, two cores): Stop in phases
// 0, 1, 2: 4, 2, 240 ms; quit with the job in phases 0, 1, 2 and the prepare
// worker running: 10, 72, 217 ms. The match is the slowest to notice Stop.

namespace {

std::string JobBenchMovie()
{
    return MovieFixture::Custom("bench_conform_10min_360.mp4",
                                "-f lavfi -i testsrc2=s=640x360:r=24:d=600 -c:v libx264 -preset ultrafast -g 48 "
                                "-threads 2 -pix_fmt yuv420p ");
}

// Another name of the same file: fingerprinted anew, decoded alike.
std::string JobBenchLink(const std::string& movie, const std::string& name)
{
    const std::string path = MovieFixture::Folder() + "/" + name;
    ::unlink(path.c_str());
    return ::link(movie.c_str(), path.c_str()) == 0 ? path : std::string();
}

void JobBenchForget(const std::string& path)
{
    PictureFingerprint::FileKey key;
    if (PictureFingerprint::KeyOf(path, key))
        std::filesystem::remove(PictureFingerprint::CacheFile(key));
}

void JobBenchCache(const std::string& path)
{
    PictureConform::Fingerprint fp;
    std::string error;
    PictureFingerprint::FingerprintVideo(path, fp, nullptr, nullptr, error);
}

// Starts the job and waits until it is 5 % into `phase`.
void JobBenchReach(const std::string& a, const std::string& b, int phase)
{
    ConformRequest r;
    r.oldPicture = a;
    r.newPicture = b;
    ConformBegin(r);
    while (g_conformJob.state.load() == ConformJob::Running &&
           !(g_conformJob.phase.load() == phase && (phase == 2 || g_conformJob.progress.load() >= 0.05f)))
        std::this_thread::yield();
}

bool JobBenchPair(benchmark::State& state, std::string& a, std::string& b, std::string& c)
{
    const std::string movie = JobBenchMovie();
    a = JobBenchLink(movie, "bench_conform_a.mp4");
    b = JobBenchLink(movie, "bench_conform_b.mp4");
    c = JobBenchLink(movie, "bench_conform_c.mp4");
    if (a.empty() || b.empty() || c.empty()) {
        state.SkipWithError("no ffmpeg movie");
        return false;
    }
    JobBenchForget(c);
    // Phase 0 stops in a fresh read; later phases find the earlier movies cached.
    const int phase = (int)state.range(0);
    if (phase >= 1)
        JobBenchCache(a);
    else
        JobBenchForget(a);
    if (phase >= 2)
        JobBenchCache(b);
    else
        JobBenchForget(b);
    return true;
}

void BM_ConformStop(benchmark::State& state)
{
    BenchTwoCores pin(true);
    std::string a, b, c;
    if (!JobBenchPair(state, a, b, c))
        return;
    const int phase = (int)state.range(0);
    for (auto _ : state) {
        JobBenchReach(a, b, phase);
        const auto t0 = std::chrono::steady_clock::now();
        g_conformJob.cancel.store(true);
        while (g_conformJob.state.load() != ConformJob::Finished)
            std::this_thread::yield();
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        g_conformJob.thread.Join();
        g_conformJob.state.store(ConformJob::Idle);
    }
}

void BM_ConformQuit(benchmark::State& state)
{
    BenchTwoCores pin(true);
    std::string a, b, c;
    if (!JobBenchPair(state, a, b, c))
        return;
    const int phase = (int)state.range(0);
    for (auto _ : state) {
        JobBenchReach(a, b, phase);
        ConformPrepareCurrent(c);
        const auto t0 = std::chrono::steady_clock::now();
        ConformStopJob();
        ConformStopPrepare();
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        g_conformJob.state.store(ConformJob::Idle);
    }
}

} // namespace

BENCHMARK(BM_ConformStop)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConformQuit)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
