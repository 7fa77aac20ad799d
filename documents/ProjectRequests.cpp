/*
 * Decides whether starting a new project or opening another goes ahead at once, waits for an
 * answer about unsaved changes, or is refused. A waiting request lives only in ui.unsavedConfirm,
 * ui.pendingOpenPath and ui.quitPending. Save and Discard both end in ContinuePendingRequest,
 * which reads those fields to tell quit, New and open apart, while Close clears them. Running work
 * is tested before unsaved changes, so neither request raises the question while a job or an
 * export runs.
 */
#include "documents/ProjectRequests.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/BusTemplates.h"
#include "documents/NewProject.h"
#include "documents/OpenProject.h"
#include "documents/ProjectSave.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/ShellServices.h"
#include "model/UIState.h"

static constexpr const char* kWaitForWork = "Wait for the current export or build to finish";

// A job or an export owns the session: say so on the status line only (no
// note) and refuse.
static bool RefuseWhileWorking()
{
    if (!ui.busyRunning.load() && !ui.exportRunning)
        return false;
    ui.statusText = kWaitForWork;
    ui.statusSeconds = 3.0f;
    return true;
}

bool SessionIsEmpty()
{
    return eng.events.empty() && ui.projectPath.empty() && eng.scenes.empty() && ui.videoPath.empty() &&
           !ui.opticalValid && ui.optical.frames.empty() && ui.optical.events.empty() && ui.traceCandidates.empty();
}

bool RequestNewProject()
{
    if (RefuseWhileWorking())
        return false;
    if (!ui.projectModified || SessionIsEmpty()) {
        DoNewProject();
        return true;
    }
    // ContinuePendingRequest takes an empty path to mean New, so a path left by an earlier open
    // request must not survive here.
    ui.pendingOpenPath.clear();
    ui.unsavedConfirm = 1;
    return true;
}

bool RequestOpenProject(const std::string& path)
{
    if (path.empty())
        return false;
    if (RefuseWhileWorking())
        return false;
    if (!ui.projectModified || SessionIsEmpty())
        return DoOpenProjectAtPath(path, "", false);
    ui.pendingOpenPath = path;
    ui.unsavedConfirm = 1;
    return true;
}

void ApplyNewProjectLayout()
{
    eng.trackLayout = TrackLayout();
    for (int b = 0; b < eng.trackLayout.busCount && b < TrackLayout::kMaxBuses; b++)
        mixer.busTargetLUFS[b] = eng.trackLayout.buses[b].targetLUFS;
    if (g_defaultBusTemplate.empty())
        return;
    for (const BusTemplate& t : g_busTemplates) {
        if (t.name != g_defaultBusTemplate)
            continue;
        // The template marks the project modified; a new project's layout
        // is not an unsaved change.
        const bool wasModified = ui.projectModified;
        g_lastAppliedBusTemplate = t.name;
        ApplyBusTemplate(t);
        ui.projectModified = wasModified;
        return;
    }
}

void ContinuePendingRequest()
{
    // Quit is tested first: the path may be empty then too, and the request would otherwise be
    // carried out as New. Both flags are down before the hook runs.
    if (ui.quitPending) {
        ui.quitPending = false;
        ui.unsavedConfirm = 0;
        PrepareCleanExit();
        if (ui.quitHook)
            ui.quitHook();
        return;
    }
    if (ui.pendingOpenPath.empty()) {
        DoNewProject();
        return;
    }
    // A copy, because the pending path is cleared before the open begins.
    const std::string path = ui.pendingOpenPath;
    ui.pendingOpenPath.clear();
    ui.unsavedConfirm = 0;
    DoOpenProjectAtPath(path, "", false);
}

bool ConfirmUnsavedSave()
{
    std::string path = ui.projectPath;
    if (path.empty()) {
        path = BrowseProjectSavePath("Save Tarnwell Project");
        if (path.empty())
            return false;
    }
    if (!DoSaveProject(path)) {
        // Set after DoSaveProject has put its own reason on the status line, so this text and its
        // 8 seconds replace that one.
        StatusAttention("Save failed - your work is still open. Try Save As to another location.");
        ui.statusSeconds = 8.0f;
        return false;
    }
    ContinuePendingRequest();
    return true;
}

void ConfirmUnsavedDiscard()
{
    ContinuePendingRequest();
}

void ConfirmUnsavedClose()
{
    ui.unsavedConfirm = 0;
    ui.quitPending = false;
    ui.pendingOpenPath.clear();
}
