#include "audio/cache/AudioMixerState.h"
#include "bench/HeadlessImGui.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "tools/fixtures/SessionFixture.h"
#include "ui/window/MainLayout.h"
#include "ui/window/TransportBar.h"

#include <imgui.h>

#include <benchmark/benchmark.h>

#include <cmath>

// The transport bar is drawn every frame: with a 5,000-event session (some
// locked, so the lock count and relock sweep walk every event), playing with
// moving master levels and meters. The bar and the picture area together
// must stay under 1 ms a frame.
namespace {

void BM_TransportBar5000Events(benchmark::State& state)
{
    ImGuiContext* context = CreateHeadlessImGui(ImVec2(1600, 900));
    Fixture::BuildLargeSession(5000, 600.0f, 7);
    for (size_t i = 0; i < eng.events.size(); i += 7)
        eng.events[i].locked = true;
    eng.totalDuration = 600.0f;
    mixer.playing.store(true);
    const UILayout l = ComputeLayout(1600.0f, 900.0f, 18.0f);
    int frame = 0;
    for (auto _ : state) {
        const float v = 0.5f + 0.45f * std::sin(0.1f * (float)frame);
        mixer.outPeakL.store(v, std::memory_order_relaxed);
        mixer.outPeakR.store(v * 0.8f, std::memory_order_relaxed);
        mixer.meterPeak[0].store(v, std::memory_order_relaxed);
        mixer.meterPeak[1].store(v * 0.8f, std::memory_order_relaxed);
        ui.playhead = 0.04f * (float)(frame++ % 10000);
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1600, 900));
        ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
        TransportBar::Draw(l);
        ImGui::End();
        ImGui::EndFrame();
    }
    mixer.playing.store(false);
    ImGui::DestroyContext(context);
}
BENCHMARK(BM_TransportBar5000Events)->Unit(benchmark::kMicrosecond);

} // namespace
