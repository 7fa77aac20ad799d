/*
 * Times ImGui frames that draw the event list, up to EndFrame and without rendering them. A
 * context object fills the global engine with events and resets the list's kept state, and both
 * benchmarks draw one untimed frame with the change flag set. After that one leaves the flag
 * clear, while the other renames one event's folder and sets the flag before every frame.
 */
#include "bench/HeadlessImGui.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/MainWindow.h"
#include "ui/inspector/EventList.h"

#include <imgui.h>

#include <benchmark/benchmark.h>

#include <cstdio>

// The event list is drawn every frame: with 10,000 events a steady frame
// must cost a few hash steps and the visible rows, and a frame after a group
// change one section rebuild. Goals: 1 ms steady, 5 ms after a change.
namespace {

struct EventListBenchContext {
    ImGuiContext* context;
    EventListBenchContext()
    {
        context = CreateHeadlessImGui(ImVec2(1600, 900));
        eng.events.clear();
        eng.results.clear();
        eng.scenes.clear();
        for (int k = 0; k < 10000; k++) {
            SyncEvent ev;
            // 7919 shares no factor with 10000, so each event gets its own time but out of order:
            // k = 1 lands at 395.95 s, k = 2 at 291.9 s.
            ev.time = (float)((k * 7919) % 10000) * 0.05f;
            ev.duration = 1.0f;
            // Leaves 2,500 events in the default folder and spreads the rest over 30 groups of
            // 250.
            if (k % 4)
                std::snprintf(ev.folder, sizeof(ev.folder), "Group %d", k % 40);
            eng.events.push_back(ev);
        }
        ResetEventListSections();
        ui.eventListOrder.clear();
        ui.eventListKey = -2;
    }
    ~EventListBenchContext()
    {
        ImGui::DestroyContext(context);
        eng.events.clear();
        ResetEventListSections();
    }
    void Frame()
    {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 900));
        ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
        DrawEventList(800.0f, 900.0f, 18.0f);
        ImGui::End();
        ImGui::EndFrame();
    }
};

void BM_EventListSteadyFrame(benchmark::State& state)
{
    EventListBenchContext b;
    g_eventsMayHaveChanged = true;
    b.Frame();
    g_eventsMayHaveChanged = false;
    for (auto _ : state)
        b.Frame();
}
BENCHMARK(BM_EventListSteadyFrame)->Unit(benchmark::kMillisecond);

void BM_EventListFolderChangeFrame(benchmark::State& state)
{
    EventListBenchContext b;
    g_eventsMayHaveChanged = true;
    b.Frame();
    int k = 0;
    for (auto _ : state) {
        std::snprintf(eng.events[(size_t)(k % 10000)].folder, 64, "Moved %d", k & 1);
        // 37 is odd and shares no factor with 10000, so the first 10,000 frames each touch a
        // different event and the name alternates between Moved 0 and Moved 1.
        k += 37;
        g_eventsMayHaveChanged = true;
        b.Frame();
    }
    g_eventsMayHaveChanged = false;
}
BENCHMARK(BM_EventListFolderChangeFrame)->Unit(benchmark::kMillisecond);

} // namespace
