// [SECTION] history steps
// [SECTION] job bodies
// [SECTION] dispatch
// [SECTION] alloy part audition
#include "ui/inspector/LayerJobs.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/CachedAudio.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Worker.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

// [SECTION] history steps

bool StepLayerHistoryBack(ResultBlock& r)
{
    const int n = (int)r.history.size();
    // A negative cursor means the layer shows its live state, which counts as one place past the
    // newest entry, so k equals n there.
    const int k = r.historyPos < 0 ? n : r.historyPos;
    // k below 1 covers both an empty history and a cursor already on the oldest entry; k above n
    // refuses a cursor that points past the list.
    if (k < 1 || k > n)
        return false;
    int target = k - 1;
    // The live state is saved on leaving it, not on later steps back. With 3 entries and no
    // cursor, PushHistory makes 4 and target becomes 2, the entry that was newest before the push.
    if (r.historyPos < 0) {
        r.PushHistory();
        // A full history drops its oldest entry to make room for the live
        // state, so the entry before it is found from the end.
        target = (int)r.history.size() - 2;
        // The push left fewer than two entries, so nothing older exists to show, and the cursor
        // stays unset.
        if (target < 0)
            return false;
    }
    r.historyPos = target;
    // Copied out of the vector because ApplySnapshot works on the block that owns this history.
    const ResultBlock::LayerSnapshot s = r.history[(size_t)target];
    r.ApplySnapshot(s);
    return true;
}

bool StepLayerHistoryForward(ResultBlock& r)
{
    const int n = (int)r.history.size();
    // The live state has nothing ahead of it, and neither has the newest entry: with 4 entries,
    // cursor 2 may move to 3 and stops there.
    if (r.historyPos < 0 || r.historyPos >= n - 1)
        return false;
    r.historyPos++;
    const ResultBlock::LayerSnapshot s = r.history[(size_t)r.historyPos];
    r.ApplySnapshot(s);
    return true;
}

// [SECTION] job bodies

namespace {

// The follow-up of every successful layer job.
void LayerJobFollowUp(int eventIndex, float playhead)
{
    // The job bodies call this after their lock scope has closed, so the results mutex is not held
    // by them during the caching.
    IncrementalCacheEvent(eventIndex);
    ValidateAndRepairCache();
    ReseatMixerPlayhead(playhead);
    ui.busyRefresh = true;
}

// The event of result ri, -1 when ri names no layer. Caller holds the lock.
int LayerJobEvent(int ri)
{
    if (ri < 0 || (size_t)ri >= eng.results.size())
        return -1;
    const int ei = eng.results.View()[(size_t)ri].eventIdx;
    // A layer whose event index is out of range is refused as well, since the follow-up needs an
    // event to re-cache.
    return ei >= 0 && (size_t)ei < eng.events.size() ? ei : -1;
}

// Shared body of the back and forward jobs. A step that does not apply returns false before any
// caching, which the dispatcher sees as a refusal.
bool LayerHistoryJob(int ri, float playhead, bool back)
{
    int ei = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        ei = LayerJobEvent(ri);
        if (ei < 0)
            return false;
        ResultBlock& r = eng.results[(size_t)ri];
        if (!(back ? StepLayerHistoryBack(r) : StepLayerHistoryForward(r)))
            return false;
        // Done under the same lock as the step, and with the mode read after the snapshot was
        // applied, so it is the restored layer that decides.
        if (eng.results.View()[(size_t)ri].procMode == ProcMode::Scatter)
            eng.ScatterLayerFileChanged(ri);
    }
    LayerJobFollowUp(ei, playhead);
    return true;
}

} // namespace

// The swap happens under the lock and the re-caching after it; a false from the engine skips the
// follow-up, so the cache is left alone.
bool SwapAlloyPartsJob(int ri, float playhead)
{
    int ei = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        ei = LayerJobEvent(ri);
        if (ei < 0 || !eng.SwapAlloyParts(ri, true, sfxLib))
            return false;
    }
    LayerJobFollowUp(ei, playhead);
    return true;
}

bool ReCastAlloyPartJob(int ri, int part, float playhead)
{
    int ei = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        ei = LayerJobEvent(ri);
        if (ei < 0 || !eng.ReCastAlloyPart(ri, part, sfxLib))
            return false;
    }
    LayerJobFollowUp(ei, playhead);
    return true;
}

bool LayerHistoryBackJob(int ri, float playhead) { return LayerHistoryJob(ri, playhead, true); }

bool LayerHistoryForwardJob(int ri, float playhead) { return LayerHistoryJob(ri, playhead, false); }

bool NextSoundJob(int ri, float playhead)
{
    int ei = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        ei = LayerJobEvent(ri);
        if (ei < 0 || !eng.ReRenderLayer(ri, sfxLib))
            return false;
    }
    LayerJobFollowUp(ei, playhead);
    return true;
}

