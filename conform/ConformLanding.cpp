#include "conform/ConformLanding.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CacheSync.h"
#include "conform/ConformApply.h"
#include "conform/ConformFit.h"
#include "conform/ConformHistory.h"
#include "conform/ConformJob.h"
#include "conform/ConformView.h"
#include "conform/PictureFingerprint.h"
#include "documents/ProjectSave.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/InspectorServices.h"
#include "model/MainWindowHooks.h"
#include "model/PictureServices.h"
#include "model/RenderCacheServices.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "platform/Files.h"
#include "platform/NumConv.h"
#include "platform/Seams.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

ConformPending g_conformPending;
bool g_conformSwapPending = false;
double g_conformLastLockedMs = 0.0;
double g_conformLastResyncMs = 0.0;

namespace {

bool LandingWaits() { return ui.busyRunning.load() || ui.exportRunning.load(); }

void LandingStatus(const std::string& text, float seconds)
{
    ui.statusText = text;
    ui.statusSeconds = seconds;
}

void LandingAttention(const std::string& text, float seconds)
{
    StatusAttention(text);
    ui.statusSeconds = seconds;
}

// The local time now through the clock seam, in strftime's format.
std::string LandingLocalTime(const char* format)
{
    const time_t t = Num::ClampToInt<time_t>(std::floor(Seams::WallSeconds()), 0, INT32_MAX * 64LL);
    struct tm local {};
    char buf[32] = {};
    if (localtime_r(&t, &local))
        std::strftime(buf, sizeof buf, format, &local);
    return buf;
}

void LandingStopPlayback()
{
    ui.playing = false;
    mixer.playing.store(false, std::memory_order_relaxed);
    if (video.loaded)
        VideoPause(video);
}

std::string LandingStatusText(const ConformPending& p, const ConformApplyResult& r)
{
    std::string text = g_conformView.summary;
    if (r.scenesSplit > 0)
        text += " - " + std::to_string(r.scenesSplit) +
                (r.scenesSplit == 1 ? " scene split by the cut" : " scenes split by the cut");
    if (!p.offsetNote.empty())
        text += " - " + p.offsetNote;
    for (const std::string& w : p.map.stats.warnings)
        text += " (" + w + ")";
    if (!p.edlNote.empty())
        text += " - " + p.edlNote;
    return text;
}

} // namespace

void ConformSwapPicture(const std::string& path, float start)
{
    ui.pictureSwapPath = path;
    ui.pictureSwapStart = start;
    ui.videoLoadRequest.path = path;
    ui.videoLoadRequest.offset = start;
    g_conformSwapPending = true;
}

void ConformWriteSnapshot(const std::string& picturePath, float pictureStart)
{
    if (ui.projectPath.empty())
        return;
    const std::filesystem::path project(ui.projectPath);
    const std::string folder = (project.parent_path() / "Backups").string();
    Files::MakeDirs(folder); // a failure shows as a failed save, which is ignored
    const std::string file =
        Files::Join(folder, project.stem().string() + ".pre-conform-" + LandingLocalTime("%Y%m%d-%H%M") + ".twproj");
    ProjectSaveParams p = LiveProjectSaveParams();
    p.videoPath = picturePath;
    p.videoStartTime = pictureStart;
    // The snapshot names the audio where it is: collecting would copy every
    // source into Backups on the UI thread at each conform.
    p.collectAudio = false;
    p.collectInBackground = false;
    SaveProject(file, p, nullptr, nullptr);
}

void ConformPushUndo(const std::string& picturePath, double pictureStart)
{
    UndoSnapshot s = CaptureSnapshot(true);
    s.picturePath = picturePath;
    s.pictureStart = (float)pictureStart;
    PushUndoSnapshot(std::move(s));
}

