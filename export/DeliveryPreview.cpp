#include "export/DeliveryPreview.h"

#include "audio/cache/AudioMixerState.h"
#include "export/DeliveryFit.h"
#include "export/ExportBlockStream.h"
#include "model/Engine.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Seams.h"
#include "platform/Window.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

FitPlan g_deliveryPreviewPlan;
bool g_deliveryPreviewValid = false;
DeliveryPreviewPlan g_deliveryTimelinePlan;
DeliveryMonitorWorker g_deliveryMonitorWorker;
int32_t g_deliveryMonitorStamp = -1;
int32_t g_deliveryMonitorEQGen = 0;
bool g_deliveryMonitorEQOn = false;
bool (*g_deliveryPreviewMouseDown)() = nullptr;
DeliveryPlanWorker g_deliveryPlanWorker;
std::function<void()> g_deliveryPlanGate;
std::function<void()> g_deliveryMonitorBuildGate;

DeliveryMonitorJob::DeliveryMonitorJob() = default;
DeliveryMonitorJob::~DeliveryMonitorJob() = default;
DeliveryPlanJob::DeliveryPlanJob() = default;
DeliveryPlanJob::~DeliveryPlanJob() = default;

namespace {

bool PreviewLeftMouseDown()
{
    return g_deliveryPreviewMouseDown ? g_deliveryPreviewMouseDown() : Window::MouseButtonDown(0);
}

bool PreviewEventEQInEffect(const SyncEvent& e)
{
    const SyncEvent::EventEQ& q = e.eq;
    if (q.bypass)
        return false;
    return q.lowCut > 0.0f || q.highCut > 0.0f || q.bell1.gain != 0.0f || q.bell2.gain != 0.0f;
}

// The flag is written under the cache mutex, also by cache builds.
bool PreviewMonitorActive()
{
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    return mixer.deliveryMonitorOn;
}

void RunDeliveryMonitorBuild(DeliveryMonitorJob& job)
{
    if (g_deliveryMonitorBuildGate)
        g_deliveryMonitorBuildGate();
    // Real time, not the seam: tests pin that clock, and this is only reported.
    const auto copyStart = std::chrono::steady_clock::now();
    const bool copied = CopyDeliveryMonitorPlanes(job, mixer);
    job.copyNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - copyStart)
                     .count();
    if (!copied) {
        job.stale = true;
        return;
    }
    const bool savedEQ = RenderWithEQForThisThread();
    if (job.exportEQ)
        RenderWithEQForThisThread() = true;
    try {
        FitPlan plan = FitForDelivery(job.results, job.events, job.layout, *job.mixer, job.sampleRate, false, true,
                                      false);
        const int32_t total = (int32_t)plan.results.size();
        for (const FoldGroup& g : plan.foldGroups) {
            // A comp none of whose members had audio was already marked not
            // placed by the comp render; its members are missing all the same.
            if (g.members.empty() || g.compIndex < 0 || g.compIndex >= total ||
                (plan.results[(size_t)g.compIndex].fitRole != 2 && plan.results[(size_t)g.compIndex].fitRole != 3))
                continue;
            for (int32_t m : g.members)
                if (!job.sourceMembers.count(m))
                    job.missingMembers.insert(m);
        }
        if (job.missingMembers.empty()) {
            job.replaced.assign((size_t)std::max(plan.layerCount, 0), 0);
            for (size_t i = 0; i < job.replaced.size() && i < plan.results.size(); i++) {
                const uint8_t role = plan.results[i].fitRole;
                job.replaced[i] = role == 1 || role == 3;
            }
            job.comps.reserve(plan.comps.size());
            for (CachedAudio& c : plan.comps) {
                const int32_t r = c.resultIndex;
                if (r < 0 || r >= total || plan.results[(size_t)r].fitRole != 2)
                    continue;
                CachedAudio comp = std::move(c);
                // Placed afresh by the mixer, as a new block would be.
                const CachedAudio fresh;
                comp.azimuth = fresh.azimuth;
                comp.spread = fresh.spread;
                comp.elevation = fresh.elevation;
                comp.panManual = fresh.panManual;
                comp.panX = fresh.panX;
                comp.panY = fresh.panY;
                comp.muted = false;
                comp.evicted = false;
                comp.scatterStems = false;
                job.compFadeIn.push_back(plan.results[(size_t)r].fadeIn);
                job.compFadeOut.push_back(plan.results[(size_t)r].fadeOut);
                job.comps.push_back(std::move(comp));
            }
            job.built = true;
        }
    } catch (...) {
        job.built = false;
    }
    RenderWithEQForThisThread() = savedEQ;
}

