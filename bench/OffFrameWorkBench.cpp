// The frame's share of five heavy pieces of work at film scale, beside what
// the frame did when it ran them itself: the delivery re-plan (a 5,000-layer
// reel, a fold-heavy bus of 1,000 layers), the monitor arm that follows it,
// the sound trace of a 10-minute FLAC, the clip file row's first read of a
// 30 s 96 kHz 8-channel clip and the scatter seek of a dense Fall. Each frame
// is counted into g_uiFrameStats as the window counts its frames, so
// "longest_ui_ms" is the figure the diagnostics line shows; "old_ui_ms" is the
// synchronous step on the same input, timed the same way. The goal is under
// 4 ms of UI time per frame.
#include "app/AppViewController.h"
#include "audio/cache/AudioMixerState.h"
#include "export/DeliveryFit.h"
#include "export/DeliveryPreview.h"
#include "model/Engine.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/inspector/ClipFileRow.h"
#include "ui/inspector/ScatterPreview.h"
#include "ui/picture/TraceSound.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

double OffFrameNowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The UI thread's own CPU time: on a loaded machine a frame's wall time also
// holds whatever ran in its place.
double OffFrameThreadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec * 1e-6;
}
double s_offFrameLongestCpuMs = 0.0;

// One frame's share, counted as the window counts a drawn frame.
void OffFrameCounted(const std::function<void()>& frame)
{
    UIFrameStats& st = g_uiFrameStats;
    const double start = OffFrameNowMs();
    const double cpu = OffFrameThreadCpuMs();
    frame();
    s_offFrameLongestCpuMs = std::max(s_offFrameLongestCpuMs, OffFrameThreadCpuMs() - cpu);
    const double end = OffFrameNowMs();
    const double gap = st.lastFrameStart < 0.0 ? -1.0 : start - st.lastFrameStart * 1000.0;
    st.CountFrame(start / 1000.0, end - start, gap);
}

double s_offFrameOldCpuMs = 0.0;

double OffFrameTimed(const std::function<void()>& step)
{
    const double start = OffFrameNowMs();
    const double cpu = OffFrameThreadCpuMs();
    step();
    s_offFrameOldCpuMs = std::max(s_offFrameOldCpuMs, OffFrameThreadCpuMs() - cpu);
    return OffFrameNowMs() - start;
}

void OffFrameStatsReset()
{
    g_uiFrameStats = UIFrameStats();
    s_offFrameLongestCpuMs = 0.0;
    s_offFrameOldCpuMs = 0.0;
}

void OffFrameReport(benchmark::State& state, double old)
{
    state.counters["longest_ui_ms"] = g_uiFrameStats.longestFrameMs;
    state.counters["old_ui_ms"] = old;
    state.counters["longest_ui_cpu_ms"] = s_offFrameLongestCpuMs;
    state.counters["old_ui_cpu_ms"] = s_offFrameOldCpuMs;
}

void OffFrameWaitWhile(const std::function<bool()>& busy)
{
    while (busy())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// [SECTION] the delivery re-plan and the monitor arm

// Arg 0: a reel of 5,000 layers over 16 buses of two stereo and two mono
// tracks; 1: one bus of a single stereo track under 1,000 overlapping layers.
void OffFrameDeliverySession(int kind)
{
    uint32_t seed = 1234;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    std::vector<SyncEvent> events;
    LayerList results;
    TrackLayout layout;
    if (kind == 0) {
        layout.busCount = 16;
        for (int j = 0; j < 16; j++) {
            TrackLayout::Bus& bus = layout.buses[j];
            snprintf(bus.name, sizeof bus.name, "Bus %d", j);
            bus.busId = j;
            bus.slotCount = 2;
            bus.slots[0] = {2, 1, {}};
            bus.slots[1] = {2, 0, {}};
            bus.tracks = 6;
        }
        float t = 0.0f;
        while ((int)results.size() < 5000) {
            SyncEvent ev;
            ev.hero = next(20) == 0;
            const int ei = (int)events.size();
            events.push_back(ev);
            t += (float)next(1000) * 0.0005f;
            const int count = 1 + (int)next(6);
            for (int k = 0; k < count && (int)results.size() < 5000; k++) {
                ResultBlock r;
                r.name = "layer";
                r.filepath = "/sounds/layer.wav";
                r.eventIdx = ei;
                r.group = ei % 16;
                r.fmt = next(3) == 0 ? 0 : 1;
                r.startTime = t + 0.01f * (float)next(20);
                r.duration = 0.5f + 0.001f * (float)next(4000);
                r.layerGain = 1.0f - 0.1f * (float)k;
                r.weight = 0.001f * (float)next(1000);
                for (float& b : r.bandWeights)
                    b = 0.001f * (float)next(1000);
                results.push_back(r);
            }
        }
    } else {
        layout.busCount = 1;
        layout.buses[0].slotCount = 1;
        layout.buses[0].slots[0] = {1, 1, {}};
        layout.buses[0].tracks = 40;
        events.resize(8);
        for (int i = 0; i < 1000; i++) {
            ResultBlock r;
            r.name = "layer";
            r.filepath = "/sounds/layer.wav";
            r.eventIdx = (int)next(8);
            r.startTime = 0.02f * (float)i;
            r.duration = 1.0f + 0.001f * (float)next(3000);
            r.weight = 0.001f * (float)next(1000);
            results.push_back(r);
        }
    }
    eng.events.Edit() = events;
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        eng.results.Edit() = results;
    }
    eng.trackLayout = layout;
    ui.projectSampleRate = 48000;
    ui.fitPreviewHash = -1;
    g_deliveryPreviewMouseDown = [] { return false; };
    mixer.cacheReady = true;
}

