#include "model/PictureTrace.h"
#include "picture/PictureTraceWorker.h"
#include "picture/VideoAnalyzer.h"
#include "picture/VideoFrameReader.h"
#include "picture/VideoPlayer.h"
#include "tests/picture/TraceFixture.h"
#include "tests/support/MovieFixture.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

// The whole picture trace of a ten-minute 1080p H.264 movie, as the worker
// runs it: extraction (decoding every frame, scaling the sampled ones to 160
// wide), the per-frame features, the detection and the file text. Times are
// CPU seconds (the process's for the extraction, whose decoder runs threads
// of its own; the calling thread's for the features, which run inside the
// extraction's callback), and two_hour_min projects the total for a two-hour
// reel (x 12). The movie is made on first use (a few minutes).
namespace {

double PtwbSeconds(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

struct PtwbFeed {
    VideoAnalyzer* analyzer;
    double featureSeconds = 0.0;
};

void PtwbOnFrame(int index, float time, const uint8_t* rgba, int width, int height, void* user)
{
    PtwbFeed& f = *(PtwbFeed*)user;
    const double t0 = PtwbSeconds(CLOCK_THREAD_CPUTIME_ID);
    FeedFrame(*f.analyzer, index, time, rgba, width, height);
    f.featureSeconds += PtwbSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
}

float PtwbOnProgress(float fraction, void*) { return fraction; }

void BM_PictureTraceWholeTenMinutes(benchmark::State& state)
{
    const std::string path = MovieFixture::Path(MovieFixture::Kind::Bench1080H264TenMinutes);
    if (path.empty()) {
        state.SkipWithError("the ffmpeg tool cannot make the movie");
        return;
    }
    VideoPlayer v;
    v.device = (void*)0x1; // textures are not made on this path
    std::fflush(stdout);
    const int savedOut = ::dup(1);
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0)
        ::dup2(devNull, 1);
    const bool loaded = VideoLoad(v, path.c_str());
    std::fflush(stdout);
    if (savedOut >= 0) {
        ::dup2(savedOut, 1);
        ::close(savedOut);
    }
    if (devNull >= 0)
        ::close(devNull);
    if (!loaded) {
        state.SkipWithError("load failed");
        return;
    }
    double extract = 0, features = 0, detect = 0, file = 0;
    size_t rows = 0, events = 0, bytes = 0;
    for (auto _ : state) {
        TraceFixture an(0);
        ResetAnalysis(an.a, v.duration, 10.0f);
        PtwbFeed feed{&an.a};
        const double t0 = PtwbSeconds(CLOCK_PROCESS_CPUTIME_ID);
        VideoExtractFrames(v, 10.0f, 160, PtwbOnFrame, &feed, PtwbOnProgress, nullptr);
        const double t1 = PtwbSeconds(CLOCK_PROCESS_CPUTIME_ID);
        DetectEvents(an.a, an.trace.params);
        const double t2 = PtwbSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const std::string text = PictureTraceFileText(TWTraceMeta{}, an.trace, an.trace.params);
        const double t3 = PtwbSeconds(CLOCK_PROCESS_CPUTIME_ID);
        extract = t1 - t0 - feed.featureSeconds;
        features = feed.featureSeconds;
        detect = t2 - t1;
        file = t3 - t2;
        rows = an.trace.frames.size();
        events = an.trace.events.size();
        bytes = text.size();
    }
    VideoClose(v);
    state.counters["extract_cpu_s"] = extract;
    state.counters["features_cpu_s"] = features;
    state.counters["detect_cpu_s"] = detect;
    state.counters["file_cpu_s"] = file;
    state.counters["two_hour_cpu_min"] = (extract + features + detect + file) * 12.0 / 60.0;
    state.counters["rows"] = (double)rows;
    state.counters["events"] = (double)events;
    state.counters["file_MB"] = (double)bytes / 1e6;
}
BENCHMARK(BM_PictureTraceWholeTenMinutes)->Iterations(1)->MeasureProcessCPUTime()->Unit(benchmark::kSecond);

} // namespace
