// Scatter re-simulation after edits and after lost sources come back. The
// worker works on copies only; the session is read and written on the UI
// thread, which settles staleness by sequence number and edit key.
#include "audio/generators/ScatterJobs.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/KeyHash.h"
#include "audio/generators/ScatterSim.h"
#include "model/Engine.h"
#include "model/GeneratorServices.h"
#include "model/InitOrder.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/SoundFile.h"
#include "model/UIState.h"

#include <cstdio>
#include <exception>
#include <utility>

// Constructed after the session and the mixer and destroyed before them: its
// worker renders into caches those outlive.
ScatterJobs g_scatterJobs TW_INIT_ORDER(TW_INIT_CLIP_RECACHE);
std::vector<ScatterRetry> g_scatterRetry;

namespace {

// Shared gate of submitting, retrying and collecting: while either flag is set, edits go to the
// retry list and finished jobs stay in done.
bool Busy() { return ui.busyRunning.load() || ui.exportRunning; }

bool ValidEvent(int i) { return i >= 0 && i < (int)SessionView().events.size(); }

} // namespace

// [SECTION] the worker

ScatterJobs::~ScatterJobs() { Shutdown(); }

void ScatterJobs::Submit(Job job)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        job.seq = nextSeq++;
        latestSeq[job.event] = job.seq;
        const int32_t ev = job.event;
        // Leaves at most one queued job per event. A job already running is out of reach here and
        // finds out through latestSeq: with job 5 running and 6 queued, submitting 7 erases 6, and
        // 5 sees 7 in the map before its next layer.
        for (auto it = queue.begin(); it != queue.end();)
            it = it->event == ev ? queue.erase(it) : it + 1;
        queue.push_back(std::move(job));
    }
    // A worker that ended (stopped at a reset, or its thread never made)
    // is started again, so no edit waits for a thread that is gone.
    if (!worker.Running())
        worker.Start([this] { Run(); },
                     [this] {
                         // Locking before notifying keeps the notice from falling between the
                         // worker's check of the condition and its sleep, where it would be lost.
                         std::lock_guard<std::mutex> lock(mutex);
                         wake.notify_all();
                     });
    wake.notify_one();
}

void ScatterJobs::Run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stop || worker.Cancelled() || !queue.empty(); });
            if (stop || worker.Cancelled())
                return;
            job = std::move(queue.front());
            queue.pop_front();
            running = job.event;
        }
        bool ok = false, stale = false;
        try {
            // Pointers into the job's own layers: the simulation writes its hits straight into the
            // copies that are later delivered, so job.layers must not be resized while these are
            // in use.
            std::vector<ResultBlock*> layers;
            for (ResultBlock& r : job.layers)
                layers.push_back(&r);
            ok = resimulate ? resimulate(job.eventCopy, layers) : Engine::ReSimulateScatterBlocks(job.eventCopy, layers);
            const ScaleType scale = job.eventCopy.scaleTuneOverride == 2 ? ScaleType::Off : job.scale;
            for (size_t k = 0; ok && k < job.layers.size(); k++) {
                {
                    // Checked before each layer, so once rendering has begun a newer edit or a
                    // stop waits for at most one layer.
                    std::lock_guard<std::mutex> lock(mutex);
                    if (stop || worker.Cancelled()) {
                        running = -1;
                        return;
                    }
                    auto it = latestSeq.find(job.event);
                    stale = it == latestSeq.end() || it->second != job.seq;
                }
                if (stale)
                    break; // a newer edit of the event has its own job
                const ResultBlock& layer = job.layers[k];
                if (beforeRender)
                    beforeRender(layer);
                // Only warms the scatter audio cache; the re-cache copies it.
                CachedAudio scratch;
                // The return value is not used: a layer too short for one frame or without sources
                // yields no mix, yet the job is still delivered.
                AudioMixerState::LoadAudioScatter(layer, job.rate, layer.fmt != 0, scratch, scale, job.scaleRoot);
            }
        } catch (const std::exception& e) {
            printf("[Thread] %s failed: %s\n", worker.name, e.what());
            // ok may already be true from the simulation when a render throws; clearing it keeps
            // the half-rendered job out of done.
            ok = false;
        } catch (...) {
            printf("[Thread] %s failed (unknown exception)\n", worker.name);
            ok = false;
        }
        // A newer edit that arrives during the last layer is not noticed here; ScatterCollectJobs
        // compares the numbers again before it applies the job.
        std::lock_guard<std::mutex> lock(mutex);
        running = -1;
        // Nothing finished after a stop is delivered.
        if (ok && !stale && !stop && !worker.Cancelled())
            done.push_back(std::move(job));
    }
}

void ScatterJobs::Shutdown()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        queue.clear();
    }
    wake.notify_all();
    // Joined without holding the mutex, because the worker needs it to see the stop and return.
    worker.Stop();
    std::lock_guard<std::mutex> lock(mutex);
    done.clear();
    // nextSeq is not reset, so numbers stay unique over a restart.
    latestSeq.clear();
    queue.clear();
    running = -1;
    stop = false;
}

