// Scatter re-simulation after edits and after lost sources come back.
// A physics edit re-simulates on the UI thread, under a try-lock of the
// session so it never waits behind a caster; the background worker that
// renders the new mixes ahead belongs with the scatter mix's jobs.
#include "audio/ScatterJobs.h"

#include "model/Engine.h"
#include "model/GeneratorServices.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/SoundFile.h"
#include "model/UIState.h"

#include <mutex>

std::vector<ScatterRetry> g_scatterRetry;

namespace {

bool Busy() { return ui.busyRunning.load() || ui.exportRunning; }

} // namespace

// An entry keeps uid -1 when the event has no scatter layer yet; ScatterRunRetries then goes by
// the event index instead.
void ScatterQueueRetry(int eventIndex)
{
    for (const ScatterRetry& r : g_scatterRetry)
        if (r.event == eventIndex)
            return;
    ScatterRetry entry;
    entry.event = eventIndex;
    for (const ResultBlock& r : eng.results)
        if (r.eventIdx == eventIndex && r.procMode == ProcMode::Scatter) {
            entry.uid = r.uid;
            break;
        }
    g_scatterRetry.push_back(entry);
}

// Has three outcomes: the edit is queued when the session is not free, a build of the event is
// requested when it has no layer to re-simulate, or the hits are re-simulated at once and the
// caches refreshed.
void ScatterAfterPhysicsEdit(int eventIndex)
{
    if (eventIndex < 0 || eventIndex >= (int)eng.events.size())
        return;
    ui.projectModified = true;
    // Deferred so that Busy() is asked first and the mutex is only tried, not waited for.
    std::unique_lock<std::recursive_mutex> lock(eng.resultsMutex, std::defer_lock);
    if (Busy() || !lock.try_lock()) {
        ScatterQueueRetry(eventIndex);
        return;
    }
    bool any = false;
    for (const ResultBlock& r : eng.results)
        if (r.eventIdx == eventIndex && r.procMode == ProcMode::Scatter && !r.scatterSources.empty())
            any = true;
    if (!any) {
        ui.pendingBuild = BuildRequest::OneEvent;
        ui.pendingBuildEvent = eventIndex;
        return;
    }
    // A failed re-simulation (no slices) keeps the old hits and changes nothing.
    const bool ok = eng.ReSimulateScatter(eventIndex);
    // Released here so that this function does not hold the session while the caches are
    // refreshed.
    lock.unlock();
    if (ok) {
        IncrementalCacheEvent(eventIndex);
        ValidateAndRepairCache();
    }
}

void ScatterRunRetries()
{
    if (g_scatterRetry.empty() || Busy())
        return;
    std::vector<ScatterRetry> list;
    // The queue is emptied before the loop because ScatterAfterPhysicsEdit may queue the same
    // event again. Appending to the list being walked could invalidate the iteration.
    list.swap(g_scatterRetry);
    for (const ScatterRetry& r : list) {
        // The uid finds the layer's present event: a layer queued under event 3 that now belongs
        // to event 2 is retried as event 2. If the uid is gone or is no longer a scatter layer,
        // the entry is dropped.
        if (r.uid >= 0) {
            int ev = -1;
            for (const ResultBlock& b : eng.results)
                if (b.uid == r.uid) {
                    if (b.procMode == ProcMode::Scatter && b.eventIdx >= 0)
                        ev = b.eventIdx;
                    break;
                }
            if (ev >= 0)
                ScatterAfterPhysicsEdit(ev);
        } else if (r.event >= 0 && r.event < (int)eng.events.size() &&
                   eng.events[(size_t)r.event].shape == ShapeType::Scatter) {
            ScatterAfterPhysicsEdit(r.event);
        }
    }
}

// Re-simulates the listed events that have lost hits and returns how many succeeded. Unlike
// ScatterAfterPhysicsEdit it waits for the session.
int RestoreScatterTakes(const std::vector<int>& eventIndices)
{
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    int restored = 0;
    for (int i : eventIndices) {
        if (i < 0 || i >= (int)eng.events.size() || eng.events[(size_t)i].shape != ShapeType::Scatter)
            continue;
        std::vector<const ResultBlock*> blocks;
        bool lost = false, readable = true;
        for (const ResultBlock& r : eng.results) {
            if (r.eventIdx != i || r.procMode != ProcMode::Scatter || r.scatterSources.empty())
                continue;
            blocks.push_back(&r);
            lost = lost || r.scatterHits.empty();
            for (const ScatterSource& s : r.scatterSources)
                if (readable && (s.filepath.empty() || !SoundFileReader(s.filepath).sf))
                    readable = false;
        }
        // One layer without hits is enough to qualify, but the sources of all the event's layers
        // must open, since the re-simulation is run for the whole event.
        if (blocks.empty() || !lost || !readable)
            continue;
        SyncEvent& ev = eng.events[(size_t)i];
        // Has to come before ReSimulateScatter, so that the simulation runs with the event's seed
        // already resolved.
        if (ev.legacyScatterSeed)
            Engine::ResolveLegacyScatterSeed(ev, blocks, true);
        if (eng.ReSimulateScatter(i))
            restored++;
    }
    return restored;
}
