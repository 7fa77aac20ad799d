// The clip recache worker: background re-renders of single Clip and Bed
// events, checked against the session when they land.
#include "audio/cache/ClipRecache.h"

#include "audio/cache/KeyHash.h"
#include "model/Engine.h"
#include "model/InitOrder.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <unordered_map>

// Re-renders the results of one Clip or Bed event at a time on a worker thread, from private
// copies of the event, its results and the mixer settings, so the session can change meanwhile.
// Edits queue a result uid; StartNextClipRecache turns the front uid into a job with a signature
// per result, and LandClipRecache joins the thread, compares those signatures with the session,
// then either swaps the new blocks into the mixer or queues the uids again. PollClipRecache lands
// only finished jobs, while FlushClipRecache waits for them. The job and the queue themselves have
// no lock; held-event queries read a copy kept under heldMutex.
ClipRecacheWorker g_clipRecache TW_INIT_ORDER(TW_INIT_CLIP_RECACHE);

namespace {

constexpr int kMaxRequeues = 3; // a uid is queued again at most 4 times in a row

bool IsClipOrBed(const SyncEvent& ev) { return ev.shape == ShapeType::Clip || ev.shape == ShapeType::Bed; }

bool Queued(int32_t uid)
{
    const std::vector<int32_t>& q = g_clipRecache.queue;
    return std::find(q.begin(), q.end(), uid) != q.end();
}

void Enqueue(int32_t uid)
{
    if (!Queued(uid))
        g_clipRecache.queue.push_back(uid);
}

// The first session result with this uid, -1 when none.
int FirstResultWithUid(int32_t uid)
{
    for (size_t i = 0; i < SessionView().results.size(); i++)
        if (SessionView().results[i].uid == uid)
            return (int)i;
    return -1;
}

} // namespace

// Call this after every change to job or queue: ClipRecacheHeldEvents sees only the copy made
// here, so a missed call leaves it reporting old work.
void ClipRecacheWorker::PublishHeld()
{
    std::lock_guard<std::mutex> lock(heldMutex);
    heldEvent = job ? job->eventIndex : -1;
    heldQueue = queue;
}

// Hash of the result fields that make a finished render stale when they change. Start time,
// declutter offset, fades and mute are left out on purpose: LandClipRecache reads those from the
// session, so moving or muting a clip during its render does not discard the work. A new field
// that alters the rendered samples belongs here.
uint64_t ClipBlockSig(const ResultBlock& r)
{
    Fnv64 f;
    f.Int32(r.uid);
    f.Int32(r.eventIdx);
    f.Bytes(r.filepath.data(), r.filepath.size());
    // Keeps the two strings apart: without it "ab" + "c" and "a" + "bc" would feed the same bytes.
    f.Byte('|');
    f.Bytes(r.fileId.data(), r.fileId.size());
    f.Float(r.sourceOffset);
    f.Float(r.sourceDuration);
    f.Float(r.duration);
    f.Byte(r.reversed ? 1 : 0);
    f.Float(r.pitchVarShift);
    f.Byte(r.fillLoop ? 1 : 0);
    f.Int32(r.fmt);
    f.Int32((int32_t)r.procMode);
    f.Byte(r.sourceMissing ? 1 : 0);
    f.Float(r.weight);
    f.Int32(r.group);
    f.Float(r.userVolume);
    f.Float(r.layerGain);
    // The flag is hashed even when the curve is not, so switching the curve off changes the
    // signature while leftover curve values do not.
    f.Byte(r.hasIntGain ? 1 : 0);
    if (r.hasIntGain)
        for (float v : r.intGain)
            f.Float(v);
    return f.h;
}

// Queues only the event's first result, because the job built from it renders every result of that
// event. An event that has no results, or whose first one has a negative uid, is left alone.
void RecacheClipEdit(int eventIndex)
{
    if (eventIndex < 0 || eventIndex >= (int)SessionView().events.size() || !IsClipOrBed(SessionView().events[(size_t)eventIndex]))
        return;
    int32_t uid = -1;
    bool found = false;
    for (const ResultBlock& r : SessionView().results)
        if (r.eventIdx == eventIndex) {
            uid = r.uid;
            found = true;
            break;
        }
    if (!found || uid < 0)
        return;
    Enqueue(uid);
    // A new edit gets the full number of retries again, even when earlier renders of this uid had
    // used them up.
    g_clipRecache.retries.erase(uid);
    g_clipRecache.PublishHeld();
    StartNextClipRecache();
}

