// Residency of the block cache around the playhead. A long session renders
// more audio than should stay in memory, so blocks far from the playhead give
// their samples up, blocks that come near again get them back from the
// restore worker, and streamed blocks get the pages they will play queued
// ahead of time. All of it runs from the UI thread's audio upkeep; cacheMutex
// is held only to move memory in and out, so the audio thread's bounded
// try-lock rarely fails, and every byte given up is freed after the lock.
#include "audio/cache/AudioMixerState.h"

#include "audio/cache/DecodedAudioCache.h"
#include "audio/stream/PagedCache.h"
#include "audio/stream/RestoreWorker.h"
#include "model/ResultBlock.h"
#include "platform/Files.h"
#include "platform/FloatOrder.h"
#include "platform/NumConv.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kPassInterval = 0.25;     // seconds between full passes
constexpr double kIdlePassInterval = 2.0;  // while stopped and idle
constexpr double kPlayJump = 0.25;         // a playhead move this large forces a full pass
constexpr size_t kPassSlice = 256;         // blocks visited under one hold of cacheMutex
// Half-width in samples of the varispeed kernel at ratio 1 or below.
constexpr double kVariHalfWidth = 19.223966867992615;

// cacheMutex taken by the UI side of the residency, reported to the hold
// probe when one is installed.
struct CacheHold {
    std::unique_lock<std::mutex> lock;
    AudioMixerState::CacheHoldProbe probe;

    explicit CacheHold(AudioMixerState& m) : lock(m.cacheMutex), probe(m.cacheHoldProbe.load())
    {
        if (probe)
            probe(true);
    }
    void Release()
    {
        if (!lock.owns_lock())
            return;
        if (probe)
            probe(false);
        lock.unlock();
    }
    ~CacheHold() { Release(); }
};

// An eviction pass's candidate for a restore.
struct RestoreJob {
    int32_t blockIndex = -1;
    int32_t resultIndex = -1;
    float distance = 0.0f;
    float duration = 0.0f;
    bool streamed = false;
    float memStreamSeconds = 0.0f;
    float memNativeSeconds = 0.0f;
    int32_t scatterScale = 0;
    int32_t scatterRoot = 0;
};

// With cacheMutex held: takes the block's samples out for freeing later.
void TakeSamples(CachedAudio& b, AudioMixerState::EvictedAudio& e)
{
    e.left.swap(b.left);
    e.right.swap(b.right);
    e.channels.swap(b.nativeChannels);
    e.raw = std::move(b.memStream);
    e.native = std::move(b.memNative);
    b.memStream.reset();
    b.memNative.reset();
    b.nativeLoaded = false;
    b.evicted = true;
}

void Silence(CachedAudio& b, int rate, float duration)
{
    const int n = std::max(1, Num::ToInt<int>((double)rate * (double)duration));
    b.left.assign((size_t)n, 0.0f);
    b.right.clear();
    b.stereo = false;
    b.frames = n;
}

// Ratios of live edits are kept relative to the block's varispeed rate.
double RateOrOne(float v) { return std::isfinite(v) && v > 0.0f ? (double)v : 1.0; }

bool Overlaps(const CachedAudio& b, double lo, double hi)
{
    return (double)b.start < hi && (double)b.start + (double)b.duration > lo;
}

// Integer frame of a time, clamped far inside int64 so offsets cannot overflow.
int64_t FrameOf(double seconds, double rate)
{
    const double f = seconds * rate;
    return Num::ToInt<int64_t>(std::isnan(f) ? 0.0 : std::clamp(f, -1.0e15, 1.0e15));
}

} // namespace

// ---------------------------------------------------------------------------
// Restore worker

bool AudioMixerState::RestoreWorker::Start(AudioMixerState& m)
{
    if (!threaded || thread.Running())
        return true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = false;
    }
    // The wake takes our mutex before notifying, so a thread between its
    // stop check and its wait cannot miss it.
    auto onStop = [this] {
        { std::lock_guard<std::mutex> lock(mutex); }
        wake.notify_all();
    };
    return thread.Start([this, &m] { Loop(m); }, onStop);
}

void AudioMixerState::RestoreWorker::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wake.notify_all();
    thread.Stop();
}

