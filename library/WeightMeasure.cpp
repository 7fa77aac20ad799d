/*
 * Gives Clip events and Bed layers a weight for the files they play directly; a negative weight
 * means unset. PollWeightMeasure drives it: finished measurements land first, then unset weights
 * are filled from a library or the cache, or queued as jobs. MeasureAll runs the jobs on the
 * worker and hands back (key, weight) pairs through the done queue, so events are only touched
 * from the polling side. RefreshSession then carries new weights into the result blocks.
 * EnsureWeightDist, at the end, separately rebuilds the sorted list of library weights.
 */
#include "library/WeightMeasure.h"

#include "library/AnalyzeAudioFile.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/FloatOrder.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

WeightMeasureState g_weightMeasure;

namespace {

struct WeightJob {
    // The file id, or the path when there is no id; the finished weight finds its events again by
    // this.
    std::string key;
    std::string path;
};

std::unordered_map<std::string, double> s_weightMiss; // key -> no look before this time
// Library signature at the last look; a different one clears the misses, as a new library may list
// those files.
uint64_t s_weightLibStamp = 0;
size_t s_lastEventCount = 0;
double s_nextCheck = 0.0;

// A weight stored from here is never negative, so it can't be taken for unset and looked up again.
// NaN needs its own test because it fails both comparisons: NaN and -0.2 give 0, 1.3 gives 1.
float ClampWeight(float w)
{
    if (std::isnan(w) || w < 0.0f) return 0.0f;
    return w > 1.0f ? 1.0f : w;
}

// After weights changed: bed layers and clip layers take them, and the views
// and the project notice.
void RefreshSession()
{
    // UpdateBedResult copies the layer weights into the blocks of a Bed; Clip blocks get theirs in
    // the loop below.
    for (size_t i = 0; i < eng.events.size(); i++)
        if (eng.events[i].shape == ShapeType::Bed)
            eng.UpdateBedResult((int)i);
    for (ResultBlock& r : eng.results) {
        if (r.eventIdx < 0 || (size_t)r.eventIdx >= eng.events.size())
            continue;
        const SyncEvent& ev = eng.events[(size_t)r.eventIdx];
        if (ev.shape == ShapeType::Clip && ev.clipWeight >= 0.0f)
            r.weight = ev.clipWeight;
    }
    ui.projectModified = true;
    ui.requestFrame = true;
    ui.eventListKey = -2;
}

// Fills weight from what is known, or queues a measurement. True when it
// filled the weight.
bool FillWeight(const std::string& fileId, const std::string& path, float& weight, double now,
                std::vector<WeightJob>& jobs)
{
    if (weight >= 0.0f || path.empty())
        return false;
    const std::string key = fileId.empty() ? path : fileId;
    auto miss = s_weightMiss.find(key);
    // While a miss is pending, the libraries aren't searched either; a changed library signature
    // ends the wait early.
    if (miss != s_weightMiss.end() && miss->second > now)
        return false;
    // Libraries come before the cache, so a listed file takes its library weight even if it was
    // measured earlier.
    for (const SFXLibrary& lib : sfxLib.libraries) {
        int idx = lib.FindFileIndex(fileId, path);
        if (idx >= 0) {
            weight = ClampWeight(lib.files[(size_t)idx].weight);
            return true;
        }
    }
    auto cached = g_weightMeasure.cache.find(key);
    if (cached != g_weightMeasure.cache.end()) {
        weight = cached->second;
        return true;
    }
    // A key is queued once. When two events play the same file, the second stops here and
    // LandFinished fills both from the one measurement.
    if (g_weightMeasure.attempted.count(key))
        return false;
    if (Files::IsRegularFile(path)) {
        s_weightMiss.erase(key);
        g_weightMeasure.attempted.insert(key);
        jobs.push_back({key, path});
    } else {
        // The file isn't there now. A miss at 100 s keeps this key from being looked at until 130
        // s, which spares the disk on every check.
        s_weightMiss[key] = now + 30.0;
    }
    return false;
}

// Runs on the worker thread and touches only its own jobs and the done queue. A file that can't be
// analysed still yields 0.5, so its events don't stay unset.
void MeasureAll(std::vector<WeightJob> jobs)
{
    for (const WeightJob& job : jobs) {
        // Cancelling takes effect between files; an analysis already under way finishes first.
        if (g_weightMeasure.worker.Cancelled())
            break;
        float w = 0.5f;
        try {
            AudioFileInfo info;
            if (AnalyzeAudioFile(job.path, info, nullptr))
                w = ClampWeight(info.weight);
        } catch (const std::exception& e) {
            printf("[Thread] %s failed: %s\n", "weight measure", e.what());
            w = 0.5f;
        } catch (...) {
            printf("[Thread] %s failed (unknown exception)\n", "weight measure");
            w = 0.5f;
        }
        g_weightMeasure.done.Push({job.key, w});
        // Wakes the UI after each file, so a weight can land while the rest are still being
        // measured.
        WakeUI();
    }
    WakeUI();
}

void LandFinished()
{
    const std::vector<std::pair<std::string, float>> done = g_weightMeasure.done.Take();
    if (done.empty())
        return;
    for (const auto& [key, w] : done) {
        // Kept for events that come to use the same file later; FillWeight finds it here without a
        // new job.
        g_weightMeasure.cache[key] = w;
        for (SyncEvent& ev : eng.events) {
            if (ev.shape == ShapeType::Clip) {
                // The key may be an id or a path, so both are compared. Only unset weights are
                // written; one that was set during the measurement stays.
                if (ev.clipWeight < 0.0f && (ev.pinnedFileId == key || (ev.pinnedFileId != key && key == ev.pinnedFile)))
                    ev.clipWeight = w;
            } else if (ev.shape == ShapeType::Bed) {
                // Bounded by both lists, since files may have been added or removed after the
                // weights were last sized.
                for (size_t j = 0; j < ev.bedLayerWeight.size() && j < ev.pinnedFiles.size(); j++) {
                    if (ev.bedLayerWeight[j] >= 0.0f)
                        continue;
                    const std::string& id = j < ev.pinnedFileIds.size() ? ev.pinnedFileIds[j] : std::string();
                    // An empty id can't match by accident: FillWeight refuses empty paths, so no
                    // key is empty.
                    if (id == key || ev.pinnedFiles[j] == key)
                        ev.bedLayerWeight[j] = w;
                }
            }
        }
    }
    RefreshSession();
}

} // namespace

