// The tab panels' scenarios: the Library tab with rows in every state, and
// with no library at all; the Project tab's bus cards and timeline settings.
#include "tools/ui_shots/UiShots.h"

#include "audio/cache/AudioMixerState.h"
#include "export/DeliveryPreview.h"
#include "export/FitPlan.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/MainLayout.h"
#include "ui/panels/LibraryTab.h"
#include "ui/panels/ProjectTab.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Palette.h"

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

// The Project tab's body in a full window, as DrawProjectTab's child holds it.
void DrawProjectBodyWindow(const char* name)
{
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, Col::Panel);
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleColor();
    ImGui::SetCursorPos(ImVec2(12, 12));
    ImGui::BeginGroup();
    DrawProjectSettingsBody(io.DisplaySize.x - 24, ImGui::GetFontSize());
    ImGui::EndGroup();
    ImGui::End();
}

// Three buses: the second declares groups, lives as home of two shapes and
// is open; the preview leaves two of its layers out.
void BuildProjectBusesSession()
{
    eng.trackLayout = TrackLayout();
    TrackLayout& l = eng.trackLayout;
    TrackLayout::Bus& b = l.buses[1];
    b.slotCount = 2;
    b.slots[0] = {2, 1, ""};
    snprintf(b.slots[1].label, sizeof b.slots[1].label, "crowd");
    b.slots[1].n = 1;
    b.slots[1].fmt = 2;
    l.buses[0].slotCount = 1;
    FitPlan plan;
    for (int i = 0; i < 6; i++) {
        ResultBlock r;
        r.group = i < 4 ? 1 : 0;
        r.groupTrack = i % 3;
        r.filepath = "layer.wav";
        r.fitRole = i < 2 ? 3 : 0;
        plan.results.push_back(r);
    }
    plan.layerCount = (int32_t)plan.results.size();
    RefreshDeliveryPreview();
    g_deliveryPreviewPlan = std::move(plan);
    g_deliveryPreviewValid = true;
    ui.fitPreviewHash = DeliveryPreviewHash(eng);
}

void DrawProjectBusesShot(bool colours)
{
    static bool s_built = false;
    const bool first = !s_built;
    if (first) {
        s_built = true;
        BuildProjectBusesSession();
    }
    const char* name = colours ? "##project_colours_shot" : "##project_buses_shot";
    if (first) {
        // Open the second card (and its colours) before the first frame draws.
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImGui::PushID(1);
        ImGui::GetStateStorage()->SetBool(ImGui::GetID("open"), true);
        if (colours)
            ImGui::OpenPopup("##buscol");
        ImGui::PopID();
        ImGui::End();
    }
    DrawProjectBodyWindow(name);
    // Card 0's grip and the summary line of the open card.
    const float F = ImGui::GetFontSize();
    const float lineH = F + 2 * ImGui::GetStyle().FramePadding.y, sy = ImGui::GetStyle().ItemSpacing.y;
    const float top0 = 12 + lineH + sy;
    Mark("grip0", ImVec2(12, top0), ImVec2(12 + 14, top0 + lineH));
    const float top1 = top0 + lineH + 2 * sy + 4;
    Mark("card1", ImVec2(12, top1), ImVec2(ImGui::GetIO().DisplaySize.x - 12, top1 + lineH));
}

void DrawProjectTimelineShot()
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        eng.trackLayout = TrackLayout();
        eng.fps = 29.97f;
        eng.dropFrame = true;
        SetStartTimecodeText("01:00:00;00");
        eng.totalDuration = 600.0f;
        eng.scaleType = 2;
        eng.scaleRoot = 9;
        ui.projectDescription = "Reel 3: the chase through the market";
    }
    DrawProjectBodyWindow("##project_timeline_shot");
}

} // namespace

void AddPanelScenarios(std::map<std::string, std::function<void()>>& table)
{
    table["library-rows"] = [] { DrawLibraryRowsShot(); };
    table["library-empty"] = [] { DrawLibraryEmptyShot(); };
    table["project-buses"] = [] { DrawProjectBusesShot(false); };
    table["project-buses-colours"] = [] { DrawProjectBusesShot(true); };
    table["project-timeline"] = [] { DrawProjectTimelineShot(); };
}