// Plane k of a block: left, right, then the native channels; null past them.
const std::vector<float>* PreviewPlaneOf(const CachedAudio& b, size_t k)
{
    if (k == 0)
        return &b.left;
    if (k == 1)
        return &b.right;
    return k - 2 < b.nativeChannels.size() ? &b.nativeChannels[k - 2] : nullptr;
}

std::vector<float>* PreviewPlaneOf(CachedAudio& b, size_t k)
{
    return const_cast<std::vector<float>*>(PreviewPlaneOf((const CachedAudio&)b, k));
}

// Gives up the build in flight, which then ends at its next slice.
void CancelDeliveryMonitorBuild()
{
    if (g_deliveryMonitorWorker.job)
        g_deliveryMonitorWorker.job->cancel.store(true, std::memory_order_relaxed);
}

void MarkDeliveryMonitorFailed()
{
    g_deliveryMonitorWorker.failed = true;
    g_deliveryMonitorWorker.failedHash = ui.fitPreviewHash;
}

// The session copy of the last plan that landed while the monitor was on,
// until an arm takes it or a new re-plan starts.
std::unique_ptr<DeliveryPlanJob> s_planCopy;
// A finished job kept for the next re-plan: copying the session into vectors
// that already hold a session reuses their memory, where fresh vectors of
// megabytes fault their pages in on the frame.
std::unique_ptr<DeliveryPlanJob> s_spareJob;

void KeepSpareJob(std::unique_ptr<DeliveryPlanJob> job)
{
    job->plan = FitPlan();
    job->planned = false;
    s_spareJob = std::move(job);
}

// Moves the landed plan's copy of the session into a monitor job when it is
// still the session (same plan, no step, no EQ change since the copy).
bool TakePlanCopy(DeliveryMonitorJob& job)
{
    std::unique_ptr<DeliveryPlanJob> copy = std::move(s_planCopy);
    if (!copy || copy->hash != ui.fitPreviewHash || copy->eventsGen != g_eventsGen.load(std::memory_order_relaxed) ||
        copy->eqGen != g_eventEQGen.load(std::memory_order_relaxed) || copy->results.size() != eng.results.size() ||
        copy->events.size() != eng.events.size() || copy->sampleRate != ui.projectSampleRate)
        return false;
    job.results = std::move(copy->results);
    job.events = std::move(copy->events);
    return true;
}

