// Command intake and dispatch, the handlers that only switch a view, and the
// helpers the handlers share.
#include "ui/window/Commands.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/PresetPlacing.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "platform/FloatOrder.h"
#include "ui/inspector/FindActions.h"
#include "ui/window/MenuBar.h"
#include "ui/picture/PictureFollow.h"
#include "ui/project/ProjectCommands.h"
#include "ui/window/Shortcuts.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace Commands {

namespace {

bool Listed(int32_t cmd, std::initializer_list<int32_t> list)
{
    if (cmd >= Cmd::TabEvents && cmd <= Cmd::TabProject)
        return true; // every filter lets the tab commands through
    return std::find(list.begin(), list.end(), cmd) != list.end();
}

} // namespace

int32_t Filter(int32_t cmd, const Activity& a)
{
    if (cmd == 0)
        return 0;
    if (a.exportRunning && !Listed(cmd, {1, 2, 6, 9, 10, 16, 17, 18, 19, 20, 21, 42, 45, 46, 47, 48, 49, 64, 68, 70, 71})) {
        ui.statusText = kExportRefusal;
        ui.statusSeconds = 3.0f;
        return 0;
    }
    if (a.dragging && !Listed(cmd, {1, 2, 6, 10, 16, 17, 18, 19, 42, 49, 64, 68}))
        return 0;
    if (a.busy && !Listed(cmd, {1, 2, 11, 16, 17, 18, 19, 45, 46, 47, 48, 49, 64, 68}))
        return 0;
    return cmd;
}

int32_t Intake()
{
    const ImGuiIO& io = ImGui::GetIO();
    const bool busy = ui.busyRunning.load(std::memory_order_relaxed);
    int32_t shortcut = 0;
    if (!io.WantTextInput) {
        // The menus' key equivalents are the menu path; the scan's own
        // number wins over them when both name the same key.
        const int32_t shiftEquivalent = Shortcuts::ClaimShiftEquivalents();
        if (!busy && !ui.activityListOpen)
            shortcut = Shortcuts::Scan({Shortcuts::InTraceReview()});
        if (shiftEquivalent)
            ui.pendingMenuTag = shiftEquivalent;
        else
            Menus::ScanKeyEquivalents();
    }
    Shortcuts::ClearClaims();
    // The menu's number is always taken, even when it loses.
    const int32_t menu = ui.pendingMenuTag;
    ui.pendingMenuTag = 0;
    const int32_t cmd = shortcut != 0 ? shortcut : menu;
    Activity a;
    a.exportRunning = ui.exportRunning;
    a.dragging = ImGui::IsMouseDown(0) && ImGui::IsAnyItemActive();
    a.busy = busy;
    return Filter(cmd, a);
}