void AudioMixerState::RestoreWorker::Clear()
{
    std::vector<Job> oldJobs;
    std::vector<Done> oldDone;
    {
        std::lock_guard<std::mutex> lock(mutex);
        oldJobs.swap(jobs);
        oldDone.swap(done);
        // A restore running now lands later and is discarded by the commit
        // when its block is gone or changed.
        inFlight.clear();
    }
}

bool AudioMixerState::RestoreWorker::TakeNearestLocked(Job& job)
{
    if (jobs.empty())
        return false;
    size_t best = 0;
    for (size_t i = 1; i < jobs.size(); i++)
        if (Num::LessNanLast(jobs[i].distance, jobs[best].distance))
            best = i;
    job = std::move(jobs[best]);
    jobs.erase(jobs.begin() + (ptrdiff_t)best);
    return true;
}

bool AudioMixerState::RestoreWorker::Run(AudioMixerState& m, Job& job)
{
    Done d;
    d.blockIndex = job.blockIndex;
    d.resultIndex = job.resultIndex;
    d.uid = job.uid;
    d.distance = job.distance;
    d.sampleRate = job.sampleRate;
    CachedAudio& b = d.audio;
    b.duration = job.duration;
    b.streamed = job.streamed;
    b.memStreamSeconds = job.memStreamSeconds;
    b.memNativeSeconds = job.memNativeSeconds;
    b.scatterScale = job.scatterScale;
    b.scatterRoot = job.scatterRoot;
    try {
        m.LoadEvictedSamples(b, *job.result, job.sampleRate, true);
    } catch (...) {
        // Dropped: a later pass may queue the block again.
        std::lock_guard<std::mutex> lock(mutex);
        inFlight.erase(std::remove(inFlight.begin(), inFlight.end(), job.blockIndex), inFlight.end());
        return !stop;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (stop || thread.Cancelled())
        return false;
    done.push_back(std::move(d));
    return true;
}

bool AudioMixerState::RestoreWorker::ServeOne(AudioMixerState& m)
{
    Job job;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!TakeNearestLocked(job))
            return false;
    }
    Run(m, job);
    return true;
}

void AudioMixerState::RestoreWorker::Loop(AudioMixerState& m)
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return stop || thread.Cancelled() || !jobs.empty(); });
            if (stop || thread.Cancelled())
                return;
            TakeNearestLocked(job);
        }
        if (!Run(m, job))
            return;
    }
}

// ---------------------------------------------------------------------------
// Rendering a block again

void AudioMixerState::LoadEvictedSamples(CachedAudio& b, const ResultBlock& r, int rate, bool withNative) const
{
    if (rate <= 0)
        return;
    const bool wantStereo = r.fmt != 0;

    // A streamed block plays its plan from a whole-source read.
    if (b.streamed) {
        b.memStream = ReadResampledShared(r.filepath, 0.0f, b.memStreamSeconds, rate, wantStereo);
        if (b.memNativeSeconds > 0.0f) {
            b.memNative = ReadNativeShared(r.filepath, b.memNativeSeconds, rate);
            b.nativeLoaded = b.memNative != nullptr;
        }
        b.sourceMissing = !b.memStream && !r.filepath.empty();
        return;
    }

    const double ratio = std::fabs(r.pitchShift) > 0.01f ? std::exp2((double)r.pitchShift / 12.0) : 1.0;
    if (r.sourceMissing || r.silent || r.sketch) {
        // Made as silence (no readable source, or a placeholder): silence again.
        Silence(b, rate, b.duration);
        b.sourceMissing = false;
    } else {
        bool ok = false;
        switch (r.procMode) {
        case ProcMode::Fill: {
            // The length a pitched fill needs before varispeed, as the build reads it.
            const float seconds = (float)(ratio * (double)r.duration);
            if (r.fillChunks.empty())
                ok = LoadAudioFill(r.filepath, r.sourceOffset, seconds, rate, wantStereo, b, r.groupTrack,
                                   r.fillLoop);
            else
                ok = ReplayFillFromChunkMap(r, rate, b, nullptr, nullptr, false, seconds);
            break;
        }
        case ProcMode::Alloy:
            ok = LoadAudioAlloy(r, rate, wantStereo, b, -1);
            break;
        case ProcMode::Scatter:
            ok = LoadAudioScatter(r, rate, wantStereo, b, (ScaleType)b.scatterScale, b.scatterRoot);
            break;
        default: {
            int32_t gotRate = 0;
            bool gotStereo = false, truncated = false;
            ok = ReadResampled(r.filepath, r.sourceOffset, r.sourceDuration, rate, wantStereo, b.left, b.right,
                               gotRate, gotStereo, &truncated);
            b.stereo = ok && gotStereo;
            b.sourceTruncated = truncated;
            b.frames = (int32_t)b.left.size();
            if (r.procMode != ProcMode::TransientAligned && b.frames == 0)
                ok = false;
            break;
        }
        }
        if (ok) {
            b.sourceMissing = false;
        } else {
            b.sourceMissing = !r.filepath.empty();
            Silence(b, rate, b.duration);
        }
    }

    if (r.reversed) {
        std::reverse(b.left.begin(), b.left.end());
        std::reverse(b.right.begin(), b.right.end());
        for (std::vector<float>& ch : b.nativeChannels)
            std::reverse(ch.begin(), ch.end());
    }

    if (std::fabs(r.pitchShift) > 0.01f && b.frames > 64) {
        const int n = Num::ToInt<int>((double)b.frames / ratio + 0.5);
        if (n > 0) {
            VarispeedLanczos(b, ratio, n);
            b.frames = n;
            b.duration = std::min(r.duration, (float)n / (float)rate);
        }
    }

    b.varRate = std::isfinite(r.pitchVarShift) ? std::clamp(std::exp2(r.pitchVarShift / 12.0f), 0.25f, 4.0f) : 1.0f;
    b.madeKey = MadeKey(r);
    if (withNative)
        LoadNativeForBlock(b, r, rate);
}