// Copies the session for a re-plan and starts the plan worker. The copy is
// the frame's only share of the work; the fit itself (tens of milliseconds
// on a large session) runs on the worker.
void StartDeliveryPlan(int32_t hash)
{
    DeliveryPlanWorker& w = g_deliveryPlanWorker;
    std::unique_lock<std::recursive_mutex> lock(eng.resultsMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    try {
        std::unique_ptr<DeliveryPlanJob> job = s_spareJob    ? std::move(s_spareJob)
                                               : s_planCopy ? std::move(s_planCopy)
                                                            : std::make_unique<DeliveryPlanJob>();
        job->results = (const LayerList&)eng.results;
        job->events = (const std::vector<SyncEvent>&)eng.events;
        lock.unlock();
        job->layout = eng.trackLayout;
        job->sampleRate = ui.projectSampleRate;
        job->hash = hash;
        job->eventsGen = g_eventsGen.load(std::memory_order_relaxed);
        job->eqGen = g_eventEQGen.load(std::memory_order_relaxed);
        s_planCopy.reset();
        DeliveryPlanJob* running = job.get();
        w.job = std::move(job);
        const bool started = w.thread.Start([running] {
            if (g_deliveryPlanGate)
                g_deliveryPlanGate();
            // Without comps the fit never reads the mixer: the live one is
            // only named here, not touched from this thread.
            running->plan = FitForDelivery(running->results, running->events, running->layout, mixer,
                                           running->sampleRate, false, false, false);
            running->planned = true;
        });
        if (!started) {
            w.job.reset();
            return;
        }
        ui.fitPreviewHash = kDeliveryPreviewPlanning;
    } catch (...) {
        // No memory for the copy: the last plan stays and the next frame tries again.
        w.job.reset();
    }
}

// Lands a finished re-plan as the synchronous fit did: counts, hash, plan,
// timeline view, and the monitor armed for it. A plan of a session that moved
// on meanwhile (an edit, undo, another project, a re-plan asked for, another
// rate) is dropped and the frame plans again. True when the plan landed.
bool LandDeliveryPlan(int32_t hash, double now)
{
    DeliveryPlanWorker& w = g_deliveryPlanWorker;
    if (!w.job || !w.thread.Poll())
        return false;
    std::unique_ptr<DeliveryPlanJob> job = std::move(w.job);
    if (w.thread.Cancelled() || !job->planned || ui.fitPreviewHash != kDeliveryPreviewPlanning ||
        job->hash != hash || job->eventsGen != g_eventsGen.load(std::memory_order_relaxed) ||
        job->sampleRate != ui.projectSampleRate) {
        KeepSpareJob(std::move(job));
        return false;
    }
    FitPlan& plan = job->plan;
    ui.fitSessionTracks = plan.sessionTracks;
    ui.fitDeliveryTracks = plan.deliveryTracks;
    ui.fitFolds = (int32_t)plan.foldGroups.size();
    ui.fitNotPlaced = plan.notPlaced;
    ui.fitPreviewHash = hash;
    // A build of the session before this edit would be dropped anyway.
    CancelDeliveryMonitorBuild();
    g_deliveryPreviewPlan = std::move(plan);
    g_deliveryTimelinePlan = DeliveryPreviewPlanOf(g_deliveryPreviewPlan);
    g_deliveryPreviewValid = true;
    // The copy the plan was made from is the session the monitor arms on:
    // kept for the arm, so the frame copies the session once per edit.
    if (ui.deliveryMonitorOn) {
        job->plan = FitPlan();
        s_planCopy = std::move(job);
    } else {
        KeepSpareJob(std::move(job));
    }
    if (ui.deliveryMonitorOn && now >= ui.deliveryMonitorArmAfter)
        ArmDeliveryMonitor();
    return true;
}

} // namespace

bool CopyDeliveryMonitorPlanes(DeliveryMonitorJob& job, AudioMixerState& from)
{
    // Half a megabyte a slice: a few tens of microseconds under the cache
    // mutex, well inside the audio thread's spin for it.
    constexpr size_t kSlice = 131072;
    if (!job.mixer || job.mixer->blocks.size() != job.sources.size())
        return false;
    for (size_t k = 0; k < job.sources.size(); k++) {
        const DeliveryMonitorJob::SourceBlock& s = job.sources[k];
        CachedAudio& dst = job.mixer->blocks[k];
        // Allocated and touched here, so the slices below only copy.
        const size_t planes = s.planeSize.size();
        dst.nativeChannels.resize(planes > 2 ? planes - 2 : 0);
        for (size_t p = 0; p < planes; p++)
            PreviewPlaneOf(dst, p)->assign(s.planeSize[p], 0.0f);
        for (size_t p = 0; p < planes; p++) {
            float* to = PreviewPlaneOf(dst, p)->data();
            for (size_t at = 0; at < s.planeSize[p]; at += kSlice) {
                if (job.cancel.load(std::memory_order_relaxed) ||
                    (job.workerCancel && job.workerCancel->load(std::memory_order_relaxed)))
                    return false;
                const size_t n = std::min(kSlice, s.planeSize[p] - at);
                {
                    std::lock_guard<std::mutex> lock(from.cacheMutex);
                    const auto t0 = std::chrono::steady_clock::now();
                    if (from.blocks.size() != job.cacheCount || s.cacheIndex >= from.blocks.size())
                        return false;
                    const CachedAudio& b = from.blocks[s.cacheIndex];
                    const std::vector<float>* plane = PreviewPlaneOf(b, p);
                    if (b.uid != s.uid || b.resultIndex != s.resultIndex || !plane ||
                        plane->data() != s.planeData[p] || plane->size() != s.planeSize[p])
                        return false;
                    std::memcpy(to + at, plane->data() + at, n * sizeof(float));
                    const int64_t held =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                            .count();
                    job.longestHoldNs = std::max(job.longestHoldNs, held);
                    job.holds++;
                    job.longHolds += held > 500000 ? 1 : 0;
                }
                // A moment off the mutex lets the audio thread, spinning on
                // it, in first; yielding instead could give the core away
                // for a whole time slice on a busy machine.
                const auto pause = std::chrono::steady_clock::now();
                while (std::chrono::steady_clock::now() - pause < std::chrono::microseconds(2))
                    std::atomic_signal_fence(std::memory_order_seq_cst);
            }
        }
    }
    return true;
}