void Run(int32_t cmd, double now)
{
    switch (cmd) {
    case Cmd::PlayStop: PlayStop(); break;
    case Cmd::Escape: EscapeCascade(); break;
    case Cmd::Undo: UndoCommand(); break;
    case Cmd::Redo: RedoCommand(); break;
    case Cmd::Cut: CutCommand(); break;
    case Cmd::Copy: CopyCommand(); break;
    case Cmd::Paste: PasteCommand(); break;
    case Cmd::Delete: DeleteCommand(); break;
    case Cmd::SelectAll: SelectAllCommand(); break;
    case Cmd::DrawMode: DrawModeCommand(); break;
    case Cmd::SpaceView: ToggleSpatialOrEq(true); break;
    case Cmd::EqView: ToggleSpatialOrEq(false); break;
    case Cmd::NudgeEarlier: Nudge(-1, now); break;
    case Cmd::NudgeLater: Nudge(1, now); break;
    case Cmd::ZoomIn: ui.ZoomTimeline(0.7f, ui.playhead, TimelineLength()); break;
    case Cmd::ZoomOut: ui.ZoomTimeline(1.4f, ui.playhead, TimelineLength()); break;
    case Cmd::Focus: FocusCommand(); break;
    case Cmd::PrevEvent: StepEvent(-1); break;
    case Cmd::NextEvent: StepEvent(1); break;
    case Cmd::Mute: MuteCommand(); break;
    case Cmd::Group: GroupCommand(); break;
    case Cmd::Ungroup: UngroupCommand(); break;
    case Cmd::Build: BuildCommand(); break;
    case Cmd::SetIn: SetInPoint(); break;
    case Cmd::SetOut: SetOutPoint(); break;
    case Cmd::ClearWorkArea: Commands::ClearWorkArea(); break;
    case Cmd::SaveScene: Commands::SaveScene(); break;
    case Cmd::Lock: LockCommand(); break;
    case Cmd::TraceSelectAll:
    case Cmd::TraceAccept:
    case Cmd::TraceReject:
    case Cmd::TracePlace: TraceCommand(cmd); break;
    case Cmd::Save: ProjectCommands::Save(); break;
    case Cmd::SaveAs: ProjectCommands::SaveAs(); break;
    case Cmd::New:
    case Cmd::Close: ProjectCommands::NewProject(); break;
    case Cmd::Open: ProjectCommands::Open(); break;
    case Cmd::ExportTab: ui.activeTab = 4; break;
    case Cmd::Settings:
    case Cmd::TabSettings: ui.activeTab = 5; break;
    case Cmd::About: ui.aboutOpen = !ui.aboutOpen; break;
    case Cmd::Launcher:
        ui.showLauncher = true;
        ui.launcherDismissed = false;
        break;
    case Cmd::ZoomToFit: Commands::ZoomToFit(); break;
    case Cmd::TabEvents: ui.activeTab = 0; break;
    case Cmd::TabTrace: ui.activeTab = 1; break;
    case Cmd::TabLibrary: ui.activeTab = 2; break;
    case Cmd::TabMixer:
        // With the picture on a second display the mixer is pinned in the
        // picture area already: it flashes instead.
        if (ui.pictureOutputShown)
            ui.mixerFlashUntil = now + 0.3;
        else
            ui.activeTab = 3;
        break;
    case Cmd::TabExport: ui.activeTab = 4; break;
    case Cmd::TabProject: ui.activeTab = 6; break;
    case Cmd::FullScreen:
        // The frame loop toggles full screen at the start of the next frame,
        // outside the GUI frame.
        ui.pendingMenuTag = Cmd::FullScreen;
        break;
    case Cmd::PictureOutput: PictureFollow::OutputCommand(now); break;
    case Cmd::PlaceClip: PlaceClipAtPlayhead(); break;
    case Cmd::PlaceBed: PlaceBedAtPlayhead(); break;
    case Cmd::Bounce: BounceSelectionToClip(); break;
    case Cmd::EnterScene: Commands::EnterScene(); break;
    case Cmd::PrevBoundary: JumpBoundary(-1); break;
    case Cmd::NextBoundary: JumpBoundary(1); break;
    case Cmd::RenameScene: Commands::RenameScene(); break;
    case Cmd::UserGuide: UserGuideCommand(); break;
    case Cmd::FindSound: FindSoundCommand(); break;
    case Cmd::ImportVideo: ImportVideoCommand(); break;
    case Cmd::ImportMarkers: ImportMarkersCommand(); break;
    case Cmd::ImportAAF: ImportAAFCommand(); break;
    default:
        if (cmd >= Cmd::CreateSpot && cmd <= Cmd::CreateScatter)
            CreateCommand(cmd - Cmd::CreateSpot);
        else if (cmd >= Cmd::RecentBase && cmd < Cmd::RecentBase + 100)
            ProjectCommands::OpenRecent(cmd - Cmd::RecentBase);
        else if (cmd >= Cmd::RecipeBase && cmd < Cmd::RecipeBase + 1000)
            PlaceRecipeAtPlayhead(cmd - Cmd::RecipeBase);
        else if (cmd >= Cmd::ChainBase && cmd < Cmd::ChainBase + 1000)
            PlaceChainAtPlayhead(cmd - Cmd::ChainBase);
        // The picture output belongs to its own handler.
        break;
    }
}