void ConformTakeFinishedJob()
{
    ConformJob& job = g_conformJob;
    if (job.state.load() != ConformJob::Finished || LandingWaits())
        return;
    job.thread.Join();
    job.state.store(ConformJob::Idle);

    const bool open = PictureLoaded() && !ui.videoPath.empty();
    if (!open || ui.videoPath != job.oldPath ||
        !(std::fabs((double)PictureOffset() - (double)(float)job.oldOffset) <= 0.0001)) {
        LandingAttention("The picture changed while it was being matched - nothing changed", 5.0f);
        return;
    }
    if (job.cancel.load()) {
        LandingStatus("Conform stopped - nothing changed", 4.0f);
        return;
    }
    if (job.currentUnreadable) {
        LandingAttention("To conform, the current picture is needed once: " +
                             PictureFingerprint::FileName(job.oldPath) + " can't be found - nothing changed",
                         10.0f);
        return;
    }
    if (!job.message.empty()) {
        LandingAttention(PictureFingerprint::FileName(job.newPath) + ": " + job.message + " - nothing changed", 8.0f);
        return;
    }
    const int32_t status = job.map.status;
    if (status == PictureConform::ConformMap::FrameRateMismatch || status == PictureConform::ConformMap::TooShort) {
        LandingAttention(job.map.message + " - nothing changed", 8.0f);
        return;
    }
    if (status != PictureConform::ConformMap::Ok && status != PictureConform::ConformMap::NotANewVersion)
        return; // cancelled inside the match: said nothing then, says nothing now

    LandingStopPlayback();
    ConformPending p;
    p.valid = true;
    p.kind = status == PictureConform::ConformMap::NotANewVersion ? ConformPending::PictureReplaced
             : job.map.Identity()                                  ? ConformPending::PictureUnchanged
                                                                   : ConformPending::Conformed;
    p.map = job.map;
    p.oldPath = job.oldPath;
    p.newPicture = job.newPath;
    p.newEdl = job.newEdl;
    p.edlNote = job.edlNote;
    p.oldOffset = job.oldOffset;
    if (p.kind == ConformPending::PictureReplaced) {
        p.newOffset = p.oldOffset;
    } else {
        p.newOffset = ConformNewOffset(job.map, p.oldOffset, p.offsetNote);
        if (p.kind == ConformPending::PictureUnchanged && std::fabs(p.newOffset - p.oldOffset) > 1e-6)
            p.kind = ConformPending::Conformed;
    }
    g_conformPending = std::move(p);
    ConformSwapPicture(g_conformPending.newPicture, (float)g_conformPending.newOffset);
    LandingStatus("Putting up the new picture\u2026", 30.0f);
}