void StopScatterJobs()
{
    g_scatterJobs.Shutdown();
    g_scatterRetry.clear();
}

// [SECTION] the UI side

std::vector<const ResultBlock*> ScatterLayersOf(int eventIndex)
{
    // The pointers lead into the session's results, so they hold only while that list is not
    // changed; ScatterAfterPhysicsEdit and ApplyJob take the results mutex before asking for them.
    std::vector<const ResultBlock*> out;
    for (const ResultBlock& r : SessionView().results)
        if (r.eventIdx == eventIndex && r.procMode == ProcMode::Scatter && !r.scatterSources().empty())
            out.push_back(&r);
    return out;
}

// ApplyJob compares this hash with the one stored in the job. A new input of the simulation has to
// be added here, or a result made with its old value would pass as current. The order of the
// layers counts too.
uint64_t ScatterEditKey(const SyncEvent& ev, const std::vector<const ResultBlock*>& layers)
{
    const Scatter::Controls c = Engine::ScatterControlsOf(ev, Scatter::MeanWeight(ev));
    Fnv64 f;
    for (float v : {c.duration, c.meanWeight, c.floatAmount, c.maxRate, c.throwAmount, c.bounce, c.rhythm, c.life,
                    c.length, c.stereoWidth, c.pitchRange, ev.scatterLength, c.speed})
        f.Float(v);
    f.Int32(c.swarm);
    f.Int32((int32_t)c.seed);
    f.Int32(ev.scaleTuneOverride);
    f.Int32(SessionView().scaleType);
    f.Int32(SessionView().scaleRoot);
    f.Int32(ui.projectSampleRate);
    f.Int32(ev.scatterAttack);
    if (!c.density.empty())
        f.Bytes(c.density.data(), c.density.size() * sizeof(float));
    for (const ResultBlock* r : layers) {
        f.Int32(r->uid);
        f.Int32(r->scatterLane());
        for (const ScatterSource& s : r->scatterSources()) {
            f.Bytes(s.filepath.data(), s.filepath.size());
            // The separator keeps the paths ab and c from hashing like a and bc.
            f.Byte('|');
        }
    }
    return f.h;
}

void ScatterQueueRetry(int eventIndex)
{
    // An entry holds no edit values; the retry reads the event as it is by then, so one entry
    // serves several edits.
    for (const ScatterRetry& r : g_scatterRetry)
        if (r.event == eventIndex)
            return;
    ScatterRetry entry;
    entry.event = eventIndex;
    for (const ResultBlock& r : SessionView().results)
        if (r.eventIdx == eventIndex && r.procMode == ProcMode::Scatter) {
            entry.uid = r.uid;
            break;
        }
    g_scatterRetry.push_back(entry);
}

void ScatterAfterPhysicsEdit(int eventIndex)
{
    if (!ValidEvent(eventIndex))
        return;
    ui.projectModified = true;
    // Created unlocked: the mutex is tried only when Busy is false, and the UI thread does not
    // wait for it.
    std::unique_lock<std::recursive_mutex> lock(eng.resultsMutex, std::defer_lock);
    if (Busy() || !lock.try_lock()) {
        ScatterQueueRetry(eventIndex);
        return;
    }
    const std::vector<const ResultBlock*> layers = ScatterLayersOf(eventIndex);
    if (layers.empty()) {
        ui.pendingBuild = BuildRequest::OneEvent;
        ui.pendingBuildEvent = eventIndex;
        return;
    }
    ScatterJobs::Job job;
    job.event = eventIndex;
    job.eventCopy = SessionView().events[(size_t)eventIndex];
    job.layers.reserve(layers.size());
    for (const ResultBlock* r : layers)
        job.layers.push_back(*r);
    job.editKey = ScatterEditKey(job.eventCopy, layers);
    job.rate = ui.projectSampleRate;
    job.scale = (ScaleType)SessionView().scaleType;
    job.scaleRoot = SessionView().scaleRoot;
    g_scatterJobs.Submit(std::move(job));
}

void ScatterRunRetries()
{
    if (g_scatterRetry.empty() || Busy())
        return;
    std::vector<ScatterRetry> list;
    // Swapped out first, since ScatterAfterPhysicsEdit may queue an entry again while this loop
    // runs; it then waits for the next call instead of changing the list being walked.
    list.swap(g_scatterRetry);
    for (const ScatterRetry& r : list) {
        // The uid outranks the stored index. If event 4 was queued with layer uid 12 and that
        // layer now belongs to event 3, event 3 is submitted. A layer that is gone, or no longer
        // scatter, leaves ev at -1 and the edit is dropped.
        if (r.uid >= 0) {
            int ev = -1;
            for (const ResultBlock& b : SessionView().results)
                if (b.uid == r.uid) {
                    if (b.procMode == ProcMode::Scatter && b.eventIdx >= 0)
                        ev = b.eventIdx;
                    break;
                }
            if (ev >= 0)
                ScatterAfterPhysicsEdit(ev);
        } else if (ValidEvent(r.event) && SessionView().events[(size_t)r.event].shape == ShapeType::Scatter) {
            ScatterAfterPhysicsEdit(r.event);
        }
    }
}

