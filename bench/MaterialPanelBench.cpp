#include "bench/HeadlessImGui.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/inspector/FindActions.h"
#include "ui/inspector/MaterialPanel.h"

#include <imgui.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

// The Material face is drawn every frame while it is shown: with 500 hits
// only the visible rows draw, and their shortened names come from the memo,
// so a frame should stay well under 0.5 ms.
namespace {

void BM_MaterialPanel500Hits(benchmark::State& state)
{
    ImGuiContext* context = CreateHeadlessImGui(ImVec2(1600, 900));
    eng.events.clear();
    ui.selectedEvents.clear();
    ui.selectionAnchor = -1;
    ui.findOpen = true;
    std::vector<FindHit> hits(500);
    for (size_t k = 0; k < hits.size(); k++) {
        hits[k].path = "/bench/material" + std::to_string(k) + ".wav";
        hits[k].name = "Door Slam Heavy Wooden Barn Door With Iron Hinges Take " + std::to_string(k);
        hits[k].duration = 0.5f + (float)(k % 40);
        hits[k].weight = (float)(k % 100) / 100.0f;
    }
    auto frame = [&] {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 800));
        ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
        DrawMaterialPanel(ImGui::GetWindowDrawList(), 520.0f, 760.0f);
        ImGui::End();
        ImGui::EndFrame();
    };
    ResetMaterialPanel();
    frame(); // the first frame searches; the bench's hits replace the answer
    g_findHits = hits;
    g_findSel = 3;
    frame(); // warms the name memo
    for (auto _ : state)
        frame();
    state.counters["hits"] = (double)g_findHits.size();
    g_findHits.clear();
    ResetMaterialPanel();
    ImGui::DestroyContext(context);
}
BENCHMARK(BM_MaterialPanel500Hits)->Unit(benchmark::kMicrosecond);

} // namespace
