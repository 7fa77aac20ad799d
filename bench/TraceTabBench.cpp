/*
 * Measures one steady frame of the Trace tab in a headless ImGui context. The fixture fills the
 * global picture, marker and video state that the tab draws from, and clears most of it again when
 * it goes. One frame is drawn before timing starts, so that first-time work stays out of the
 * figure.
 */
#include "bench/HeadlessImGui.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "ui/window/MainLayout.h"
#include "ui/panels/TraceTab.h"

#include <imgui.h>

#include <benchmark/benchmark.h>

#include <cstdio>

// The Trace tab is drawn every frame: with 2,000 candidates and 500 markers a
// steady frame makes two passes for the counts and one for the recipe
// signature, and rebuilds nothing (goal 0.3 ms).
namespace {

struct TraceTabBenchContext {
    ImGuiContext* context;
    TraceTabBenchContext()
    {
        context = CreateHeadlessImGui(ImVec2(1600, 900));
        TraceTab::ResetForTests();
        video.loaded = true;
        video.duration = 600.0f;
        video.fps = 23.976f;
        video.width = 1920;
        video.height = 1080;
        ui.videoPath = "/films/feature.mov";
        const char* recipes[] = {"Door", "Glass", "Whoosh", "Hit", "", "Rumble"};
        ui.optical.events.clear();
        // Times run from 0 to 599.7 s, just inside the 600 s picture. Every sixth candidate has an
        // empty recipe name.
        for (int i = 0; i < 2000; i++) {
            VideoDetectedEvent e;
            e.time = 0.3f * (float)i;
            e.sliceHeight = (float)(i % 100) / 100.0f;
            std::snprintf(e.presetName, sizeof e.presetName, "%s", recipes[i % 6]);
            ui.optical.events.push_back(e);
        }
        ui.opticalValid = true;
        ui.importedMarkerRows.clear();
        for (int i = 0; i < 500; i++) {
            ParsedImportMarker m;
            m.time = 1.1f * (float)i;
            // Shifted by two, so marker 0 gets "Whoosh" where candidate 0 has "Door".
            CopyText(m.recipe, recipes[(i + 2) % 6]);
            ui.importedMarkerRows.push_back(m);
        }
        ui.importedScenes.resize(12);
        ui.traceSource = TraceTab::kBothSources;
    }
    // The globals outlive the context, so they are cleared here for whatever runs next in the
    // process.
    ~TraceTabBenchContext()
    {
        ImGui::DestroyContext(context);
        ui.optical = PictureTrace();
        ui.opticalValid = false;
        ui.importedMarkerRows.clear();
        ui.importedScenes.clear();
        video = VideoPlayer();
        TraceTab::ResetForTests();
    }
    void Frame()
    {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
        UILayout l;
        // Matches the 800 x 600 window set above.
        l.panelW = 800, l.topH = 600;
        DrawTraceTab(ImGui::GetWindowDrawList(), l);
        ImGui::End();
        // EndFrame without Render closes the frame but builds no final draw data, so that cost is
        // not in the figure.
        ImGui::EndFrame();
    }
};

void BM_TraceTabSteadyFrame(benchmark::State& state)
{
    TraceTabBenchContext ctx;
    ctx.Frame(); // the first frame grows the timeline and builds the recipe line
    for (auto _ : state)
        ctx.Frame();
    // A plain total, not a rate: if it grows with the iteration count, steady frames are
    // rebuilding the recipe line.
    state.counters["recipeRebuilds"] = (double)TraceTab::g_frame.recipe.rebuilds;
}
BENCHMARK(BM_TraceTabSteadyFrame)->Unit(benchmark::kMillisecond);

} // namespace
