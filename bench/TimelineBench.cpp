// The timeline frame over a large session: 10,000 events over two hours, a
// 30 s view and the whole session in view, collapsed and expanded, with
// nothing changed between frames and after one event moved. Headless Dear
// ImGui with the built-in font.
#include "model/Engine.h"
#include "model/UIState.h"
#include "tools/fixtures/SessionFixture.h"
#include "ui/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/timeline/Timeline.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

namespace {

struct HeadlessFrame {
    ImGuiContext* context = nullptr;
    HeadlessFrame()
    {
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1920, 600);
        io.DeltaTime = 1.0f / 60.0f;
        io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
        unsigned char* px;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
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

} // namespace
