/*
 * Takes an export from request to landing. An accepted request resets the shared export state in
 * ui and the g_export flags and leaves a start pending; the next ExportFrame launches the job on
 * g_exportWorker. Later calls watch for a failure or the done flag, then join the worker, run the
 * completion and report the result. ExportFrame therefore has to be called again and again, with a
 * clock that does not run backwards. The settings are either handed over with the request or
 * captured from ui and eng at the start.
 */
#include "ui/ExportRun.h"

#include "export/DeliverySwitches.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "model/Engine.h"
#include "model/KnownLocations.h"
#include "model/RenderCacheServices.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "ui/ProjectCommands.h"
#include "ui/ReaperSessionExtras.h"

#include <cstdio>

namespace {

bool s_exportStartPending = false;
std::string s_exportStartDir;
// The Export tab's settings for the pending start (else they are captured then).
bool s_exportStartHasSettings = false;
ExportJobSettings s_exportStartSettings;
double s_exportDoneAt = -1.0; // when the landing first saw exportDone

bool ExportRunEventHasEQ(const SyncEvent& e)
{
    // A bypassed EQ, or one still equal to the default values, counts as none.
    return !e.eq.bypass && e.eq != SyncEvent::EventEQ{};
}

// Only the landing ends an export, and only once it is marked done: a job
// thread that never ran must mark it so itself, or the export runs forever.
void ExportRunNoThread()
{
    SetExportStatus("Export failed - could not start the export thread", nullptr);
    ui.exportFailed.store(true);
    // Stored last and with release order, so the acquire load in ExportFrame that sees it also
    // sees the failure flag and the status text.
    ui.exportDone.store(true, std::memory_order_release);
}

void ExportRunStart()
{
    // Outstanding clip re-renders land first: the export renders from the cache.
    FlushClipRecache();
    ExportJobSettings settings;
    if (s_exportStartHasSettings) {
        settings = std::move(s_exportStartSettings);
        s_exportStartSettings = ExportJobSettings{};
        s_exportStartHasSettings = false;
        // The job reads every source at its resolver's current path.
        RefreshResolvedPaths(eng);
    } else {
        // Captured at the start, not at the request, so the settings reflect ui and eng after the
        // clip flush.
        settings = CaptureExportSettings(s_exportStartDir);
    }
    // A failure left over from an earlier background task would otherwise be reported by
    // ExportFrame as this export's own.
    BgThread::s_failed.store(false);
    BgThread::s_failure[0] = 0;
    void (*run)(const ExportJobSettings&) = g_exportJobRun ? g_exportJobRun : ExportJob;
    // The job owns its settings and the chosen function by value, so neither a new request nor a
    // change of g_exportJobRun reaches a running job.
    const bool started =
        g_exportThreadStart(g_exportWorker, [settings = std::move(settings), run]() { run(settings); });
    if (!started)
        ExportRunNoThread();
}

bool ExportRunAsk()
{
    // Refusing comes before any reset, so a second request leaves the running export's flags,
    // status and cancel state untouched.
    if (ui.exportRunning || s_exportStartPending)
        return false;
    {
        std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
        snprintf(ui.exportStatus, sizeof(ui.exportStatus), "%s", "Exporting\xE2\x80\xA6");
        snprintf(ui.exportStage, sizeof(ui.exportStage), "%s", "Export");
    }
    ui.exportTitleText = "Export";
    ui.exportCancellable = true;
    ui.exportProgress.store(-1.0f);
    ui.exportDone.store(false);
    ui.exportFailed.store(false);
    g_exportCancel.store(false);
    g_exportCancelled.store(false);
    g_exportClipsDone.store(0);
    g_exportClipsTotal.store(0);
    g_exportRevealPath.clear();
    s_exportDoneAt = -1.0;
    s_exportStartPending = true;
    ui.exportRunning = true;
    return true;
}

} // namespace

void (*g_exportJobRun)(const ExportJobSettings& settings) = ExportJob;
bool (*g_exportThreadStart)(Worker& worker, std::function<void()> job) = BgThread::Start;

