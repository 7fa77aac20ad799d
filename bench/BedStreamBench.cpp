#include "audio/cache/AnalysisCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/stream/PagedCache.h"
#include "bench/ProcStatus.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "tests/support/WavFixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

// Streamed bed layers keep hours of ambience out of memory: building twenty
// beds of thirty minutes each, with live blocks and paged streaming on as the
// product runs, holds chunk lists, envelopes and page-cache sources only.
// Counters: resident memory (MiB) before, at its peak during the build, and
// with all twenty blocks held afterwards.

namespace {

// Resident and peak resident memory in MiB, 0 when the line is missing.
double StatusMiB(const char* field)
{
    const double kib = ProcStatusKiB(field);
    return kib > 0.0 ? kib / 1024.0 : 0.0;
}

// A 16-bit stereo source of `seconds` at 48 kHz named `name` in a new
// folder /tmp/<prefix>XXXXXX; empty when it cannot be written. The analysis
// cache goes to the same private folder, so each run measures passes.
std::string WriteSource(const char* prefix, const char* name, int64_t seconds, WavFixture::Gen gen)
{
    std::string dir = std::string("/tmp/") + prefix + "XXXXXX";
    if (!mkdtemp(dir.data()))
        return "";
    setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    const std::string path = dir + "/" + name;
    WavFixture::Spec s;
    s.channels = 2;
    s.rate = 48000;
    s.bits = 16;
    s.frames = seconds * 48000;
    s.gen = std::move(gen);
    return WavFixture::Write(path, s) ? path : "";
}

// A mixer with live blocks on, as the product runs, and paged streaming as
// asked, and one event of `shape` lasting `seconds`.
struct OneEvent {
    std::unique_ptr<AudioMixerState> m = std::make_unique<AudioMixerState>();
    std::vector<SyncEvent> events = std::vector<SyncEvent>(1);

    OneEvent(ShapeType shape, float seconds, bool paged)
    {
        m->sampleRate = 48000;
        m->liveBlocks = true;
        m->pagedStreaming = paged;
        events[0].shape = shape;
        events[0].duration = seconds;
    }
    // A Fill result on the event, from path.
    ResultBlock Fill(const std::string& path) const
    {
        ResultBlock r;
        r.filepath = path;
        r.procMode = ProcMode::Fill;
        r.duration = events[0].duration;
        r.fmt = 1;
        r.eventIdx = 0;
        return r;
    }
};

// A folder with one five-minute stereo ambience and twenty names for it
// (hard links), so each bed walks its own source with its own seed.
std::vector<std::string> Sources()
{
    static std::vector<std::string> s_paths;
    if (!s_paths.empty())
        return s_paths;
    const std::string base = WriteSource("tw_bench_beds", "amb.wav", 300, [](int64_t f, int c) {
        const double t = (double)f / 48000.0;
        uint32_t h = (uint32_t)f * 2654435761u + (uint32_t)c * 97u;
        h ^= h >> 15;
        const double swell = 0.5 + 0.4 * std::sin(0.21 * t + c);
        return (float)(swell * (0.2 * std::sin(2.0 * M_PI * 180.0 * t) + 0.1 * ((double)(h & 0xFFFF) / 32768.0 - 1.0)));
    });
    if (base.empty())
        return s_paths;
    const std::string dir = base.substr(0, base.rfind('/'));
    for (int i = 0; i < 20; i++) {
        const std::string p = dir + "/bed" + std::to_string(i) + ".wav";
        if (link(base.c_str(), p.c_str()) == 0)
            s_paths.push_back(p);
    }
    return s_paths;
}

void BM_BuildTwentyStreamedBeds(benchmark::State& state)
{
    const std::vector<std::string> paths = Sources();
    if (paths.size() != 20) {
        state.SkipWithError("could not write the sources");
        return;
    }
    double before = 0.0, peak = 0.0, steady = 0.0;
    int streamed = 0;
    for (auto _ : state) {
        OneEvent e(ShapeType::Bed, 1800.0f, true);
        std::vector<CachedAudio> out;
        before = StatusMiB("VmRSS");
        ProcResetPeak();
        for (const std::string& p : paths) {
            ResultBlock r = e.Fill(p);
            e.m->CacheOneBlock(r, 0, 48000, nullptr, 1, e.events.data(), ScaleType::Off, 0, &out);
        }
        peak = StatusMiB("VmHWM");
        steady = StatusMiB("VmRSS");
        streamed = 0;
        for (const CachedAudio& b : out)
            streamed += b.streamed && b.stream ? 1 : 0;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["beds_streamed"] = streamed;
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["rss_steady_MiB"] = steady;
}
BENCHMARK(BM_BuildTwentyStreamedBeds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A ten-minute Fill event under C major over a two-minute A-sharp tone: with
// paged streaming on (arg 1) it is walked, measured and re-walked over pages
// and played at the tuned ratio; off (arg 0) it is walked, measured and
// varispeeded in memory. Each arg walks its own name of the source, so both
// start without cached walks or analyses.
void BM_BuildScaledFill(benchmark::State& state)
{
    const bool paged = state.range(0) != 0;
    static std::string s_base;
    if (s_base.empty()) {
        s_base = WriteSource("tw_bench_fill", "asharp.wav", 120, [](int64_t f, int c) {
            const double t = (double)f / 48000.0;
            return (float)((0.3 + 0.1 * std::sin(0.7 * t)) * std::sin(2.0 * M_PI * 466.1637615 * t + c));
        });
        if (s_base.empty()) {
            state.SkipWithError("could not write the source");
            return;
        }
    }
    const std::string path = s_base.substr(0, s_base.size() - 4) + (paged ? "-paged.wav" : "-mem.wav");
    if (access(path.c_str(), F_OK) != 0 && link(s_base.c_str(), path.c_str()) != 0) {
        state.SkipWithError("could not name the source");
        return;
    }
    double before = 0.0, peak = 0.0;
    bool streamed = false;
    float shift = 0.0f;
    for (auto _ : state) {
        OneEvent e(ShapeType::Fill, 600.0f, paged);
        ResultBlock r = e.Fill(path);
        std::vector<CachedAudio> out;
        before = StatusMiB("VmRSS");
        ProcResetPeak();
        e.m->CacheOneBlock(r, 0, 48000, nullptr, 1, e.events.data(), ScaleType::Major, 0, &out);
        peak = StatusMiB("VmHWM");
        streamed = !out.empty() && out[0].streamed && out[0].stream;
        shift = r.pitchShift;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["streamed"] = streamed ? 1 : 0;
    state.counters["pitch_shift"] = shift;
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_peak_MiB"] = peak;
}
BENCHMARK(BM_BuildScaledFill)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