namespace {

// A streamed bed keeps the state of its analysis pass: the re-render of a
// lengthened plan resumes it instead of reading the whole plan again. The
// envelopes of a long bed run to megabytes, so their memory is taken
// outside cacheMutex and only the copy happens under it (the audio thread
// waits for that lock at most a millisecond).
void TakeStreamPriors(const LayerList& results, AudioMixerState& into)
{
    // What the first pass notes about a matching block: its index in mixer.blocks and the envelope
    // sizes to allocate before the second pass.
    struct Found {
        int32_t uid;
        size_t block;
        size_t peaks, squares;
        std::shared_ptr<CachedAudio::StreamPrior> prior;
    };
    std::vector<Found> found;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (const ResultBlock& r : results) {
            for (size_t i = 0; i < mixer.blocks.size(); i++) {
                const CachedAudio& b = mixer.blocks[i];
                if (b.uid != r.uid || !b.streamed || !b.resume || b.finePeak.empty())
                    continue;
                auto prior = std::make_shared<CachedAudio::StreamPrior>();
                prior->resume = b.resume;
                prior->spectrum = b.spectrum;
                found.push_back({r.uid, i, b.finePeak.size(), b.fineMs.size(), std::move(prior)});
                break;
            }
        }
    }
    for (Found& f : found) {
        f.prior->finePeak.resize(f.peaks);
        f.prior->fineMs.resize(f.squares);
    }
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    for (Found& f : found) {
        // Only this thread changes the cache here; the check keeps a block
        // that moved anyway from handing over another block's envelope.
        if (f.block >= mixer.blocks.size())
            continue;
        const CachedAudio& b = mixer.blocks[f.block];
        // The same resume pointer identifies the same analysis, and the equal sizes keep the
        // copies below inside the memory taken earlier. On a mismatch no prior is stored for the
        // uid at all, not a half-filled one.
        if (b.uid != f.uid || b.resume != f.prior->resume || b.finePeak.size() != f.prior->finePeak.size() ||
            b.fineMs.size() != f.prior->fineMs.size())
            continue;
        std::copy(b.finePeak.begin(), b.finePeak.end(), f.prior->finePeak.begin());
        std::copy(b.fineMs.begin(), b.fineMs.end(), f.prior->fineMs.begin());
        into.streamPriors[f.uid] = std::move(f.prior);
    }
}

} // namespace

