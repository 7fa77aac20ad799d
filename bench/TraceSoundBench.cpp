/*
 * Times how long a minute of compressed audio takes to trace, and how long the same file takes to
 * decode alone, for FLAC and Ogg Vorbis. Both benchmarks get the file from one helper that writes
 * it on first use and keeps its path for the process, so the writing stays outside the timed
 * loops. Tracing also works on the global events, selection and undo stack, which are emptied
 * before each pass.
 */
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/picture/TraceSound.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// The Material face's Trace button runs on the UI thread: a whole minute of a
// compressed library file is decoded and traced while the window waits.
namespace {

// A 60 s stereo 48 kHz file of noise hits every 1.5 s, written once per
// format with libsndfile (FLAC, Ogg Vorbis); "" when the format cannot be written.
std::string TraceBenchFile(int format)
{
    static std::string s_paths[2];
    std::string& path = s_paths[format];
    if (!path.empty())
        return path;
    char tmpl[] = "/tmp/tw_trace_bench_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    const std::string name = format == 0 ? "/trace60s.flac" : "/trace60s.ogg";
    const std::string out = std::string(dir ? dir : "/tmp") + name;
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = format == 0 ? (SF_FORMAT_FLAC | SF_FORMAT_PCM_16) : (SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    SNDFILE* sf = sf_open(out.c_str(), SFM_WRITE, &info);
    if (!sf)
        return "";
    const int64_t frames = 60 * 48000, block = 4800;
    std::vector<float> buf((size_t)block * 2);
    uint32_t seed = 11;
    bool ok = true;
    for (int64_t f0 = 0; f0 < frames && ok; f0 += block) {
        for (int64_t i = 0; i < block; i++) {
            const double t = (double)(f0 + i) / 48000.0;
            // Decays from 1 at each hit to exp(-9), about 0.0001, just before the next; 60 s holds
            // 40 hits.
            const double env = std::exp(-std::fmod(t, 1.5) * 6.0);
            for (int c = 0; c < 2; c++) {
                seed = seed * 1664525u + 1013904223u;
                // The top 24 bits of the seed map to -1 up to just below 1, so samples stay within
                // 0.6 and cannot clip. The fixed start seed repeats the same noise in every run.
                buf[(size_t)(i * 2 + c)] = (float)(0.6 * env * ((double)(seed >> 8) / 8388608.0 - 1.0));
            }
        }
        ok = sf_writef_float(sf, buf.data(), block) == block;
    }
    sf_close(sf);
    // Only a complete write is remembered; after a failure the path stays empty and the next call
    // tries again.
    if (ok)
        path = out;
    return path;
}

void BM_TraceCompressed60s(benchmark::State& state)
{
    const std::string path = TraceBenchFile((int)state.range(0));
    if (path.empty()) {
        state.SkipWithError("libsndfile cannot write this format here");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Untimed, so that each pass starts from the same empty state instead of one grown by the
        // passes before.
        eng.events.clear();
        ui.selectedEvents.clear();
        g_undoStack.clear();
        state.ResumeTiming();
        const int made = TraceIntoNewContour(path, 0.0f, 60.0f, 0.0f, false, nullptr);
        // Zero still counts as success. SkipWithError does not leave the loop by itself, hence the
        // break.
        if (made < 0) {
            state.SkipWithError("nothing traced");
            break;
        }
        benchmark::DoNotOptimize(made);
    }
    eng.events.clear();
    ui.selectedEvents.clear();
    g_undoStack.clear();
    state.SetLabel(state.range(0) == 0 ? "FLAC 16-bit stereo" : "Ogg Vorbis stereo");
}

// The same files decoded only, to tell decoding from tracing.
void BM_DecodeCompressed60s(benchmark::State& state)
{
    const std::string path = TraceBenchFile((int)state.range(0));
    if (path.empty()) {
        state.SkipWithError("libsndfile cannot write this format here");
        return;
    }
    // Room for 65,536 stereo frames, so the 2,880,000 frames take about 44 reads.
    std::vector<float> buf(65536 * 2);
    for (auto _ : state) {
        SF_INFO info = {};
        SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
        if (!sf) {
            state.SkipWithError("cannot open the bench file");
            break;
        }
        double sum = 0.0;
        while (sf_readf_float(sf, buf.data(), 65536) > 0)
            sum += buf[0];
        sf_close(sf);
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel("libsndfile decode only");
}

} // namespace

BENCHMARK(BM_DecodeCompressed60s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceCompressed60s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
