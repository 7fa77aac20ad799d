#include "picture/PictureOutput.h"
#include "tests/support/PictureSoak.h"
#include "tests/support/XvfbDisplay.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

// The picture output run for a minute or ten under Xvfb on the test display,
// with a 60 Hz tick driver (0.5 ms jitter) and a fake 48 kHz counter 100 ppm
// fast in 512-sample bursts. One iteration each; the figures are counters
// (run with --benchmark_out=FILE.json for JSON, and under `taskset -c A,B`
// for the two-core form).
//
// AvSync: the clock following alone over a ring that always has the frame:
// the error of each refresh's media time against the fake audio at its
// on-screen time, and of the frame shown, p50/p95/max in ms, with the
// presented lag. Soak: a 1080p24 (or 2160p24) frame-index movie through the
// output's decoder: frames presented and late, ring wait, seeks, ring
// occupancy and CPU seconds per output thread.

namespace {

void Report(benchmark::State& state, const PictureSoak::Result& r)
{
    auto ms = [](const std::vector<double>& v, double q) { return PictureSoak::Quantile(v, q) * 1000.0; };
    state.counters["presented"] = (double)r.presented;
    state.counters["late"] = (double)r.late;
    state.counters["stepped"] = (double)r.indexOff;
    state.counters["notExact"] = (double)r.notExact;
    state.counters["syncErrP50ms"] = ms(r.syncError, 0.5);
    state.counters["syncErrP95ms"] = ms(r.syncError, 0.95);
    state.counters["syncErrMaxms"] = ms(r.syncError, 1.0);
    state.counters["syncErrSignedP50ms"] = PictureSoak::Quantile(r.syncError, 0.5, false) * 1000.0;
    state.counters["frameErrP50ms"] = PictureSoak::Quantile(r.frameError, 0.5, false) * 1000.0;
    state.counters["frameErrMaxms"] = ms(r.frameError, 1.0);
    state.counters["lagP50ms"] = PictureSoak::Quantile(r.lags, 0.5, false) * 1000.0;
    state.counters["presentLatencyms"] = r.presentLatency * 1000.0;
    state.counters["maxRingWaitMs"] = r.maxRingWaitMs;
    state.counters["maxUploadMs"] = r.maxUploadMs;
    state.counters["seeks"] = (double)r.seeks;
    state.counters["decoded"] = (double)r.decoded;
    state.counters["ringMin"] = r.ringMax > 0 ? (double)r.ringMin : 0.0;
    state.counters["ringMax"] = (double)r.ringMax;
    for (const auto& [name, seconds] : r.cpu)
        state.counters["cpu " + name] = seconds;
}

void RunSoak(benchmark::State& state, const std::string& movie)
{
    auto xvfb = std::make_unique<XvfbDisplay>();
    std::string error;
    if (!xvfb->ok || !xvfb->OpenWindow("bench", error)) {
        state.SkipWithError(("no Xvfb window: " + error).c_str());
        return;
    }
    PictureSoak::Options o;
    o.movie = movie;
    o.seconds = (double)state.range(0);
    PictureSoak::Result r;
    for (auto _ : state)
        r = PictureSoak::Run(o);
    xvfb->CloseWindow();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    if (!movie.empty() && !r.ringDecoded) {
        state.SkipWithError("the output's decoder does not fill the ring");
        return;
    }
    Report(state, r);
}

void BM_PictureOutputAvSync(benchmark::State& state) { RunSoak(state, std::string()); }

void BM_PictureOutputSoak(benchmark::State& state)
{
    const bool uhd = state.range(1) != 0;
    const std::string movie = PictureSoak::FrameIndexMovie((int)state.range(0) + 2, uhd);
    if (movie.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    state.SetLabel(uhd ? "2160p24 h264" : "1080p24 h264");
    RunSoak(state, movie);
}

} // namespace

BENCHMARK(BM_PictureOutputAvSync)->Arg(60)->Arg(600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PictureOutputSoak)
    ->ArgsProduct({{60, 600}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