namespace {

// Writes one finished job into the session. False when the session's results
// were busy: the job waits for the next frame.
bool ApplyJob(ScatterJobs::Job& job)
{
    std::unique_lock<std::recursive_mutex> lock(eng.resultsMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    const std::vector<const ResultBlock*> current = ScatterLayersOf(job.event);
    // Undone, edited another way, or layers added or removed meanwhile: a
    // newer edit has (or needs) its own job.
    if (current.size() != job.layers.size() ||
        ScatterEditKey(SessionView().events[(size_t)job.event], current) != job.editKey)
        return true;
    const SyncEvent& ev = SessionView().events[(size_t)job.event];
    // Uses the session's event rather than the job's copy: position is not part of the edit key,
    // so an event moved during the job keeps its new place. With time 10 and syncOffset 0.5 the
    // layers start at 9.5.
    const float start = ev.time - ev.syncOffset;
    for (ResultBlock& from : job.layers) {
        for (size_t i = 0; i < SessionView().results.size(); i++) {
            if (SessionView().results[i].uid != from.uid)
                continue;
            ResultBlock& to = eng.results[i];
            to.startTime = start;
            ResultBlock::ScatterParts& into = to.scatterParts.Edit();
            ResultBlock::ScatterParts& made = from.scatterParts.Edit();
            // Moving empties the job, so the return of false, which keeps the job for a later
            // frame, must stay ahead of this loop.
            into.hits = std::move(made.hits);
            into.slices = std::move(made.slices);
            into.sliceLen = made.sliceLen;
            into.attack = made.attack;
            to.duration = from.duration;
            to.sourceDuration = from.sourceDuration;
            to.name = from.name;
            break;
        }
    }
    eng.resultsGen++;
    lock.unlock();
    IncrementalCacheEvent(job.event);
    ValidateAndRepairCache();
    ReseatMixerPlayhead(ui.playhead);
    return true;
}

} // namespace

void ScatterCollectJobs()
{
    ScatterJobs& J = g_scatterJobs;
    std::vector<ScatterJobs::Job> jobs;
    {
        std::lock_guard<std::mutex> lock(J.mutex);
        if (J.done.empty() || Busy())
            return;
        // Swapped out so that the mutex is free while jobs are applied: the worker can go on
        // delivering, and ApplyJob takes the results mutex without this one held, as the lock
        // order demands.
        jobs.swap(J.done);
    }
    std::vector<ScatterJobs::Job> later;
    for (ScatterJobs::Job& job : jobs) {
        bool newest = false;
        {
            std::lock_guard<std::mutex> lock(J.mutex);
            auto it = J.latestSeq.find(job.event);
            newest = it != J.latestSeq.end() && it->second == job.seq;
        }
        if (!newest || !ValidEvent(job.event))
            continue;
        // False only means the results were busy; outdated jobs return true and are dropped like
        // the applied ones.
        if (!ApplyJob(job))
            later.push_back(std::move(job));
    }
    if (later.empty())
        return;
    // Ahead of anything finished meanwhile, so the order of delivery holds.
    std::lock_guard<std::mutex> lock(J.mutex);
    for (ScatterJobs::Job& j : J.done)
        later.push_back(std::move(j));
    J.done.swap(later);
}

// [SECTION] restoring lost takes

int RestoreScatterTakes(const std::vector<int>& eventIndices)
{
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    int restored = 0;
    for (int i : eventIndices) {
        if (!ValidEvent(i) || SessionView().events[(size_t)i].shape != ShapeType::Scatter)
            continue;
        std::vector<const ResultBlock*> blocks;
        bool lost = false, readable = true;
        for (const ResultBlock& r : SessionView().results) {
            if (r.eventIdx != i || r.procMode != ProcMode::Scatter || r.scatterSources().empty())
                continue;
            blocks.push_back(&r);
            // One layer without hits is enough to redo the whole event.
            lost = lost || r.scatterHits().empty();
            // Each source file is opened as a test until one fails; a single unreadable file
            // leaves the event as it is.
            for (const ScatterSource& s : r.scatterSources())
                if (readable && (s.filepath.empty() || !SoundFileReader(s.filepath).sf))
                    readable = false;
        }
        if (blocks.empty() || !lost || !readable)
            continue;
        if (SessionView().events[(size_t)i].legacyScatterSeed)
            Engine::ResolveLegacyScatterSeed(eng.events[(size_t)i], blocks, true);
        if (eng.ReSimulateScatter(i))
            restored++;
    }
    return restored;
}