int32_t DeliveryPreviewHash(const Engine& engine)
{
    // Unsigned arithmetic wraps where signed would overflow.
    uint32_t h = (uint32_t)engine.resultsGen * 131u + (uint32_t)engine.layoutGen * 7919u;
    const TrackLayout& l = engine.trackLayout;
    const int busCount = std::min(l.busCount, (int32_t)TrackLayout::kMaxBuses);
    for (int j = 0; j < busCount; j++) {
        const TrackLayout::Bus& b = l.buses[j];
        const int g = std::clamp(b.slotCount, 0, (int32_t)TrackLayout::kMaxSlots);
        h += 17u * (uint32_t)(j + 1) * (uint32_t)g;
        for (int k = 0; k < g; k++)
            h += (uint32_t)(31 * j + 93) * (uint32_t)b.slots[k].n + (uint32_t)(7 * j + 21) * (uint32_t)b.slots[k].fmt;
    }
    return (int32_t)h;
}

void SwitchDeliveryMonitor(bool on)
{
    if (on) {
        ui.deliveryMonitorOn = true;
        ui.deliveryMonitorArmAfter = Seams::MonoSeconds() + 0.4;
        return;
    }
    ui.deliveryMonitorOn = false;
    g_deliveryMonitorStamp = -1;
    CancelDeliveryMonitorBuild();
    mixer.ClearDeliveryMonitor();
}

void PollDeliveryMonitorBuild()
{
    DeliveryMonitorWorker& w = g_deliveryMonitorWorker;
    if (!w.job || !w.thread.Poll())
        return;
    std::unique_ptr<DeliveryMonitorJob> job = std::move(w.job);
    if (job->stale || job->cancel.load(std::memory_order_relaxed)) {
        // Dropped: the arm runs again once the session holds still.
    } else if (!job->missingMembers.empty()) {
        if (w.missingHash != job->hash) {
            w.missingMembers.clear();
            w.missingHash = job->hash;
        }
        w.missingMembers.insert(job->missingMembers.begin(), job->missingMembers.end());
    } else if (!job->built) {
        w.failed = true;
        w.failedHash = job->hash;
    } else if (ui.deliveryMonitorOn && job->hash == ui.fitPreviewHash && job->cacheGen == mixer.cacheGen &&
               job->cacheCount == mixer.blocks.size() && mixer.cacheReady.load()) {
        mixer.SetDeliveryMonitor(std::move(job->comps), std::move(job->compFadeIn), std::move(job->compFadeOut),
                                 job->replaced);
        g_deliveryMonitorStamp = job->hash;
        g_deliveryMonitorEQGen = job->eqGen;
        g_deliveryMonitorEQOn = job->exportEQ;
    }
    job.reset();
}

