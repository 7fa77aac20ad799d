#include "bench/HeadlessImGui.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/window/MainLayout.h"
#include "ui/panels/ExportTab.h"

#include <imgui.h>

#include <benchmark/benchmark.h>

#include <vector>

// The Export tab is drawn every frame; while the session's EQ choice is
// undecided it scans every event for an equalised one. With 10,000 events and
// none equalised the scan runs each frame (goal 0.2 ms a frame).
namespace {

void BM_ExportTabFrameEqUndecided(benchmark::State& state)
{
    ImGuiContext* context = CreateHeadlessImGui(ImVec2(1600, 900));
    eng.events = std::vector<SyncEvent>(10000);
    eng.exportEQ = false;
    eng.exportEQDecided = false;
    ui.exportFormatAAF = true;
    ui.exportFormatWAV = true;
    ui.workAreaIn = 10.0f;
    ui.workAreaOut = 20.0f;
    auto frame = [] {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 900));
        ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
        UILayout l;
        l.panelW = 600, l.topH = 520, l.fontSize = ImGui::GetFontSize();
        DrawExportTab(ImGui::GetWindowDrawList(), l);
        ImGui::End();
        ImGui::EndFrame();
    };
    frame();
    for (auto _ : state)
        frame();
    if (eng.exportEQDecided)
        state.SkipWithError("the EQ choice was decided: the scan did not run each frame");
    ImGui::DestroyContext(context);
    eng.events.clear();
}
BENCHMARK(BM_ExportTabFrameEqUndecided)->Unit(benchmark::kMicrosecond);

} // namespace
