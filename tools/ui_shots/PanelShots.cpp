// The tab panels' scenarios: the Library tab with rows in every state, and
// with no library at all; the Trace tab empty, reading the picture, and with
// both sources.
#include "tools/ui_shots/UiShots.h"

#include "library/LibraryState.h"
#include "model/UIState.h"
#include "ui/MainLayout.h"
#include "ui/panels/LibraryTab.h"
#include "ui/panels/TraceTab.h"
#include "picture/VideoPlayer.h"
#include "ui/widgets/CapMaterial.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace {

void DrawPanelFullWindow(const char* name)
{
    const ImGuiIO& io = ImGui::GetIO();
    UILayout l;
    l.width = io.DisplaySize.x;
    l.height = io.DisplaySize.y;
    l.fontSize = ImGui::GetFontSize();
    l.topH = io.DisplaySize.y;
    l.panelW = io.DisplaySize.x;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    {
        CapLookScope capLook;
        DrawLibraryTab(ImGui::GetWindowDrawList(), l);
    }
    ImGui::End();
    Mark("library_panel", ImVec2(0, 0), io.DisplaySize);
}

SFXLibrary ShotLibrary(const char* name, const char* folder, size_t files, const char* topics,
                       std::array<float, 5> bands = {0.1f, 0.5f, 1.0f, 0.6f, 0.2f})
{
    SFXLibrary l;
    l.name = name;
    l.folder = folder;
    l.files.resize(files);
    for (AudioFileInfo& f : l.files)
        std::copy(bands.begin(), bands.end(), f.bandEnergy);
    l.topics = topics;
    return l;
}

void DrawLibraryRowsShot()
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        sfxLib.libraries.clear();
        sfxLib.libraries.push_back(ShotLibrary("Foley Steps", "/sfx/Foley Steps", 12345, "steps,gravel,wood"));
        SFXLibrary gone = ShotLibrary("Archive Drive", "/media/archive", 812, "rain,wind");
        gone.folderMissing = true;
        sfxLib.libraries.push_back(gone);
        SFXLibrary pal = ShotLibrary("Night Chase Palette", "", 48, "engine, tyres,skid", {0.7f, 1.0f, 0.4f, 0.1f, 0.0f});
        pal.savedPalette = true;
        sfxLib.libraries.push_back(pal);
        SFXLibrary off = ShotLibrary("ambience", "/sfx/ambience", 1234567, "city,room tone");
        off.include = false;
        sfxLib.libraries.push_back(off);
        ui.librarySelection = {0, 2};
        ui.libAnchor = 0;
        sfxLib.scanning.store(true);
        sfxLib.scanProgress.store(0.4f);
        sfxLib.scanDone.store(400);
        sfxLib.scanTotal.store(1000);
        snprintf(sfxLib.scanFolderLabel, sizeof sfxLib.scanFolderLabel, "Impacts");
        sfxLib.scanQueue = {"/sfx/Whooshes"};
        sfxLib.scanQueueNames = {"Whooshes"};
    }
    DrawPanelFullWindow("##library_rows_shot");
    // Display order: ambience, Archive Drive, Foley Steps, Night Chase Palette,
    // after the scan card and the queued row.
    const float F = ImGui::GetFontSize();
    const float top = LibraryListTop(F);
    const float step = 2.85f * F;
    const float x0 = 0.6f * F, x1 = ImGui::GetIO().DisplaySize.x - 0.6f * F - ImGui::GetStyle().ScrollbarSize * 0.5f;
    Mark("scan_card", ImVec2(x0, top), ImVec2(x1, top + 2.6f * F));
    Mark("missing_row", ImVec2(x0, top + 3 * step), ImVec2(x1, top + 3 * step + 2.6f * F));
}

void DrawLibraryEmptyShot()
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        sfxLib.libraries.clear();
        sfxLib.scanning.store(false);
        sfxLib.scanQueue.clear();
        sfxLib.scanQueueNames.clear();
    }
    DrawPanelFullWindow("##library_empty_shot");
}

// The Trace tab in a full window, with marks on its cards, well and bar.
void DrawTraceFullWindow(const char* name)
{
    const ImGuiIO& io = ImGui::GetIO();
    UILayout l;
    l.width = io.DisplaySize.x;
    l.height = io.DisplaySize.y;
    l.fontSize = ImGui::GetFontSize();
    l.topH = io.DisplaySize.y;
    l.panelW = io.DisplaySize.x;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    {
        CapLookScope capLook;
        DrawTraceTab(ImGui::GetWindowDrawList(), l);
    }
    ImGui::End();
    const TraceTab::FrameState& fs = TraceTab::g_frame;
    const auto mark = [](const char* what, const float* r) { Mark(what, ImVec2(r[0], r[1]), ImVec2(r[2], r[3])); };
    mark("trace_picture_card", fs.cardRects[TraceTab::kPictureCard]);
    mark("trace_markers_card", fs.cardRects[TraceTab::kMarkersCard]);
    mark("trace_well", fs.wellRect);
    mark("trace_bar", fs.progressBar);
}

void DrawTraceShot(int which)
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        // No worker runs in a shot: the analysing state is staged.
        ui.traceSuppressAutoRun = which == 0;
        if (which >= 1) {
            video.loaded = true;
            video.duration = 150.0f;
            video.fps = 25.0f;
            video.width = 1920;
            video.height = 1080;
            ui.videoPath = "/films/reel1.mov";
        }
        if (which == 1) {
            ui.traceRunning = true;
            ui.busyProgress = 0.42f;
        }
        if (which == 2) {
            const char* recipes[] = {"Door Slam", "Door Slam", "Whoosh", "", "Glass", "Door Slam"};
            for (int i = 0; i < 6; i++) {
                VideoDetectedEvent e;
                e.time = 4.0f + 11.0f * (float)i;
                e.sliceHeight = 0.3f + 0.1f * (float)i;
                std::snprintf(e.presetName, sizeof e.presetName, "%s", recipes[i]);
                ui.optical.events.push_back(e);
            }
            ui.opticalValid = true;
            for (int i = 0; i < 3; i++) {
                ParsedImportMarker m;
                m.time = 10.0f + 20.0f * (float)i;
                m.name = i == 0 ? "Whoosh" : "";
                ui.importedMarkerRows.push_back(m);
            }
            ui.importedScenes.resize(2);
            ui.markerFilePath = "/edits/Reel 1 markers.txt";
            ui.traceSource = TraceTab::kBothSources;
        }
    }
    DrawTraceFullWindow(which == 0 ? "##trace_empty_shot" : which == 1 ? "##trace_analysing_shot" : "##trace_both_shot");
}

} // namespace

void AddPanelScenarios(std::map<std::string, std::function<void()>>& table)
{
    table["library-rows"] = [] { DrawLibraryRowsShot(); };
    table["library-empty"] = [] { DrawLibraryEmptyShot(); };
    table["trace-empty"] = [] { DrawTraceShot(0); };
    table["trace-analysing"] = [] { DrawTraceShot(1); };
    table["trace-both"] = [] { DrawTraceShot(2); };
}