void PollWeightMeasure()
{
    // During busy work or an export the events are left alone; finished weights wait in the queue
    // for a later call.
    if (ui.busyRunning.load() || ui.exportRunning)
        return;
    LandFinished();

    const double now = Seams::MonoSeconds();
    // An added or removed event drops the 2 s wait, so a new Clip or Bed is looked at in this same
    // call.
    if (eng.events.size() != s_lastEventCount) {
        s_lastEventCount = eng.events.size();
        s_nextCheck = 0.0;
    }
    // The timer isn't moved while the worker runs, so a check that falls due meanwhile happens on
    // the first call after it ends.
    if (s_nextCheck > now || g_weightMeasure.worker.Running())
        return;
    s_nextCheck = now + 2.0;

    const uint64_t libSig = sfxLib.FileCountSignature();
    if (libSig != s_weightLibStamp) {
        s_weightLibStamp = libSig;
        s_weightMiss.clear();
    }

    bool changed = false;
    std::vector<WeightJob> jobs;
    for (SyncEvent& ev : eng.events) {
        if (ev.shape == ShapeType::Bed) {
            // Layers new to the list start at -1, unset, and the loop below fills or queues them.
            ev.bedLayerWeight.resize(ev.pinnedFiles.size(), -1.0f);
            for (size_t j = 0; j < ev.pinnedFiles.size(); j++) {
                const std::string id = j < ev.pinnedFileIds.size() ? ev.pinnedFileIds[j] : std::string();
                changed |= FillWeight(id, ev.pinnedFiles[j], ev.bedLayerWeight[j], now, jobs);
            }
        } else if (ev.shape == ShapeType::Clip && ev.pinnedFile[0]) {
            changed |= FillWeight(ev.pinnedFileId, ev.pinnedFile, ev.clipWeight, now, jobs);
        }
    }
    if (changed)
        RefreshSession();
    if (jobs.empty())
        return;
    // The jobs move into the thread, which therefore shares no list with the UI thread.
    g_weightMeasure.worker.Start([jobs = std::move(jobs)]() mutable { MeasureAll(std::move(jobs)); });
}

void StopWeightMeasure()
{
    g_weightMeasure.worker.Stop();
}

// Rebuilds only when weightDistDirty is set, so whatever changes the files or the include switches
// has to set it.
void LibraryState::EnsureWeightDist() const
{
    if (!weightDistDirty)
        return;
    weightDist.clear();
    for (const SFXLibrary& lib : libraries) {
        if (!lib.include)
            continue;
        for (const AudioFileInfo& f : lib.files)
            weightDist.push_back(f.weight);
    }
    // Plain < gives no valid order once a NaN is among the weights, and std::sort requires one.
    std::sort(weightDist.begin(), weightDist.end(), Num::LessNanLast<float>);
    weightDistDirty = false;
}

void WeightMeasure::ResetForTests()
{
    // The worker has to stop first, or it could push a result after the queue was cleared.
    StopWeightMeasure();
    g_weightMeasure.cache.clear();
    g_weightMeasure.attempted.clear();
    g_weightMeasure.done.Clear();
    s_weightMiss.clear();
    s_weightLibStamp = 0;
    s_lastEventCount = 0;
    s_nextCheck = 0.0;
}

void WeightMeasure::JoinForTests()
{
    // Results stay in the done queue; the next PollWeightMeasure lands them.
    g_weightMeasure.worker.Join();
}