// Starts at most one job. The front uid leaves the queue before it is checked, so a uid whose
// result or event is gone is simply dropped, and a call may return with no job running while the
// queue still has entries.
void StartNextClipRecache()
{
    ClipRecacheWorker& w = g_clipRecache;
    if (w.job || w.queue.empty() || BlockingWorkRuns())
        return;
    const int32_t uid = w.queue.front();
    w.queue.erase(w.queue.begin());
    w.PublishHeld();

    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    const int first = FirstResultWithUid(uid);
    if (first < 0)
        return;
    const int ei = SessionView().results[(size_t)first].eventIdx;
    if (ei < 0 || ei >= (int)SessionView().events.size() || !IsClipOrBed(SessionView().events[(size_t)ei]))
        return;
    const SyncEvent& ev = SessionView().events[(size_t)ei];
    if (ev.shape == ShapeType::Clip && ev.pinnedFile[0])
        CacheClipWaveform(ev.pinnedFile);
    // Both calls come before the results are copied, so whatever they change is already in the
    // copies, indices and signatures. Run later, they could make the job look stale when it lands.
    eng.RepackAllTracks();
    PrepareMixerFromSession();

    auto job = std::make_unique<ClipRecacheJob>();
    job->eventIndex = ei;
    job->sampleRate = ui.projectSampleRate;
    for (size_t i = 0; i < SessionView().results.size(); i++) {
        if (SessionView().results[i].eventIdx != ei)
            continue;
        job->results.push_back(SessionView().results[i]);
        job->resultIndices.push_back((int)i);
        // Taken while eventIdx still holds the session's index, which the signature includes; the
        // loop below sets it to 0 in the job's copies only.
        job->signatures.push_back(ClipBlockSig(SessionView().results[i]));
    }
    if (job->results.empty())
        return;
    job->events.push_back(ev);
    job->eventGains.push_back(ev.gain);
    job->scaleType = (ScaleType)eng.scaleType;
    job->scaleRoot = eng.scaleRoot;
    // The job carries a single event and a single gain, so its results must refer to index 0 of
    // those arrays.
    for (ResultBlock& r : job->results)
        r.eventIdx = 0;
    // The job renders every result of the event: other queued uids of the
    // same event would only render it again.
    w.queue.erase(std::remove_if(w.queue.begin(), w.queue.end(),
                                 [&](int32_t u) {
                                     return std::any_of(job->results.begin(), job->results.end(),
                                                        [u](const ResultBlock& r) { return r.uid == u; });
                                 }),
                  w.queue.end());

    // The worker renders into this private mixer, so it needs its own copy of the settings that
    // affect the result.
    job->mixer = std::make_unique<AudioMixerState>();
    AudioMixerState& m = *job->mixer;
    m.sampleRate = mixer.sampleRate.load();
    m.normalizeLUFS = eng.normalizeLUFS;
    std::copy(std::begin(mixer.busTargetLUFS), std::end(mixer.busTargetLUFS), std::begin(m.busTargetLUFS));
    m.liveBlocks = mixer.liveBlocks;
    m.pagedStreaming = mixer.pagedStreaming;
    m.deconBypassWanted = mixer.deconBypassWanted;
    TakeStreamPriors(job->results, m);

    // The thread keeps a plain pointer. Moving the unique_ptr does not move the job, and the job
    // must not be freed before the thread has been joined or stopped.
    ClipRecacheJob* j = job.get();
    std::function<void(const ResultBlock&)> before = w.beforeRender;
    w.job = std::move(job);
    w.PublishHeld();
    const bool started = w.thread.Start([j, before]() {
        const int n = (int)j->results.size();
        std::vector<std::vector<CachedAudio>> outputs;
        try {
            AudioMixerState::MakeBlocksParallel(
                n,
                [j, &before](int i, std::vector<CachedAudio>* out) {
                    if (before)
                        before(j->results[(size_t)i]);
                    j->mixer->CacheOneBlock(j->results[(size_t)i], j->resultIndices[(size_t)i], j->sampleRate,
                                            j->eventGains.data(), 1, j->events.data(), j->scaleType, j->scaleRoot,
                                            out);
                },
                outputs, nullptr, nullptr);
            for (std::vector<CachedAudio>& o : outputs)
                for (CachedAudio& b : o)
                    j->blocks.push_back(std::move(b));
            // Set only after all blocks are collected. A failure leaves ok false and the blocks
            // empty, which LandClipRecache takes as a reason not to retry.
            j->ok = true;
        } catch (const std::exception& e) {
            fprintf(stderr, "[Cache] Clip re-render failed: %s\n", e.what());
            j->blocks.clear();
            j->ok = false;
        } catch (...) {
            fprintf(stderr, "[Cache] Clip re-render failed\n");
            j->blocks.clear();
            j->ok = false;
        }
    });
    if (!started) {
        // No thread: nothing renders; the edit comes back with the next one.
        w.job.reset();
        w.PublishHeld();
    }
}