void OffFrameDeliveryDone()
{
    StopDeliveryMonitor();
    mixer.ClearDeliveryMonitor();
    ui.deliveryMonitorOn = false;
    g_deliveryPreviewMouseDown = nullptr;
    eng.events.Edit().clear();
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    eng.results.Edit().clear();
}

// Frames from an edit until its re-plan has landed (and, with the monitor
// on, the arm that follows it has sent the build out).
void OffFrameReplanFrames()
{
    eng.resultsGen++;
    OffFrameCounted(RefreshDeliveryPreview);
    for (int frame = 0; frame < 10000 && DeliveryPreviewPlanning(); frame++) {
        OffFrameWaitWhile([] { return g_deliveryPlanWorker.thread.Running(); });
        OffFrameCounted(RefreshDeliveryPreview);
    }
}

void BM_DeliveryReplanUIFrames(benchmark::State& state)
{
    OffFrameDeliverySession((int)state.range(0));
    OffFrameReplanFrames();
    OffFrameStatsReset();
    double old = 0.0;
    for (auto _ : state) {
        OffFrameReplanFrames();
        state.PauseTiming();
        old = std::max(old, OffFrameTimed([] {
            FitPlan plan = FitForDelivery(eng.results, eng.events, eng.trackLayout, mixer, 48000, false, false, false);
            benchmark::DoNotOptimize(plan.results);
        }));
        state.ResumeTiming();
    }
    OffFrameReport(state, old);
    state.counters["frames"] = g_uiFrameStats.frames;
    state.SetLabel(state.range(0) == 0 ? "5,000-layer reel" : "fold-heavy bus of 1,000 layers");
    OffFrameDeliveryDone();
}
BENCHMARK(BM_DeliveryReplanUIFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// The monitor on: the frame a re-plan lands in also arms the build. The old
// arm copied the session again on the frame.
void BM_DeliveryMonitorArmUIFrames(benchmark::State& state)
{
    OffFrameDeliverySession((int)state.range(0));
    OffFrameReplanFrames();
    ui.deliveryMonitorOn = true;
    ui.deliveryMonitorArmAfter = 0.0;
    OffFrameStatsReset();
    double old = 0.0;
    for (auto _ : state) {
        OffFrameReplanFrames();
        state.PauseTiming();
        if (!g_deliveryMonitorWorker.job) {
            state.SkipWithError("no build was armed");
            break;
        }
        g_deliveryMonitorWorker.thread.Join();
        PollDeliveryMonitorBuild();
        // The old arm: a fresh copy of the session on the frame.
        g_deliveryMonitorWorker.failed = false;
        old = std::max(old, OffFrameTimed(ArmDeliveryMonitor));
        g_deliveryMonitorWorker.thread.Join();
        PollDeliveryMonitorBuild();
        state.ResumeTiming();
    }
    OffFrameReport(state, old);
    state.counters["frames"] = g_uiFrameStats.frames;
    state.SetLabel(state.range(0) == 0 ? "5,000-layer reel" : "fold-heavy bus of 1,000 layers");
    OffFrameDeliveryDone();
}
BENCHMARK(BM_DeliveryMonitorArmUIFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// [SECTION] the sound trace and the clip file read

std::string OffFrameWrite(const char* name, int format, int channels, int rate, double seconds)
{
    char tmpl[] = "/tmp/tw_offframe_bench_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    const std::string out = std::string(dir ? dir : "/tmp") + "/" + name;
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* sf = sf_open(out.c_str(), SFM_WRITE, &info);
    if (!sf)
        return "";
    const int64_t frames = (int64_t)(seconds * rate), block = 4800;
    std::vector<float> buf((size_t)(block * channels));
    uint32_t seed = 11;
    bool ok = true;
    for (int64_t f0 = 0; f0 < frames && ok; f0 += block) {
        const int64_t n = std::min(block, frames - f0);
        for (int64_t i = 0; i < n; i++) {
            const double t = (double)(f0 + i) / rate;
            const double env = std::exp(-std::fmod(t, 1.5) * 6.0);
            for (int c = 0; c < channels; c++) {
                seed = seed * 1664525u + 1013904223u;
                buf[(size_t)(i * channels + c)] = (float)(0.6 * env * ((double)(seed >> 8) / 8388608.0 - 1.0));
            }
        }
        ok = sf_writef_float(sf, buf.data(), n) == n;
    }
    sf_close(sf);
    return ok ? out : "";
}

void OffFrameTraceReset()
{
    eng.events.clear();
    ui.selectedEvents.clear();
    ClearUndoHistory();
}

void BM_TraceSoundUIFrames(benchmark::State& state)
{
    static const std::string s_path = OffFrameWrite("trace10min.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, 600.0);
    if (s_path.empty()) {
        state.SkipWithError("libsndfile cannot write FLAC here");
        return;
    }
    OffFrameStatsReset();
    double old = 0.0;
    for (auto _ : state) {
        OffFrameTraceReset();
        OffFrameCounted([] { StartTraceIntoNewContour(s_path, 0.0f, 0.0f, 0.0f, false, nullptr); });
        for (int frame = 0; frame < 100000 && TraceSoundBusy(); frame++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            OffFrameCounted(LandTraceSound);
        }
        state.PauseTiming();
        OffFrameTraceReset();
        old = std::max(old, OffFrameTimed([] { TraceIntoNewContour(s_path, 0.0f, 0.0f, 0.0f, false, nullptr); }));
        state.ResumeTiming();
    }
    OffFrameTraceReset();
    OffFrameReport(state, old);
    state.SetLabel("10-minute FLAC, first minute traced");
}
BENCHMARK(BM_TraceSoundUIFrames)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every iteration asks for a new name of the same clip (a hard link), as a
// newly selected clip would be: the read is kept per path.
void BM_ClipFileRowFirstReadUIFrames(benchmark::State& state)
{
    static const std::string s_path = OffFrameWrite("clip96k8ch.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 8, 96000, 30.0);
    if (s_path.empty()) {
        state.SkipWithError("libsndfile cannot write the clip here");
        return;
    }
    static int s_names = 0;
    auto freshName = [] {
        const std::string name = s_path + "." + std::to_string(++s_names) + ".wav";
        return link(s_path.c_str(), name.c_str()) == 0 ? name : std::string();
    };
    OffFrameStatsReset();
    double old = 0.0;
    for (auto _ : state) {
        const std::string name = freshName();
        if (name.empty()) {
            state.SkipWithError("no link could be made");
            break;
        }
        const ClipMeta* meta = nullptr;
        OffFrameCounted([&] { meta = ClipMetaReady(name); });
        for (int frame = 0; frame < 100000 && !meta; frame++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            OffFrameCounted([&] { meta = ClipMetaReady(name); });
        }
        state.PauseTiming();
        const std::string other = freshName();
        old = std::max(old, OffFrameTimed([&] { benchmark::DoNotOptimize(ClipMetaFor(other).duration); }));
        unlink(name.c_str());
        unlink(other.c_str());
        state.ResumeTiming();
    }
    OffFrameReport(state, old);
    state.SetLabel("30 s 96 kHz 8-channel WAV");
}
BENCHMARK(BM_ClipFileRowFirstReadUIFrames)->Unit(benchmark::kMillisecond)->Iterations(3);

// [SECTION] the scatter seek

// A scrub back from 11 s to 10 s of a dense Fall (about 2,000 live
// particles): the seek re-runs the field from its start. The old tick gave
// the seek the whole step budget.
void BM_ScatterSeekUIFrames(benchmark::State& state)
{
    SyncEvent ev;
    ev.shape = ShapeType::Scatter;
    ev.time = 10.0f;
    ev.duration = 12.0f;
    ev.scatterSeed = 7;
    ev.scatterLife = 1.0f;
    ev.scatterLength = 3.0f;
    ev.scatterFloat = 0.7f;
    ev.scatterThrow = 0.0f;
    ev.intensity.fill(1.0f);
    ev.weight.fill(0.5f);
    ScatterTickInput in;
    in.frameSeconds = 1.0f / 60.0f;
    in.mouseHeld = true;
    OffFrameStatsReset();
    double old = 0.0;
    int ticks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ScatterPreview p;
        in.playhead = 21.0f;
        for (int i = 0; i < 1000 && (i == 0 || p.seek.Exists()); i++) {
            in.frame++;
            ScatterPreviewAdvance(p, ev, 0, in);
        }
        // The old tick: the whole budget on a fresh run towards 10 s.
        old = std::max(old, OffFrameTimed([&] {
            ScatterRun run;
            ScatterPreviewDetail::MakeRun(run, ScatterPreviewControlsOf(ev), 1);
            int64_t budget = ScatterPreviewConst::kStepBudget;
            ScatterPreviewDetail::StepRunTo(run, 10.0, budget);
        }));
        state.ResumeTiming();
        in.playhead = 20.0f;
        ticks = 0;
        do {
            in.frame++;
            OffFrameCounted([&] { ScatterPreviewAdvance(p, ev, 0, in); });
            ticks++;
        } while (p.seek.Exists() && ticks < 1000);
    }
    OffFrameReport(state, old);
    state.counters["ticks"] = ticks;
    state.SetLabel("dense Fall, scrub back from 11 s to 10 s");
}
BENCHMARK(BM_ScatterSeekUIFrames)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
