#include "bench/BenchProcess.h"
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
    BenchTwoCores pin(pinned);
    VideoPlayer v;
    v.device = (void*)0x1; // textures are not made on this path
    BenchMuteStdout mute; // the load's lines would flood the report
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
    state.SetLabel(std::string(MovieFixture::Name(kind)) + (pinned ? ", 2 cores" : ", all cores"));
}

} // namespace

BENCHMARK(BM_VideoLoadToFirstFrame)
    ->ArgsProduct({{(int)MovieFixture::Kind::Bench1080H264, (int)MovieFixture::Kind::Bench1080ProRes,
                    (int)MovieFixture::Kind::Bench1080DNxHD},
                   {1, 0}})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
