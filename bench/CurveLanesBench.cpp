// The curve lanes' costs inside a frame: a weight coverage build over a
// 500,000-file library (20,000 sampled files, three keywords), first with the
// file pool built in the same call and then with the pool reused; and the
// Weight and Intensity lanes drawing 200 visible events. Goals: a build
// without the pool under 8 ms, the lanes under 1 ms a frame.
#include "bench/HeadlessImGui.h"
#include "bench/RealisticLibrary.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/events/WeightCoverage.h"
#include "ui/timeline/WeightIntensityLanes.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cmath>
#include <cstdio>

namespace {

void EnsureCoverageLibrary()
{
    static bool s_made = false;
    if (s_made)
        return;
    sfxLib.libraries.clear();
    sfxLib.libraries.push_back(BenchLibrary::Make(500000, 7));
    s_made = true;
}

// Arg 0: the pool is built in the measured call; 1: it is reused.
void BM_WeightCoverageBuild(benchmark::State& state)
{
    EnsureCoverageLibrary();
    const bool reusePool = state.range(0) != 0;
    SyncEvent ev;
    ev.shape = ShapeType::Contour;
    ev.time = 1.0f;
    ev.duration = 2.0f;
    std::snprintf(ev.keywords, sizeof(ev.keywords), "whoosh metal -door");
    ResetWeightCoverage();
    WeightCoverageFor(ev);
    int64_t matched = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (reusePool)
            g_coverage.clear(); // records only: the pool memo stays
        else
            ResetWeightCoverage();
        state.ResumeTiming();
        const WeightCoverage* c = WeightCoverageFor(ev);
        matched = c ? c->matchedFiles : 0;
        benchmark::DoNotOptimize(c);
    }
    state.counters["matched"] = (double)matched;
    ResetWeightCoverage();
}
BENCHMARK(BM_WeightCoverageBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Arg 0: nothing changes between frames (the lanes replay); 1: the view
// moves every frame (every lane computed).
void BM_CurveLanes(benchmark::State& state)
{
    ImGuiContext* context = CreateHeadlessImGui(ImVec2(1920, 600), true);
    const ImGuiIO& io = ImGui::GetIO();

    eng.events.clear();
    for (int i = 0; i < 200; i++) {
        SyncEvent ev;
        ev.shape = (ShapeType)(1 + i % 4); // Bloom, Contour, Fill, Bed
        ev.time = 0.3f * (float)i;
        ev.duration = 0.8f;
        for (int k = 0; k < kCurvePoints; k++) {
            ev.weight[(size_t)k] = 0.5f + 0.4f * std::sin(0.05f * (float)(k + i));
            ev.intensity[(size_t)k] = 0.5f + 0.4f * std::cos(0.03f * (float)(k * 2 + i));
        }
        eng.events.push_back(ev);
    }
    ui.selectedEvents = {3, 40, 41};
    ui.selectionAnchor = 3;
    eng.totalDuration = 600.0f;
    ui.viewStart = 0.0f;
    ui.viewSpan = 61.0f;
    const bool moving = state.range(0) != 0;
    int frame = 0;
    for (auto _ : state) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##lanes", nullptr, ImGuiWindowFlags_NoDecoration);
        CurveLanesGeometry g;
        g.view = CurrentTimelineView(80.0f, 1820.0f);
        if (moving)
            g.view.viewStart = 0.001f * (float)(frame++ % 100);
        g.labelX = 8.0f;
        g.weightTop = 100.0f;
        g.laneHeight = 120.0f;
        DrawCurveLanes(ImGui::GetWindowDrawList(), g, nullptr);
        ImGui::End();
        ImGui::Render();
    }
    eng.events.clear();
    ui.selectedEvents.clear();
    ImGui::DestroyContext(context);
}
BENCHMARK(BM_CurveLanes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
