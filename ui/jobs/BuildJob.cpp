/*
 * Runs a build from request to finished cache. StartPendingBuild turns the pending request in ui
 * into a BuildJob and hands it to the busy worker, where RunBuildJob picks one of three paths: a
 * full progressive cast, one event, or a list of events. Each path casts with eng.Render, tidies
 * with ArrangeResults, then brings the mixer's cache in line and reseats the playhead. The order
 * matters because the arrangement passes change results that the cache has to follow. The engine,
 * mixer and ui are shared globals, so results are replaced, arranged and updated in the cache
 * under eng.resultsMutex.
 */
#include "ui/jobs/BuildJob.h"

#include "audio/generators/AlloyOutputCache.h"
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CacheSync.h"
#include "audio/cache/EventEQ.h"
#include "casting/FilePool.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"

#include <algorithm>
#include <mutex>

void (*g_afterBuildEventForTests)(int eventsDone) = nullptr;

namespace {

// The pair (-1, -1) fails this test, and Progressive then treats the whole session as its range.
bool ValidRange(const BuildJob& job) { return job.rangeStart >= 0.0f && job.rangeStart < job.rangeEnd; }

// Touching ends do not count: with a range of 2 to 4, an event from 1 to 2 and an event starting
// at 4 both stay outside, while one from 1 to 2.5 is inside.
bool Overlaps(const SyncEvent& ev, const BuildJob& job)
{
    return !(ev.time + ev.duration <= job.rangeStart || ev.time >= job.rangeEnd);
}

ScaleType Scale() { return (ScaleType)eng.scaleType; }

// Renders the block of result i into the cache under that same index, so it holds only while the
// results keep their order. With no events the mixer gets null pointers and a count of 0.
void CacheResult(size_t i, const std::vector<float>& gains)
{
    const bool any = !eng.events.empty();
    mixer.CacheOneBlock(eng.results.Edit()[i], (int)i, mixer.sampleRate, any ? gains.data() : nullptr,
                        (int)eng.events.size(), any ? eng.events.View().data() : nullptr, Scale(), eng.scaleRoot,
                        nullptr);
}

// Keeps what the build must not touch, caches that first, then casts the other events one by one
// and caches each one's results at once. The final arrangement and rebuild then replace this
// provisional cache.
void Progressive(const BuildJob& job)
{
    ClearAnalysisCaches();
    // Alloy outputs rendered for the old casting would be found again by key.
    g_alloyCache.Clear();
    const bool range = ValidRange(job);
    const int eventCount = (int)eng.events.size();
    // Copied out before the list is cleared. Results survive when their event is locked or lies
    // outside a valid range; those whose event index no longer exists are dropped.
    LayerList kept;
    for (const ResultBlock& r : eng.results) {
        if (r.eventIdx < 0 || r.eventIdx >= eventCount)
            continue;
        const SyncEvent& ev = eng.events[(size_t)r.eventIdx];
        if (ev.locked || (range && !Overlaps(ev, job)))
            kept.push_back(r);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        LayerList& results = eng.results.Edit();
        results.clear();
        // Room for 48 results per event plus 128, so 10 events reserve 608 and the list need not
        // reallocate until it outgrows that.
        results.reserve((size_t)eventCount * 48 + 128);
        results.insert(results.end(), kept.begin(), kept.end());
        eng.resultCount.store((int32_t)results.size());
    }
    for (const SyncEvent& ev : eng.events)
        if (ev.shape == ShapeType::Clip && ev.pinnedFile[0])
            CacheClipWaveform(ev.pinnedFile);
    std::vector<float> gains = PrepareMixerFromSession();
    // The cache is sized for the larger of the list's capacity and 64 per event plus 640: with 10
    // events and a capacity of 608 that is 1280.
    mixer.BeginBuildCache(job.sampleRate,
                          std::max((int)eng.results.Edit().capacity(), 64 * eventCount + 640));
    for (size_t i = 0; i < eng.results.size(); i++) {
        CacheResult(i, gains);
        mixer.buildProgress.store((int32_t)i + 1);
    }

    // Counts with the same test as the casting loop, so the done count reaches the total unless
    // the build is cancelled.
    int total = 0;
    for (const SyncEvent& ev : eng.events)
        if (!ev.locked && (!range || Overlaps(ev, job)))
            total++;
    ui.busyEventsTotal.store(total);
    ui.busyEventsDone.store(0);
    // A cancel is noticed between events only; an event whose casting has begun is finished and
    // cached.
    for (int e = 0; e < eventCount && !ui.busyCancel.load(); e++) {
        const SyncEvent& ev = eng.events[(size_t)e];
        if (ev.locked || (range && !Overlaps(ev, job)))
            continue;
        // Only results from this index up are cached after the cast, which relies on Render
        // appending to the list.
        const size_t before = eng.results.size();
        eng.Render(sfxLib, e, -1.0f, -1.0f, true, true, 0);
        const int done = ui.busyEventsDone.fetch_add(1) + 1;
        if (g_afterBuildEventForTests)
            g_afterBuildEventForTests(done);
        // Prepared again after each cast, so the new blocks do not use gains from before it.
        gains = PrepareMixerFromSession();
        for (size_t i = before; i < eng.results.size(); i++) {
            CacheResult(i, gains);
            mixer.buildProgress.store((int32_t)i + 1);
        }
    }
    // Sorting moves results away from the indices they were cached under, so the full rebuild has
    // to come after it.
    eng.SortResultByStart();
    ArrangeResults(job.protectSilence);
    // A cancel stops the casting only: the rebuild runs to the end.
    ui.busyCancel.store(false);
    RebuildCache(false);
    ReseatPlayhead(job.playhead);
}

// Casts one event within the job's range and updates only that event's cache before the repair
// pass. An index that no longer exists leaves the session as it was.
void OneEvent(const BuildJob& job)
{
    if (job.eventIndex < 0 || job.eventIndex >= (int)eng.events.size())
        return;
    eng.Render(sfxLib, job.eventIndex, job.rangeStart, job.rangeEnd, false, false, 0);
    ArrangeResults(job.protectSilence);
    IncrementalCacheEvent(job.eventIndex);
    ValidateAndRepairCache();
    SyncDeconToCache();
    mixer.FinalizeBuildCache(true);
    ReseatPlayhead(job.playhead);
}

// Casts all listed events first, so the arrangement passes run once over the complete set. Indices
// out of range are dropped but repeats stay: with 10 events, the list 3, 3, 99 gives a total of 2.
void EventList(const BuildJob& job)
{
    std::vector<int> valid;
    for (int i : job.events)
        if (i >= 0 && i < (int)eng.events.size())
            valid.push_back(i);
    ui.busyEventsTotal.store((int)valid.size());
    for (int i : valid) {
        // A listed event is unlocked even if it was locked, and is cast over the whole session
        // rather than the job's range.
        eng.events[(size_t)i].locked = false;
        eng.Render(sfxLib, i, -1.0f, -1.0f, false, false, 0);
        ui.busyEventsDone.fetch_add(1);
    }
    ArrangeResults(job.protectSilence);
    const std::vector<float> gains = PrepareMixerFromSession();
    const bool any = !eng.events.empty();
    for (int i : valid) {
        // Taken anew for each event, so another thread waiting for the results can get in between
        // two updates.
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        mixer.UpdateCacheForEvent(i, eng.results, job.sampleRate, any ? gains.data() : nullptr,
                                  (int)eng.events.size(), any ? eng.events.View().data() : nullptr, Scale(),
                                  eng.scaleRoot);
    }
    RemapMixerResultIndices();
    ValidateAndRepairCache();
    SyncDeconToCache();
    mixer.FinalizeBuildCache(true);
    ReseatPlayhead(job.playhead);
}

} // namespace

