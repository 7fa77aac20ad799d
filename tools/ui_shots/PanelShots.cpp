// The tab panels' scenarios: the Library tab with rows in every state, and
// with no library at all; the Mixer docked, with sixteen scrolling buses, and
// pinned with the picture controls.
#include "tools/ui_shots/UiShots.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/output/ReverbUnit.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "picture/PictureStatus.h"
#include "picture/VideoPlayer.h"
#include "ui/MainLayout.h"
#include "ui/panels/LibraryTab.h"
#include "ui/panels/MixerPanel.h"
#include "ui/widgets/CapMaterial.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace {

void DrawPanelFullWindow(const char* name, const std::function<void(const UILayout&)>& body = {})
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
        if (body)
            body(l);
        else
            DrawLibraryTab(ImGui::GetWindowDrawList(), l);
    }
    ImGui::End();
    if (!body)
        Mark("library_panel", ImVec2(0, 0), io.DisplaySize);
}

// Buses at fixed levels while "playing"; bus 1 soloed, bus 2 pulled down to
// silence so its cap sits at the bottom.
void MixerShotSetup(int buses)
{
    eng.trackLayout.busCount = buses;
    const char* names[] = {"Hits", "Whooshes", "Ambience Beds", "Foley"};
    for (int b = 0; b < buses; b++) {
        snprintf(eng.trackLayout.buses[b].name, sizeof eng.trackLayout.buses[b].name, "%s", b < 4 ? names[b] : "Bus");
        if (b >= 4)
            snprintf(eng.trackLayout.buses[b].name, sizeof eng.trackLayout.buses[b].name, "Bus %d", b + 1);
        eng.trackLayout.buses[b].colorIdx = 100 + b;
        eng.trackLayout.busOrder[b] = b;
        mixer.busGain[b] = 1.0f;
        mixer.busPeakL[b].store(0.7f - 0.04f * (float)b);
        mixer.busPeakR[b].store(0.5f);
    }
    mixer.busGain[2] = 0.0f;
    mixer.busSolo[1] = true;
    mixer.outPeakL.store(0.6f);
    mixer.outPeakR.store(0.55f);
    mixer.meterChannels.store(2);
    mixer.meterPeak[0].store(0.6f);
    mixer.meterPeak[1].store(0.55f);
    mixer.playing.store(true);
    mixer.reverbMacro = 0.375f;
    ReverbParams p;
    Mixer::ReverbMacro(0.375f, p);
    p.enabled = true;
    mixer.reverbUnit->params.Store(p);
    video.loaded = true;
    video.hasAudio = true;
}

// Marks of bus strip j of a panel width x height with three buses and
// Reference: the meter bar, the fader track and the name line.
void MixerShotMarks(float width, float height, int buses)
{
    float scroll = 0.0f;
    const Mixer::StripPlan plan = Mixer::StripLayout(width, buses, true, scroll);
    const float W = plan.scrolls ? 46.0f : plan.stripW;
    const float top = 28.0f + 26.0f, bottom = height - 12.0f - (plan.scrolls ? 10.0f : 0.0f) - 64.0f;
    for (int j = 0; j < std::min(buses, 3); j++) {
        const float x = 16.0f + (float)j * plan.busPitch;
        const float cx = std::round(x + W * 0.5f) - 2.0f;
        char name[32];
        snprintf(name, sizeof name, "bus%d_meter", j);
        Mark(name, ImVec2(cx + 12.0f, top), ImVec2(cx + 18.0f, bottom));
        snprintf(name, sizeof name, "bus%d_track", j);
        Mark(name, ImVec2(cx - 2.0f, top), ImVec2(cx + 2.0f, bottom));
        snprintf(name, sizeof name, "bus%d_name", j);
        Mark(name, ImVec2(x, 28.0f + 9.0f), ImVec2(x + W, 28.0f + 24.0f));
    }
    const float sx = 16.0f + plan.reverbX, iw = plan.reverbW - 12.0f;
    Mark("reverb", ImVec2(sx, 28.0f), ImVec2(sx + plan.reverbW, height - 12.0f));
    (void)iw;
}

void DrawMixerShot(const char* name, int buses, bool pinned)
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        MixerShotSetup(buses);
        if (pinned) {
            ui.pictureOutputShown = true;
            ui.pictureDroppedAtShow = 3;
            PictureStatus st;
            st.shown = true;
            st.counters[1] = 15;
            snprintf(st.displayName, sizeof st.displayName, "%s", "Grading Monitor");
            PE_SetStatus(st);
        }
    }
    DrawPanelFullWindow(name, [pinned](const UILayout& l) {
        DrawMixerPanel(ImGui::GetWindowDrawList(), l, l.panelW, pinned);
    });
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    MixerShotMarks(size.x, size.y, buses);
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
    table["mixer-docked"] = [] { DrawMixerShot("##mixer_docked_shot", 3, false); };
    table["mixer-16"] = [] { DrawMixerShot("##mixer_16_shot", 16, false); };
    table["mixer-pinned"] = [] { DrawMixerShot("##mixer_pinned_shot", 3, true); };
}