// ---------------------------------------------------------------------------
// The eviction pass and its commits

int64_t AudioMixerState::UpkeepPlayFrame() const
{
    const int64_t seek = pendingSeek.load(std::memory_order_relaxed);
    if (seek != std::numeric_limits<int64_t>::lowest())
        return seek;
    return playhead.load(std::memory_order_relaxed);
}

void AudioMixerState::RunEvictionPass(const LayerList& results, int resultCount, bool scrubbing)
{
    if (!cacheReady.load() || sampleRate <= 0)
        return;
    resultCount = std::clamp(resultCount, 0, (int)results.size());
    const double passStart = Seams::MonoSeconds();
    const double t = (double)UpkeepPlayFrame() / (double)sampleRate;
    const bool isPlaying = playing.load(std::memory_order_relaxed);

    int32_t count = 0;
    {
        CacheHold hold(*this);
        count = blockCount;
    }
    const double interval = evictIdle && !isPlaying ? kIdlePassInterval : kPassInterval;
    if (passStart - lastEvictPassAt < interval && passStart >= lastEvictPassAt &&
        std::fabs(t - (double)lastEvictPlayTime) < kPlayJump && count == lastEvictBlockCount) {
        restoresDone.fetch_add((uint64_t)CommitRestores(results, resultCount));
        return;
    }
    lastEvictPassAt = passStart;
    lastEvictPlayTime = (float)t;
    lastEvictBlockCount = count;

    const double k = std::isfinite(residencyWindow) && residencyWindow > 0.0f ? (double)residencyWindow : 30.0;
    const double innerLo = t - k, innerHi = t + k;
    const double outerLo = t - 1.5 * k, outerHi = t + 1.5 * k;

    // One record per block made (and its memory touched) before the lock,
    // so nothing is allocated or freed under it; the count only changes
    // under a job, which the pass never meets.
    std::vector<EvictedAudio> freed((size_t)std::max(count, 0));
    size_t used = 0;
    std::vector<RestoreJob> found;
    found.reserve((size_t)std::max(count, 0));
    // The blocks are visited in slices, each under its own short hold, so a
    // long session never keeps the audio thread from the lock for long. Only
    // this thread changes the block list while no job runs.
    for (size_t first = 0;; first += kPassSlice) {
        CacheHold hold(*this);
        if (first >= blocks.size())
            break;
        const size_t last = std::min(blocks.size(), first + kPassSlice);
        for (size_t i = first; i < last; i++) {
            CachedAudio& b = blocks[i];
            const bool materialised = b.streamed && !b.left.empty();
            const bool tailDone = b.tailStartFrame < 0 && (!b.tailLeft.empty() || !b.tailRight.empty());
            if ((materialised || tailDone) && used < freed.size()) {
                EvictedAudio& e = freed[used++];
                if (materialised) {
                    // Materialised for an export: the plan plays from pages again.
                    e.left.swap(b.left);
                    e.right.swap(b.right);
                }
                if (tailDone) {
                    e.tailLeft.swap(b.tailLeft);
                    e.tailRight.swap(b.tailRight);
                }
            }
            if (b.streamed && b.stream)
                continue;
            // A block that no result can render again keeps its samples.
            const bool restorable = b.resultIndex >= 0 && b.resultIndex < resultCount;
            if (Overlaps(b, outerLo, outerHi) || b.evicted) {
                if (b.evicted && restorable && Overlaps(b, innerLo, innerHi)) {
                    RestoreJob j;
                    j.blockIndex = (int32_t)i;
                    j.resultIndex = b.resultIndex;
                    const double end = (double)b.start + (double)b.duration;
                    j.distance = (double)b.start > t ? (float)((double)b.start - t) : end < t ? (float)(t - end) : 0.0f;
                    j.duration = b.duration;
                    j.streamed = b.streamed;
                    j.memStreamSeconds = b.memStreamSeconds;
                    j.memNativeSeconds = b.memNativeSeconds;
                    j.scatterScale = b.scatterScale;
                    j.scatterRoot = b.scatterRoot;
                    found.push_back(j);
                }
                continue;
            }
            if (!restorable || used >= freed.size())
                continue;
            if (!materialised && !tailDone)
                used++;
            TakeSamples(b, freed[used - 1]);
        }
    }
    evictIdle = used == 0 && found.empty();
    freed.clear();

    if (!found.empty() && !scrubbing) {
        if (!restoreWorker)
            restoreWorker = std::make_unique<RestoreWorker>();
        restoreWorker->Start(*this);
        std::stable_sort(found.begin(), found.end(),
                         [](const RestoreJob& a, const RestoreJob& b) { return Num::LessNanLast(a.distance, b.distance); });
        RestoreWorker& w = *restoreWorker;
        // Which jobs to queue is decided on a copy of inFlight, and the
        // results are copied outside the worker's mutex; only this thread
        // adds to inFlight, so the choice stays valid.
        std::vector<int32_t> busy;
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            busy = w.inFlight;
        }
        std::vector<RestoreWorker::Job> queued;
        for (const RestoreJob& j : found) {
            if (busy.size() + queued.size() >= RestoreWorker::kMaxInFlight)
                break;
            if (std::find(busy.begin(), busy.end(), j.blockIndex) != busy.end())
                continue;
            RestoreWorker::Job q;
            q.blockIndex = j.blockIndex;
            q.resultIndex = j.resultIndex;
            q.uid = results[(size_t)j.resultIndex].uid;
            q.distance = j.distance;
            q.duration = j.duration;
            q.result = std::make_shared<const ResultBlock>(results[(size_t)j.resultIndex]);
            q.sampleRate = sampleRate;
            q.streamed = j.streamed;
            q.memStreamSeconds = j.memStreamSeconds;
            q.memNativeSeconds = j.memNativeSeconds;
            q.scatterScale = j.scatterScale;
            q.scatterRoot = j.scatterRoot;
            queued.push_back(std::move(q));
        }
        std::lock_guard<std::mutex> lock(w.mutex);
        for (RestoreWorker::Job& q : queued) {
            if (w.inFlight.size() >= RestoreWorker::kMaxInFlight)
                break;
            w.inFlight.push_back(q.blockIndex);
            w.jobs.push_back(std::move(q));
        }
    }
    if (restoreWorker) {
        { std::lock_guard<std::mutex> lock(restoreWorker->mutex); }
        restoreWorker->wake.notify_all();
    }

    const int committed = CommitRestores(results, resultCount);
    restoresDone.fetch_add((uint64_t)committed);
    lastRestoreCount = committed;
    pendingRestores = found.empty() ? 0 : std::max(0, (int)found.size() - committed);
    evictLastMs = (Seams::MonoSeconds() - passStart) * 1000.0;
    evictMaxMs = std::max(evictMaxMs, evictLastMs);
    MaybeWriteDiagLog(Seams::MonoSeconds());
}

