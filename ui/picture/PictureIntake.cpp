/*
 * Takes a picture from a request to the live player, one pass per frame, with requests and
 * progress kept in ui and not passed between the steps. A drop on a movie that already has events
 * becomes a conform; other drops, load requests and undone picture steps go through one load at a
 * time. That load runs into a pending player, and the live one is replaced only when the load has
 * finished and no busy work or export runs. videoLoadState carries it across frames: 0 idle, 1
 * loading, 2 ready, 3 failed. The file's statics remember where the load came from, because the
 * request is already cleared when the load ends.
 */
#include "ui/picture/PictureIntake.h"

#include "audio/cache/AudioMixerState.h"
#include "conform/ConformJob.h"
#include "conform/ConformView.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/PictureServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PictureIntake {

Seams g_seams;

namespace {

// The running load came from a load request; it replaces the picture after a
// conform or an undo; it is the swap to a conformed version; the offset the
// picture gets.
bool s_videoLoadFromProject = false;
// Set for conform and undo loads. FinishLoad then drops the optical data, which a plain load
// request may keep.
bool s_videoLoadNewPicture = false;
bool s_videoLoadIsConform = false;
float s_videoLoadStartTime = 0.0f;

const char* kLoadingText = "Loading video\u2026";

// A null seam falls through to the real player call, here and in the wrappers below.
bool IntakeStart(const std::string& p) { return g_seams.start ? g_seams.start(p) : VideoStartLoad(p); }
int32_t IntakePoll() { return g_seams.poll ? g_seams.poll() : VideoPollLoad(); }
VideoPlayer& IntakePending() { return g_seams.pending ? g_seams.pending() : VideoPendingPlayer(); }
bool IntakeTake(VideoPlayer& live, VideoPlayer& pending)
{
    return g_seams.take ? g_seams.take(live, pending) : VideoTakePending(live, pending);
}
bool IntakeActivate(VideoPlayer& v) { return g_seams.activate ? g_seams.activate(v) : VideoActivate(v); }

void SetStatus(const std::string& text, float seconds)
{
    ui.statusText = text;
    ui.statusSeconds = seconds;
}

// A regular file this process can open for reading.
bool IntakeReadableFile(const std::string& path)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer. The type is then
    // checked on the open descriptor, so it belongs to the very file that was opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return ok;
}

