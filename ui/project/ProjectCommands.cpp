/*
 * Carries out the main window's project commands by settling on a path, through a panel where
 * needed, and handing it to the save and request functions. Quitting is spread over frames:
 * QuitFrame turns a request into a wait, a quit or a question, and a later call picks up the
 * native sheet's answer. A successful export raises the held request again through ExportLanded.
 */
#include "ui/project/ProjectCommands.h"

#include "documents/ProjectRequests.h"
#include "documents/ProjectSave.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "ui/project/ProjectLauncher.h"
#include "ui/project/StartupSteps.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <utility>

namespace ProjectCommands {

namespace {

constexpr const char* kSaveTitle = "Save Tarnwell Project";

// The name the native question shows: the project's stem, else "Untitled".
std::string DocumentName()
{
    const std::string name = Launcher::DisplayName(ui.projectPath);
    return name.empty() ? std::string("Untitled") : name;
}

} // namespace

void ReleaseInputAfterPanel()
{
    // Without a context there is no input to reset, and the ImGui calls below would have nothing
    // to work on.
    if (!ImGui::GetCurrentContext())
        return;
    ImGui::SetActiveID(0, nullptr);
    ImGuiIO& io = ImGui::GetIO();
    io.ClearInputKeys();
    io.ClearInputCharacters();
    io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
}

void Save()
{
    if (!ui.saveFileDialog)
        return;
    // An unmodified project that has a path is still written again; an unmodified one without a
    // path is skipped only while it has no events.
    const bool nothingNew = !ui.projectModified && ui.projectPath.empty() && eng.events.empty();
    if (nothingNew || (ui.projectModified && SessionIsEmpty()))
        return;
    const std::string path = ui.projectPath.empty() ? BrowseProjectSavePath(kSaveTitle) : ui.projectPath;
    if (!path.empty())
        DoSaveProject(path); // it reports success and failure itself
    // Runs after a cancelled panel too, since that also took the key-up events.
    ReleaseInputAfterPanel();
}

void SaveAs()
{
    if (!ui.saveFileDialog)
        return;
    const std::string path = BrowseProjectSavePath("Save Tarnwell Project As");
    if (!path.empty())
        DoSaveProject(path);
    ReleaseInputAfterPanel();
}

void NewProject() { RequestNewProject(); }

void Open()
{
    if (!ui.openFileDialog)
        return;
    const std::string path = ui.openFileDialog("Open Tarnwell Project", "twproj");
    ReleaseInputAfterPanel();
    RequestOpenProject(path); // an empty path (cancelled) does nothing
}

void OpenRecent(int n)
{
    if (n < 0 || n >= (int)ui.recentProjects.size())
        return; // the list shrank since the menu was built
    // A copy, so the path stays valid whatever the request does to the list.
    const std::string path = ui.recentProjects[(size_t)n];
    RequestOpenProject(path);
}

void QuitNow()
{
    // Tested before the clean-exit steps, so a process that cannot quit is not shut down halfway.
    if (!ui.quitHook)
        return;
    PrepareCleanExit();
    ui.quitHook();
}

void QuitFrame()
{
    if (ui.quitRequested) {
        // Cleared first, so one request is handled once. A running export goes before the question
        // about unsaved work.
        ui.quitRequested = false;
        if (ui.exportRunning) {
            ui.quitAfterExport = true;
            ui.statusText = "Finishing export - Tarnwell will close when it is done";
            ui.statusSeconds = 6.0f;
        } else if (!ui.projectModified || SessionIsEmpty()) {
            QuitNow();
        } else if (!ui.saveChangesSheetHook) {
            ui.unsavedConfirm = 1;
            ui.quitPending = true;
        } else if (!ui.saveSheetPending) {
            ui.saveSheetPending = true;
            // Reset before the sheet is shown, so an old answer cannot settle the new question. A
            // further quit request while the sheet is up is dropped.
            ui.saveSheetAnswer.store(-1);
            ui.saveChangesSheetHook(DocumentName());
        }
    }
    // The exchange takes an answer exactly once; -1 means none yet. Values other than 0 and 1 just
    // end the wait, and the session stays open.
    const int32_t answer = ui.saveSheetAnswer.exchange(-1);
    if (answer < 0)
        return;
    ui.saveSheetPending = false;
    if (answer == 1) {
        QuitNow();
    } else if (answer == 0) {
        // The question's own Save: the project's path or the save panel's,
        // a failure said for 8 s; on success the held quit goes ahead.
        ui.quitPending = true;
        if (!ConfirmUnsavedSave())
            ui.quitPending = false;
    }
}

void ExportLanded(bool succeeded)
{
    if (!ui.quitAfterExport)
        return;
    ui.quitAfterExport = false;
    // Raises the request instead of quitting directly, so QuitFrame checks again for changes made
    // during the export.
    if (succeeded)
        ui.quitRequested = true;
}

void TakeWaitingProject()
{
    if (ui.pendingOpenPath.empty() || ui.unsavedConfirm == 1 || !Startup::g_userContentReady ||
        ui.busyRunning.load() || ui.exportRunning)
        return;
    // Emptied before the request, so the path is asked for once; while a condition above holds, it
    // stays waiting.
    const std::string path = std::exchange(ui.pendingOpenPath, std::string());
    RequestOpenProject(path);
}

} // namespace ProjectCommands