int AudioMixerState::CommitRestores(const LayerList& results, int resultCount)
{
    if (!restoreWorker)
        return 0;
    std::vector<RestoreWorker::Done> done;
    {
        RestoreWorker& w = *restoreWorker;
        std::lock_guard<std::mutex> lock(w.mutex);
        done.swap(w.done);
        for (const RestoreWorker::Done& d : done)
            w.inFlight.erase(std::remove(w.inFlight.begin(), w.inFlight.end(), d.blockIndex), w.inFlight.end());
    }
    if (done.empty())
        return 0;
    resultCount = std::clamp(resultCount, 0, (int)results.size());

    // What a live edit's result makes now, hashed before the lock.
    std::vector<uint64_t> nowKeys(done.size(), 0);
    for (size_t k = 0; k < done.size(); k++)
        if (done[k].resultIndex >= 0 && done[k].resultIndex < resultCount)
            nowKeys[k] = MadeKey(results[(size_t)done[k].resultIndex]);

    int applied = 0;
    {
        CacheHold hold(*this);
        for (size_t k = 0; k < done.size(); k++) {
            RestoreWorker::Done& d = done[k];
            CachedAudio& a = d.audio;
            if (d.blockIndex < 0 || d.blockIndex >= (int)blocks.size() || d.resultIndex < 0 ||
                d.resultIndex >= resultCount || d.sampleRate != sampleRate ||
                results[(size_t)d.resultIndex].uid != d.uid)
                continue;
            CachedAudio& b = blocks[(size_t)d.blockIndex];
            if (!b.evicted || b.resultIndex != d.resultIndex)
                continue;
            // Swaps, never plain moves: what the block held leaves with the
            // record and is freed after the lock.
            if (b.streamed) {
                if (!a.streamed)
                    continue;
                b.memStream.swap(a.memStream);
                b.memNative.swap(a.memNative);
                b.nativeLoaded = b.memNative != nullptr;
                b.sourceMissing = a.sourceMissing;
                b.chunkCursor = 0;
                b.evicted = false;
                applied++;
                continue;
            }
            b.left.swap(a.left);
            b.right.swap(a.right);
            b.frames = a.frames;
            b.duration = a.duration;
            b.stereo = a.stereo;
            b.memStream.swap(a.memStream);
            b.nativeChannels.swap(a.nativeChannels);
            b.nativeRoles.swap(a.nativeRoles);
            b.nativeLoaded = a.nativeLoaded;
            b.nativeAmbiX = a.nativeAmbiX;
            b.nativeLabelled = a.nativeLabelled;
            b.scatterStems = a.scatterStems;
            b.sourceMissing = a.sourceMissing;
            b.sourceTruncated = a.sourceTruncated;
            const double oldRate = RateOrOne(b.varRate);
            b.varRate = a.varRate;
            b.madeKey = a.madeKey;
            b.stemGainsValid = false;
            b.evicted = false;
            if (b.liveEdit) {
                if (b.madeKey == nowKeys[k]) {
                    // The restore already plays the edit: it is complete.
                    const ResultBlock& r = results[(size_t)d.resultIndex];
                    b.start = r.startTime + r.deconOffset;
                    b.nominalStart = r.startTime;
                    b.duration = std::min(r.duration, b.duration);
                    b.liveEdit = false;
                    b.liveInit = false;
                    b.liveXfade = 0;
                } else {
                    const double f = oldRate / RateOrOne(b.varRate);
                    b.liveRate = (float)std::clamp((double)b.liveRate * f, 0.25, 4.0);
                    b.liveCurRatio = std::clamp(b.liveCurRatio * f, 0.25, 4.0);
                    b.livePrevRatio = std::clamp(b.livePrevRatio * f, 0.25, 4.0);
                }
            }
            NoteBlockMovedLocked((size_t)d.blockIndex);
            applied++;
        }
    }
    return applied;
}

// ---------------------------------------------------------------------------
// Making blocks resident for an offline render

int AudioMixerState::RestoreBlocksWhere(const LayerList& results, const std::set<int>* events,
                                        std::vector<std::string>* missingNames)
{
    struct Taken {
        int32_t block = -1;
        int32_t result = -1;
        int32_t uid = 0;
    };
    const int resultCount = (int)results.size();
    auto selected = [&](const CachedAudio& b) {
        return (!events || events->count(b.eventIndex) > 0) && b.resultIndex >= 0 && b.resultIndex < resultCount;
    };

    // 1. The evicted blocks, and those whose source was missing (tried again).
    std::vector<Taken> taken;
    std::vector<EvictedAudio> freed;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        for (size_t i = 0; i < blocks.size(); i++) {
            CachedAudio& b = blocks[i];
            if (!selected(b))
                continue;
            if (!b.evicted) {
                if (!b.sourceMissing)
                    continue;
                freed.emplace_back();
                TakeSamples(b, freed.back());
            }
            taken.push_back({(int32_t)i, b.resultIndex, b.uid});
        }
    }
    freed.clear();

    // 2. Each rendered on this thread and moved in when nothing changed meanwhile.
    for (const Taken& t : taken) {
        CachedAudio copy;
        int rate = 0;
        auto unchanged = [&](const CachedAudio& b) {
            return b.evicted && b.resultIndex == t.result && b.uid == t.uid && sampleRate == rate;
        };
        {
            std::lock_guard<std::mutex> lock(cacheMutex);
            rate = sampleRate;
            if (t.block >= (int)blocks.size() || !unchanged(blocks[(size_t)t.block]))
                continue;
            copy = blocks[(size_t)t.block];
        }
        LoadEvictedSamples(copy, results[(size_t)t.result], rate, false);
        std::lock_guard<std::mutex> lock(cacheMutex);
        if (t.block >= (int)blocks.size() || !unchanged(blocks[(size_t)t.block]))
            continue;
        CachedAudio& b = blocks[(size_t)t.block];
        // Swapped so the block's old memory leaves with the copy.
        b.left.swap(copy.left);
        b.right.swap(copy.right);
        b.memStream.swap(copy.memStream);
        b.memNative.swap(copy.memNative);
        b.frames = copy.frames;
        b.duration = copy.duration;
        b.stereo = copy.stereo;
        std::copy(std::begin(copy.alloyInfo), std::end(copy.alloyInfo), b.alloyInfo);
        b.isScatterMix = copy.isScatterMix;
        b.scatterMixLevel = copy.scatterMixLevel;
        b.scatterMixKey = copy.scatterMixKey;
        b.loudness = copy.loudness;
        b.peak = copy.peak;
        b.fillChunks.swap(copy.fillChunks);
        b.chunkCount = copy.chunkCount;
        b.spliceAt.swap(copy.spliceAt);
        b.spliceWidth.swap(copy.spliceWidth);
        b.spliceCount = copy.spliceCount;
        b.sourceMissing = copy.sourceMissing;
        b.sourceTruncated = copy.sourceTruncated;
        b.varRate = copy.varRate;
        b.madeKey = copy.madeKey;
        if (b.streamed && b.memNative)
            b.nativeLoaded = true;
        b.evicted = false;
        NoteBlockMovedLocked((size_t)t.block);
    }

    // 3. Streamed blocks get their whole plan as samples.
    std::vector<int32_t> toMaterialise;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        for (size_t i = 0; i < blocks.size(); i++) {
            const CachedAudio& b = blocks[i];
            if (selected(b) && b.streamed && (b.stream || b.memStream) && (int64_t)b.left.size() < (int64_t)b.frames)
                toMaterialise.push_back((int32_t)i);
        }
    }
    for (int32_t i : toMaterialise) {
        CachedAudio plan;
        int32_t uid = 0, frames = 0;
        {
            std::lock_guard<std::mutex> lock(cacheMutex);
            if (i >= (int)blocks.size())
                continue;
            const CachedAudio& b = blocks[(size_t)i];
            if (!b.streamed)
                continue;
            uid = b.uid;
            frames = b.frames;
            plan.stereo = b.stereo;
            plan.memStream = b.memStream;
            plan.stream = b.stream;
            plan.chunks = b.chunks;
            plan.chunkStarts = b.chunkStarts;
            plan.planFrames = b.planFrames;
            plan.varispeed = b.varispeed;
            plan.playFrames = b.playFrames;
            plan.frames = b.frames;
            plan.streamed = true;
        }
        std::vector<float> l, r;
        plan.MaterializeInto(l, r, frames);
        std::lock_guard<std::mutex> lock(cacheMutex);
        if (i >= (int)blocks.size())
            continue;
        CachedAudio& b = blocks[(size_t)i];
        if (b.uid != uid || !b.streamed || b.frames != frames)
            continue;
        b.left.swap(l);
        b.right.swap(r);
    }

    // 4. The blocks whose source could not be read.
    int missing = 0;
    std::vector<int32_t> missingResults;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        for (const CachedAudio& b : blocks)
            if (selected(b) && b.sourceMissing) {
                missing++;
                missingResults.push_back(b.resultIndex);
            }
    }
    if (missingNames)
        for (int32_t ri : missingResults)
            missingNames->push_back(Files::BaseName(results[(size_t)ri].filepath));
    return missing;
}

