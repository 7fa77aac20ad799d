// The timeline frame over a large session: 10,000 events over two hours, a
// 30 s view and the whole session in view, collapsed and expanded, with
// nothing changed between frames and after one event moved. Headless Dear
// ImGui with the built-in font.
#include "audio/cache/AudioMixerState.h"
#include "bench/HeadlessImGui.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "tools/fixtures/SessionFixture.h"
#include "ui/window/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/timeline/Timeline.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdio>

namespace {

struct HeadlessFrame {
    ImGuiContext* context = nullptr;
    HeadlessFrame()
    {
        context = CreateHeadlessImGui(ImVec2(1920, 600), true);
    }
    ~HeadlessFrame() { ImGui::DestroyContext(context); }
    void Draw(const UILayout& l)
    {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
        DrawTimeline(ImGui::GetWindowDrawList(), l);
        ImGui::End();
        ImGui::Render();
    }
};

// Arguments: whole session in view (0/1), expanded (0/1), one move per frame (0/1).
void BM_TimelineFrame(benchmark::State& state)
{
    HeadlessFrame frame;
    Fixture::BuildLargeSession(10000, 7200.0f, 11);
    const bool whole = state.range(0) != 0, expanded = state.range(1) != 0, move = state.range(2) != 0;
    ui.viewStart = whole ? 0.0f : 3600.0f;
    ui.viewSpan = whole ? 7200.0f : 30.0f;
    ui.eventsLaneExpanded = expanded;
    UILayout l;
    l.width = 1920.0f;
    l.height = 600.0f;
    l.titleH = l.topH = l.transportH = l.gap = 0.0f;
    l.timelineH = 600.0f;
    g_eventsMayHaveChanged = true;
    frame.Draw(l);
    float step = 1.0f / 25.0f;
    for (auto _ : state) {
        g_eventsMayHaveChanged = move;
        if (move) {
            eng.events[17].time += step;
            step = -step;
        }
        frame.Draw(l);
    }
    g_eventsMayHaveChanged = true;
}
BENCHMARK(BM_TimelineFrame)
    ->ArgNames({"whole", "expanded", "move"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The whole frame of a built session: 10,000 events with four blocks each
// (40,000 rows' worth over three buses) and 200 scenes, every stage from the
// ruler to the bottom bar. Argument: 0 a steady 30 s view, 1 the whole
// session in view, 2 a horizontal scroll (every memo key changes each frame).
void BM_TimelineWholeFrame(benchmark::State& state)
{
    HeadlessFrame frame;
    Fixture::BuildLargeSession(10000, 7200.0f, 11);
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        const size_t n = eng.results.size();
        for (size_t i = 0; i < n; i++)
            for (int k = 1; k < 4; k++) {
                ResultBlock b = eng.results.View()[i];
                b.uid = g_nextResultUid.fetch_add(1);
                b.startTime += 0.05f * (float)k;
                eng.results.push_back(b);
            }
        for (size_t i = 0; i < eng.results.size(); i++)
            eng.results[i].groupTrack = (int32_t)(i % 12);
        eng.resultCount = (int32_t)eng.results.size();
    }
    for (int b = 0; b < 3; b++)
        eng.trackLayout.buses[b].tracks = 12;
    eng.scenes.clear();
    for (int s = 0; s < 200; s++) {
        Scene sc;
        snprintf(sc.name, sizeof sc.name, "Scene %d", s + 1);
        sc.inTime = 36.0f * (float)s;
        sc.outTime = sc.inTime + 36.0f;
        eng.scenes.push_back(sc);
    }
    eng.built = true;
    mixer.cacheReady = true;
    const int mode = (int)state.range(0);
    ui.viewStart = mode == 1 ? 0.0f : 3600.0f;
    ui.viewSpan = mode == 1 ? 7200.0f : 30.0f;
    ui.eventsLaneExpanded = false;
    UILayout l;
    l.width = 1920.0f;
    l.height = 600.0f;
    l.titleH = l.topH = l.transportH = l.gap = 0.0f;
    l.timelineH = 600.0f;
    g_eventsMayHaveChanged = true;
    frame.Draw(l);
    float step = 0.37f;
    for (auto _ : state) {
        g_eventsMayHaveChanged = false;
        if (mode == 2) {
            ui.viewStart += step;
            if (ui.viewStart > 7000.0f || ui.viewStart < 100.0f)
                step = -step;
        }
        frame.Draw(l);
    }
    g_eventsMayHaveChanged = true;
    mixer.cacheReady = false;
    eng.built = false;
}
BENCHMARK(BM_TimelineWholeFrame)->ArgName("mode")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace
