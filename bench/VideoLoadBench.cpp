#include "picture/VideoPlayer.h"
#include "tests/support/MovieFixture.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>

// Load to first frame of a 1080p movie (open, stream info, decoder set-up,
// first frame scaled to BGRA), as the loader's worker runs it. Pinned: the
// loading thread and the decoder threads it starts share two cores, as on a
// busy machine; unpinned: every core. Time is the process's CPU time (the
// decoder's threads included); the movies are made on first use.

namespace {

void BM_VideoLoadToFirstFrame(benchmark::State& state)
{
    const auto kind = (MovieFixture::Kind)state.range(0);
    const bool pinned = state.range(1) != 0;
    const std::string path = MovieFixture::Path(kind);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    cpu_set_t saved;
    CPU_ZERO(&saved);
    sched_getaffinity(0, sizeof saved, &saved);
    if (pinned) {
        cpu_set_t two;
        CPU_ZERO(&two);
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
            if (CPU_ISSET(c, &saved)) {
                CPU_SET(c, &two);
                ++taken;
            }
        sched_setaffinity(0, sizeof two, &two);
    }
    VideoPlayer v;
    v.device = (void*)0x1; // textures are not made on this path
    // The load's lines would flood the report.
    std::fflush(stdout);
    const int savedOut = ::dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0)
        ::dup2(devNull, 1);
    for (auto _ : state) {
        if (!VideoLoad(v, path.c_str())) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(v.impl);
        state.PauseTiming();
        VideoClose(v);
        v.device = (void*)0x1;
        state.ResumeTiming();
    }
    VideoClose(v);
    std::fflush(stdout);
    if (savedOut >= 0) {
        ::dup2(savedOut, 1);
        ::close(savedOut);
    }
    if (devNull >= 0)
        ::close(devNull);
    sched_setaffinity(0, sizeof saved, &saved);
    state.SetLabel(std::string(MovieFixture::Name(kind)) + (pinned ? ", 2 cores" : ", all cores"));
}

} // namespace

BENCHMARK(BM_VideoLoadToFirstFrame)
    ->ArgsProduct({{(int)MovieFixture::Kind::Bench1080H264, (int)MovieFixture::Kind::Bench1080ProRes,
                    (int)MovieFixture::Kind::Bench1080DNxHD},
                   {1, 0}})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