// ---------------------------------------------------------------------------
// Prefetch of streamed pages

void AudioMixerState::PrefetchStreams(double behind, double ahead)
{
    if (sampleRate <= 0 || !cacheReady.load())
        return;
    Paged::Cache& cache = Paged::Cache::Get();
    PrefetchStreamsTo(behind, ahead,
                      [&cache](const std::shared_ptr<Paged::Source>& source, int64_t begin, int64_t end,
                               double deadline) { cache.Want(source, begin, end, deadline); });
}

void AudioMixerState::PrefetchStreamsTo(double behind, double ahead, const WantFn& want)
{
    if (sampleRate <= 0 || !cacheReady.load())
        return;
    struct Range {
        std::shared_ptr<Paged::Source> source;
        int64_t begin, end;
        double deadline;
    };
    const double rate = (double)sampleRate;
    const double t = (double)UpkeepPlayFrame() / rate;
    const double lo = t - behind, hi = t + ahead;

    // The ranges are gathered under the lock and asked for after it: the
    // page cache's mutex is never taken inside cacheMutex.
    // Growing the list would free its old storage, so the hold is left to
    // make room whenever a block might not fit.
    std::vector<Range> ranges;
    ranges.reserve(64);
    size_t i = 0;
    for (bool done = false; !done;) {
        size_t need = 0;
        CacheHold hold(*this);
        const size_t last = std::min(blocks.size(), i + kPassSlice);
        done = last >= blocks.size();
        for (; i < last; i++) {
            const CachedAudio& b = blocks[i];
            if (!b.streamed || (!b.stream && !b.nativeStream) || b.chunkStarts.size() != b.chunks.size())
                continue;
            const double start = (double)b.start;
            if (start > hi || start + (double)b.duration < lo)
                continue;
            if (ranges.size() + 2 * b.chunks.size() > ranges.capacity()) {
                need = ranges.size() + 2 * b.chunks.size();
                done = false;
                break;
            }
            int64_t a = std::max<int64_t>(0, FrameOf(lo - start, rate) - 2);
            int64_t z = std::min<int64_t>(FrameOf(hi - start, rate) + 2, b.frames);
            if (a >= z)
                continue;
            double fps = rate;
            const double v = b.varispeed;
            if (v != 1.0) {
                if (!(std::isfinite(v) && v > 0.0))
                    continue;
                const int64_t d = Num::CeilToInt<int64_t>(std::max(v, 1.0) * kVariHalfWidth);
                const int64_t a2 = std::max<int64_t>(0, Num::FloorToInt<int64_t>((double)a * v) - d + 1);
                const int64_t z2 =
                    std::max<int64_t>(a2, std::min<int64_t>(Num::FloorToInt<int64_t>((double)(z - 1) * v) + d + 1,
                                                            b.planFrames));
                if (z2 <= a2)
                    continue;
                a = a2;
                z = z2;
                fps = rate * v;
            }
            for (size_t k = 0; k < b.chunks.size(); k++) {
                const int64_t cs = b.chunkStarts[k];
                const int64_t ce = cs + b.chunks[k].l;
                if (cs >= z)
                    break;
                if (ce <= a)
                    continue;
                const int64_t from = std::max(a, cs), to = std::min(ce, z);
                const int64_t s = b.chunks[k].s;
                const double deadline = std::max(0.0, start + (double)from / fps - t);
                if (b.stream)
                    ranges.push_back({b.stream, from - cs + s, to - cs + s, deadline});
                if (b.nativeStream)
                    ranges.push_back({b.nativeStream, from - cs + s, to - cs + s, deadline});
            }
        }
        hold.Release();
        if (need > 0)
            ranges.reserve(std::max(need, 2 * ranges.capacity()));
    }
    for (const Range& r : ranges)
        want(r.source, r.begin, r.end, r.deadline);
}