void ConformOnPictureSwapped(bool loaded)
{
    if (!g_conformPending.valid)
        return;
    if (loaded && LandingWaits()) {
        g_conformPending.deferred = true;
        return;
    }
    ConformPending p = std::move(g_conformPending);
    g_conformPending = ConformPending();

    if (!loaded) {
        LandingAttention(PictureFingerprint::FileName(p.newPicture) + " can't be played here - nothing changed", 8.0f);
        // That load lands nothing: no conform is pending any more.
        if (!PictureLoaded())
            ConformSwapPicture(p.oldPath, (float)p.oldOffset);
        return;
    }

    // Both record the old picture, which the new one has just replaced.
    ConformWriteSnapshot(p.oldPath, (float)p.oldOffset);
    ConformPushUndo(p.oldPath, p.oldOffset);

    if (p.kind != ConformPending::Conformed) {
        eng.pictureEdl = p.newEdl;
        g_conformView = ConformView();
        if (p.kind == ConformPending::PictureReplaced)
            LandingStatus("This isn't a new version of the picture - it was replaced, nothing moved", 8.0f);
        else
            LandingStatus("Picture updated - no changes", 5.0f);
        return;
    }

    float in = ui.workAreaIn, out = ui.workAreaOut;
    const bool moveInOut = in >= 0.0f && out >= 0.0f && out > in;
    // The audio thread plays the cached blocks throughout, and they read
    // their events' curves: the list grows into a copy whose old storage
    // stays until the blocks are pointed at the new one, the apply only
    // appends within the room and writes no curve, and the re-sync publishes
    // where every block plays by a pointer swap. So the landing never holds
    // the cache mutex for more than that swap.
    const bool blocks = !mixer.blocks.empty(); // only this thread changes the list's length
    ConformPrep prep = ConformMakeRoom(p.map, p.oldOffset, p.newOffset, true);
    prep.finishOutside = true;
    ConformApplyResult r;
    g_conformLastLockedMs = 0.0;
    g_conformLastResyncMs = 0.0;
    {
        // Results before the cache mutex, the order build threads take them in.
        std::lock_guard<std::recursive_mutex> results(eng.resultsMutex);
        ConformIndexResults(prep);
        r = ConformApplyToSession(p.map, p.oldOffset, p.newOffset, in, out, moveInOut, ConformTC, &prep);
        if (eng.built && blocks) {
            // The curves of the re-laid backgrounds are written while the
            // placements are published: none of their blocks plays then.
            const double t1 = Seams::MonoSeconds();
            g_conformLastLockedMs = SyncCacheAfterLanding([&] { ConformFinishApply(prep, false); });
            g_conformLastResyncMs = (Seams::MonoSeconds() - t1) * 1000.0;
            ReseatMixerPlayhead(ui.playhead);
        } else {
            if (blocks && !prep.eventsBefore.empty()) {
                // Blocks of a session not built: they follow the moved list
                // as after any append.
                LockMixerCache();
                RepointMixerBlockEventPointers(eng.events);
                UnlockMixerCache();
            }
            // Without blocks nothing reads the curves.
            ConformFinishApply(prep, blocks);
            if (eng.built) {
                // Built, but no block cached: the re-sync asks for them.
                SyncCacheAfterStateRestore();
                ReseatMixerPlayhead(ui.playhead);
            }
        }
        eng.resultsGen++;
    }
    prep.eventsBefore.clear(); // no block points into them any more
    ui.workAreaIn = in;
    ui.workAreaOut = out;
    eng.totalDuration = std::max(eng.totalDuration, r.latestEnd + 5.0f);

    ConformHistoryAppend(eng.conformHistory,
                         ConformHistoryText(p.map, p.newOffset, p.oldOffset, ConformHistoryWhen()));
    ConformBuildView(p.map, p.oldOffset, p.newOffset, p.newPicture);
    ConformRefreshCounts();
    ui.projectModified = true;
    LandingStatus(LandingStatusText(p, r), 6.0f);
    eng.pictureEdl = p.newEdl;
}

void PollConformFlags()
{
    // Unsigned: it wraps after years of frames instead of overflowing.
    static uint32_t s_flagPollFrame = 0;
    if (s_flagPollFrame++ % 15 != 0)
        return;
    // A blocking job or an export reads the events meanwhile.
    if (LandingWaits())
        return;
    std::vector<size_t> flagged;
    std::vector<const SyncEvent*> of;
    const auto& events = eng.events.View();
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].conformFlags != 0) {
            flagged.push_back(i);
            of.push_back(&events[i]);
        }
    // With none flagged the review still recounts: Mark OK may just have
    // cleared the last ones.
    std::vector<uint64_t> sigs(flagged.size());
    if (!flagged.empty())
        ConformSigsOf(of.data(), of.size(), sigs.data());
    for (size_t k = 0; k < flagged.size(); ++k) {
        const SyncEvent& e = events[flagged[k]];
        if (e.conformSig == sigs[k])
            continue;
        // Written only when it changes: a write counts as an edit for undo.
        SyncEvent& w = eng.events[flagged[k]];
        if (w.conformSig == 0) {
            w.conformSig = sigs[k];
        } else {
            w.conformFlags = 0;
            w.conformSig = 0;
        }
    }
    if (g_conformView.valid)
        ConformRefreshCounts();
}

void ConformFrameStep()
{
    if (g_conformPending.valid && g_conformPending.deferred && !LandingWaits())
        ConformOnPictureSwapped(true);
    ConformTakeFinishedJob();
    if (g_conformFitRequest) {
        g_conformFitRequest = false;
        if (!LandingWaits())
            ConformFitToCut();
    }
    PollConformFlags();
}
