/*
 * Times whole WAV exports of a synthetic noise session, and separately measures how far one long
 * export raises resident memory. Both cases build a WdSession, pass it to ExportWAV through
 * WdExport and accept only a return of 1. The timed case keeps one session for its three layouts
 * and builds it before the loop, so set-up is not measured. The memory case builds its session
 * inside the child, before the baseline is read.
 */
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "bench/BenchProcess.h"
#include "bench/ProcStatus.h"
#include "export/ExportWAV.h"
#include "model/ResultBlock.h"
#include "model/TrackLayout.h"
#include "platform/Files.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The WAV delivery's mixdown end to end: every block rendered into the
// layout, the levels step (loudness, limiter, true-peak ceiling) and the
// 24-bit write. A session of mono blocks of 10 s, about six sounding at once,
// spread over three buses.
//
// The memory case renders a 10-minute 7.1.4 mixdown in a child process and
// reports its peak resident growth beside frames x channels x 4 bytes, what
// the mixdown would take rendered whole (it is rendered in blocks). It runs
// only with TW_BENCH_BIG=1.

namespace {

constexpr int kWdRate = 48000;

// results and mixer->blocks run in parallel: a block's resultIndex is the position of its entry in
// results, so both must grow together.
struct WdSession {
    std::unique_ptr<AudioMixerState> mixer = std::make_unique<AudioMixerState>();
    LayerList results;
    TrackLayout layout;
    float seconds = 0.0f;
};

// Expects at least 10 seconds, since a shorter session would give later blocks negative starts.
std::unique_ptr<WdSession> WdMakeSession(float seconds)
{
    auto s = std::make_unique<WdSession>();
    s->seconds = seconds;
    AudioMixerState& m = *s->mixer;
    m.sampleRate = kWdRate;
    m.cacheReady = true;
    for (auto& g : m.busGain)
        g = 0.8f;
    const double blockSeconds = 10.0;
    // 60 s gives 36 blocks starting 50/36, about 1.4 s, apart; 600 s gives 360 blocks about 1.6 s
    // apart. The last one ends just before the session does.
    const int blocks = (int)(seconds / blockSeconds * 6.0);
    uint32_t seed = 1234567u;
    for (int k = 0; k < blocks; k++) {
        ResultBlock r;
        r.group = k % 3;
        r.track = k % 3;
        r.name = "layer";
        s->results.push_back(r);
        CachedAudio b;
        b.start = (float)((seconds - blockSeconds) * k / (double)blocks);
        b.duration = (float)blockSeconds;
        b.frames = (int32_t)(blockSeconds * kWdRate);
        b.bus = r.group;
        b.resultIndex = k;
        b.panManual = true;
        // Steps through -1, -2/3, -1/3, 0, 1/3, 2/3, 1 and repeats every seven blocks.
        b.panX = (float)((k % 7) - 3) / 3.0f;
        b.gain = 0.3f;
        b.left.resize((size_t)b.frames);
        for (float& v : b.left) {
            // Unsigned wrap-around is intended. The cast precedes the shift, leaving a signed
            // 24-bit value that scales to noise within ±0.5; the fixed seed makes every run render
            // the same samples.
            seed = seed * 1664525u + 1013904223u;
            v = (float)((int32_t)seed >> 8) / 8388608.0f * 0.5f;
        }
        m.blocks.push_back(std::move(b));
    }
    return s;
}

int WdExport(WdSession& s, const std::string& dir, int layoutIndex, bool normalise)
{
    WavExportParams p;
    p.kind = 0;
    p.layoutIndex = layoutIndex;
    p.baseName = "Bench";
    p.normalizeLoudness = normalise;
    p.loudnessTarget = -23.0f;
    return ExportWAV(dir, s.results, *s.mixer, kWdRate, s.layout, s.seconds, p, 0.0f, 0.0f);
}

std::string WdScratch()
{
    char tmpl[] = "/tmp/tw-wavbench-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? std::string(d) : std::string("/tmp");
}

void WdRemove(const std::string& dir)
{
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

void BM_WavMixdown(benchmark::State& state)
{
    const int layoutIndex = (int)state.range(0);
    static std::unique_ptr<WdSession> s_session;
    if (!s_session)
        s_session = WdMakeSession(60.0f);
    const std::string dir = WdScratch();
    for (auto _ : state) {
        const int n = WdExport(*s_session, dir, layoutIndex, true);
        if (n != 1) {
            state.SkipWithError("export failed");
            break;
        }
    }
    WdRemove(dir);
    const double frames = (double)s_session->seconds * kWdRate;
    // Rates divide by wall time because of UseRealTime: if each 60 s export takes half a second,
    // realtime_x reads 120.
    state.counters["frames/s"] = benchmark::Counter(frames * (double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["realtime_x"] =
        benchmark::Counter((double)s_session->seconds * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WavMixdown)->Arg(0)->Arg(1)->Arg(2)->ArgName("layout")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WavMixdown714TenMinuteMemory(benchmark::State& state)
{
    const char* big = std::getenv("TW_BENCH_BIG");
    if (!big || std::strcmp(big, "1") != 0) {
        state.SkipWithError("set TW_BENCH_BIG=1 (about 1.5 GB)");
        return;
    }
    const double frames = 600.0 * kWdRate;
    // 28.8 million frames x 12 channels x 4 bytes is about 1318 MiB; the 12 must match the layout
    // exported in the child.
    const double bound = frames * 12.0 * 4.0 / 1048576.0;
    for (auto _ : state) {
        double mib = -1.0;
        const bool ran = BenchInChildAs(
            [&](double& out) {
                out = -1.0;
                auto s = WdMakeSession(600.0f);
                const std::string dir = WdScratch();
                // Hands freed heap pages back first; otherwise the export could reuse them without
                // raising the resident size, and the growth would read too low.
                malloc_trim(0);
                // Reset only after the session exists, so the peak covers the export alone; any
                // failure from here leaves out at -1.
                if (ProcResetPeak()) {
                    const double before = ProcStatusKiB("VmRSS");
                    const int n = WdExport(*s, dir, 2, true);
                    const double peak = ProcStatusKiB("VmHWM");
                    if (n == 1 && before >= 0.0 && peak >= 0.0)
                        out = (peak - before) / 1024.0;
                }
                WdRemove(dir);
                return true;
            },
            mib);
        if (!ran)
            mib = -1.0;
        if (mib < 0.0) {
            state.SkipWithError("child failed");
            return;
        }
        state.counters["peak_MiB"] = mib;
        state.counters["buffers_MiB"] = bound;
        state.counters["peak_over_buffers"] = mib / bound;
    }
}
// The counters are assigned, not summed, so further iterations would only overwrite them.
BENCHMARK(BM_WavMixdown714TenMinuteMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
