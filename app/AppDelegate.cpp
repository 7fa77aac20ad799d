#include "app/AppDelegate.h"

#include "app/Preferences.h"
#include "app/UpdateCheck.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "audio/cache/ClipRecache.h"
#include "audio/cache/ClipWaveform.h"
#include "audio/generators/FillRepick.h"
#include "audio/generators/ScatterJobs.h"
#include "casting/FindIndex.h"
#include "conform/ConformJob.h"
#include "documents/ProjectLocks.h"
#include "documents/presets/RecipePreview.h"
#include "export/DeliveryPreview.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "export/aaf/CompoundFile.h"
#include "library/LibraryState.h"
#include "library/MissingSources.h"
#include "library/WeightMeasure.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "picture/PictureOutput.h"
#include "picture/PictureTraceWorker.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"
#include "platform/Window.h"
#include "platform/Worker.h"
#include "ui/inspector/FindActions.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

bool g_reallyQuitting = false;
bool g_fullscreenTransitioning = false;
int g_reactivateFrames = 0;
std::atomic<bool> g_quitSignal{false};

namespace AppDelegate {
namespace {

std::vector<std::string> s_exitLog;

void Step(const char* what)
{
    s_exitLog.push_back(what);
    printf("[Exit] %s\n", what);
}

void OnQuitSignal(int)
{
    g_quitSignal.store(true, std::memory_order_relaxed);
}

} // namespace

QuitAnswer QuitRule(const QuitInputs& in)
{
    if (in.reallyQuitting)
        return QuitAnswer::TerminateNow;
    const bool worthSaving = in.hasEvents || in.hasProjectPath || in.hasScenes || in.hasPicture ||
                             in.hasPictureTrace || in.hasImportedMarkers;
    if (in.projectModified && worthSaving)
        return QuitAnswer::AskMainWindow;
    if (in.exportRunning)
        return QuitAnswer::AskMainWindow;
    return QuitAnswer::CleanExitThenTerminate;
}

QuitInputs GatherQuitInputs()
{
    QuitInputs in;
    in.reallyQuitting = g_reallyQuitting;
    in.projectModified = ui.projectModified;
    in.exportRunning = ui.exportRunning;
    in.hasEvents = !eng.events.empty();
    in.hasProjectPath = !ui.projectPath.empty();
    in.hasScenes = !eng.scenes.empty();
    in.hasPicture = !ui.videoPath.empty();
    in.hasPictureTrace = ui.opticalValid;
    in.hasImportedMarkers = !ui.importedMarkerRows.empty();
    return in;
}

bool ApplicationShouldTerminate()
{
    switch (QuitRule(GatherQuitInputs())) {
    case QuitAnswer::TerminateNow:
        return true;
    case QuitAnswer::CleanExitThenTerminate:
        PrepareCleanExit();
        g_reallyQuitting = true;
        return true;
    case QuitAnswer::AskMainWindow:
        break;
    }
    ui.quitRequested = true;
    ui.requestFrame = true;
    return false;
}

void WindowShouldClose()
{
    if (g_reallyQuitting)
        return;
    ui.quitRequested = true;
    Window::Focus();
    g_reactivateFrames = 3;
    ui.requestFrame = true;
}

void WindowDidBecomeKey()
{
    g_reactivateFrames = 3;
    ui.requestFrame = true;
}

void WindowDidResignKey()
{
    // No key stays held after switching to another application.
    Window::DiscardInput();
    ui.requestFrame = true;
}

void WindowDidMiniaturize()
{
    ui.windowVisible = false;
}

void WindowDidDeminiaturize()
{
    Window::DiscardInput();
    g_reactivateFrames = 3;
    ui.windowVisible = true;
    ui.requestFrame = true;
}

void ToggleFullScreen()
{
    // GLFW switches in one call; the transition flags still bracket it so no
    // frame is drawn half-way and no input queued before it is replayed.
    const bool enter = !Window::FullScreen();
    g_fullscreenTransitioning = true;
    Window::DiscardInput();
    Window::SetFullScreen(enter);
    g_fullscreenTransitioning = false;
    Window::DiscardInput();
    ui.windowFullScreen = Window::FullScreen();
    ui.titleLeftInset = 0.0f;
    g_reactivateFrames = 3;
    ui.requestFrame = true;
}

void InstallHooks()
{
    ui.quitHook = []() { g_reallyQuitting = true; };
    ui.titleDoubleClickHook = []() { Window::ToggleMaximise(); };
    g_videoRefAudioMix.store(&VideoRefAudioMixHook, std::memory_order_release);
}

void InstallQuitSignals()
{
    struct sigaction sa = {};
    sa.sa_handler = OnQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

const std::vector<std::string>& CleanExitLog() { return s_exitLog; }

void FinalTeardown()
{
    mixer.playing.store(false);
    {
        std::lock_guard<std::mutex> lock(g_audioOutput.mutex);
        g_audioOutput.shuttingDown = true;
    }
    g_audioOutput.DestroyApi();
}

} // namespace AppDelegate

void PrepareCleanExit()
{
    using AppDelegate::Step;
    static bool s_done = false;
    if (s_done)
        return;
    s_done = true;

    // The log says what happened: a failed write was said just before.
    Step(SavePrefs() ? "preferences saved" : "preferences not saved");
    // The blocking job first: it may be feeding the workers below.
    ui.StopBusyWork();
    Step("blocking job stopped");
    // An export still writing is cancelled (undone whole) before it is joined;
    // one past its point of no return finishes first.
    if (g_exportWorker.Joinable()) {
        g_exportCancel.store(true);
        g_exportWorker.Stop();
        Step("export job joined");
    }
    StopWeightMeasure();
    Step("weight measurement stopped");
    // The preview reads the library while it casts, so it ends first; it has
    // no cancel, and at most 31 seconds of one recipe are left to write.
    if (g_previewBakeThread.Joinable()) {
        g_previewBakeThread.Join();
        Step("recipe preview joined");
    }
    sfxLib.StopWorkers();
    Step("library scan stopped");
    MaterialStopWave();
    Step("waveform reader stopped");
    // A movie still loading is cancelled (its reads are interrupted) and
    // dropped; the trace below may be reading the live one.
    VideoStopLoad();
    Step("picture loader stopped");
    // The output's threads and window go before the globals they read.
    PE_Shutdown();
    Step("picture output closed");
    // The pacer posts wake-ups and the decoder reads the live movie.
    VideoStopDocked();
    Step("picture pacer and decoder stopped");
    // The live movie's sound may still be decoding (its worker reads the
    // movie file and writes the disk cache).
    VideoCloseRefAudio(video);
    Step("reference audio loader stopped");
    StopPictureTraceWorker();
    Step("picture trace stopped");
    // Both decode whole movies; each polls its cancel flag once per frame.
    ConformStopJob();
    Step("conform job joined");
    ConformStopPrepare();
    Step("picture fingerprint stopped");
    // A stalled request is abandoned, not waited out.
    StopUpdateCheck();
    Step("update check stopped");
    mixer.StopDeconEQ();
    Step("masking EQ worker stopped");
    StopClipWaveforms();
    Step("clip waveform reader stopped");
    // Drops its queue too, which the generic stop below would leave behind.
    StopClipRecache();
    Step("clip re-render worker stopped");
    StopFillRepick();
    Step("section search stopped");
    // Drops its queue and finished jobs too.
    StopScatterJobs();
    Step("scatter worker stopped");
    StopMissingSourcesCheck();
    Step("missing-source check stopped");
    StopDeliveryMonitor();
    Step("delivery monitor build joined");
    FindIndex::Stop();
    Step("find index builder stopped");
    // Every other registered worker (cache builds, jobs of later parts).
    StopAllWorkers();
    Step("all workers stopped");
    // The autosave worker is joined above, so nothing writes locks now.
    if (!HeldLockPath().empty()) {
        ReleaseHeldLock();
        Step("lock file removed");
    }
    // The session was saved or discarded before the quit got here.
    RemoveUntitledRecovery();
    // Last: the export job and every worker that could read or write a
    // compound file are joined above.
    CompoundFile::Shutdown();
    Step("compound-file library closed");
}
