#include "ui/jobs/ExportRun.h"

#include "export/DeliverySwitches.h"
#include "export/ExportJob.h"
#include "export/ExportProgress.h"
#include "model/Engine.h"
#include "model/KnownLocations.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "ui/jobs/ProjectServices.h"

#include <cstdio>

namespace {

bool s_exportStartPending = false;
// The Export tab's settings for the pending start.
ExportJobSettings s_exportStartSettings;
double s_exportDoneAt = -1.0; // when the landing first saw exportDone

// Only the landing ends an export, and only once it is marked done: a job
// thread that never ran must mark it so itself, or the export runs forever.
void ExportRunNoThread()
{
    SetExportStatus("Export failed - could not start the export thread", nullptr);
    ui.exportFailed.store(true);
    ui.exportDone.store(true, std::memory_order_release);
}

void ExportRunStart()
{
    // Outstanding clip re-renders land first: the export renders from the cache.
    FlushClipRecache();
    ExportJobSettings settings = std::move(s_exportStartSettings);
    s_exportStartSettings = ExportJobSettings{};
    // The job reads every source at its resolver's current path.
    RefreshResolvedPaths(eng);
    BgThread::s_failed.store(false);
    BgThread::s_failure[0] = 0;
    void (*run)(const ExportJobSettings&) = g_exportJobRun ? g_exportJobRun : ExportJob;
    const bool started =
        g_exportThreadStart(g_exportWorker, [settings = std::move(settings), run]() { run(settings); });
    if (!started)
        ExportRunNoThread();
}

bool ExportRunAsk()
{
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

bool RequestExport(const ExportJobSettings& settings)
{
    if (!ExportRunAsk())
        return false;
    s_exportStartSettings = settings;
    return true;
}

void ExportFrame(double now)
{
    if (s_exportStartPending) {
        s_exportStartPending = false;
        ExportRunStart();
        return;
    }
    if (!ui.exportRunning)
        return;
    if (BgThread::s_failed.load(std::memory_order_acquire)) {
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
    if (s_exportDoneAt < 0.0)
        s_exportDoneAt = now;
    if (now - s_exportDoneAt < 0.8)
        return;
    // The job has set exportDone as its last act; the join is short.
    g_exportWorker.Join();
    g_exportWorker.Poll();
    s_exportDoneAt = -1.0;
    ui.exportRunning = false;
    const bool ok = !ui.exportFailed.load() && !g_exportCancelled.load();
    if (g_exportCancelled.load()) {
        std::lock_guard<std::mutex> lock(ui.exportStatusMutex);
        snprintf(ui.exportStatus, sizeof(ui.exportStatus), "%s", "Export cancelled - no files kept");
    }
    // The completion runs once and is destroyed before the quit goes on.
    std::function<void()> completion = std::move(ui.exportCompletion);
    ui.exportCompletion = nullptr;
    if (completion)
        completion();
    completion = nullptr;
    if (!g_exportUndoneEarlierRun.empty())
        PostDeliveryUndoneNote(g_exportUndoneEarlierRun);
    g_exportUndoneEarlierRun.clear();
    ProjectCommands::ExportLanded(ok);
}

void PostDeliveryUndoneNote(const std::string& folder)
{
    PostNote("Interrupted export undone", NoteKind::Attention, "delivery:" + folder,
             "The earlier files in " + folder + " are back");
}

void SetConfidentialDelivery(bool on)
{
    ui.confidentialDelivery = on;
    g_embedSourceData.store(!on);
    g_bwfStampPrints.store(!on);
    SavePrefs();
}
