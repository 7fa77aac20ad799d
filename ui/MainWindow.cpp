#include "ui/MainWindow.h"
#include "ui/picture/PictureIntake.h"

#include "audio/cache/ClipWaveform.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/ShapeType.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "platform/ModalLoop.h"
#include "platform/Seams.h"
#include "ui/project/AboutOverlay.h"
#include "ui/jobs/BusyWork.h"
#include "ui/window/Commands.h"
#include "ui/jobs/ConditionNotes.h"
#include "ui/window/FrameUpkeep.h"
#include "ui/window/MainLayout.h"
#include "ui/widgets/MainWindowUtils.h"
#include "ui/window/MenuBar.h"
#include "ui/picture/PictureArea.h"
#include "ui/picture/PictureFollow.h"
#include "ui/project/ProjectCommands.h"
#include "ui/project/ProjectLauncher.h"
#include "ui/project/RecoveryCard.h"
#include "ui/project/StartupSteps.h"
#include "ui/window/TransportBar.h"
#include "ui/project/UnsavedStrip.h"
#include "ui/inspector/EventEQUI.h"
#include "ui/inspector/EventsTab.h"
#include "ui/panels/ExportTab.h"
#include "ui/panels/KeywordInput.h"
#include "ui/panels/LibraryTab.h"
#include "ui/panels/MixerPanel.h"
#include "ui/panels/ProjectTab.h"
#include "ui/panels/SettingsTab.h"
#include "ui/panels/TraceTab.h"
#include "ui/timeline/Timeline.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/Theme.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstring>
#include <string>

bool g_eventsMayHaveChanged = true;
bool g_popupOpenAtFrameStart = false;
float g_tabExpand = 1.0f;

void UpdateEventsMayHaveChanged()
{
    static int32_t sGen = 0, sEq = 0;
    static const void* sEv = nullptr;
    static size_t sNEv = 0, sNRes = 0;
    static int32_t sResGen = 0;
    static float sFps = -1.0f;
    static uint64_t sScenes = 0;
    static bool sDirty = false, sFrozen = false, sBusy = false;
    static double sAt = -1.0;
    static bool sLast = false;

    // A blocking job may be rewriting the session (opening a project replaces
    // it whole): read nothing of it, and let the first frame after the job
    // count as a change.
    if (ui.busyRunning.load(std::memory_order_acquire)) {
        sAt = -1.0;
        g_eventsMayHaveChanged = false;
        sLast = false;
        return;
    }

    const ImGuiIO& io = ImGui::GetIO();
    bool input = ImGui::IsAnyItemActive();
    for (int b = 0; b < 5; b++)
        input |= io.MouseDown[b];
    // Any queued input other than the mouse moving counts as input.
    for (int i = 0; i < IM_ARRAYSIZE(io.KeysDown); i++)
        input |= io.KeysDown[i];
    input |= io.MouseWheel != 0.0f || io.MouseWheelH != 0.0f || io.InputQueueCharacters.Size > 0;

    uint64_t h = (uint64_t)eng.scenes.size() ^ 0x14650fb0739d0383ull;
    for (const Scene& sc : eng.scenes) {
        uint32_t s, e;
        memcpy(&s, &sc.inTime, 4);
        memcpy(&e, &sc.outTime, 4);
        h = ((h ^ s) * 0x100000001b3ull ^ e) * 0x100000001b3ull;
    }
    const int32_t gen = g_eventsGen.load(std::memory_order_relaxed);
    const int32_t eq = g_eventEQGen.load(std::memory_order_relaxed);
    const void* ev = eng.events.size() ? (const void*)&eng.events[0] : nullptr;
    const bool frozen = ui.busyRunning.load(std::memory_order_relaxed) || ui.exportRunning;
    const double now = ImGui::GetTime();

    bool changed = input || gen != sGen || eq != sEq || ev != sEv || eng.events.size() != sNEv ||
                   eng.results.size() != sNRes || eng.resultsGen != sResGen || !(eng.fps == sFps) ||
                   h != sScenes || ui.projectModified != sDirty || frozen != sFrozen || frozen != sBusy ||
                   sAt < 0.0 || now < sAt || now - sAt >= 0.25;
    sGen = gen, sEq = eq, sEv = ev, sNEv = eng.events.size(), sNRes = eng.results.size();
    sResGen = eng.resultsGen, sFps = eng.fps, sScenes = h, sDirty = ui.projectModified;
    sFrozen = frozen, sBusy = frozen;
    if (changed)
        sAt = now;
    g_eventsMayHaveChanged = changed || sLast;
    sLast = changed;
}