void ArmDeliveryMonitor()
{
    PollDeliveryMonitorBuild();
    DeliveryMonitorWorker& w = g_deliveryMonitorWorker;
    if (w.job || !g_deliveryPreviewValid || !g_deliveryPreviewPlan.fitted || !mixer.cacheReady.load() ||
        (w.failed && w.failedHash == ui.fitPreviewHash))
        return;
    std::unique_lock<std::recursive_mutex> lock(eng.resultsMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    try {
        std::unique_ptr<DeliveryMonitorJob> job = std::make_unique<DeliveryMonitorJob>();
        job->hash = ui.fitPreviewHash;
        job->cacheGen = mixer.cacheGen;
        job->cacheCount = mixer.blocks.size();
        job->sampleRate = ui.projectSampleRate;
        if (!eng.exportEQDecided) {
            for (const SyncEvent& e : (const std::vector<SyncEvent>&)eng.events)
                if (PreviewEventEQInEffect(e)) {
                    eng.exportEQ = true;
                    eng.exportEQDecided = true;
                    break;
                }
        }
        job->exportEQ = eng.exportEQ;
        job->eqGen = g_eventEQGen.load(std::memory_order_relaxed);
        for (const FoldGroup& g : g_deliveryPreviewPlan.foldGroups)
            job->sourceMembers.insert(g.members.begin(), g.members.end());
        if (w.missingHash == job->hash)
            job->sourceMembers.insert(w.missingMembers.begin(), w.missingMembers.end());
        if (!TakePlanCopy(*job)) {
            job->results = (const LayerList&)eng.results;
            job->events = (const std::vector<SyncEvent>&)eng.events;
        }
        job->layout = eng.trackLayout;
        job->mixer = std::make_unique<AudioMixerState>();
        AudioMixerState& pm = *job->mixer;
        pm.sampleRate = mixer.sampleRate.load();
        if (!job->sourceMembers.empty()) {
            // Only the blocks' small fields are copied here; their planes are
            // lent out for the copy under the cache mutex (the audio thread
            // reads them only under it) and the build thread copies them.
            std::vector<float> lentLeft, lentRight;
            std::vector<std::vector<float>> lentNative;
            for (size_t i = 0;; i++) {
                std::lock_guard<std::mutex> cache(mixer.cacheMutex);
                if (i >= mixer.blocks.size())
                    break;
                CachedAudio& b = mixer.blocks[i];
                if (!job->sourceMembers.count(b.resultIndex))
                    continue;
                DeliveryMonitorJob::SourceBlock src;
                src.cacheIndex = i;
                src.uid = b.uid;
                src.resultIndex = b.resultIndex;
                for (size_t p = 0;; p++) {
                    const std::vector<float>* plane = PreviewPlaneOf((const CachedAudio&)b, p);
                    if (!plane)
                        break;
                    src.planeData.push_back(plane->data());
                    src.planeSize.push_back(plane->size());
                }
                lentLeft.swap(b.left);
                lentRight.swap(b.right);
                lentNative.swap(b.nativeChannels);
                try {
                    pm.blocks.push_back(b);
                    job->sources.push_back(std::move(src));
                    pm.blockFadeIn.push_back(i < mixer.blockFadeIn.size() ? mixer.blockFadeIn[i] : 0.04f);
                    pm.blockFadeOut.push_back(i < mixer.blockFadeOut.size() ? mixer.blockFadeOut[i] : 0.05f);
                } catch (...) {
                    lentLeft.swap(b.left);
                    lentRight.swap(b.right);
                    lentNative.swap(b.nativeChannels);
                    throw;
                }
                lentLeft.swap(b.left);
                lentRight.swap(b.right);
                lentNative.swap(b.nativeChannels);
                CachedAudio& copy = pm.blocks.back();
                // The copy follows the job's events, never the session's.
                if (copy.automation) {
                    const int e = copy.eventIndex;
                    copy.automation = e >= 0 && (size_t)e < job->events.size()
                                          ? job->events[(size_t)e].intensity.data()
                                          : nullptr;
                    if (!copy.automation)
                        copy.automationCount = 0;
                }
            }
            pm.blocks.resize(std::min(pm.blocks.size(), job->sources.size()));
            pm.blockFadeIn.resize(pm.blocks.size());
            pm.blockFadeOut.resize(pm.blocks.size());
            pm.blockCount = (int32_t)pm.blocks.size();
        }
        lock.unlock();
        job->workerCancel = &w.thread.cancel;
        w.job = std::move(job);
        DeliveryMonitorJob* running = w.job.get();
        if (!w.thread.Start([running] { RunDeliveryMonitorBuild(*running); })) {
            w.job.reset();
            MarkDeliveryMonitorFailed();
        }
    } catch (...) {
        w.job.reset();
        MarkDeliveryMonitorFailed();
    }
}

void RefreshDeliveryPreview()
{
    PollDeliveryMonitorBuild();
    // A blocking job owns the session until it is torn down; its completion
    // marks the preview stale.
    if (ui.busyRunning.load(std::memory_order_acquire))
        return;
    // Monitor audio rendered at another rate would play at the wrong speed.
    static int32_t s_previewRate = 0;
    if (ui.projectSampleRate != s_previewRate) {
        s_previewRate = ui.projectSampleRate;
        g_deliveryMonitorStamp = -1;
        CancelDeliveryMonitorBuild();
        ui.fitPreviewHash = -1;
        if (PreviewMonitorActive())
            mixer.ClearDeliveryMonitor();
    }
    const TrackLayout& l = eng.trackLayout;
    bool declares = false;
    for (int j = 0; j < std::min(l.busCount, (int32_t)TrackLayout::kMaxBuses); j++)
        declares = declares || l.buses[j].slotCount > 0;
    if (!declares) {
        // A re-plan of the declarations just dropped has nothing to land on.
        if (g_deliveryPlanWorker.job && g_deliveryPlanWorker.thread.Poll())
            g_deliveryPlanWorker.job.reset();
        g_deliveryPreviewValid = false;
        g_deliveryTimelinePlan = DeliveryPreviewPlan();
        if (ui.deliveryMonitorOn)
            SwitchDeliveryMonitor(false);
        ui.fitSessionTracks = ui.fitDeliveryTracks = ui.fitFolds = ui.fitNotPlaced = 0;
        ui.fitPreviewHash = -1;
        return;
    }
    const int32_t h = DeliveryPreviewHash(eng);
    const double now = Seams::MonoSeconds();
    if (LandDeliveryPlan(h, now))
        return;
    // The last plan stays shown (and the monitor as it is) until this lands.
    if (g_deliveryPlanWorker.job)
        return;
    if (h != ui.fitPreviewHash) {
        if (PreviewLeftMouseDown())
            return;
        StartDeliveryPlan(h);
        return;
    }
    if (!ui.deliveryMonitorOn) {
        if (PreviewMonitorActive())
            mixer.ClearDeliveryMonitor();
        return;
    }
    const bool eqChanged = (g_deliveryMonitorEQGen != g_eventEQGen.load(std::memory_order_relaxed) ||
                            g_deliveryMonitorEQOn != eng.exportEQ) &&
                           !PreviewLeftMouseDown();
    if (!eqChanged && g_deliveryMonitorStamp == h && PreviewMonitorActive())
        return;
    if (now >= ui.deliveryMonitorArmAfter)
        ArmDeliveryMonitor();
}

void StopDeliveryMonitor()
{
    CancelDeliveryMonitorBuild();
    g_deliveryMonitorWorker.thread.Stop();
    g_deliveryMonitorWorker.job.reset();
    g_deliveryPlanWorker.thread.Stop();
    g_deliveryPlanWorker.job.reset();
    s_planCopy.reset();
    s_spareJob.reset();
    // A re-plan dropped here is asked for again by the next frame.
    if (ui.fitPreviewHash == kDeliveryPreviewPlanning)
        ui.fitPreviewHash = -1;
}

bool DeliveryPreviewPlanning() { return g_deliveryPlanWorker.job != nullptr; }

void JoinDeliveryPreviewPlanForTests() { g_deliveryPlanWorker.thread.Join(); }

DeliveryPreviewPlan DeliveryPreviewPlanOf(const FitPlan& plan)
{
    DeliveryPreviewPlan v;
    v.valid = true;
    v.layoutUsable = plan.fitted;
    v.layout = plan.layout;
    const int32_t n = std::min(plan.layerCount, (int32_t)plan.results.size());
    v.blockBus.assign((size_t)std::max(n, 0), -1);
    v.blockLane.assign(v.blockBus.size(), -1);
    v.notFitted.assign(v.blockBus.size(), 0);
    v.blockComposite.assign(v.blockBus.size(), -1);
    // Comps are numbered as the timeline meets them; a folded member is drawn
    // where its comp landed.
    std::vector<int32_t> compNumber(plan.results.size(), -1);
    for (int32_t i = 0; i < n; i++) {
        const ResultBlock& b = plan.results[(size_t)i];
        const ResultBlock* at = &b;
        if (b.fitRole == 1 && b.fitComp >= 0 && b.fitComp < (int32_t)plan.results.size()) {
            int32_t& k = compNumber[(size_t)b.fitComp];
            if (k < 0)
                k = v.compositeCount++;
            v.blockComposite[(size_t)i] = k;
            at = &plan.results[(size_t)b.fitComp];
        }
        v.notFitted[(size_t)i] = b.fitRole == 3 ? 1 : 0;
        if (at->group >= 0 && at->groupTrack >= 0) {
            v.blockBus[(size_t)i] = at->group;
            v.blockLane[(size_t)i] = at->groupTrack;
        }
    }
    return v;
}
