// The trace overlay over a 2-hour trace (172,800 rows at 24 a second, 2,000
// picture events, 500 imported markers), the whole trace in view: one frame
// while the picture is read (live curves) and one with the result
// (composite, threshold, markers and labels). Goal: under 2 ms a frame.
#include "bench/HeadlessImGui.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TraceOverlay.h"
#include "ui/timeline/TrackArea.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cmath>
#include <cstdio>

namespace {

constexpr float kTraceBenchSeconds = 7200.0f;

void MakeTraceBenchState()
{
    static bool s_made = false;
    if (s_made)
        return;
    s_made = true;
    ui.optical = PictureTrace{};
    ui.optical.fps = 24.0f;
    ui.optical.frames.resize(172800);
    for (int i = 0; i < 172800; i++) {
        float* r = ui.optical.frames[(size_t)i].features;
        r[0] = (float)i / 24.0f;
        r[2] = 0.1f * std::sin(0.003f * (float)i);
        r[3] = 0.5f + 0.4f * std::sin(0.011f * (float)i);
        r[16] = 0.5f + 0.5f * std::sin(0.007f * (float)i);
        r[17] = 0.6f;
    }
    ui.optical.maxCompositeEnergy = 1.0f;
    for (int i = 0; i < 2000; i++) {
        VideoDetectedEvent e;
        e.time = kTraceBenchSeconds * (float)i / 2000.0f;
        e.confidence = (float)(i % 10) / 10.0f;
        e.type = i % 3;
        e.accepted = (i % 4) != 0;
        if (i % 3 == 0)
            std::snprintf(e.presetName, sizeof e.presetName, "Recipe %d", i % 17);
        ui.optical.events.push_back(e);
    }
    for (int i = 0; i < 500; i++) {
        ParsedImportMarker m;
        m.time = kTraceBenchSeconds * ((float)i + 0.5f) / 500.0f;
        CopyText(m.recipe, i % 2 ? "Marker" : "");
        m.include = (i % 3) != 0;
        ui.importedMarkerRows.push_back(m);
    }
    video.loaded = true;
    video.duration = kTraceBenchSeconds;
}

// Arg 0: live curves while reading; 1: the result.
void BM_TraceOverlayFrame(benchmark::State& state)
{
    ImGuiContext* context = CreateHeadlessImGui(ImVec2(1400, 700), true);
    const ImGuiIO& io = ImGui::GetIO();
    MakeTraceBenchState();
    const bool result = state.range(0) != 0;
    ui.traceRunning = !result;
    ui.opticalValid = result;
    ui.traceFramesRead = 172800;
    ui.viewStart = 0.0f;
    ui.viewSpan = kTraceBenchSeconds;

    TimelineFrame f;
    f.view.viewStart = 0.0f;
    f.view.viewSpan = kTraceBenchSeconds;
    f.view.trackLeft = 100.0f;
    f.view.trackWidth = 1280.0f;
    f.view.totalDuration = kTraceBenchSeconds;
    g_trackArea.innerMin = ImVec2(100.0f, 150.0f);
    g_trackArea.innerMax = ImVec2(1380.0f, 680.0f);
    auto drawFrame = [&] {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##trace", nullptr, ImGuiWindowFlags_NoDecoration);
        DrawTraceOverlay(ImGui::GetWindowDrawList(), f);
        ImGui::End();
        ImGui::Render();
    };
    // One untimed frame first: a fresh context grows its vertex buffers to
    // the trace's size once, which the running application never repeats.
    drawFrame();
    for (auto _ : state)
        drawFrame();
    ImGui::DestroyContext(context);
}
BENCHMARK(BM_TraceOverlayFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
