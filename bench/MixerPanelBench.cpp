/*
 * Times one headless ImGui frame of the Mixer panel, with new bus peaks stored before each draw.
 * It works on the global engine and mixer state, so the layout is saved first and put back after
 * the loop.
 */
#include "audio/cache/AudioMixerState.h"
#include "bench/HeadlessImGui.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/window/MainLayout.h"
#include "ui/panels/MixerPanel.h"

#include <imgui.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>

// The Mixer panel is drawn every frame while it shows: 16 scrolling buses,
// Master and the reverb section with every meter moving (goal 0.5 ms).
namespace {

void BM_MixerPanel16BusesMovingMeters(benchmark::State& state)
{
    ImGuiContext* context = CreateHeadlessImGui(ImVec2(1600, 900));
    const TrackLayout saved = eng.trackLayout;
    eng.trackLayout.busCount = 16;
    for (int b = 0; b < 16; b++) {
        std::snprintf(eng.trackLayout.buses[b].name, sizeof eng.trackLayout.buses[b].name, "Bus number %d", b + 1);
        eng.trackLayout.busOrder[b] = b;
    }
    mixer.playing.store(true);
    Mixer::ResetForTests();
    UILayout l;
    l.panelW = 1100.0f;
    l.topH = 520.0f;
    int frame = 0;
    for (auto _ : state) {
        for (int b = 0; b < 16; b++) {
            // Swings between 0.05 and 0.95, each bus 7 frames ahead of the one before: at frame 0
            // bus 0 stands at 0.5 and bus 1 at about 0.79. No two neighbouring meters move in
            // step.
            const float v = 0.5f + 0.45f * std::sin(0.1f * (float)(frame + 7 * b));
            mixer.busPeakL[b].store(v, std::memory_order_relaxed);
            mixer.busPeakR[b].store(v * 0.8f, std::memory_order_relaxed);
        }
        mixer.outPeakL.store(0.6f, std::memory_order_relaxed);
        frame++;
        // The frame ends without ImGui::Render, so the time covers building the panel, not
        // finalizing its draw data.
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1100, 520));
        ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
        DrawMixerPanel(ImGui::GetWindowDrawList(), l, l.panelW, false);
        ImGui::End();
        ImGui::EndFrame();
    }
    mixer.playing.store(false);
    eng.trackLayout = saved;
    Mixer::ResetForTests();
    ImGui::DestroyContext(context);
}
BENCHMARK(BM_MixerPanel16BusesMovingMeters)->Unit(benchmark::kMillisecond);

} // namespace