// A work area of 5 to 5 is empty, so a scene from 10 to 20 gives 10 to 20; without a scene the
// result stays -1, -1.
void BuildRange(float workIn, float workOut, const Scene* scene, float& start, float& end)
{
    start = end = -1.0f;
    if (workIn >= 0.0f && workOut > workIn) {
        start = workIn;
        end = workOut;
    } else if (scene) {
        start = scene->inTime;
        end = scene->outTime;
    }
}

void ArrangeResults(bool protectSilence)
{
    // Held across all passes, so a reader that takes the mutex sees no half-arranged results.
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    if (protectSilence)
        eng.ProtectSilence();
    eng.DeclutterPasses(); // density, hero clearance (only while on), deconflict
    eng.RepackAllTracks();
    PrepareMixerFromSession(); // the bus track rows and the mixer's copy of the bus values
}

void RunBuildJob(const BuildJob& job)
{
    switch (job.mode) {
    case (int)BuildRequest::Build:
    case (int)BuildRequest::RebuildAll: Progressive(job); break;
    case (int)BuildRequest::OneEvent: OneEvent(job); break;
    case (int)BuildRequest::EventList: EventList(job); break;
    default: break;
    }
    // Set for every mode, also when the chosen path returned early.
    eng.built = true;
}

bool StartPendingBuild()
{
    // The request stays pending while something else runs, so a later frame picks it up.
    if (ui.pendingBuild == BuildRequest::None || ui.busyRunning.load() || ui.exportRunning || ui.traceRunning)
        return false;
    // Runs here without a job, hence the false result. If nothing is built yet, the request is
    // simply dropped.
    if (ui.pendingBuild == BuildRequest::Rearrange) {
        ui.pendingBuild = BuildRequest::None;
        if (eng.built && !eng.results.empty()) {
            // The curves and offsets change, not the audio: the cached blocks
            // take them in place.
            ReapplyDeclutter();
            ResyncCacheToLayout();
            ui.projectModified = true;
            ui.fitPreviewHash = -1; // the delivery preview re-plans

        }
        return false;
    }
    BuildJob job;
    job.mode = (int)ui.pendingBuild;
    job.eventIndex = ui.pendingBuildEvent;
    // Moved, then cleared below, because a moved-from vector has no guaranteed content.
    job.events = std::move(ui.pendingBuildEvents);
    ui.pendingBuild = BuildRequest::None;
    ui.pendingBuildEvent = -1;
    ui.pendingBuildEvents.clear();
    if (job.mode < 1 || job.mode > 4)
        return false;
    eng.unmatchedEvents.clear();
    // Unlocked before the job is made, so Progressive finds no locked event to keep.
    if (job.mode == (int)BuildRequest::RebuildAll)
        for (SyncEvent& ev : eng.events)
            ev.locked = false;
    const Scene* scene = ui.activeScene >= 0 && ui.activeScene < (int)eng.scenes.size()
                             ? &eng.scenes[(size_t)ui.activeScene]
                             : nullptr;
    BuildRange(ui.workAreaIn, ui.workAreaOut, scene, job.rangeStart, job.rangeEnd);
    job.progressive = job.mode == 1 || job.mode == 2;
    job.protectSilence = ui.protectSilence;
    job.playhead = ui.playhead;
    job.sampleRate = ui.projectSampleRate;
    const int mode = job.mode;
    // Set before the job is stored: from then on it owns the session.
    if (mode == 1 || mode == 2)
        mixer.buildProgress.store(0);
    // Grown under the lock before the worker starts: 200 results and 3 listed events reserve 200 +
    // 144 + 64 = 408.
    if (mode == 4) {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        eng.results.Edit().reserve(eng.results.size() + 48 * job.events.size() + 64);
    }
    StartBusyWork(mode == 1 ? "Building\u2026" : "Rebuilding\u2026", [job]() { RunBuildJob(job); }, true, -1.0f);
    // Still not running means no job took over, so the completion and display flags below are left
    // alone.
    if (!ui.busyRunning.load())
        return false;
    // The delivery preview re-plans over what the build left.
    ui.busyCompletion = [] { ui.fitPreviewHash = -1; };
    // The job owns the session now: a drag's event indices may not survive it.
    ResetTimelineDrag();
    ui.lockAllAfterBuild = true;
    // Lets DrawBusyOverlays draw the live card for every mode except the single event.
    ui.buildCachingShown = mode != 3;
    ui.buildCastingShown = mode == 4;
    return true;
}