namespace {

int32_t s_heldForPanel = 0;

// Commands that open a file panel: its loop draws over a still copy of the
// screen as the last frame left it.
bool OpensAPanel(int32_t cmd)
{
    return cmd == Cmd::Open || cmd == Cmd::SaveAs || cmd == Cmd::Save || cmd == Cmd::ImportVideo ||
           cmd == Cmd::ImportMarkers || cmd == Cmd::ImportAAF || cmd == Cmd::PlaceClip;
}

} // namespace

void RunFrame()
{
    int32_t cmd = Intake();
    // A panel chosen from a menu waits one frame, so the screen under the
    // panel shows the window, not the menu it was chosen from.
    if (s_heldForPanel != 0) {
        if (cmd == 0)
            cmd = s_heldForPanel;
        s_heldForPanel = 0;
    } else if (OpensAPanel(cmd) && Menus::MenuShownLastFrame()) {
        s_heldForPanel = cmd;
        cmd = 0;
        ui.animating = true; // the next frame comes at once
    }
    // A click decides whether the material panel has the keyboard.
    if (ImGui::IsMouseClicked(0) || ImGui::IsMouseClicked(1)) {
        const ImVec2 m = ImGui::GetIO().MousePos;
        g_materialFocus = ui.findOpen && m.x >= g_materialRectMin[0] && m.x <= g_materialRectMax[0] &&
                          m.y >= g_materialRectMin[1] && m.y <= g_materialRectMax[1];
    }
    Run(cmd, ImGui::GetTime());
    FocusFollow(cmd);
}

// [SECTION] helpers

const std::vector<SyncEvent>& Events() { return eng.events.View(); }

bool ValidEvent(int i) { return i >= 0 && i < (int)eng.events.size(); }

float TimelineLength() { return std::isfinite(eng.totalDuration) ? std::max(eng.totalDuration, 0.0f) : 0.0f; }

float FrameSeconds() { return eng.fps > 0.0f && std::isfinite(eng.fps) ? 1.0f / eng.fps : 1.0f / 25.0f; }

void FollowPlayhead()
{
    ReseatMixerPlayhead(ui.playhead);
    PictureFollow::SeekPicture(ui.playhead);
}

int SceneAt(float t)
{
    int found = -1;
    for (int s = 0; s < (int)eng.scenes.size(); s++)
        if (eng.scenes[(size_t)s].inTime <= t && t < eng.scenes[(size_t)s].outTime)
            found = s;
    return found;
}

int TargetScene()
{
    if (ui.activeScene >= 0 && ui.activeScene < (int)eng.scenes.size())
        return ui.activeScene;
    return SceneAt(ui.playhead);
}

void Say(const std::string& text, float seconds)
{
    ui.statusText = text;
    ui.statusSeconds = seconds;
}

bool ZoomToSelection()
{
    float lo = 0.0f, hi = 0.0f;
    bool any = false;
    auto take = [&](int i) {
        if (i < 0 || i >= (int)eng.events.size())
            return;
        const SyncEvent& ev = eng.events[(size_t)i];
        const float a = ev.time - ev.syncOffset, b = a + std::max(ev.duration, 0.0f);
        if (!std::isfinite(a) || !std::isfinite(b))
            return;
        lo = any ? std::min(lo, a) : a;
        hi = any ? std::max(hi, b) : b;
        any = true;
    };
    if (ui.selectedEvents.empty())
        for (int i = 0; i < (int)eng.events.size(); i++)
            take(i);
    else
        for (int i : ui.selectedEvents)
            take(i);
    if (!any)
        return false;
    const float length = TimelineLength();
    // A tenth of the span as margin on each side, at least half a second shown.
    const float span = std::max(hi - lo, 0.0f);
    const float pad = std::max(span * 0.1f, 0.25f);
    ui.viewSpan = std::clamp(span + 2.0f * pad, 0.5f, std::max(0.5f, length));
    ui.viewStart = std::clamp(lo - pad, 0.0f, std::max(0.0f, length - ui.viewSpan));
    return true;
}

} // namespace Commands
