/*
 * Returns the process-wide session, held in globals such as eng, ui, mixer and video, to a known
 * state between tests, and checks the mixer's cached blocks for writes that were not recorded. The
 * reset stops background work first, then clears the data that work could touch, and checks the
 * blocks just before it drops them. The same two checks run from a googletest listener when a test
 * ends, so a fault is charged to the test that caused it. Shared lists are changed under their
 * owner's mutex, and the checks take the cache mutex themselves.
 */
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipRecache.h"
#include "audio/output/ReverbUnit.h"
#include "audio/generators/FillRepick.h"
#include "audio/generators/ScatterJobs.h"
#include "conform/ConformIntake.h"
#include "conform/ConformJob.h"
#include "ui/picture/PictureIntake.h"
#include "conform/ConformView.h"
#include "conform/reconform/ReconformJob.h"
#include "export/ExportProgress.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/PictureOutput.h"
#include "picture/PictureStatus.h"
#include "picture/VideoPlayer.h"
#include "ui/window/TransportBar.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

void ResetSessionForTest()
{
    // A job left running by an earlier test would write into the fresh session.
    ui.StopBusyWork();
    // Each of these jobs is stopped before its hooks are cleared, so that a job still under way
    // does not meet a hook changed beneath it.
    StopClipRecache();
    g_clipRecache.beforeRender = nullptr;
    StopFillRepick();
    StopScatterJobs();
    g_scatterJobs.resimulate = nullptr;
    g_scatterJobs.beforeRender = nullptr;
    g_fillRepick.pick = nullptr;
    ui.fillRepick = UIState::FillRepickMemo();
    // The history goes along with the session, so an undo in the next test cannot bring back
    // events of the previous one.
    ClearUndoHistory();
    // Every step a test takes also proves that no write went unmarked.
    g_undoCheckMarks = true;
    // Every gain set from a block's kept overview peak, and every block a
    // test leaves behind, also proves that its overview was stamped.
    g_checkOverviewMax = true;

    eng.events.clear();
    {
        // The inner scope releases the results lock right after the clear, so it is not held
        // through the rest of the reset.
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        eng.results.clear();
    }
    eng.scenes.clear();
    eng.userShapes.clear();
    eng.bannedFiles.clear();
    eng.bannedFileIds.clear();
    eng.conformHistory.clear();
    eng.pictureEdl.clear();
    // Assigning a default-constructed value also resets members added to the type later, which a
    // list of single fields would miss. The same form is used below for the other records replaced
    // as a whole.
    eng.trackLayout = TrackLayout();
    eng.exportEQ = false;
    eng.exportEQDecided = false;
    // Equals the view span of 30 s set further down with a view start of 0, so a fresh timeline
    // shows the whole session.
    eng.totalDuration = 30.0f;
    eng.built = false;
    eng.mixGeneration = 0;

    ui.playhead = 0.0f;
    ui.selectedEvents.clear();
    // Indices go back to -1 for "none", because 0 would name the first entry.
    ui.selectionAnchor = -1;
    ui.secondaryEvent = -1;
    ui.selectionChanged = false;
    ui.linkedGroups.clear();
    // Text buffers are emptied by their first byte alone; the bytes behind it keep their old
    // content, so they must be read as terminated strings.
    ui.libraryNameRequest[0] = 0;
    ui.libraryNameRequested = false;
    ui.libTriggerSave = false;
    ui.paletteSaveMode = false;
    ui.varSelection.clear();
    ui.varOutputFolder.clear();
    ui.varName[0] = 0;
    ui.varRequest = false;
    ui.varFirstPath.clear();
    ui.varWrittenCount = 0;
    ui.varRefusal.clear();
    ui.librarySelection.clear();
    ui.libAnchor = -1;
    ui.libRenameIndex = -1;
    ui.libRenameBuf[0] = 0;
    ui.libRenameFocus = false;
    ui.pendingBuild = BuildRequest::None;
    ui.pendingBuildEvent = -1;
    ui.pendingBuildEvents.clear();
    ui.pendingRecacheEvent = -1;
    ui.pendingEventRemoval = -1;
    ui.droppedAudioPaths.clear();
    ui.dropOptionHeld = false;
    ui.libraryDropHover = false;
    ui.bedDropHover = false;
    ui.externalDragScene = -1;
    // Times and spans that may be unset use -1, since 0 s is a real position on the timeline.
    ui.activeSceneSpan[0] = ui.activeSceneSpan[1] = -1.0f;
    ui.sceneZoomSavedView[0] = ui.sceneZoomSavedView[1] = -1.0f;
    ui.workAreaHandleDrag = 0;
    ui.sceneBackgroundFor = -1;
    ui.needsAudioUpdate = false;
    ui.pendingCacheRebuild.store(false);
    ui.busyRunning.store(false);
    ui.busyCancel.store(false);
    // A completion still waiting is dropped without being run: it belongs to the session just
    // cleared. A test that needs its effect calls FinishBusyJobForTest before the reset.
    ui.busyCompletion = nullptr;
    ui.buildCachingShown = false;
    ui.buildCastingShown = false;
    ui.lockAllAfterBuild = false;
    ui.busyEventsDone.store(0);
    ui.busyEventsTotal.store(0);
    ui.workAreaIn = -1.0f;
    ui.workAreaOut = -1.0f;
    ui.activeScene = -1;
    for (bool& shown : ui.busShown)
        shown = true;
    ui.trackScrollY = 0.0f;
    ui.audioFocusOn = false;
    ui.audioFocusEvents.clear();
    ui.auditionLayer = -1;
    ui.doneText.clear();
    ui.projectPath.clear();
    ui.exportRunning = false;
    ui.exportDone = false;
    ui.exportProgress = 0.0f;
    ui.exportStatus[0] = 0;
    ui.exportTitleText.clear();
    ui.exportCancellable = false;
    ui.exportFailed = false;
    ui.exportCompletion = nullptr;
    g_exportCancel = false;
    g_exportClipsDone = 0;
    g_exportClipsTotal = 0;
    g_exportPastCancel = false;
    // Both conform workers stop before their records are reset.
    ConformStopJob();
    ConformStopPrepare();
    g_conformJob.state = 0;
    g_conformJob.progress = 0.0f;
    g_conformJob.phase = 0;
    g_conformJob.cancel = false;
    g_conformJob.map = PictureConform::ConformMap();
    g_conformJob.message.clear();
    g_conformJob.currentUnreadable = false;
    g_conformJob.newEdl.clear();
    g_conformJob.edlNote.clear();
    ui.traceRunning = false;
    ui.statusText.clear();
    ui.attentionText.clear();
    ui.statusSeconds = 0.0f;
    ui.notes.clear();
    ui.lastMirroredStatus.clear();
    ui.activityListOpen = false;
    ui.revealAnchor = false;
    ui.keywordFocusRequest = false;
    ui.missingSourceRows.clear();
    ui.projectModified = false;
    ui.projectDescription.clear();
    ui.quitPending = false;
    ui.closeVideoRequest = false;
    ui.keepOpticalOnClose = false;
    ui.videoLoadRequest = UIState::VideoLoadRequest();
    ui.optical = PictureTrace();
    ui.tracePrevFrame = VideoAnalyzerPrevFrame();
    ui.pictureTraceMode = 0;
    ui.pendingRetune = false;
    ui.opticalDetail = 0.35f;
    ui.traceKeepAbove = true;
    ui.videoPath.clear();
    ui.pictureSwapPath.clear();
    ui.pictureSwapStart = 0.0f;
    ui.openFileDialog = nullptr;
    g_pictureUndoSwap = false;
    ui.videoLoadState = 0;
    ui.videoLoadPath.clear();
    ui.opticalTried = false;
    g_conformPrepare.state = 0;
    g_conformPrepare.cancel = false;
    g_conformPrepare.path.clear();
    g_conformPending = ConformPending();
    g_conformChangeList.clear();
    g_conformSwapPending = false;
    g_conformView = ConformView();
    PictureIntake::ResetForTests();
    ui.pendingReconformPath.clear();
    // The ready flag falls before the session and plan it announces are replaced, so code that
    // looks at the flag first does not take up a half-reset pair.
    g_reconformReady.store(false);
    g_reconformSession = AafImportSession();
    g_reconformPlan = ReconformPlan();
    g_reconformName.clear();

    // The queue names events that were cleared above, so it must be emptied before the next test
    // adds events at the same places.
    CancelPendingEventCache();
    sfxLib.libraries.clear();
    // A test that loaded a real movie leaves no decoder or loader behind.
    VideoStopLoad();
    // The loader is stopped first so it cannot deliver a movie after the close, and the player is
    // closed before it is overwritten so that what it holds open is released.
    VideoClose(video);
    video = VideoPlayer();
    // Both checks need the old blocks, since they would pass trivially on an empty list. They lock
    // cacheMutex, which is not recursive, so they must stay outside the locked scope that follows.
    ExpectOverviewsStampedForTest();
    ExpectBlockIndexCoversForTest();
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.DropBlockIndexLocked(); // the next test's blocks are others
        // The blocks, their fades and their count are cleared under one hold of the lock, so no
        // other holder of it sees a list that disagrees with the rest.
        mixer.blocks.clear();
        mixer.blockFadeIn.clear();
        mixer.blockFadeOut.clear();
        mixer.missingSources.clear();
        mixer.blockCount = 0;
        mixer.soloBlock = -1;
    }
    // Build and transport settings the render cache reads.
    mixer.cacheReady = false;
    mixer.playing = false;
    mixer.playhead = 0;
    mixer.sampleRate = 48000;
    mixer.masterGain = 1.0f;
    mixer.sessionHeadroom = 1.0f;
    mixer.normalizeLUFS = true;
    mixer.evictDuringBuild = false;
    mixer.residencyWindow = 30.0f;
    mixer.liveBlocks = false;
    mixer.pagedStreaming = false;
    mixer.deconEQOn = false;
    mixer.deconBypass = false;
    for (auto& g : mixer.busGain)
        g = 1.0f;
    ui.projectSampleRate = 48000;
    ui.busyCancel = false;
    ui.pendingCacheRebuild = false;

    // The main window's command state.
    ui.pendingMenuTag = 0;
    ui.activeTab = 0;
    ui.viewStart = 0.0f;
    ui.viewSpan = 30.0f;
    ui.clipboard.Clear();
    ui.backgroundClipboard.clear();
    ui.backgroundSourceName.clear();
    ui.busTemplateName[0] = 0;
    ui.playing = false;
    ui.findOpen = false;
    ui.panViewOpen = ui.eqViewOpen = ui.keywordFocusRequest = false;
    ui.unsavedConfirm = 0;
    ui.drawMode = ui.drawModeViewSaved = ui.spaceMode = ui.eqMode = ui.eventsLaneExpanded = false;
    ui.timelineLaneMode = 0;
    ui.eventResizeIndex = -1;
    ui.eventMoveArmed = ui.eventMoveStarted = false;
    ui.eventPressTime = ui.eventGrabOffset = 0.0f;
    ui.bandActive = ui.bandInTracks = false;
    ui.bandStartX = ui.bandEndX = ui.bandStartY = ui.bandEndY = 0.0f;
    ui.weightStrokeActive = ui.intensityStrokeActive = ui.strokeUndoPushed = false;
    ui.strokeLastX = ui.strokeLastY = -1.0f;
    // An empty range is written with its low end above its high end. Growing it by minimum and
    // maximum from index 40 gives 40..40, with no special case for the first point.
    ui.strokeDirtyLo = 256;
    ui.strokeDirtyHi = -1;
    ui.strokeCurve = nullptr;
    ui.focusActive = false;
    ui.focusSelection.clear();
    ui.focusLatched = false;
    // Far enough in the past that the first nudge of a test does not look like the continuation of
    // an earlier one.
    ui.lastNudgeTime = -1.0e9;
    ui.sceneDrawArmed = false;
    ui.sceneRenameIndex = -1;
    ui.sceneRenameText[0] = '\0';
    ui.sceneRenameFocus = ui.sceneRenameIsNew = false;
    ui.sceneHighlight[0] = ui.sceneHighlight[1] = -1.0f;
    ui.newEventKeywords[0] = '\0';
    ui.newFillCurveMode = 0;
    ui.folderEditName.clear();
    ui.folderEditOpen = false;
    ui.opticalValid = false;
    ui.traceSource = 2;
    ui.traceCandidates.clear();
    ui.importedMarkerRows.clear();
    ui.traceSelCandidates.clear();
    ui.traceSelMarkers.clear();
    ui.traceFocusKind = ui.traceFocusIndex = -1;
    ui.tracePlaceCandidates.clear();
    ui.tracePlaceMarkers.clear();
    ui.tracePlaceRequest = false;
    ui.traceKeywords[0] = 0;
    ui.traceThread.Stop();
    ui.traceStopped = false;
    ui.tracePendingClear = false;
    ui.traceRefitRequest = false;
    ui.traceSavedView[0] = ui.traceSavedView[1] = ui.traceSavedView[2] = -1.0f;
    ui.traceMarkLast[0] = ui.traceMarkLast[1] = -1;
    ui.markerFilePath.clear();
    ui.markerImportArrived = false;
    ui.importedScenes.clear();
    ui.traceFramesRead = 0;
    ui.traceHoverEvent = ui.traceHoverMarker = -1;
    ui.traceBandBaseEvents.clear();
    ui.traceBandBaseMarkers.clear();
    ui.activityListOpen = false;
    ui.pictureOnExternalDisplay = false;
    eng.fps = 24.0f;

    // The monitoring mixer's controls and meters, and the picture output.
    for (int b = 0; b < AudioMixerState::kMaxBuses; b++) {
        mixer.busMute[b] = false;
        mixer.busSolo[b] = false;
        mixer.busReverbSend[b] = 0.2f;
        mixer.busMeter[b] = AudioMixerState::StripMeter();
    }
    mixer.masterMeter = AudioMixerState::StripMeter();
    mixer.masterMuted = false;
    mixer.monitorGain = 1.0f;
    mixer.monitorMuted = false;
    TransportBar::ResetForTests();
    mixer.refGain = 1.0f;
    mixer.refMuted = false;
    mixer.reverbMacro = 0.65f;
    // A test may run without a reverb unit. When there is one it is kept, and only its parameters
    // return to their defaults.
    if (mixer.reverbUnit)
        mixer.reverbUnit->params.Store(ReverbParams());
    ui.mixerPinned = false;
    ui.mixerFlashUntil = 0.0;
    ui.pictureOutputShown = false;
    ui.pictureDroppedAtShow = 0;
    ui.shownDisplayId = 0;
    ui.pictureRetryAt = 0.0;
    ui.pictureLost = false;
    ui.pictureCheckAt = 0.0;
    ui.pictureDisplayId = 0;
    ui.pictureEngineDisabled = false;
    ui.avSyncOffsetMs = 0.0f;
    g_pictureDisplays.clear();
    g_videoDockedSuspended = false;
    ui.pictureQuality = 0;
    video.volume = 1.0f;
    PE_SetStatus(PictureStatus());
}