// [SECTION] dispatch

void DispatchLayerRequests(const LayerRequests& req)
{
    if (!req.Any())
        return;
    // A picture trace refuses every job too: checked before the undo step,
    // so a job that cannot start leaves none behind.
    if (BlockingWorkRuns() || ui.traceRunning) {
        SayEditBlocked();
        return;
    }
    // The caller holds the results mutex, so the indices checked against this count still match
    // the rows that were just drawn.
    const int count = (int)eng.results.size();
    auto valid = [count](int ri) { return ri >= 0 && ri < count; };
    // 0 not finished (the body threw: the busy step reports it), 1 done,
    // 2 refused.
    auto outcome = std::make_shared<std::atomic<int>>(0);
    // Taken here and captured by value, so the job thread re-seats the mixer without reading the
    // UI state's playhead.
    const float playhead = ui.playhead;
    const char* label = nullptr;
    BusyJob job;
    // Stays null for back, forward and next, so a refusal of those ends without a message.
    const char* refusal = nullptr;
    if (valid(req.swap)) {
        const int ri = req.swap;
        label = "Swapping\u2026";
        job = [ri, playhead, outcome] { outcome->store(SwapAlloyPartsJob(ri, playhead) ? 1 : 2); };
        refusal = "Nothing to swap with";
    } else if (valid(req.recast) && req.recastPart >= 0 && req.recastPart <= 3) {
        const int ri = req.recast, part = req.recastPart;
        label = "Changing the alloy\u2026";
        job = [ri, part, playhead, outcome] { outcome->store(ReCastAlloyPartJob(ri, part, playhead) ? 1 : 2); };
        refusal = "No other sound fits this drawer";
    } else if (valid(req.back)) {
        const int ri = req.back;
        label = "Switching layer\u2026";
        job = [ri, playhead, outcome] { outcome->store(LayerHistoryBackJob(ri, playhead) ? 1 : 2); };
    } else if (valid(req.forward)) {
        const int ri = req.forward;
        label = "Switching layer\u2026";
        job = [ri, playhead, outcome] { outcome->store(LayerHistoryForwardJob(ri, playhead) ? 1 : 2); };
    } else if (valid(req.next)) {
        const int ri = req.next;
        label = "Loading next sound\u2026";
        job = [ri, playhead, outcome] { outcome->store(NextSoundJob(ri, playhead) ? 1 : 2); };
    } else {
        // No request named an existing layer or part; leaving here keeps an empty undo step out of
        // the list.
        return;
    }
    // Must come before the job starts, because the job changes the results on another thread.
    PushUndo();
    StartBusyWork(label, std::move(job), false, -1.0f);
    // If the work did not start, no completion is left behind for some later job to run.
    if (!ui.busyRunning.load())
        return;
    // The shared pointer keeps the outcome alive after this function returns, for both the job and
    // this callback.
    ui.busyCompletion = [outcome, refusal] {
        if (outcome->load() == 2 && refusal) {
            ui.statusText = refusal;
            ui.statusSeconds = 4.0f;
        }
    };
}

// [SECTION] alloy part audition

namespace {

// Several slots let a new click start at once while cancelled loaders are still winding down.
constexpr int kPartLoaders = 4;
constexpr float kPartSeconds = 12.0f;

// Key of the heard part, kept apart from readyKey: the loaders write readyKey under the buffer's
// mutex and do not touch this one.
int s_alloyHeard = -1;

// The loaders' workers: created on first use and never freed, so the
// clean-exit step may join them whenever it runs.
Worker* PartLoaderSlot(int k)
{
    static Worker* s_loaders[kPartLoaders] = {};
    if (!s_loaders[k])
        s_loaders[k] = new Worker("alloy part loader");
    return s_loaders[k];
}

} // namespace

AlloyPartReader g_alloyPartReader = ReadAlloyPartMono;

PartAudition& PartAuditionBuffer()
{
    // Held through a pointer so that no static destructor takes the mutex away from a loader still
    // at work.
    static PartAudition* s_aud = new PartAudition();
    return *s_aud;
}

int AlloyHeardKey() { return s_alloyHeard; }

bool ReadAlloyPartMono(const ResultBlock& block, int rate, int part, std::vector<float>& out)
{
    out.clear();
    if (rate <= 0)
        return false;
    // The shape is read straight from its source file, starting at its offset. The length is the
    // shorter of the limit and the block: a 3 s block reads 3 s, a 40 s block 12 s.
    if (part == 3) {
        if (block.alloyEnv().filepath.empty())
            return false;
        const float len = std::min(kPartSeconds, block.duration);
        if (!(len > 0.0f))
            return false;
        return AudioMixerState::ReadSourceMono(block.alloyEnv().filepath, block.alloyEnv().offset, len, rate, out) &&
               !out.empty();
    }
    CachedAudio audio;
    if (!AudioMixerState::LoadAudioAlloy(block, rate, false, audio, part))
        return false;
    // The cap counts samples: at 48000 Hz it is 576000, and a shorter part is kept whole. Of the
    // loaded audio, just the left channel is used.
    const size_t keep = std::min(audio.left.size(), (size_t)((double)rate * kPartSeconds));
    out.assign(audio.left.begin(), audio.left.begin() + (long)keep);
    return !out.empty();
}

