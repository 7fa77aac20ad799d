// The delivery fit with the live preview's settings (no comp audio), which
// re-runs on the plan worker after every layout change or repack: the time
// per fit is how long the preview shows the plan before (the frame's own
// share is in OffFrameWorkBench). A fold-heavy bus shows the cost of the fold
// loop on its own.
#include "audio/cache/AudioMixerState.h"
#include "export/DeliveryFit.h"
#include "export/DeliveryPreview.h"
#include "model/Engine.h"
#include "model/SyncEvent.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

struct FitSession {
    std::vector<SyncEvent> events;
    LayerList results;
    TrackLayout layout;
};

// A reel spread over 16 buses, each declaring 2 stereo and 2 mono tracks: an
// event every `gap` seconds on average, on the bus after the last one, with
// one to six layers of 0.5 to 4.5 s and a balance of their own; one event in
// twenty is a hero. At 0.25 s a bus sees an event every 4 s and its busiest
// moments need a few folds.
void MakeFitSession(int layers, float gap, FitSession& s)
{
    uint32_t seed = 1234;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    s.layout.busCount = 16;
    for (int j = 0; j < 16; j++) {
        TrackLayout::Bus& bus = s.layout.buses[j];
        snprintf(bus.name, sizeof bus.name, "Bus %d", j);
        bus.busId = j;
        bus.slotCount = 2;
        bus.slots[0] = {2, 1, {}};
        bus.slots[1] = {2, 0, {}};
        bus.tracks = 6;
    }
    float t = 0.0f;
    while ((int)s.results.size() < layers) {
        SyncEvent ev;
        ev.hero = next(20) == 0;
        const int ei = (int)s.events.size();
        s.events.push_back(ev);
        t += (float)next(1000) * 0.002f * gap;
        const int count = 1 + (int)next(6);
        for (int k = 0; k < count && (int)s.results.size() < layers; k++) {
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
            s.results.push_back(r);
        }
    }
}

void FitCounters(benchmark::State& state, const FitPlan& p)
{
    state.counters["folds"] = (double)p.foldGroups.size();
    state.counters["notPlaced"] = p.notPlaced;
    state.SetItemsProcessed(state.iterations() * (int64_t)p.layerCount);
}

void BM_FitForDeliveryPreview(benchmark::State& state)
{
    FitSession s;
    MakeFitSession((int)state.range(0), 0.25f, s);
    FitPlan plan;
    for (auto _ : state) {
        plan = FitForDelivery(s.results, s.events, s.layout, mixer, 48000, false, false, false);
        benchmark::DoNotOptimize(plan.results);
    }
    FitCounters(state, plan);
}
BENCHMARK(BM_FitForDeliveryPreview)->ArgName("layers")->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

// One bus declaring a single stereo track under a pile of overlapping layers
// of a few events: nearly every layer is folded.
void BM_FitForDeliveryFoldHeavyBus(benchmark::State& state)
{
    FitSession s;
    const int layers = (int)state.range(0);
    s.layout.busCount = 1;
    s.layout.buses[0].slotCount = 1;
    s.layout.buses[0].slots[0] = {1, 1, {}};
    s.layout.buses[0].tracks = 40;
    s.events.resize(8);
    uint32_t seed = 77;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (int i = 0; i < layers; i++) {
        ResultBlock r;
        r.name = "layer";
        r.filepath = "/sounds/layer.wav";
        r.eventIdx = (int)next(8);
        r.startTime = 0.02f * (float)i;
        r.duration = 1.0f + 0.001f * (float)next(3000);
        r.weight = 0.001f * (float)next(1000);
        s.results.push_back(r);
    }
    FitPlan plan;
    for (auto _ : state) {
        plan = FitForDelivery(s.results, s.events, s.layout, mixer, 48000, false, false, false);
        benchmark::DoNotOptimize(plan.results);
    }
    FitCounters(state, plan);
}
BENCHMARK(BM_FitForDeliveryFoldHeavyBus)->ArgName("layers")->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace

// The monitor's arm on the UI thread: it copies the session and the small
// fields of every fold member's block (here 10 minutes of stereo audio in 3 s
// blocks) into the build's private mixer; the build thread copies the audio.
// The timing is the UI thread's part; the counters give the build thread's
// copy, the whole build and the longest cache-mutex hold of the copy (what
// the audio thread may wait for).
void BM_DeliveryMonitorArmCopy(benchmark::State& state)
{
    FitSession s;
    MakeFitSession(2000, 0.25f, s);
    eng.results.Edit() = s.results;
    eng.events.Edit() = s.events;
    eng.trackLayout = s.layout;
    const int members = (int)state.range(0);
    const int frames = 3 * 48000;
    mixer.blocks.clear();
    mixer.blockFadeIn.clear();
    mixer.blockFadeOut.clear();
    for (int i = 0; i < members; i++) {
        CachedAudio b;
        b.resultIndex = i;
        b.eventIndex = s.results[(size_t)i].eventIdx;
        b.start = b.nominalStart = s.results[(size_t)i].startTime;
        b.frames = frames;
        b.duration = 3.0f;
        b.stereo = true;
        b.left.assign((size_t)frames, 0.1f);
        b.right.assign((size_t)frames, 0.1f);
        mixer.blocks.push_back(std::move(b));
    }
    mixer.cacheReady = true;
    g_deliveryPreviewPlan = FitPlan();
    g_deliveryPreviewPlan.fitted = true;
    FoldGroup g;
    g.members.push_back(0);
    for (int i = 1; i < members; i++)
        g.members.push_back(i);
    g_deliveryPreviewPlan.foldGroups.push_back(g);
    g_deliveryPreviewValid = true;
    double copyMs = 0.0, buildMs = 0.0, holdUs = 0.0;
    int32_t holds = 0, longHolds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ArmDeliveryMonitor();
        state.PauseTiming();
        if (!g_deliveryMonitorWorker.job) {
            state.SkipWithError("no build was armed");
            break;
        }
        while (g_deliveryMonitorWorker.thread.Running())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const DeliveryMonitorJob& job = *g_deliveryMonitorWorker.job;
        buildMs = std::max(buildMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        copyMs = std::max(copyMs, (double)job.copyNs * 1e-6);
        holdUs = std::max(holdUs, (double)job.longestHoldNs * 1e-3);
        holds = job.holds;
        longHolds = std::max(longHolds, job.longHolds);
        StopDeliveryMonitor();
        state.ResumeTiming();
    }
    state.counters["seconds copied"] = (double)members * 3.0;
    state.counters["worker copy ms"] = copyMs;
    state.counters["whole build ms"] = buildMs;
    state.counters["longest hold us"] = holdUs;
    state.counters["holds"] = holds;
    state.counters["holds over 0.5 ms"] = longHolds;
    mixer.blocks.clear();
    eng.results.Edit().clear();
    eng.events.Edit().clear();
}
BENCHMARK(BM_DeliveryMonitorArmCopy)->ArgName("blocks of 3 s")->Arg(0)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(10);
