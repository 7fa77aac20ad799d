#include "bench/HeadlessImGui.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/window/MainLayout.h"
#include "ui/panels/LibraryTab.h"

#include <imgui.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

// The Library tab is drawn every frame: with 200 libraries and a million files
// a steady frame must walk no file (goal 0.5 ms). A coverage recompute after
// an include toggle walks every file once; the relink rewrite of 40,000
// results checks each path once.
namespace {

struct LibraryTabBenchContext {
    ImGuiContext* context;
    LibraryTabBenchContext()
    {
        context = CreateHeadlessImGui(ImVec2(1600, 900));
        sfxLib.libraries.clear();
        for (int i = 0; i < 200; i++) {
            SFXLibrary l;
            char name[32];
            std::snprintf(name, sizeof name, "Library %03d", (i * 37) % 200);
            l.name = name;
            l.folder = std::string("/sfx/") + name;
            l.files.resize(5000);
            for (size_t k = 0; k < l.files.size(); k++)
                l.files[k].bandEnergy[k % 5] = 0.5f;
            sfxLib.libraries.push_back(std::move(l));
        }
        LibraryTab::ResetForTests();
    }
    ~LibraryTabBenchContext()
    {
        ImGui::DestroyContext(context);
        sfxLib.libraries.clear();
        LibraryTab::ResetForTests();
    }
    void Frame()
    {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 900));
        ImGui::Begin("##bench", nullptr, ImGuiWindowFlags_NoDecoration);
        UILayout l;
        l.panelW = 600, l.topH = 900;
        DrawLibraryTab(ImGui::GetWindowDrawList(), l);
        ImGui::End();
        ImGui::EndFrame();
    }
};

void BM_LibraryTabSteadyFrame(benchmark::State& state)
{
    LibraryTabBenchContext ctx;
    ctx.Frame(); // the first frame builds the order, profiles and coverage
    for (auto _ : state)
        ctx.Frame();
}
BENCHMARK(BM_LibraryTabSteadyFrame)->Unit(benchmark::kMillisecond);

void BM_LibraryCoverageAfterToggle(benchmark::State& state)
{
    LibraryTabBenchContext ctx;
    LibraryCoverage cov;
    UpdateCoverage(cov, sfxLib.libraries);
    for (auto _ : state) {
        sfxLib.libraries[7].include = !sfxLib.libraries[7].include;
        UpdateCoverage(cov, sfxLib.libraries);
    }
}
BENCHMARK(BM_LibraryCoverageAfterToggle)->Unit(benchmark::kMillisecond);

void BM_LibraryRelinkRewrite(benchmark::State& state)
{
    Engine session;
    for (int i = 0; i < 40000; i++) {
        ResultBlock r;
        r.filepath = "/old/Foley/take_" + std::to_string(i) + ".wav";
        session.results.push_back(r);
    }
    bool flip = false;
    for (auto _ : state) {
        // Moving back and forth keeps every path under the folder it leaves.
        const char* from = flip ? "/new/Foley" : "/old/Foley";
        const char* to = flip ? "/old/Foley" : "/new/Foley";
        benchmark::DoNotOptimize(RelinkSessionPaths(session, from, to, [](const std::string&) { return true; }));
        flip = !flip;
    }
}
BENCHMARK(BM_LibraryRelinkRewrite)->Unit(benchmark::kMillisecond);

// An unplugged archive drive can leave thousands of missing sources: with
// 5,000 rows a steady frame must stay within 2 ms (only rows in view draw).
void BM_LibraryTabMissingRows(benchmark::State& state)
{
    LibraryTabBenchContext ctx;
    ui.missingSourceRows.clear();
    for (int i = 0; i < 5000; i++) {
        UIState::MissingSourceRow row;
        char id[24];
        std::snprintf(id, sizeof id, "%016x", i + 1);
        row.fileId = id;
        row.name = "take_" + std::to_string(i) + ".wav";
        row.lastPath = "/media/archive/Foley/" + row.name;
        row.eventCount = 1 + i % 3;
        row.libraryCount = i % 2;
        ui.missingSourceRows.push_back(std::move(row));
    }
    ctx.Frame();
    for (auto _ : state)
        ctx.Frame();
    ui.missingSourceRows.clear();
}
BENCHMARK(BM_LibraryTabMissingRows)->Unit(benchmark::kMillisecond);

} // namespace
