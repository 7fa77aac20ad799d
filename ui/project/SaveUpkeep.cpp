// The status line's timer, the autosave trigger and the report of each
// autosave's outcome: per-frame upkeep of the title band.
#include "ui/project/SaveUpkeep.h"

#include "documents/AutoSave.h"
#include "documents/ProjectRequests.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"

#include <cmath>

namespace FrameUpkeep {

namespace {
double s_clockAt = -1.0; // when ClockUpkeep last counted time
} // namespace

void StatusTimer(float frameSeconds)
{
    if (ui.statusSeconds > 0.0f && std::isfinite(frameSeconds) && frameSeconds > 0.0f)
        ui.statusSeconds = std::max(0.0f, ui.statusSeconds - frameSeconds);
}

bool AutoSaveTrigger(float frameSeconds, const std::function<bool(const std::string&)>& start)
{
    if (!ui.autoSaveEnabled || !ui.projectModified)
        return false;
    if (SessionIsEmpty())
        return false;
    // Time under a job or an export does not count; time before it still does.
    if (ui.busyRunning.load(std::memory_order_relaxed) || ui.exportRunning)
        return false;
    if (std::isfinite(frameSeconds) && frameSeconds > 0.0f)
        ui.secondsSinceSave += frameSeconds;
    const double interval = std::isfinite(ui.autoSaveInterval) ? (double)ui.autoSaveInterval : 300.0;
    if (ui.secondsSinceSave < interval)
        return false;
    // A worker still writing, no target or a failed serialisation: try again
    // in 5 s rather than a whole interval later.
    if (g_autoSaveRunning.load(std::memory_order_acquire)) {
        ui.secondsSinceSave = interval - 5.0;
        return false;
    }
    const bool started = start ? start(ui.projectPath) : DoAutoSaveAsync(ui.projectPath);
    ui.secondsSinceSave = started ? 0.0 : interval - 5.0;
    return started;
}

bool ClockUpkeep(double now, const std::function<bool(const std::string&)>& start)
{
    // The frame and the 100 ms timer both call this; each counts only the time
    // since the other did, so an idle window's time counts once too.
    double dt = 0.0;
    if (std::isfinite(now) && s_clockAt >= 0.0 && now > s_clockAt)
        dt = now - s_clockAt;
    if (std::isfinite(now))
        s_clockAt = now;
    const bool shown = ui.statusSeconds > 0.0f;
    StatusTimer((float)dt);
    const bool expired = shown && ui.statusSeconds <= 0.0f;
    const bool started = AutoSaveTrigger((float)dt, start);
    return expired || started || g_autoSaveResult.load(std::memory_order_acquire) != -1;
}

void ResetClockForTests() { s_clockAt = -1.0; }

void AutoSaveOutcome()
{
    const int32_t result = TakeAutoSaveResult();
    if (result == 0) {
        StatusAttention("Auto-save failed - check free space and folder access, then Save");
        ui.statusSeconds = 8.0f;
    } else if (result == 1) {
        ui.statusText = "Auto-saved (backup)";
        ui.doneText = ui.statusText;
        ui.statusSeconds = 2.0f;
    }
}

} // namespace FrameUpkeep
