#include "audio/cache/AudioMixerState.h"
#include "bench/HeadlessImGui.h"
#include "model/Engine.h"
#include "ui/inspector/EQAnalyser.h"
#include "ui/inspector/EQModel.h"
#include "ui/inspector/EventEQUI.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

// The EQ view's per-frame curve work with 50 selected events whose EQs are
// all active: the shared grid once, then 50 curves of 160 points (the
// primary's and 49 ghosts), as DrawView does. Goal 1 ms.
static void BM_EQViewCurves50(benchmark::State& state)
{
    std::vector<SyncEvent::EventEQ> eqs(50);
    for (int i = 0; i < 50; i++) {
        eqs[(size_t)i].lowCut = 40.0f + (float)i;
        eqs[(size_t)i].highCut = 9000.0f + 50.0f * (float)i;
        eqs[(size_t)i].bell1 = {300.0f + (float)i, 4.0f, 1.2f};
        eqs[(size_t)i].bell2 = {2500.0f, -3.0f, 2.0f};
    }
    EQModel::Plot p;
    p.left = 10.0f;
    p.top = 10.0f;
    p.width = 560.0f;
    p.height = 220.0f;
    ImVec2 pts[EQModel::kCurvePoints];
    EQModel::CurveGrid grid;
    for (auto _ : state) {
        EQModel::MakeCurveGrid(p, 48000.0, &grid);
        for (const SyncEvent::EventEQ& eq : eqs) {
            EQModel::Curve(eq, p, 48000.0, grid, pts);
            benchmark::DoNotOptimize(pts[80].y);
        }
    }
}
BENCHMARK(BM_EQViewCurves50)->Unit(benchmark::kMicrosecond);

// One analysis at 96 kHz: two 8192-point real FFTs and the band sums.
static void BM_EQAnalyser96k(benchmark::State& state)
{
    EQAnalyser::Analyzer a;
    EQAnalyser::Prepare(a, 96000);
    std::vector<float> l(32768), r(32768);
    uint32_t x = 1;
    for (size_t i = 0; i < l.size(); i++) {
        x = x * 1664525u + 1013904223u;
        l[i] = (float)std::sin(0.05 * (double)i) * 0.5f;
        r[i] = (float)(x >> 8) / 16777216.0f - 0.5f;
    }
    EQAnalyser::TapView tap{8192, l.data(), r.data(), 32768};
    float measured[EQAnalyser::kBands];
    for (auto _ : state) {
        tap.count += 1024;
        benchmark::DoNotOptimize(EQAnalyser::Analyse(a, tap, 0.0, measured));
    }
}
BENCHMARK(BM_EQAnalyser96k)->Unit(benchmark::kMicrosecond);

// The whole view as a frame draws it: 50 selected events with active EQs
// (the primary's curve, its fill and handles, 49 ghost curves), the grid,
// the spectrum layer and the eight fields. Goal 1 ms. Steady: the EQs stay
// (playback animating the spectrum); drag: every frame changes all 50, as a
// drag's commit over the selection does.
static void EQDrawView50(benchmark::State& state, bool drag)
{
    ImGuiContext* context = CreateHeadlessImGui(ImVec2(800, 600));
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(-1000, -1000);
    eng.events.clear();
    std::vector<int> selected;
    for (int i = 0; i < 50; i++) {
        SyncEvent ev;
        ev.time = 2.0f * (float)i;
        ev.duration = 1.5f;
        ev.eq.lowCut = 40.0f + (float)i;
        ev.eq.highCut = 9000.0f + 50.0f * (float)i;
        ev.eq.bell1 = {300.0f + (float)i, 4.0f, 1.2f};
        ev.eq.bell2 = {2500.0f, -3.0f, 2.0f};
        eng.events.push_back(ev);
        selected.push_back(i);
    }
    mixer.sampleRate.store(48000);
    int vertices = 0, frame = 0;
    for (auto _ : state) {
        if (drag) {
            auto& events = eng.events.Edit();
            for (SyncEvent& ev : events)
                ev.eq.bell1.gain = (frame & 1) ? 4.1f : 4.0f;
        }
        frame++;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
        EventEQUI::DrawView(ImGui::GetWindowDrawList(), ImVec2(20, 20), ImVec2(620, 380), selected, 0);
        vertices = ImGui::GetWindowDrawList()->VtxBuffer.Size;
        ImGui::End();
        ImGui::EndFrame();
    }
    state.counters["vertices"] = vertices;
    mixer.tapEvent.store(-1);
    eng.events.clear();
    ImGui::DestroyContext(context);
}
static void BM_EQDrawView50Steady(benchmark::State& state) { EQDrawView50(state, false); }
static void BM_EQDrawView50Drag(benchmark::State& state) { EQDrawView50(state, true); }
BENCHMARK(BM_EQDrawView50Steady)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EQDrawView50Drag)->Unit(benchmark::kMicrosecond);
