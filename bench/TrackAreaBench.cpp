// The track area's costs inside a frame over 10,000 events with 40,000
// blocks in three buses: a steady frame with a 30-s view and with the whole
// hour in view, and one heat-strip recompute over a 1280-px well. Goals:
// 1 ms, 4 ms and 8 ms.
#include "audio/cache/AudioMixerState.h"
#include "bench/HeadlessImGui.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/timeline/HeatStrip.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TrackArea.h"
#include "ui/timeline/TrackBlocks.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cmath>
#include <mutex>

namespace {

constexpr float kTrackBenchSeconds = 3600.0f;

void MakeTrackBenchSession()
{
    static bool s_made = false;
    if (s_made)
        return;
    s_made = true;
    eng.events.clear();
    eng.results.clear();
    for (int b = 0; b < 3; b++)
        eng.trackLayout.buses[b].tracks = 8;
    for (int i = 0; i < 10000; i++) {
        SyncEvent ev;
        ev.shape = (ShapeType)(i % 4); // Spot, Bloom, Contour, Fill
        ev.time = kTrackBenchSeconds * (float)i / 10000.0f;
        ev.duration = 2.0f + (float)(i % 5);
        eng.events.push_back(ev);
        for (int k = 0; k < 4; k++) {
            ResultBlock r;
            r.eventIdx = i;
            r.startTime = ev.time + 0.1f * (float)k;
            r.duration = ev.duration;
            r.weight = 0.25f * (float)k + 0.1f;
            r.groupTrack = (i * 4 + k) % 8;
            r.group = eng.BusForEvent(ev);
            eng.results.push_back(r);
        }
    }
    eng.totalDuration = kTrackBenchSeconds;
    // Overviews for the first minute only: 40,000 of them would take 650 MB.
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    for (int i = 0; i < (int)eng.results.size() && eng.results.View()[(size_t)i].startTime < 60.0f; i++) {
        CachedAudio c;
        c.resultIndex = i;
        c.uid = eng.results.View()[(size_t)i].uid;
        c.duration = eng.results.View()[(size_t)i].duration;
        for (int j = 0; j < CachedAudio::kOverviewBuckets; j++)
            c.overviewPeak[(size_t)j] = 0.3f + 0.5f * std::fabs(std::sin(0.01f * (float)(j + i)));
        c.StampOverview();
        c.hasIntensity = true;
        for (float& v : c.intensityCurve)
            v = 0.8f;
        mixer.blocks.push_back(std::move(c));
    }
    mixer.blockCount = (int32_t)mixer.blocks.size();
    mixer.cacheReady = true;
    mixer.cacheGen++;
    eng.built = true;
}

// Arg: the view's span in seconds. Steady: nothing changes between frames.
void BM_TrackAreaSteadyFrame(benchmark::State& state)
{
    ImGuiContext* context = CreateHeadlessImGui(ImVec2(1400, 700), true);
    const ImGuiIO& io = ImGui::GetIO();
    MakeTrackBenchSession();
    ui.viewStart = 0.0f;
    ui.viewSpan = (float)state.range(0);
    ui.colorByWeight = false;

    TimelineFrame f;
    f.view.viewStart = ui.viewStart;
    f.view.viewSpan = ui.viewSpan;
    f.view.trackLeft = 100.0f;
    f.view.trackWidth = 1280.0f;
    f.view.totalDuration = kTrackBenchSeconds;
    f.labelX = 8.0f;
    f.labelWidth = 92.0f;
    f.trackAreaTop = 150.0f;
    f.bottomBarTop = 680.0f;
    f.locked = true;
    f.workUnblocked = true;
    f.drawnResultCount = (int32_t)eng.results.size();
    int64_t drawn = 0;
    for (auto _ : state) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##tracks", nullptr, ImGuiWindowFlags_NoDecoration);
        DrawTrackArea(ImGui::GetWindowDrawList(), f);
        drawn = (int64_t)g_trackArea.blocks.size();
        ImGui::End();
        ImGui::Render();
    }
    state.counters["blocks_drawn"] = (double)drawn;
    ResetTrackBlockCaches();
    ImGui::DestroyContext(context);
}
BENCHMARK(BM_TrackAreaSteadyFrame)->Arg(30)->Arg((int64_t)kTrackBenchSeconds)->Unit(benchmark::kMillisecond);

// One recompute of the strip over a 1280-px well; arg as above.
void BM_HeatStripRecompute(benchmark::State& state)
{
    MakeTrackBenchSession();
    std::vector<float> out;
    for (auto _ : state) {
        HeatStripValues(eng.results.View(), 100.0f, 1280.0f, 0.0f, (float)state.range(0), out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_HeatStripRecompute)->Arg(30)->Arg((int64_t)kTrackBenchSeconds)->Unit(benchmark::kMillisecond);

// The same strip by a call per column and band, for comparison (a few
// columns only: all 320 would take seconds).
void BM_HeatStripPerCallTenColumns(benchmark::State& state)
{
    MakeTrackBenchSession();
    for (auto _ : state)
        for (int c = 0; c < 10; c++)
            for (int b = 0; b < 5; b++)
                benchmark::DoNotOptimize(eng.SpectralDensityAt(10.0f * (float)c, b, false));
}
BENCHMARK(BM_HeatStripPerCallTenColumns)->Unit(benchmark::kMillisecond);

} // namespace