// The three tables are emptied under one lock so that no alias or content key outlives the entry
// it leads to. ResetSessionForTest does not do this; a test that needs it must call it.
void ForgetKnownFilesForTest()
{
    FileResolver& r = GetFileResolver();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.entries.clear();
    r.aliases.clear();
    r.contentIndex.clear();
}

// Reports every stale block rather than only the first, as ADD_FAILURE does not end the function.
// The caller must not hold cacheMutex.
void ExpectOverviewsStampedForTest()
{
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    for (const CachedAudio& b : mixer.blocks)
        if (!b.OverviewMaxCurrent())
            ADD_FAILURE() << "block of result " << b.resultIndex << " (uid " << b.uid << ") keeps the overview peak "
                          << b.overviewMax << ", not its overview's";
}

void ExpectBlockIndexCoversForTest()
{
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    // Without an index there is nothing that could be out of date, so the check passes.
    const BlockIndex* index = mixer.blockIndex.get();
    if (!index)
        return;
    for (size_t i = 0; i < mixer.blocks.size(); i++) {
        const CachedAudio& b = mixer.blocks[i];
        // The span is worked out afresh from the block's present position and compared with where
        // the index has it filed. Only the first mismatch is reported.
        const BlockIndex::Span s = BlockIndex::SpanOf(b.start, b.nominalStart, b.duration, b.liveEdit);
        if (!index->Covers((int32_t)i, s)) {
            ADD_FAILURE() << "block " << i << " (uid " << b.uid << ") sounds over [" << s.lo << ", " << s.hi
                          << "] s, where the render's block index does not look for it: whatever moved it did not "
                             "note the move";
            return;
        }
    }
}

namespace {

// Googletest calls end handlers in reverse order of their appending, so failures added here are
// counted before the default printer reports the test's result.
struct SessionChecks : testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override
    {
        ExpectOverviewsStampedForTest();
        ExpectBlockIndexCoversForTest();
    }
};

} // namespace

// Googletest's listener list takes ownership on Append and deletes the object, so the caller must
// not.
testing::TestEventListener* NewSessionChecksForTest() { return new SessionChecks; }

void FinishBusyJobForTest()
{
    // Joining first means the worker has finished writing before its completion reads the outcome
    // on this thread.
    ui.busyWorker.Join();
    // Cleared before the completion runs; clearing it afterwards would mark a job started by that
    // completion as not running.
    ui.busyRunning = false;
    // Taken out first, as the busy step does: a completion may start the next job.
    std::function<void()> done = std::move(ui.busyCompletion);
    // A moved-from std::function has no specified content, so it is emptied explicitly.
    ui.busyCompletion = nullptr;
    if (done)
        done();
}