ExportJobSettings CaptureExportSettings(const std::string& outputDir)
{
    ExportJobSettings s;
    s.outputDir = outputDir;
    s.sessionName = ui.projectName.empty() ? "Tarnwell" : ui.projectName;
    s.exportFormatAAF = ui.exportFormatAAF;
    s.exportFormatWAV = ui.exportFormatWAV;
    s.exportWavMixdown = ui.exportWavMixdown;
    s.exportWavStems = ui.exportWavStems;
    s.exportWavTracks = ui.exportWavTracks;
    s.exportWavClips = ui.exportWavClips;
    s.exportReverbStem = ui.exportReverbStem;
    // A negative duration stands for the full source.
    s.handleDuration = ui.handleFullSource ? -1.0f : ui.handleDuration;
    s.exportAAFMarkers = ui.exportAAFMarkers;
    s.exportAAFVolAuto = ui.exportAAFVolAuto;
    s.exportAAFSourceChannels = ui.exportAAFSourceChannels;
    s.exportAAFMultichannelTracks = ui.exportAAFMultichannelTracks;
    for (const SyncEvent& e : (const std::vector<SyncEvent>&)eng.events)
        s.eventEQ = s.eventEQ || ExportRunEventHasEQ(e);
    // A work area counts only if it starts at zero or later and ends after its start: 2 to 5 is
    // kept, while 5 to 5 gives -1 for both ends.
    const bool ranged = ui.workAreaIn >= 0.0f && ui.workAreaIn < ui.workAreaOut;
    s.rangeStart = ranged ? ui.workAreaIn : -1.0f;
    s.rangeEnd = ranged ? ui.workAreaOut : -1.0f;
    s.projectSampleRate = ui.projectSampleRate;
    s.fps = eng.fps;
    s.sessionLength = eng.totalDuration;
    s.startTime = eng.startTC;
    s.dropFrame = eng.dropFrame;
    const TrackLayout& L = eng.trackLayout;
    // Names follow busOrder, not the bus index; an entry out of range is skipped, so the list can
    // be shorter than busCount.
    for (int i = 0; i < L.busCount && i < TrackLayout::kMaxBuses; i++) {
        const int b = L.busOrder[i];
        if (b >= 0 && b < TrackLayout::kMaxBuses)
            s.busNames.emplace_back(L.buses[b].name);
    }
    if (ui.exportSessionREAPER)
        s.reaperExtras = std::make_shared<RPPSessionExtras>(BuildRPPSessionExtras());
    if (ui.exportSessionPTX)
        s.ptxOptions = std::make_shared<PTXSessionOptions>();
    s.exportWavLUFSIndex = ui.exportWavLUFSIndex;
    s.exportWavLayout = ui.exportWavLayout;
    s.spatialDiffuse = ui.exportSpatialMode == 2 ? ui.exportSpatialDiffuse : 0.0f;
    s.embedPrintToken = ui.embedPrintToken;
    s.confidentialDelivery = ui.confidentialDelivery;
    s.writeProvenanceFile = ui.writeProvenanceFile;
    s.version = "1.0";
    return s;
}

bool RequestExport(const std::string& outputDir)
{
    if (!ExportRunAsk())
        return false;
    s_exportStartDir = outputDir;
    s_exportStartHasSettings = false;
    return true;
}

bool RequestExport(const ExportJobSettings& settings)
{
    if (!ExportRunAsk())
        return false;
    s_exportStartDir = settings.outputDir;
    s_exportStartSettings = settings;
    s_exportStartHasSettings = true;
    return true;
}

void ExportFrame(double now)
{
    if (s_exportStartPending) {
        // Cleared before the start, so a thread that fails to start is not retried but lands as a
        // failed export on later calls.
        s_exportStartPending = false;
        ExportRunStart();
        return;
    }
    if (!ui.exportRunning)
        return;
    if (BgThread::s_failed.load(std::memory_order_acquire)) {
        // Taking the flag down makes this failure get reported once; marking the export done below
        // sends it through the ordinary landing.
        BgThread::s_failed.store(false);
        char line[512];
        snprintf(line, sizeof(line), "Export failed - %s",
                 BgThread::s_failure[0] ? BgThread::s_failure : "internal error");
        printf("[BgTask] %s\n", line);
        {
            std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
            snprintf(ui.exportStatus, sizeof(ui.exportStatus), "%s", line);
        }
        ui.exportFailed.store(true);
        ui.exportDone.store(true, std::memory_order_release);
    }
    // A worker whose sized thread could not be made ends without running the
    // job: nothing else would mark the export done. The job marks it before
    // the worker's done flag rises, so reading it again after that is final.
    if (g_exportWorker.started.load(std::memory_order_acquire) && g_exportWorker.done.load(std::memory_order_acquire) &&
        !ui.exportDone.load(std::memory_order_acquire) && !BgThread::s_failed.load(std::memory_order_acquire))
        ExportRunNoThread();
    if (!ui.exportDone.load(std::memory_order_acquire))
        return;
    // The first call that sees the job done only notes the time. Seen at 10.0, the export is still
    // waiting at 10.5 and lands at 11.0.
    if (s_exportDoneAt < 0.0)
        s_exportDoneAt = now;
    if (now - s_exportDoneAt < 0.8)
        return;
    // The job has set exportDone as its last act; the join is short.
    g_exportWorker.Join();
    g_exportWorker.Poll();
    s_exportDoneAt = -1.0;
    ui.exportRunning = false;
    // Worked out before the completion runs, since a new export requested in there would reset
    // both flags.
    const bool ok = !ui.exportFailed.load() && !g_exportCancelled.load();
    if (g_exportCancelled.load()) {
        std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
        snprintf(ui.exportStatus, sizeof(ui.exportStatus), "%s", "Export cancelled - no files kept");
    }
    // The completion runs once and is destroyed before the quit goes on.
    std::function<void()> completion = std::move(ui.exportCompletion);
    // Emptied before the call, so a completion that installs a successor does not have it wiped
    // afterwards.
    ui.exportCompletion = nullptr;
    if (completion)
        completion();
    completion = nullptr;
    ProjectCommands::ExportLanded(ok);
}

void SetConfidentialDelivery(bool on)
{
    // Both switches are the inverse of this one: turning confidential delivery off sets them on,
    // whatever they were before.
    ui.confidentialDelivery = on;
    g_embedSourceData.store(!on);
    g_bwfStampPrints.store(!on);
    SavePrefs();
}
