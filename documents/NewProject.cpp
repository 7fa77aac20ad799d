/*
 * Brings the session back to blank in two layers. ResetSessionViews clears what the user was
 * doing: playback, history, clipboard, selection, view and pending requests. DoNewProject runs it
 * first, then empties the engine's document data, drops the movie and its trace, and restores the
 * default duration, rate and gains. Both work on the shared ui, eng and mixer objects, so the
 * order matters where one value is derived from another, as the visible span is from the duration.
 */
#include "documents/NewProject.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipWaveform.h"
#include "documents/ProjectLocks.h"
#include "documents/ProjectRequests.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/PictureServices.h"
#include "model/UIState.h"
#include "model/Undo.h"

#include <mutex>

void ResetSessionViews()
{
    // The trace worker writes the analysis that both callers replace next: it
    // stops first. A Clear still waiting on it belonged to the old analysis.
    StopPictureTraceWorker();
    ui.tracePendingClear = false;
    // A Stop pressed in the old session was about its movie, not the next one.
    ui.traceStopped = false;
    ui.playing = false;
    mixer.playing = false;
    mixer.ClearCache();
    ClearUndoHistory();
    ui.clipboard.Clear();
    ui.backgroundClipboard.clear();
    ui.backgroundSourceName.clear();
    ui.fillRepick = UIState::FillRepickMemo();

    ui.selectedEvents.clear();
    // Indices go to -1 because 0 is a valid index and would point at the first event or scene.
    ui.selectionAnchor = -1;
    ui.secondaryEvent = -1;
    ui.selectionChanged = true;
    ui.playhead = 0.0f;
    ui.viewStart = 0.0f;
    // Takes the duration of this moment. An open calls this after the document is loaded, so the
    // span fits the new project; DoNewProject changes the duration afterwards and therefore sets
    // the span again.
    ui.viewSpan = eng.totalDuration;
    ui.activeScene = -1;
    ui.activeSceneSpan[0] = ui.activeSceneSpan[1] = -1.0f;
    ui.sceneRenameIndex = -1;
    ui.sceneZoomSavedView[0] = ui.sceneZoomSavedView[1] = -1.0f;
    ui.sceneBackgroundFor = -1;
    ui.pendingBuild = BuildRequest::None;
    ui.pendingBuildEvent = -1;
    ui.pendingBuildEvents.clear();
    ui.pendingRecacheEvent = -1;
    ui.pendingEventRemoval = -1;
    ui.focusActive = false;
    ui.focusSelection.clear();

    // The views' transient state: modes, trace review rows and indices, drags.
    ui.drawMode = false;
    ui.drawModeViewSaved = false;
    ui.timelineLaneMode = 0;
    ui.importedMarkerRows.clear();
    ui.importedScenes.clear();
    ui.markerFilePath.clear();
    ui.traceKeywords[0] = 0;
    // The new session's timeline is its own: nothing to restore into it.
    ui.traceSavedView[0] = ui.traceSavedView[1] = ui.traceSavedView[2] = -1.0f;
    ui.traceCandidates.clear();
    ui.traceSelCandidates.clear();
    ui.traceSelMarkers.clear();
    ui.tracePlaceCandidates.clear();
    ui.tracePlaceMarkers.clear();
    ui.tracePlaceRequest = false;
    ui.traceSource = -1;
    ui.traceFocusKind = -1;
    ui.traceFocusIndex = -1;
    ui.folderEditOpen = false;
    ResetTimelineDrag();
}

void DoNewProject()
{
    if (ui.busyRunning.load() || ui.exportRunning) {
        ui.statusText = "Wait for the current export or build to finish";
        ui.statusSeconds = 3.0f;
        return;
    }
    ResetSessionViews();

    eng.events.clear();
    {
        // The list and its separate count change under one lock, so code holding the lock can't
        // find an old count beside an empty list.
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        eng.results.clear();
        eng.resultCount.store(0);
    }
    eng.built = false;
    eng.userShapes.clear();
    {
        std::lock_guard<std::mutex> lock(eng.banMutex);
        eng.bannedFiles.clear();
        eng.bannedFileIds.clear();
    }
    eng.scenes.clear();
    eng.conformHistory.clear();
    eng.pictureEdl.clear();

    // The picture trace belongs to the movie of the old session.
    ui.opticalValid = false;
    ui.optical = PictureTrace();
    ui.opticalDetail = 0.35f;
    ui.traceKeepAbove = true;
    if (PictureLoaded()) {
        // The movie is closed by request, not here. The keep flag is false because its trace has
        // just been emptied; an open sets the flag to true to protect the trace it loaded.
        ui.closeVideoRequest = true;
        ui.keepOpticalOnClose = false;
    }
    // A default request replaces one that may still be waiting, so the old session's movie doesn't
    // load into the new one.
    ui.videoLoadRequest = UIState::VideoLoadRequest();
    ui.videoPath.clear();

    eng.totalDuration = 30.0f;
    eng.fps = 24.0f;
    eng.startTC = 0.0f;
    eng.exportEQ = false;
    eng.exportEQDecided = false;

    // The reset cleared the cache while the old results still existed; this pass runs after they
    // are gone.
    mixer.ClearCache();
    mixer.masterGain = 1.0f;
    mixer.refGain = 1.0f;
    for (auto& g : mixer.busGain)
        g = 1.0f;
    ApplyNewProjectLayout();

    // Repeats the reset's assignment now that the duration is 30 s; without it the view would keep
    // the old project's length.
    ui.viewSpan = eng.totalDuration;
    ui.workAreaIn = -1.0f;
    ui.workAreaOut = -1.0f;
    ui.sceneHighlight[0] = ui.sceneHighlight[1] = -1.0f;
    ui.unsavedConfirm = 0;
    ui.quitPending = false;

    ReleaseHeldLock();
    RemoveUntitledRecovery();
    if (!ui.recoveryOfferProject.empty())
        ui.recoveryOfferPath.clear();
    ui.projectModified = false;
    ui.secondsSinceSave = 0.0;
    ui.projectPath.clear();
    ui.projectDescription.clear();
    ui.projectChanged = true;
    StatusDone("New project");
    ui.statusSeconds = 2.0f;
    ClearClipWaveforms();
}