namespace {

// Modal-loop seconds counted when this frame's DrawUI began.
double s_modalAtDrawStart = 0.0;

// The frame's clock for its phases: a chooser asked for inside the frame
// runs frames of its own until the user answers, and that time is no part
// of the phase that asked.
double PhaseClock() { return Seams::MonoSeconds() - (ModalLoop::SecondsInLoops() - s_modalAtDrawStart); }

struct TabDef {
    int32_t tab;
    uint32_t glyph;
    const char* name;
};

// Left to right on screen.
const TabDef kTabs[] = {
    {0, 0xF5FD, "Events"}, {6, 0xF00B, "Project"}, {1, 0xF140, "Trace"}, {3, 0xF028, "Mixer"},
    {2, 0xE51E, "Library"}, {4, 0xE09A, "Export"}, {5, 0xF1DE, "Settings"},
};

void DrawTitleBand(const UILayout& l)
{
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(0, 0), ImVec2(l.width, l.titleH), Col::Panel);
    dl->AddLine(ImVec2(0, l.titleH - 0.5f), ImVec2(l.width, l.titleH - 0.5f), Col::Border);
    ImGui::BeginChild("##title", ImVec2(l.width, l.titleH), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    float x0 = ui.titleLeftInset / std::max(ui.interfaceZoom, 0.1f);
    if (ui.windowFullScreen)
        x0 = std::max(x0, 18.0f);

    // The menus take the band's left inset (the window manager keeps its own buttons).
    ImGui::SetCursorPos(ImVec2(x0 + 6.0f, (l.titleH - ImGui::GetFontSize()) * 0.5f));
    const float menusW = Menus::DrawMenuBar();
    x0 += 6.0f + menusW + 12.0f;

    // Product name.
    if (ui.emphasisFont)
        ImGui::PushFont(ui.emphasisFont);
    const char* product = "Tarnwell";
    const float nameW = ImGui::CalcTextSize(product).x;
    ImGui::SetCursorPos(ImVec2(x0, 0));
    if (ImGui::InvisibleButton("##aboutbtn", ImVec2(std::ceil(nameW) + 24.0f, l.titleH)))
        ui.aboutOpen = !ui.aboutOpen;
    const bool hovered = ImGui::IsItemHovered();
    if (hovered)
        dl = ImGui::GetWindowDrawList(), dl->AddRectFilled(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                                          IM_COL32(255, 255, 255, 8), 4.0f);
    const float textY = (l.titleH - ImGui::GetFontSize()) * 0.5f;
    ImGui::GetWindowDrawList()->AddText(ImVec2(ImGui::GetWindowPos().x + x0 + 4.0f, ImGui::GetWindowPos().y + textY),
                                        hovered ? Col::Text : Col::TextMid, product);
    ui.titleFreeStart = x0 + nameW;
    ui.titleBandHeight = l.titleH;
    float afterName = x0 + std::ceil(nameW) + 24.0f;

    // Tab layout, measured before the project name, which gets the room left.
    if (ui.smallFont)
        ImGui::PushFont(ui.smallFont);
    const float F = l.fontSize;
    const float pad = 0.9f * F;
    const float h = std::round(l.titleH);
    float fullW = 0.0f;
    int visible = 0;
    std::string labels[7];
    for (int i = 0; i < 7; i++) {
        if (kTabs[i].tab == 3 && (ui.mixerPinned || ui.pictureOutputShown))
            continue;
        labels[i] = Utf8(kTabs[i].glyph) + "  " + kTabs[i].name;
        fullW += 2.0f * pad + std::ceil(ImGui::CalcTextSize(labels[i].c_str()).x);
        visible++;
    }
    const float iconsW = h * (float)visible;
    const float R = l.width - 12.0f;
    const float stripW = ui.unsavedConfirm == 1 ? UnsavedStrip::kReservedWidth : 0.0f;
    const float room = R - afterName - 16.0f - stripW;
    const float target = room >= fullW ? 1.0f : 0.0f;
    g_tabExpand = StepTabExpand(g_tabExpand, target, ImGui::GetIO().DeltaTime);
    if (g_tabExpand != target)
        ui.animating = true;
    const bool showLabels = g_tabExpand > 0.55f;
    const float tabsLeft = R - (iconsW + (fullW - iconsW) * g_tabExpand);

    if (ui.smallFont)
        ImGui::PopFont();

    // Project name after a divider, cut to the room the tabs and the
    // unsaved-changes strip leave.
    float stripX = afterName + 10.0f;
    if (!ui.projectPath.empty()) {
        const float wx = ImGui::GetWindowPos().x, wy = ImGui::GetWindowPos().y;
        ImGui::GetWindowDrawList()->AddLine(ImVec2(wx + afterName, wy + 6), ImVec2(wx + afterName, wy + l.titleH - 6),
                                            (Col::Border & 0x00FFFFFFu) | (60u << 24));
        const float roomForName = std::max(tabsLeft - 12.0f - stripW - (afterName + 10.0f), 24.0f);
        const std::string shown = FitWithEllipsis(Launcher::DisplayName(ui.projectPath).c_str(), roomForName);
        ImGui::GetWindowDrawList()->AddText(ImVec2(wx + afterName + 10.0f, wy + textY),
                                            (Col::TextMid & 0x00FFFFFFu) | (160u << 24), shown.c_str());
        stripX += std::ceil(ImGui::CalcTextSize(shown.c_str()).x) + 12.0f;
    }
    if (ui.emphasisFont)
        ImGui::PopFont();
    UnsavedStrip::Draw(stripX, l.titleH);

    // Tabs, right to left.
    if (ui.smallFont)
        ImGui::PushFont(ui.smallFont);
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::BtnHover);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::BtnBg);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
    float right = R;
    for (int i = 6; i >= 0; i--) {
        if (labels[i].empty())
            continue;
        const float full = 2.0f * pad + std::ceil(ImGui::CalcTextSize(labels[i].c_str()).x);
        const float w = h + (full - h) * g_tabExpand;
        right -= w;
        ImGui::SetCursorPos(ImVec2(right, 0));
        const bool active = ui.activeTab == kTabs[i].tab;
        std::string tip;
        const std::string label = TabButtonText(labels[i], !showLabels, &tip) + "##tab" + std::to_string(kTabs[i].tab);
        ImGui::PushStyleColor(ImGuiCol_Text, active ? Col::Text : Col::TextMid);
        if (ImGui::Button(label.c_str(), ImVec2(w, l.titleH))) {
            // Clicking the active tab returns to Events.
            ui.activeTab = active ? 0 : kTabs[i].tab;
            if (ui.activeTab == 1)
                ui.selectedEvents.clear();
        }
        ImGui::PopStyleColor();
        if (!showLabels && ImGui::IsItemHovered())
            ThemedTooltip("%s", tip.c_str());
        const ImVec2 bmin = ImGui::GetItemRectMin(), bmax = ImGui::GetItemRectMax();
        if (active && (Col::Accent & IM_COL32_A_MASK) != 0)
            ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(bmin.x, bmax.y - 2.0f), bmax, Col::Accent);
        // Badges: the missing-source count on Library, the bell on Settings.
        const float badgeSize = ImGui::GetFontSize() * 0.7f;
        if (kTabs[i].tab == 2 && !ui.missingSourceRows.empty()) {
            const std::string n = std::to_string(ui.missingSourceRows.size());
            const ImVec2 ts = ImGui::GetFont()->CalcTextSizeA(badgeSize, FLT_MAX, 0, n.c_str());
            ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), badgeSize,
                                                ImVec2(bmax.x - ts.x - 6.0f, bmin.y + ts.y - 6.0f), Col::Energy,
                                                n.c_str());
        }
        if (kTabs[i].tab == 5 && ui.updateInfo) {
            const std::string bell = Utf8(0xF0F3);
            const ImVec2 ts = ImGui::GetFont()->CalcTextSizeA(badgeSize, FLT_MAX, 0, bell.c_str());
            ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), badgeSize, ImVec2(bmax.x - 12.0f, bmin.y + ts.y - 6.0f),
                                                Col::Energy, bell.c_str());
        }
    }
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
    if (ui.smallFont)
        ImGui::PopFont();
    ui.titleFreeEnd = right;

    // A double-click on the empty stretch of the band zooms the window.
    const ImVec2 m = ImGui::GetIO().MousePos;
    if (ui.titleDoubleClickHook && ImGui::IsMouseDoubleClicked(0) && !ImGui::IsAnyItemActive() &&
        !ImGui::IsAnyItemHovered() && !ui.dropHovering &&
        !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel) && m.y >= 0 &&
        m.y < l.titleH && m.x > ui.titleFreeStart && m.x < ui.titleFreeEnd)
        ui.titleDoubleClickHook();
    ImGui::EndChild();
}

