/*
 * Times the per-frame measurement and the event detection separately, each on synthetic data built
 * before its timed loop. The first benchmark alternates two generated pictures through FeedFrame;
 * the second writes feature rows directly, so no pixels are involved, and runs DetectEvents over
 * them. Both work through a TraceFixture and read the outcome back from its trace.
 */
#include "model/PictureTrace.h"
#include "picture/VideoAnalyzer.h"
#include "tests/picture/TraceFixture.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

// The picture trace's two stages: one 160 x 90 frame measured against the
// one before it (goal: under 0.3 ms), and the detection over a two-hour trace
// (72,000 rows at 10 per second).
namespace {

// A textured picture panned a little each frame.
std::vector<uint8_t> PtbFrame(int32_t w, int32_t h, int32_t shift)
{
    std::vector<uint8_t> px((size_t)w * (size_t)h * 4);
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            // The hash depends on x - shift, so shift 3 puts at x = 10 the pixel that shift 0 has
            // at x = 7. Left of the shift the difference is negative and wraps as unsigned, which
            // still gives texture.
            uint32_t k = (uint32_t)(x - shift) * 73856093u ^ (uint32_t)y * 19349663u;
            k ^= k >> 13;
            k *= 0x5bd1e995u;
            uint8_t* p = &px[((size_t)y * (size_t)w + (size_t)x) * 4];
            p[0] = (uint8_t)k;
            p[1] = (uint8_t)(k >> 8);
            p[2] = (uint8_t)(k >> 16);
            p[3] = 255;
        }
    return px;
}

void BM_PictureTraceFeedFrame(benchmark::State& state)
{
    const int32_t w = 160, h = 90;
    const std::vector<uint8_t> frames[2] = {PtbFrame(w, h, 0), PtbFrame(w, h, 3)};
    TraceFixture an(2);
    int32_t k = 0;
    for (auto _ : state) {
        // k & 1 keeps the index within the fixture's two rows however long the run, while the time
        // keeps advancing by 0.1 s.
        FeedFrame(an.a, k & 1, 0.1f * (float)k, frames[k & 1].data(), w, h);
        k++;
    }
    benchmark::DoNotOptimize(an.trace.frames[0].features[FrameAnalysis::kMotion]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PictureTraceFeedFrame)->Unit(benchmark::kMicrosecond);

void BM_PictureTraceDetectTwoHours(benchmark::State& state)
{
    const int32_t n = 72000;
    std::vector<FrameAnalysis> rows((size_t)n);
    uint32_t seed = 12345;
    auto next = [&]() {
        seed = seed * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly, so dividing by 2^24
        // stays below 1.
        return (float)(seed >> 8) / 16777216.0f;
    };
    for (int32_t i = 0; i < n; i++) {
        float* f = rows[(size_t)i].features;
        f[FrameAnalysis::kTime] = 0.1f * (float)i;
        f[FrameAnalysis::kBrightness] = 0.4f + 0.2f * std::sin(0.01f * (float)i);
        f[FrameAnalysis::kMotion] = 0.05f * next() + (next() < 0.03f ? next() : 0.0f);
        // About 0.4% of rows, some 288 of 72,000, get a jump to 0.8; the rest stay under 0.02.
        f[FrameAnalysis::kHistogramDiff] = next() < 0.004f ? 0.8f : 0.02f * next();
        f[FrameAnalysis::kBrightnessDelta] = next() < 0.01f ? next() - 0.5f : 0.0f;
        f[FrameAnalysis::kForegroundMass] = next();
        f[FrameAnalysis::kLocalMotionPeak] = f[FrameAnalysis::kMotion] * 1.5f;
    }
    TraceFixture an(0);
    an.trace.duration = 0.1f * (float)n;
    size_t events = 0;
    for (auto _ : state) {
        // Restoring the rows copies all 72,000, so it is kept off the clock.
        state.PauseTiming();
        an.trace.frames = rows;
        an.fed = n;
        state.ResumeTiming();
        DetectEvents(an.a, VideoAnalysisParams());
        events = an.trace.events.size();
    }
    state.counters["events"] = (double)events;
}
BENCHMARK(BM_PictureTraceDetectTwoHours)->Unit(benchmark::kMillisecond);

} // namespace
