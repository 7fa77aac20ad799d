/*
 * Measures the cost of one complete ImGui frame of the Project tab body with every bus card open.
 * The context's constructor puts a synthetic layout and a finished preview into the globals the
 * panel reads, then opens the cards through ImGui's stored state. The timed loop only draws
 * frames, and the destructor puts the layout back and empties the preview.
 */
#include "audio/cache/AudioMixerState.h"
#include "bench/HeadlessImGui.h"
#include "export/DeliveryPreview.h"
#include "export/FitPlan.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/panels/ProjectTab.h"

#include <imgui.h>

#include <benchmark/benchmark.h>

// The Project tab's body is drawn every frame: 16 expanded bus cards with
// four track groups each, their summaries read from a 2,000-layer delivery
// preview (goal 1 ms per frame).
namespace {

struct ProjectTabBenchContext {
    ImGuiContext* context;
    // Copied before the constructor body runs, so it still holds the layout from before the buses
    // are added.
    TrackLayout savedLayout = eng.trackLayout;

    ProjectTabBenchContext()
    {
        context = CreateHeadlessImGui(ImVec2(900, 4000));
        TrackLayout& l = eng.trackLayout;
        while (l.busCount < 16)
            AddBus(l, BusSides{mixer, ui.busShown});
        for (int b = 0; b < 16; b++) {
            l.buses[b].slotCount = 0;
            for (int k = 0; k < 4; k++)
                AddTrackGroup(l.buses[b]);
            CopyText(l.buses[b].slots[1].label, "crowd");
        }
        FitPlan plan;
        plan.layout = l;
        for (int i = 0; i < 2000; i++) {
            ResultBlock r;
            r.group = i % 16;
            // Spreads the layers evenly, 125 to a bus: layer 35 lands in group 3, track 2.
            r.groupTrack = (i / 16) % 8;
            r.filepath = "layer.wav";
            r.fitRole = i % 97 == 0 ? 3 : 0;
            plan.results.push_back(r);
        }
        plan.layerCount = (int32_t)plan.results.size();
        // Settle the preview on this plan: the per-frame refresh then keeps it.
        RefreshDeliveryPreview();
        g_deliveryPreviewPlan = std::move(plan);
        g_deliveryPreviewValid = true;
        // Hashed after the layout edits above, so it describes the state the frames will see.
        ui.fitPreviewHash = DeliveryPreviewHash(eng);
        Frame(); // cards open on the next frame
        ImGuiStorage* storage = nullptr;
        ImGui::NewFrame();
        ImGui::Begin("##bench");
        storage = ImGui::GetStateStorage();
        // The IDs depend on the window and the pushed index, so both must match what the panel
        // uses when it looks up "open".
        for (int b = 0; b < 16; b++) {
            ImGui::PushID(b);
            storage->SetBool(ImGui::GetID("open"), true);
            ImGui::PopID();
        }
        ImGui::End();
        ImGui::EndFrame();
    }
    ~ProjectTabBenchContext()
    {
        ImGui::DestroyContext(context);
        eng.trackLayout = savedLayout;
        g_deliveryPreviewPlan = FitPlan();
        g_deliveryPreviewValid = false;
    }
    void Frame()
    {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(900, 4000));
        ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
        DrawProjectSettingsBody(860.0f, 18.0f);
        ImGui::End();
        // Ends the frame without ImGui::Render, so building the draw data is not part of the time.
        ImGui::EndFrame();
    }
};

void BM_ProjectTabSixteenOpenBuses(benchmark::State& state)
{
    ProjectTabBenchContext ctx;
    // Draws the newly opened cards once outside the timing.
    ctx.Frame();
    for (auto _ : state)
        ctx.Frame();
}
BENCHMARK(BM_ProjectTabSixteenOpenBuses)->Unit(benchmark::kMillisecond);

} // namespace