void DrawMainWindow()
{
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
    ImGui::Begin("##main", nullptr, flags);
    ImGui::PopStyleVar();

    const float F = ImGui::GetFontSize();
    const float s = F / 18.0f;
    ImGuiStyle& st = ImGui::GetStyle();
    st.FramePadding = st.ItemSpacing = ImVec2(std::round(8.0f * s), std::round(4.0f * s));

    // With the picture on another display the mixer takes the picture area.
    const bool mixerPinned = ui.mixerPinned || ui.pictureOutputShown;
    const bool pictureShown = video.loaded && video.impl;
    const float pictureAspect = video.height > 0 ? (float)video.width / (float)video.height : 0.0f;
    const UILayout l = ComputeLayout(io.DisplaySize.x, io.DisplaySize.y, F, pictureShown, pictureAspect, mixerPinned);
    DrawTitleBand(l);
    const double titleDone = PhaseClock();

    // Top row: the picture area, then the active tab's body.
    if (mixerPinned) {
        ImGui::SetCursorPos(ImVec2(0, l.titleH));
        DrawMixerPanel(ImGui::GetWindowDrawList(), l, l.pictureW, true);
    } else
        DrawPictureArea(l);
    int32_t tab = ui.activeTab;
    if (tab == 3 && mixerPinned)
        tab = 0;
    {
        // Every tab body draws in the cap look.
        CapLookScope capLook;
        ImGui::SetCursorPos(ImVec2(l.pictureW, l.titleH));
        ImDrawList* dl = ImGui::GetWindowDrawList();
        switch (tab) {
        case 1: DrawTraceTab(dl, l); break;
        case 2: DrawLibraryTab(dl, l); break;
        case 3: DrawMixerPanel(dl, l, l.panelW, false); break;
        case 4: DrawExportTab(dl, l); break;
        case 5: DrawSettingsTab(dl, l); break;
        case 6: DrawProjectTab(l); break;
        default: DrawEventsTab(dl, l); break;
        }
    }

    TransportBar::Draw(l);
    const double panelsDone = PhaseClock();
    DrawTimeline(ImGui::GetWindowDrawList(), l);
    if (const auto& phases = GetMainWindowHooks().framePhases)
        phases(titleDone, FrameUpkeep::LastEvictionMs(), (panelsDone - titleDone) * 1000.0,
               (PhaseClock() - panelsDone) * 1000.0);
    ImGui::End();

    // Undo, redo and a starting build also end the inspector's gestures; the
    // timeline installed its part of the hook on its first frame.
    static bool s_dragHookChained = false;
    if (!s_dragHookChained) {
        MainWindowHooks& hooks = GetMainWindowHooks();
        hooks.resetTimelineDrag = [timeline = hooks.resetTimelineDrag] {
            if (timeline)
                timeline();
            ResetInspectorDrags();
        };
        s_dragHookChained = true;
    }
}

} // namespace