// The analysis worker writes the trace state that closing or replacing the
// picture resets: it is told to stop and waited for first.
bool StopAnalysisForPicture()
{
    // Returns whether an analysis was cut short, so that callers can discard its partial optical
    // data even where they would otherwise keep it.
    const bool running = ui.traceRunning.load();
    if (running) {
        ui.busyCancel.store(true);
        ui.traceThread.cancel.store(true);
        // Blocks the calling thread in short sleeps. The second condition ends the wait when the
        // thread is gone but its flag is still set.
        while (ui.traceRunning.load() && ui.traceThread.Running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ui.traceThread.Join();
    } else if (!ui.busyRunning.load()) {
        ui.traceThread.Join();
    }
    return running;
}

void ResetOpticalData()
{
    ui.opticalValid.store(false);
    ui.optical.frames.clear();
    ui.optical.events.clear();
    ui.optical.maxCompositeEnergy = 0.0f;
    ui.optical.energyNorm = 1.0f;
    ui.optical.motionNorm = 1.0f;
}

void ResetTraceLists()
{
    ui.traceCandidates.clear();
    ui.traceSelCandidates.clear();
    ui.tracePlaceCandidates.clear();
    ui.traceFocusKind = -1;
    ui.traceFocusIndex = -1;
    // Only source 0 is deselected; another chosen source stays.
    if (ui.traceSource == 0)
        ui.traceSource = -1;
}

float ReferenceVolume() { return mixer.refMuted.Get() ? 0.0f : mixer.refGain.Get(); }

// A conform counts as busy from its job until its pending result is settled, which includes the
// load of the new picture.
bool ConformBusy() { return g_conformJob.state.load() != 0 || g_conformPending.valid; }

// A: the close request.
void CloseRequest()
{
    if (!ui.closeVideoRequest)
        return;
    ui.closeVideoRequest = false;
    // The keep flag serves one close only. It is overruled when an analysis had to be stopped,
    // since its data is incomplete.
    const bool keep = ui.keepOpticalOnClose;
    const bool wasRunning = StopAnalysisForPicture();
    if (!keep || wasRunning)
        ResetOpticalData();
    ui.keepOpticalOnClose = false;
    VideoClose(video);
    ui.videoPath.clear();
    ResetTraceLists();
    // Tab 1 is left only when neither optical data nor imported marker rows remain for it.
    if (ui.activeTab == 1 && !ui.opticalValid.load() && ui.importedMarkerRows.empty())
        ui.activeTab = 0;
}

// B: a dropped picture.
void DroppedPicture()
{
    if (ui.droppedVideoPath.empty())
        return;
    // The drop is refused, not queued. EDLs dropped along with it stay listed until DroppedEdls
    // can take them.
    if (ConformBusy()) {
        ui.droppedVideoPath.clear();
        SetStatus("A picture update is under way", 3.0f);
        return;
    }
    // With no movie, the same file again or no events there is nothing to conform, so the path
    // stays set and StartLoad picks it up in this same frame.
    if (!video.loaded || ui.videoPath.empty() || ui.videoPath == ui.droppedVideoPath || eng.events.empty())
        return; // loaded directly (D)
    ConformRequest r;
    r.oldPicture = ui.videoPath;
    r.newPicture = ui.droppedVideoPath;
    r.oldOffset = video.offset;
    r.edlPaths = ui.droppedEdlPaths;
    r.pictureEdl = eng.pictureEdl;
    // The kept change list is handed over once; left in place it would also be applied to the next
    // picture update.
    r.changeList = g_conformChangeList;
    g_conformChangeList.clear();
    ConformBegin(r);
    ui.droppedVideoPath.clear();
    ui.droppedEdlPaths.clear();
}

// C: dropped EDLs and change lists, kept for the next picture update.
void DroppedEdls()
{
    // EDLs dropped together with a directly loaded picture wait here until that load is over.
    // FinishLoad clears pictureEdl for a dropped picture, so an EDL stored earlier would be lost.
    if (ui.droppedEdlPaths.empty() || !ui.droppedVideoPath.empty() || ConformBusy() ||
        !ui.videoLoadRequest.path.empty() || ui.videoLoadState != 0)
        return;
    // Whole frames per second: 23.976 gives 24 and 29.97 gives 30; a rate of zero or less gives
    // 25.
    const int fps = eng.fps > 0.0f ? (int)std::lround(eng.fps) : 25;
    auto looksLike = g_seams.looksLikeChangeList ? g_seams.looksLikeChangeList : EdlConform::LooksLikeChangeList;
    auto parseChanges = g_seams.parseChangeList ? g_seams.parseChangeList : EdlConform::ParseChangeList;
    auto parseEdl = g_seams.parseEdl ? g_seams.parseEdl : EdlConform::Parse;
    for (const std::string& path : ui.droppedEdlPaths) {
        const std::string text = ConformReadText(path);
        const std::string name = PictureFingerprint::FileName(path);
        std::string error;
        if (!text.empty() && looksLike(text)) {
            std::vector<EdlConform::ChangeEvent> changes;
            if (!parseChanges(text, fps, true, changes, error)) {
                StatusAttention(name + ": " + error);
            } else if (video.loaded) {
                // The raw text is kept, not the parsed changes; parsing here only validates it and
                // supplies the count.
                g_conformChangeList = text;
                ui.statusText = "Change list kept (" + std::to_string(changes.size()) +
                                " changes) - drop the new picture to update to it";
            } else {
                StatusAttention("A change list belongs with a picture - load the picture first");
            }
            ui.statusSeconds = 6.0f;
            continue;
        }
        EdlConform::Edl edl;
        if (text.empty() || !parseEdl(text, fps, edl, error)) {
            StatusAttention(name + ": " + (text.empty() ? std::string("can't be read")
                                                        : "not an EDL or a change list (" + error + ")"));
            ui.statusSeconds = 6.0f;
        } else if (video.loaded) {
            // The step holds the picture part, so undo gives the previous EDL back.
            PushUndoSnapshot(CaptureSnapshot(true));
            eng.pictureEdl = text;
            char buf[160];
            std::snprintf(buf, sizeof(buf),
                          "EDL kept with the picture (%d event%s) - the next picture update is checked against it",
                          (int)edl.events.size(), edl.events.size() == 1 ? "" : "s");
            SetStatus(buf, 6.0f);
        } else {
            StatusAttention("An EDL belongs with a picture - load the picture first");
            ui.statusSeconds = 5.0f;
        }
    }
    ui.droppedEdlPaths.clear();
}

// An undo or redo across a picture step files the earlier picture's load.
void UndoSwapRequest()
{
    // The swap flag stays set until StartLoad consumes it, so a request already filed must not be
    // overwritten.
    if (!g_pictureUndoSwap || !ui.videoLoadRequest.path.empty())
        return;
    if (ui.pictureSwapPath.empty()) {
        // The step had no picture.
        g_pictureUndoSwap = false;
        if (video.loaded)
            ui.closeVideoRequest = true;
        return;
    }
    ui.videoLoadRequest.path = ui.pictureSwapPath;
    ui.videoLoadRequest.offset = ui.pictureSwapStart;
}

// D: starting a load.
void StartLoad()
{
    const bool dropWaiting = !ui.droppedVideoPath.empty();
    if (dropWaiting && !ui.videoLoadRequest.path.empty())
        ui.videoLoadRequest = UIState::VideoLoadRequest(); // the user's drop wins
    const bool requestWaiting = !ui.videoLoadRequest.path.empty();
    if (!requestWaiting && !dropWaiting)
        return;
    // A running load is only asked to stop, and the new request stays filed. Once the poll reports
    // the end, FinishLoad discards the result as superseded and sets state 0, and the next frame
    // starts the new load.
    if (ui.videoLoadState == 1)
        VideoCancelLoad();
    if (ui.videoLoadState != 0)
        return;
    s_videoLoadFromProject = requestWaiting;
    s_videoLoadNewPicture = requestWaiting && (g_conformSwapPending || g_pictureUndoSwap);
    s_videoLoadIsConform = requestWaiting && g_conformSwapPending;
    // Both flags are consumed before the file check. If the undo flag outlived an unreadable file,
    // the next frame would find pictureSwapPath empty and close the current picture.
    g_conformSwapPending = false;
    g_pictureUndoSwap = false;
    if (requestWaiting) {
        ui.videoLoadPath = ui.videoLoadRequest.path;
        s_videoLoadStartTime = ui.videoLoadRequest.offset;
        ui.videoLoadRequest = UIState::VideoLoadRequest();
        // An unreadable file ends the request with the state still 0 and the live picture
        // untouched; a waiting conform is told that the swap failed.
        if (!IntakeReadableFile(ui.videoLoadPath)) {
            if (ui.pictureSwapPath == ui.videoLoadPath)
                ui.pictureSwapPath.clear();
            ui.videoLoadPath.clear();
            if (s_videoLoadIsConform) {
                s_videoLoadIsConform = false;
                ConformOnPictureSwapped(false);
            }
            return;
        }
    } else {
        ui.videoLoadPath = ui.droppedVideoPath;
        ui.droppedVideoPath.clear();
        s_videoLoadStartTime = 0.0f;
        SetStatus(kLoadingText, 60.0f);
    }
    // Must come before the start: FinishLoad treats a cancel request as superseding, so a leftover
    // one would discard the new load.
    VideoResetLoadCancel();
    // A start that fails goes straight to 3, and FinishLoad reports it like a decoding failure.
    ui.videoLoadState = IntakeStart(ui.videoLoadPath) ? 1 : 3;
}

void RestoreReview()
{
    if (g_conformPending.valid)
        return;
    // The view already belongs to this picture; rebuilding it would be needless.
    if (g_conformView.valid && g_conformView.picturePath == ui.videoPath)
        return;
    g_conformView = ConformView();
    if (eng.conformHistory.empty() || ui.videoPath.empty())
        return;
    PictureConform::ConformMap map;
    double newOffset = 0.0, oldOffset = 0.0;
    if (!ConformFromHistory(eng.conformHistory.back(), map, newOffset, &oldOffset))
        return;
    // The last conform must have produced this file name at this offset, within a millisecond:
    // 10.0005 matches 10.0, 10.002 does not. The negated comparison also refuses a non-number.
    if (map.newMovie.file != PictureFingerprint::FileName(ui.videoPath) ||
        !(std::fabs(newOffset - (double)video.offset) <= 0.001))
        return;
    ConformBuildView(map, oldOffset, newOffset, ui.videoPath);
    // The user saw this review when the conform landed: no note again.
    g_conformView.dismissed = true;
    ConformRefreshCounts();
}

// E: finishing a load.
void FinishLoad()
{
    if (ui.videoLoadState == 1) {
        const int32_t s = IntakePoll();
        if (s >= 2)
            ui.videoLoadState = s;
    }
    // A finished load waits in state 2 or 3 while busy work or an export runs, so the live picture
    // is not swapped under them.
    if (ui.videoLoadState < 2 || ui.busyRunning.load() || ui.exportRunning.load())
        return;
    // A newer request or drop, or a cancel, makes this result unwanted even if it loaded well.
    const bool superseded =
        !ui.videoLoadRequest.path.empty() || !ui.droppedVideoPath.empty() || VideoLoadCancelRequested();
    bool loaded = ui.videoLoadState == 2;
    VideoPlayer& pending = IntakePending();
    // The undo's picture is settled either way: videoPath tells from here on.
    if (s_videoLoadFromProject && ui.pictureSwapPath == ui.videoLoadPath)
        ui.pictureSwapPath.clear();
    if (superseded) {
        // The device pointer is carried across the reset, which would otherwise wipe it from the
        // pending player.
        void* device = pending.device;
        VideoClose(pending);
        pending = VideoPlayer();
        pending.device = device;
        if (s_videoLoadIsConform) {
            s_videoLoadIsConform = false;
            // Dropping the pending conform ends ConformBusy, so later picture and EDL drops are
            // accepted again.
            g_conformPending = ConformPending();
        }
        ui.videoLoadState = 0;
        return;
    }
    if (loaded) {
        const bool wasRunning = StopAnalysisForPicture();
        // Optical data survives only a plain load request during which no analysis had to be
        // stopped. A drop, a conform or an undo clears it.
        if (!(s_videoLoadFromProject && !s_videoLoadNewPicture && !wasRunning))
            ResetOpticalData();
        loaded = IntakeTake(video, pending);
        if (loaded && !IntakeActivate(video)) {
            VideoClose(video);
            loaded = false;
        }
    }
    if (loaded) {
        VideoBeginRefAudio(video);
        // No preparation is started while the conform job is in state 1, or while one in state 1
        // already covers this path.
        if (!ui.videoLoadPath.empty() && g_conformJob.state.load() != 1 &&
            !(g_conformPrepare.state.load() == 1 && g_conformPrepare.path == ui.videoLoadPath))
            ConformPrepareCurrent(ui.videoLoadPath);
        // A requested load brings only its offset and leaves the timeline length, frame rate, view
        // and EDL alone. A dropped picture sets these anew.
        if (s_videoLoadFromProject) {
            SetPictureOffset(s_videoLoadStartTime);
            VideoSetVolume(video, ReferenceVolume());
            ui.videoPath = ui.videoLoadPath;
            ui.opticalTried = false;
            // Only the loading note is cleared; another message that came up meanwhile stays.
            if (ui.statusText == kLoadingText)
                SetStatus("", 0.0f);
        } else {
            VideoSetVolume(video, ReferenceVolume());
            ui.videoPath = ui.videoLoadPath;
            eng.pictureEdl.clear();
            ui.opticalTried = false;
            // The timeline only grows: 90 seconds with a 60 second movie at offset 0 stays 90.
            eng.totalDuration = std::max(eng.totalDuration, video.duration + video.offset);
            // A rate that is not a number or lies outside 1 to 240 becomes 24.
            eng.fps = (std::isfinite(video.fps) && video.fps >= 1.0f && video.fps <= 240.0f) ? video.fps : 24.0f;
            ui.playhead = 0.0f;
            ui.viewStart = 0.0f;
            ui.viewSpan = eng.totalDuration;
            ResetTraceLists();
            ui.tracePlaceMarkers.clear();
            ui.tracePlaceRequest = false;
            SetStatus("", 0.0f);
        }
        if (s_videoLoadIsConform) {
            s_videoLoadIsConform = false;
            ConformOnPictureSwapped(true);
        } else {
            // Runs after videoPath and the offset are set, because it compares both with the
            // conform history.
            RestoreReview();
        }
    } else {
        StatusAttention(s_videoLoadFromProject ? "Couldn't decode the project's video - use an H.264 .mp4 proxy."
                                               : "Couldn't decode this video - use an H.264 .mp4 proxy.");
        ui.statusSeconds = 8.0f;
        if (s_videoLoadIsConform) {
            s_videoLoadIsConform = false;
            ConformOnPictureSwapped(false);
        }
    }
    ui.videoLoadState = 0;
}

} // namespace

void Run()
{
    // The order matters. An undo's close or load request is handled in the same frame.
    // DroppedPicture takes conform drops away before StartLoad would load them directly, and
    // DroppedEdls must still see a waiting picture drop so that it holds back.
    UndoSwapRequest();
    CloseRequest();
    DroppedPicture();
    DroppedEdls();
    StartLoad();
    FinishLoad();
}

int32_t LoadState() { return ui.videoLoadState; }
// Keeps the last path after a load ends, so it names a running load only while LoadState is not 0.
const std::string& LoadPath() { return ui.videoLoadPath; }

void ResetForTests()
{
    // Only this file's own state is reset; ui and the conform globals keep theirs.
    s_videoLoadFromProject = s_videoLoadNewPicture = s_videoLoadIsConform = false;
    s_videoLoadStartTime = 0.0f;
    g_seams = Seams();
}

} // namespace PictureIntake
