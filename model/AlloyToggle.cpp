/*
 * Splits the chosen events in two groups and switches alloy mode for each in its own way. Events
 * whose present layers can be converted, or whose saved layers can come back, go to one busy job
 * that works on the results directly. The others only get their fields changed here and are handed
 * to the next build through ui.pendingBuild. Both groups are sorted out before anything is
 * modified, so a refusal leaves the session and the undo list as they were.
 */
#include "model/AlloyToggle.h"

#include "model/CastingServices.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"

#include <cmath>
#include <mutex>

void ToggleAlloyFor(const std::vector<int>& events, bool on)
{
    if (EditBlockedByWorker())
        return;
    std::vector<int> job, direct;
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        for (int i : events) {
            if (i < 0 || (size_t)i >= eng.events.size())
                continue;
            const SyncEvent& ev = eng.events.View()[(size_t)i];
            if (ev.shape != ShapeType::Spot && ev.shape != ShapeType::Bloom && ev.shape != ShapeType::Contour)
                continue;
            // Events already in the wanted state are skipped, so a mixed selection changes only
            // the rest.
            if (ev.alloy == on)
                continue;
            bool toJob;
            if (on) {
                bool special = false, usable = false;
                for (const ResultBlock& r : eng.results.View()) {
                    if (r.eventIdx != i)
                        continue;
                    special |= r.procMode == ProcMode::Alloy || r.procMode == ProcMode::Scatter;
                    usable |= !r.filepath.empty() && !r.muted;
                }
                // Conversion needs at least one unmuted layer with a file, and no Alloy or Scatter
                // block on the event.
                toJob = !special && usable;
            } else {
                // The saved layers fit only the length they were saved at, within 5 ms: 2.000 s
                // against 2.004 s restores them, against 2.010 s the event is rebuilt.
                toJob = ev.preAlloy && !ev.preAlloy->empty() && std::fabs(ev.duration - ev.preAlloyDur) <= 0.005f;
            }
            (toJob ? job : direct).push_back(i);
        }
    }
    if (job.empty() && direct.empty())
        return;
    // Refuses the whole request, the direct events too, before the undo step is taken; otherwise
    // half a selection would switch.
    if (!job.empty() && (ui.busyRunning || ui.exportRunning || ui.traceRunning))
        return;
    PushUndo("Alloy");

    for (int i : direct) {
        SyncEvent& ev = eng.events[(size_t)i];
        ev.alloy = on;
        // Unlocked and stripped of the earlier shape and saved layers, as the coming build
        // replaces what they belonged to.
        ev.locked = false;
        ev.alloyShapeFile.clear();
        ev.alloyShapeId.clear();
        ev.alloyShapeOffset = 0.0f;
        ev.preAlloy.reset();
        if (!on)
            continue;
        // The envelope follows the loudest ordinary layer (the first on ties).
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        const ResultBlock* best = nullptr;
        float bestV = 0.0f;
        for (const ResultBlock& r : eng.results.View()) {
            if (r.eventIdx != i || r.procMode == ProcMode::Alloy || r.filepath.empty() || r.muted)
                continue;
            // Length counts as well as gain: 2 s at gain 0.5 scores 1.0 and beats 1 s at 0.8.
            const float v = r.duration * r.layerGain * r.userVolume;
            if (!best || v > bestV) {
                best = &r;
                bestV = v;
            }
        }
        if (best) {
            ev.alloyShapeFile = best->filepath;
            ev.alloyShapeId = best->fileId;
            ev.alloyShapeOffset = best->sourceOffset;
        }
    }
    if (direct.size() == 1) {
        ui.pendingBuild = BuildRequest::OneEvent;
        ui.pendingBuildEvent = direct[0];
    } else if (direct.size() > 1) {
        ui.pendingBuild = BuildRequest::EventList;
        ui.pendingBuildEvents.assign(direct.begin(), direct.end());
    }

    if (job.empty())
        return;
    // The job owns the session until it ends: the window reads nothing of it
    // meanwhile and edits refuse, and the job reads nothing of `ui`: what it
    // needs is taken here, and the completion marks the project.
    const float playhead = ui.playhead;
    StartBusyWork(on ? "Making the alloy\u2026" : "Back to layers\u2026", [job, on, playhead]() {
        {
            std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
            for (int i : job) {
                const bool changed = on ? AlloyFromSessionLibraries(i) : eng.AlloyOff(i);
                // Only events that really changed are cached again.
                if (changed)
                    IncrementalCacheEvent(i);
            }
        }
        ValidateAndRepairCache();
        ReseatMixerPlayhead(playhead);
        ui.busyRefresh = true;
    }, false, 1.0f);
    if (ui.busyRunning)
        ui.busyCompletion = []() { ui.projectModified = true; };
}