bool StatusLineShown() { return ui.statusSeconds > 0.0f && !ui.statusText.empty(); }
bool StatusLineIsAttention() { return !ui.attentionText.empty() && ui.statusText == ui.attentionText; }

void DrawUI()
{
    // Frame top.
    RecordUIThread();
    s_modalAtDrawStart = ModalLoop::SecondsInLoops();
    // The clip overviews readers finished since the last frame: only this
    // thread changes the map the views read.
    MergeClipWaveforms();
    UpdateEventsMayHaveChanged();
    g_frameHook = CapMaterialFrame;
    g_AutocompleteActive = false;
    g_popupOpenAtFrameStart = GImGui && GImGui->OpenPopupStack.Size > 0;
    ui.animating = false;
    SetupStyle(); // a palette or size change shows in this frame

    Startup::RunForFrame();
    FrameUpkeep::Run();
    // The picture: closed, replaced or loaded only here.
    PictureIntake::Run();
    TraceTab::KeepTraceMode();
    // The EQ view claims the mixer's tap each frame it is drawn; once it is
    // gone the render stops feeding the rings.
    EventEQUI::ReleaseTapIfIdle(ImGui::GetFrameCount());

    // The blocking job: an ordinary one shows only its frozen image and card.
    if (BusyFrame())
        return;

    PictureFollow::Run(ImGui::GetTime(), ImGui::GetIO().DeltaTime);
    // A crashed session's work waiting to be restored or discarded holds the
    // window's commands and clicks back, so no edit lands on the older state.
    const bool recoveryOffered = RecoveryCard::Shown();
    if (recoveryOffered) {
        Commands::Intake(); // taken, and dropped
        RecoveryCard::HoldPointer();
    } else {
        Commands::RunFrame();
    }
    ProjectCommands::QuitFrame();
    ProjectCommands::TakeWaitingProject();

    DrawMainWindow();

    // Overlays, later ones over earlier ones.
    DrawProjectLauncher();
    // The update and recovery notes follow their conditions; over the
    // launcher the update note is shown beside it, and the recovery offer
    // has its own card above both.
    ConditionNotes::Run();
    ConditionNotes::Draw(!RecoveryCard::Shown());
    RecoveryCard::Draw();
    DrawAboutOverlay();
    DrawBusyOverlays();
}