// Accepts a job only if the session still matches what was rendered, and then applies it to
// results and mixer. Waits for the render if it is still running.
void LandClipRecache()
{
    ClipRecacheWorker& w = g_clipRecache;
    if (!w.job)
        return;
    // The worker writes the job's results, blocks and ok flag without a lock, so nothing in them
    // may be read before this join.
    w.thread.Join();
    std::unique_ptr<ClipRecacheJob> job = std::move(w.job);
    w.PublishHeld();
    const int ei = job->eventIndex;

    std::unique_lock<std::recursive_mutex> lock(eng.resultsMutex);
    // Session index of each job result, looked up again by uid because results may have moved
    // since the job started.
    std::vector<int> matched(job->results.size(), -1);
    bool accept = job->ok && ei < (int)SessionView().events.size() && !job->blocks.empty() &&
                  job->sampleRate == ui.projectSampleRate;
    if (accept) {
        // The signatures cover only the results the job knows. The count also catches one added
        // since: two rendered against three in the session rejects the job.
        const size_t count = (size_t)std::count_if(SessionView().results.begin(), SessionView().results.end(),
                                                   [ei](const ResultBlock& r) { return r.eventIdx == ei; });
        accept = count == job->results.size();
    }
    for (size_t k = 0; accept && k < job->results.size(); k++) {
        const int si = FirstResultWithUid(job->results[k].uid);
        if (si < 0 || SessionView().results[(size_t)si].eventIdx != ei ||
            ClipBlockSig(SessionView().results[(size_t)si]) != job->signatures[k])
            accept = false;
        else
            matched[k] = si;
    }

    if (!accept) {
        if (job->blocks.empty())
            return; // a failed render waits for the next edit
        for (const ResultBlock& r : job->results) {
            if (FirstResultWithUid(r.uid) < 0 || Queued(r.uid))
                continue;
            // The old count is compared: 0, 1, 2 and 3 queue the uid again, 4 does not. The count
            // then stays until an edit or a landed render erases it.
            if (w.retries[r.uid]++ <= kMaxRequeues)
                w.queue.push_back(r.uid);
        }
        w.PublishHeld();
        return; // the job and its private mixer go here
    }

    const SyncEvent& ev = SessionView().events[(size_t)ei];
    for (size_t k = 0; k < job->results.size(); k++) {
        const ResultBlock& done = job->results[k];
        // Carries back what the job's copy holds after the render, such as the file and pitch
        // data. Only these fields are written, so placement and mix edits made meanwhile survive.
        ResultBlock& r = eng.results[(size_t)matched[k]];
        r.filepath = done.filepath;
        r.fileId = done.fileId;
        r.pitchShift = done.pitchShift;
        r.regionPitchHz = done.regionPitchHz;
        r.regionPitchNote = done.regionPitchNote;
        r.regionPitchCents = done.regionPitchCents;
        r.regionPitchConfidence = done.regionPitchConfidence;
        r.scaleCorrection = done.scaleCorrection;
        r.normGain = done.normGain;
        if (r.procMode == ProcMode::Fill)
            r.fillChunks = done.fillChunks;
    }

    // One fade pair per block in the same order as job->blocks, which SwapEventBlocks receives
    // alongside it.
    std::vector<std::pair<float, float>> fades;
    fades.reserve(job->blocks.size());
    for (CachedAudio& b : job->blocks) {
        b.eventIndex = ei;
        b.eventGain = ev.gain;
        b.reverbSend = ev.reverbSend;
        // Blocks are matched by uid, not by position, so the number of blocks need not equal the
        // number of results.
        int k = -1;
        for (size_t q = 0; q < job->results.size(); q++)
            if (job->results[q].uid == b.uid) {
                k = (int)q;
                break;
            }
        if (k >= 0) {
            const ResultBlock& r = SessionView().results[(size_t)matched[(size_t)k]];
            b.resultIndex = matched[(size_t)k];
            b.muted = r.muted || ev.muted;
            // With startTime 12.0 and deconOffset 0.25 the block starts at 12.25 and its
            // nominalStart stays 12.0.
            b.start = r.startTime + r.deconOffset;
            b.nominalStart = r.startTime;
            fades.emplace_back(r.fadeIn, r.fadeOut);
        } else {
            b.muted = ev.muted;
            // A block that matches no result has no fades of its own to take, so it gets these
            // fixed ones and follows the event's mute alone.
            fades.emplace_back(0.04f, 0.05f);
        }
        AudioMixerState::ResolveBlockPlacement(b, &ev);
        // The render pointed the curve at the job's copy of the event.
        if (b.automation)
            b.automation = ev.intensity.data();
    }
    mixer.SwapEventBlocks(ei, std::move(job->blocks), fades);
    // From here on neither ev nor the matched indices may be used, as both hold only while the
    // lock does.
    lock.unlock();
    mixer.FinalizeBuildCache(false);
    RemapMixerResultIndices();
    ValidateAndRepairCache();
    for (const ResultBlock& r : job->results)
        w.retries.erase(r.uid);
}

// Checking Done first means the join in LandClipRecache does not wait for a render. While blocking
// work runs, a finished job stays where it is.
void PollClipRecache()
{
    if (!BlockingWorkRuns() && g_clipRecache.job && g_clipRecache.Done())
        LandClipRecache();
    StartNextClipRecache();
}

