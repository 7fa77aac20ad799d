/*
 * Carries a stored blocking job from thread start to tear-down, one UI frame at a time, with its
 * state kept in ui. BusyWorkStep watches the running and finished flags, reports a failure, may
 * hold a finished job for a moment, and then lets TearDown reset the fields and run the
 * completion. It looks for a job to start after that, so one step can end a job and start the
 * next.
 */
#include "model/BusyWork.h"

#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "platform/Seams.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

void StartBusyThread()
{
    ui.busyThreadStarted = true;
    if (ui.busyWorker.Start(ui.busyJob))
        return;
    // No thread could be made: the job ends as failed, through the same path.
    snprintf(ui.busyError, sizeof(ui.busyError), "%s", "no thread could be started");
    // The error text and this flag come before busyFinished: BusyWorkStep loads that one with
    // acquire, so once it sees the end it also sees the reason.
    ui.busyFailed.store(true, std::memory_order_release);
    ui.busyFinished.store(true, std::memory_order_release);
}

void TearDown()
{
    ui.busyRunning.store(false, std::memory_order_release);
    if (ui.buildCachingShown) {
        ui.buildCachingShown = false;
        ui.buildCastingShown = false;
    } else {
        ui.busyCancellable = false;
        if (ui.busySnapshot && ui.releaseTexture)
            ui.releaseTexture(ui.busySnapshot);
        ui.busySnapshot = nullptr;
    }
    ui.busyThreadStarted = false;
    ui.busySnapshotWanted = false;
    ui.busyFinishedAt = 0.0;
    ui.busyJob = nullptr;
    ui.busyCancel.store(false);
    ui.busyInputHeld = false;
    const bool lockAll = ui.lockAllAfterBuild;
    ui.lockAllAfterBuild = false;
    // Moved out and cleared before the call, with busyRunning already false, so a completion that
    // stores another job keeps what it stores.
    std::function<void()> done = std::move(ui.busyCompletion);
    ui.busyCompletion = nullptr;
    if (done)
        done();
    auto& h = GetMainWindowHooks();
    if (h.busyTornDown)
        h.busyTornDown();
    // A built event keeps its sounds until the user unlocks it.
    if (lockAll)
        for (SyncEvent& ev : eng.events)
            ev.locked = true;
}

} // namespace

std::string BusyFailureMessage(const char* error)
{
    const bool memory = error && strstr(error, "alloc") != nullptr;
    return std::string(memory ? "Out of memory" : "That didn't finish") +
           " - your project is still open; save it before retrying";
}

float BusyCardAlpha(double now, double startedAt)
{
    // 0.575 s after the start gives (0.575 - 0.5) / 0.15 = 0.5. The negated test below also turns
    // a NaN into 0.
    const double a = (now - startedAt - kBusyCardDelay) / kBusyCardFadeIn;
    if (!(a > 0.0))
        return 0.0f;
    return a >= 1.0 ? 1.0f : (float)a;
}

bool BusyWorkStep(double now, bool escape)
{
    const bool running = ui.busyRunning.load(std::memory_order_acquire);
    ui.busyInputHeld = running && !ui.busyCancellable;
    if (running) {
        if (escape && ui.busyCancellable && !ui.busyFinished.load(std::memory_order_acquire))
            ui.busyCancel.store(true);

        if (ui.busyThreadStarted && ui.busyFinished.load(std::memory_order_acquire)) {
            ui.busyWorker.Join();
            ui.busyWorker.Poll();
            // The hold below can bring later frames through here again; the exchange takes the
            // flag once, so the failure is not reported on each of them.
            if (ui.busyFailed.exchange(false, std::memory_order_acq_rel)) {
                StatusAttention(BusyFailureMessage(ui.busyError));
                ui.statusSeconds = 12.0f;
                printf("[Busy] worker failed: %s\n", ui.busyError);
            }
            bool end = true;
            if (!ui.buildCachingShown && ui.busyFrameDriven) {
                // Without a window there is no card to hold.
                const float p = ui.busyProgress.load();
                // Negative progress skips the hold. Otherwise a finish first seen at 20.0 is torn
                // down by the first step at or after 20.8; a busyFinishedAt of 0.0 means no finish
                // was noted yet.
                if (p >= 0.0f) {
                    ui.busyProgress.store(1.0f);
                    if (ui.busyFinishedAt == 0.0)
                        ui.busyFinishedAt = now;
                    end = now - ui.busyFinishedAt >= kBusyHoldSeconds;
                }
            }
            if (end)
                TearDown();
        }
    }

    if (ui.busyRunning.load(std::memory_order_acquire) && !ui.busyThreadStarted && ui.busyJob &&
        (ui.buildCachingShown || !ui.busySnapshotWanted))
        StartBusyThread();

    if (!ui.traceRunning && !ui.busyRunning.load(std::memory_order_acquire) && ui.busyWorker.Joinable())
        ui.busyWorker.Join();

    return ui.busyRunning.load(std::memory_order_acquire) && !ui.buildCachingShown && !ui.busySnapshotWanted;
}
