#include "picture/PictureOutputSource.h"
#include "tests/support/MovieFixture.h"

#include <benchmark/benchmark.h>

// The picture output's FFmpeg reader through one second of a 1080p movie
// (24 frames), as its decoder thread reads it: Native and Draft. Time is the
// process's CPU time (the decoder's own threads included); frames/s is per
// CPU second, so it stays comparable on a busy machine. Real time on this
// machine needs at least 24 frames per wall second.

namespace {

void BM_PictureOutputDecode(benchmark::State& state)
{
    const auto kind = (MovieFixture::Kind)state.range(0);
    const bool draft = state.range(1) != 0;
    const std::string path = MovieFixture::Path(kind);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    int64_t frames = 0;
    for (auto _ : state) {
        pe::FfDecoder dec;
        pe::SourceFormat f;
        std::string error;
        if (!dec.Open(path, f, error, draft)) {
            state.SkipWithError(error.c_str());
            break;
        }
        double t = 0.0;
        while (dec.Read(t) == 1)
            frames++;
        benchmark::DoNotOptimize(t);
    }
    state.counters["frames/s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
    state.SetLabel(std::string(MovieFixture::Name(kind)) + (draft ? ", draft" : ", native"));
}

} // namespace

BENCHMARK(BM_PictureOutputDecode)
    ->ArgsProduct({{(int64_t)MovieFixture::Kind::Bench1080H264, (int64_t)MovieFixture::Kind::Bench1080ProRes,
                    (int64_t)MovieFixture::Kind::Bench1080DNxHD},
                   {0, 1}})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
