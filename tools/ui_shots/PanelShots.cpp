// The tab panels' scenarios: the Library tab with rows in every state, and
// with no library at all.
#include "tools/ui_shots/UiShots.h"

#include "library/LibraryState.h"
#include "model/UIState.h"
#include "ui/MainLayout.h"
#include "ui/panels/LibraryTab.h"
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

} // namespace

void AddPanelScenarios(std::map<std::string, std::function<void()>>& table)
{
    table["library-rows"] = [] { DrawLibraryRowsShot(); };
    table["library-empty"] = [] { DrawLibraryEmptyShot(); };
}
