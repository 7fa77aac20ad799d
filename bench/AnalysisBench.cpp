/*
 * Times AnalyzeAudioFile on one generated 30 s stereo file, with and without a reused scratch,
 * beside a bare libsndfile decode of that file, then two pitch detectors on pure sines in memory.
 * The first benchmark that needs the file makes it, and the others share it through a static path.
 * Making the inputs stays outside the timed loops.
 */
#include "dsp/PitchDetect.h"
#include "library/AnalyzeAudioFile.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WavFixture.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

// The library scan analyses thousands of files in a row, each for its first
// 30 s. Compare one analysis with a plain libsndfile decode of the same file to
// see how much of the time is signal work rather than decoding.

namespace {

// A 30 s stereo 48 kHz 24-bit file of a decaying tone with noise, made once.
const std::string& BenchFile()
{
    static std::string s_path;
    if (s_path.empty()) {
        char tmpl[] = "/tmp/tw_analysis_bench_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        s_path = std::string(dir ? dir : "/tmp") + "/bench30s.wav";
        WavFixture::Spec spec;
        spec.channels = 2;
        spec.rate = 48000;
        spec.bits = 24;
        spec.frames = 30 * 48000;
        uint32_t seed = 7;
        // seed is captured by reference, so Write has to run while it is in scope, and the noise
        // depends on the order in which samples are requested. The envelope restarts every 2 s,
        // falling from 1 to about exp(-6), or 0.0025. seed >> 8 is a 24-bit number, scaled to -1
        // up to just under 1, so the sum stays within 0.55 and cannot clip.
        spec.gen = [&seed](int64_t f, int c) -> float {
            seed = seed * 1664525u + 1013904223u;
            const double t = f / 48000.0;
            const double env = std::exp(-std::fmod(t, 2.0) * 3.0);
            const double tone = std::sin(6.283185307179586 * (c ? 331.0 : 330.0) * t);
            return (float)(0.5 * env * tone + 0.05 * ((double)(seed >> 8) / 8388608.0 - 1.0));
        };
        WavFixture::Write(s_path, spec);
    }
    return s_path;
}

} // namespace

static void BM_Analysis_Decode30sStereo(benchmark::State& state)
{
    const std::string& path = BenchFile();
    std::vector<float> buf(131072 * 2);
    for (auto _ : state) {
        SF_INFO info = {};
        SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
        if (!sf) {
            state.SkipWithError("cannot open the bench file");
            break;
        }
        double sum = 0.0;
        sf_count_t n;
        // The count is in frames, so the stereo buffer holds twice as many floats. 1,440,000
        // frames take eleven full-size requests, the last returning 129,280, and a twelfth
        // returning 0 ends the loop.
        while ((n = sf_readf_float(sf, buf.data(), 131072)) > 0)
            sum += buf[0];
        sf_close(sf);
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel("libsndfile decode only");
}
BENCHMARK(BM_Analysis_Decode30sStereo)->Unit(benchmark::kMillisecond);

static void BM_Analysis_Analyze30sStereo(benchmark::State& state)
{
    const std::string& path = BenchFile();
    // Lives outside the loop so that later iterations can reuse it; the gap to the run without a
    // scratch is the set-up cost per call.
    AnalysisScratch scratch;
    for (auto _ : state) {
        AudioFileInfo info;
        benchmark::DoNotOptimize(AnalyzeAudioFile(path, info, &scratch));
    }
    state.SetLabel("AnalyzeAudioFile with a reused scratch");
}
BENCHMARK(BM_Analysis_Analyze30sStereo)->Unit(benchmark::kMillisecond);

static void BM_Analysis_Analyze30sStereoNoScratch(benchmark::State& state)
{
    const std::string& path = BenchFile();
    for (auto _ : state) {
        AudioFileInfo info;
        benchmark::DoNotOptimize(AnalyzeAudioFile(path, info, nullptr));
    }
    state.SetLabel("AnalyzeAudioFile, plan and buffers per call");
}
BENCHMARK(BM_Analysis_Analyze30sStereoNoScratch)->Unit(benchmark::kMillisecond);

// Worst case of the pitch detectors: 8192 samples (YIN's full window) and the
// decimated low-note path.
static void BM_Analysis_PitchHybrid8192(benchmark::State& state)
{
    // The arguments are the sample count and the tone in Hz: 8192 samples at 440 Hz hold about 75
    // periods, 32768 at 100 Hz about 68.
    std::vector<float> x(state.range(0));
    const double f = state.range(1);
    for (size_t i = 0; i < x.size(); i++)
        x[i] = (float)(0.5 * std::sin(6.283185307179586 * f * i / 48000.0));
    for (auto _ : state) {
        float conf = 0.0f;
        benchmark::DoNotOptimize(DetectPitchHybrid(x.data(), (int)x.size(), 48000.0f, conf));
    }
}
BENCHMARK(BM_Analysis_PitchHybrid8192)->Args({8192, 440})->Args({32768, 100})->Unit(benchmark::kMillisecond);

static void BM_Analysis_PitchYin2048(benchmark::State& state)
{
    // At 440 Hz a period is about 109 samples, so this buffer holds nearly 19 of them.
    std::vector<float> x(2048);
    for (size_t i = 0; i < x.size(); i++)
        x[i] = (float)(0.5 * std::sin(6.283185307179586 * 440.0 * i / 48000.0));
    for (auto _ : state) {
        float conf = 0.0f;
        benchmark::DoNotOptimize(DetectPitchYIN(x.data(), 2048, 48000.0f, conf));
    }
}
BENCHMARK(BM_Analysis_PitchYin2048)->Unit(benchmark::kMicrosecond);