void LoadAlloyPartAudio(const ResultBlock& block, int rate, int part, int generation, int key,
                        const std::atomic<bool>* cancel)
{
    PartAudition& aud = PartAuditionBuffer();
    std::vector<float> samples;
    // The slow read runs without the buffer's mutex, so the frame can go on using the buffer
    // meanwhile.
    if (!g_alloyPartReader(block, rate, part, samples) || samples.empty())
        return;
    if ((cancel && cancel->load(std::memory_order_relaxed)) || aud.generation.load() != generation)
        return;
    std::lock_guard<std::mutex> lock(aud.mutex);
    // Checked again under the lock: a click between the two checks has
    // raised it, and the frame must not take this part for the newer one.
    if (aud.generation.load() != generation)
        return;
    // Swapping hands the samples over without a copy. The lock was declared after the vector, so
    // it is released before the old contents are freed.
    aud.samples.swap(samples);
    aud.rate = rate;
    aud.readyKey = key;
}

void ClickAlloyPart(int ri, int part)
{
    if (ri < 0 || (size_t)ri >= eng.results.size() || part < 0 || part > 3)
        return;
    PartAudition& aud = PartAuditionBuffer();
    // fetch_add returns the old value, so adding 1 gives this click its own number; loaders
    // started by earlier clicks carry a smaller one and give up.
    const int generation = aud.generation.fetch_add(1) + 1;
    // Four keys per layer keep the parts apart: part 3 of layer 2 is 11, part 0 of layer 3 is 12.
    const int key = 4 * ri + part;
    for (int k = 0; k < kPartLoaders; k++)
        if (PartLoaderSlot(k)->Running())
            PartLoaderSlot(k)->RequestStop();
    // A click on the part being heard works as a stop switch: the preview is ended and no loader
    // starts.
    if (key == s_alloyHeard) {
        mixer.previewEnd.store(0, std::memory_order_relaxed);
        s_alloyHeard = -1;
        return;
    }
    // A free slot, else the one least recently started (joined first).
    int slot = -1;
    for (int k = 0; k < kPartLoaders && slot < 0; k++)
        if (!PartLoaderSlot(k)->Running())
            slot = k;
    // Successive clicks take turns by generation: number 9 lands on slot 1, number 10 on slot 2.
    if (slot < 0)
        slot = generation % kPartLoaders;
    Worker* w = PartLoaderSlot(slot);
    // The loader gets its own copy of the block, since the results may change while it reads.
    const ResultBlock copy = eng.results.View()[(size_t)ri];
    const int rate = mixer.sampleRate.load() > 0 ? mixer.sampleRate.load() : 48000;
    w->Start([w, copy, rate, part, generation, key] { LoadAlloyPartAudio(copy, rate, part, generation, key, &w->cancel); });
}

void TakeFinishedPartLoad()
{
    PartAudition& aud = PartAuditionBuffer();
    {
        // The frame does not wait for a loader that holds the mutex; the samples are picked up on
        // a later call.
        std::unique_lock<std::mutex> lock(aud.mutex, std::try_to_lock);
        if (lock.owns_lock() && aud.readyKey >= 0) {
            mixer.PlayPreviewMulti(aud.samples, aud.rate, 1, nullptr);
            s_alloyHeard = aud.readyKey;
            aud.readyKey = -1;
            // Swapping with an empty vector gives the memory back, which clear() would not do.
            std::vector<float>().swap(aud.samples);
            // Leaving here keeps the preview that was just started from being tested for its end
            // in the same call.
            return;
        }
    }
    if (s_alloyHeard >= 0 && !mixer.PreviewActive())
        s_alloyHeard = -1;
    for (int k = 0; k < kPartLoaders; k++)
        if (PartLoaderSlot(k)->Joinable() && !PartLoaderSlot(k)->Running())
            PartLoaderSlot(k)->Poll();
}

void StopPartLoaders()
{
    // Raised before the joins, so a load that finishes while the slots are being stopped fails its
    // generation check and leaves nothing to play.
    PartAuditionBuffer().generation.fetch_add(1);
    for (int k = 0; k < kPartLoaders; k++)
        PartLoaderSlot(k)->Stop();
}

int RunningPartLoaders()
{
    int n = 0;
    // A loader that has finished but was not joined still counts, so zero means there is nothing
    // left to join.
    for (int k = 0; k < kPartLoaders; k++)
        if (PartLoaderSlot(k)->Running() || PartLoaderSlot(k)->Joinable())
            n++;
    return n;
}
