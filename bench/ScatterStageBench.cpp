#include "bench/HeadlessImGui.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/inspector/ScatterPreview.h"
#include "ui/inspector/ScatterStage.h"

#include <imgui.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

// The scatter stage draws every frame a Scatter event is selected, after one
// tick of the live preview: a dense Fall (about 2,000 live particles) and a
// Swarm at the 4,000-creature cap should each cost under 2 ms a frame. A long
// seek (a scrub back deep into a dense field) is spread over frames by the
// step budget: no single tick should pass 4 ms.
namespace {

struct ScatterStageBench {
    ImGuiContext* context;
    explicit ScatterStageBench(bool swarm)
    {
        context = CreateHeadlessImGui(ImVec2(1600, 900), true);
        eng.events.clear();
        eng.results.clear();
        eng.totalDuration = 120.0f;
        SyncEvent ev;
        ev.shape = ShapeType::Scatter;
        ev.time = 10.0f;
        ev.duration = 12.0f;
        ev.scatterVoice = swarm ? 1 : 0;
        ev.scatterSeed = 7;
        ev.scatterLife = 1.0f;   // long-lived creatures
        ev.scatterLength = 3.0f; // long calls: a crowd past the cap
        ev.scatterFloat = 0.7f;  // slow fall: a field of about 2,000
        ev.scatterThrow = 0.0f;  // dropped all over the floor
        ev.intensity.fill(1.0f);
        ev.weight.fill(0.5f);
        eng.events.push_back(ev);
        ui.playing = false;
        ui.playhead = 0.0f;
        ui.windowVisible = true;
        g_scPreview = ScatterPreview();
    }
    ~ScatterStageBench()
    {
        g_scPreview = ScatterPreview();
        ImGui::DestroyContext(context);
        eng.events.clear();
    }
    void Frame()
    {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 400));
        ImGui::Begin("##scatterbench", nullptr, ImGuiWindowFlags_NoDecoration);
        DrawScatterStage(eng.events[0], 0, ImGui::GetWindowDrawList(), ImVec2(10, 10), ImVec2(640, 200), 1.0f);
        ImGui::End();
        ImGui::Render();
    }
};

void BM_ScatterStageFrame(benchmark::State& state)
{
    const bool swarm = state.range(0) != 0;
    ScatterStageBench b(swarm);
    // Into the field's thick: 3 s of loop.
    for (int i = 0; i < 180; i++)
        b.Frame();
    int live = 0;
    for (auto _ : state) {
        b.Frame();
        live = std::max(live, g_scatterStageFrame.dots);
    }
    state.counters["most_dots"] = live;
}
BENCHMARK(BM_ScatterStageFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A scrub back from 11 s to 10 s of a dense Fall: the seek re-runs the field
// from its start over several ticks. Reports the longest tick.
void BM_ScatterLongSeekLongestTick(benchmark::State& state)
{
    ScatterStageBench b(false);
    double longest = 0.0;
    int ticks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        g_scPreview = ScatterPreview();
        ui.playhead = 10.0f + 11.0f;
        b.Frame();
        for (int i = 0; i < 200 && g_scPreview.seek.Exists(); i++)
            b.Frame();
        state.ResumeTiming();
        ui.playhead = 10.0f + 10.0f;
        ticks = 0;
        do {
            const auto t0 = std::chrono::steady_clock::now();
            b.Frame();
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            longest = std::max(longest, ms);
            ticks++;
        } while (g_scPreview.seek.Exists() && ticks < 1000);
    }
    state.counters["longest_tick_ms"] = longest;
    state.counters["ticks"] = ticks;
}
BENCHMARK(BM_ScatterLongSeekLongestTick)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