// Brings the clip blocks up to date before returning, by landing and starting jobs in turn. Does
// nothing off the UI thread or during blocking work.
void FlushClipRecache()
{
    ClipRecacheWorker& w = g_clipRecache;
    if (BlockingWorkRuns() || !OnUIThread())
        return;
    // Clip blocks whose result no longer describes them, or that play an
    // edit live, are rendered now too.
    struct Seen {
        int32_t uid;
        uint64_t madeKey;
        bool live;
    };
    // Copied so that cacheMutex is released before resultsMutex is taken. StartNextClipRecache
    // takes cacheMutex while holding resultsMutex, and nesting them the other way round here could
    // deadlock.
    std::vector<Seen> seen;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        seen.reserve(mixer.blocks.size());
        for (const CachedAudio& b : mixer.blocks)
            seen.push_back({b.uid, b.madeKey, b.liveEdit});
    }
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        std::unordered_map<int32_t, int> byUid; // the last result with a uid
        for (size_t i = 0; i < SessionView().results.size(); i++)
            byUid[SessionView().results[i].uid] = (int)i;
        for (const Seen& s : seen) {
            auto it = byUid.find(s.uid);
            if (it == byUid.end())
                continue;
            const ResultBlock& r = SessionView().results[(size_t)it->second];
            if (r.eventIdx < 0 || r.eventIdx >= (int)SessionView().events.size() ||
                SessionView().events[(size_t)r.eventIdx].shape != ShapeType::Clip)
                continue;
            if (s.madeKey == AudioMixerState::MadeKey(r) && !s.live)
                continue;
            // The running job is landed by the loop below, which queues its uids again if it
            // proves stale.
            if (w.job && w.job->eventIndex == r.eventIdx)
                continue;
            Enqueue(r.uid);
        }
    }
    w.PublishHeld();
    // Each job costs one round to start and one to land, so a uid rendered once and retried four
    // times needs 10 of its 16. Ten blocks and two queued uids give 160 + 32 + 64 = 256 rounds.
    // The limit also ends the loop if blocking work begins, when StartNextClipRecache returns
    // without taking anything.
    const size_t rounds = 16 * seen.size() + 16 * w.queue.size() + 64;
    for (size_t i = 0; i < rounds; i++) {
        if (w.job)
            LandClipRecache();
        else if (!w.queue.empty())
            StartNextClipRecache();
        else
            break;
    }
}

// Builds the whole table for one answer; a caller asking about many events should call
// ClipRecacheHeldEvents once instead.
bool ClipRecacheHoldsEvent(int eventIndex)
{
    const std::vector<char> held = ClipRecacheHeldEvents();
    return eventIndex >= 0 && eventIndex < (int)held.size() && held[(size_t)eventIndex];
}

// One entry per session event, 1 where its job is running or one of its results is queued.
std::vector<char> ClipRecacheHeldEvents()
{
    std::vector<char> held(SessionView().events.size(), 0);
    int32_t running;
    std::vector<int32_t> queued;
    {
        std::lock_guard<std::mutex> lock(g_clipRecache.heldMutex);
        running = g_clipRecache.heldEvent;
        queued = g_clipRecache.heldQueue;
    }
    // The published index may be -1 for no job, or lie past the end if events were removed since
    // the job started.
    if (running >= 0 && running < (int)held.size())
        held[(size_t)running] = 1;
    if (!queued.empty()) {
        // Sorts the local copy for the binary search below; the worker's own queue keeps its
        // order.
        std::sort(queued.begin(), queued.end());
        for (const ResultBlock& r : SessionView().results)
            if (r.eventIdx >= 0 && r.eventIdx < (int)held.size() &&
                std::binary_search(queued.begin(), queued.end(), r.uid))
                held[(size_t)r.eventIdx] = 1;
    }
    return held;
}

void StopClipRecache()
{
    ClipRecacheWorker& w = g_clipRecache;
    w.thread.Stop(); // renders have no cancel: this waits for the running one
    // Only after the stop, since the running render still uses the job through its plain pointer.
    w.job.reset();
    w.queue.clear();
    w.retries.clear();
    w.PublishHeld();
}
