// Keeping the block cache in step with the session after edits that renumber,
// delete or move results without changing how they sound, after undo and redo,
// and the integrity check that defers a full rebuild when they disagree.
#include "audio/cache/CacheSync.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipRecache.h"
#include "audio/cache/EventEQ.h"
#include "casting/CastMath.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

namespace {

// Result uid to result index; the later index wins when two share a uid.
std::unordered_map<int32_t, int32_t> ResultsByUid()
{
    std::unordered_map<int32_t, int32_t> byUid;
    byUid.reserve(SessionView().results.size());
    for (size_t i = 0; i < SessionView().results.size(); i++)
        byUid[SessionView().results[i].uid] = (int32_t)i;
    return byUid;
}

// Asks for each event of recache once (a second request would queue the
// event again behind the render the first one started), then caches one by
// one the events left and those whose results kept no block (keptAt, by
// byUid) and recounts the bus rows. False, caching none, when they are too
// many for that: the cache is then rebuilt whole.
bool CacheMissingEvents(const std::vector<int>& recache, const std::vector<int>& left,
                        const std::vector<char>& keptAt, const std::unordered_map<int32_t, int32_t>& byUid,
                        int events)
{
    std::set<int> asked;
    for (int e : recache)
        if (asked.insert(e).second)
            RecacheClipEdit(e);
    std::set<int> missing(left.begin(), left.end());
    for (const ResultBlock& r : SessionView().results)
        if (r.eventIdx >= 0 && !keptAt[(size_t)byUid.at(r.uid)])
            missing.insert(r.eventIdx);
    if ((int)missing.size() > std::max(10, events / 4))
        return false;
    for (int e : missing)
        IncrementalCacheEvent(e);
    RecountBusRows();
    return true;
}

void RemapLocked(const std::unordered_map<int32_t, int32_t>& byUid)
{
    for (CachedAudio& b : mixer.blocks) {
        auto it = byUid.find(b.uid);
        b.resultIndex = it == byUid.end() ? -1 : it->second;
    }
}

// An event index after the deletion of `dels` (sorted, each an index before
// any deletion): -1 when it was deleted itself.
int IndexAfterDelete(int x, const std::vector<int>& dels)
{
    if (x < 0 || std::binary_search(dels.begin(), dels.end(), x))
        return -1;
    return x - (int)(std::lower_bound(dels.begin(), dels.end(), x) - dels.begin());
}

// Blocks a delete took out, destroyed only after the cache mutex is released
// and the gains are balanced again. Guarded by the cache mutex.
std::vector<CachedAudio> s_deletedBlocks;

// One block after a re-sync: where it plays, and what happens to its live
// edit (the audio thread writes the live fields too, so they are only read
// and written under the cache mutex, by ApplyResync).
struct ResyncedBlock {
    AudioMixerState::BlockPlace at;
    bool liveChanged = false; // a live edit runs, or starts (clipLive)
    double shift = 0.0;       // the move, which a running live edit follows
    bool clipLive = false;    // a clip plays its old audio until it is made again
    float oldDuration = 0.0f, liveRate = 1.0f, liveLength = 0.0f;
    bool recache = false; // its clip is made again
};

// What the re-sync makes of block b (fades fadeIn, fadeOut) whose layer is
// r, at index ri: false when the block no longer sounds like its layer (a
// scatter field whose simulation changed). Reads none of the fields the
// audio thread writes.
bool ResyncOf(const CachedAudio& b, float fadeIn, float fadeOut, const ResultBlock& r, int ri, int events, int rate,
              ResyncedBlock& out)
{
    // A scatter field whose simulation changed plays another mix.
    if (b.isScatterMix && !b.evicted) {
        const int frames = (int)((float)rate * r.duration);
        const uint64_t key =
            AudioMixerState::ScatterMixKey(r, rate, b.stereo, frames, (ScaleType)b.scatterScale, b.scatterRoot);
        if (key != b.scatterMixKey)
            return false;
    }
    AudioMixerState::BlockPlace& at = out.at;
    out.shift = (double)b.nominalStart - (double)r.startTime;
    out.oldDuration = b.duration;
    out.liveChanged = b.liveEdit;
    at.start = r.startTime + r.deconOffset;
    at.nominalStart = r.startTime;
    at.duration = r.duration;
    at.bus = r.group;
    at.muted = r.muted;
    at.eventIndex = r.eventIdx;
    at.resultIndex = ri;
    // The same rule as rendering, peak limit included: a block must not play
    // louder after an undo than after its render.
    at.gain = at.baseGain = AudioMixerState::BlockGain(r, AudioMixerState::BlockGainPeak(b));
    at.eventGain = b.eventGain;
    at.reverbSend = b.reverbSend;
    at.automation = b.automation;
    at.fadeIn = fadeIn;
    at.fadeOut = fadeOut;
    const bool validEvent = r.eventIdx >= 0 && r.eventIdx < events;
    if (validEvent) {
        const SyncEvent& ev = SessionView().events[(size_t)r.eventIdx];
        at.eventGain = ev.gain;
        at.reverbSend = ev.reverbSend;
        if (ev.muted)
            at.muted = true;
        if (b.automationCount >= 2)
            at.automation = ev.intensity.data();
    } else if (b.automationCount >= 2) {
        at.automation = nullptr;
    }

    if (validEvent && SessionView().events[(size_t)r.eventIdx].shape == ShapeType::Clip) {
        at.fadeIn = r.fadeIn;
        at.fadeOut = r.fadeOut;
        if (b.madeKey != AudioMixerState::MadeKey(r) || b.liveEdit) {
            // Play the old audio at the restored place and pitch until the
            // re-render lands.
            const float vr = std::isfinite(b.varRate) && b.varRate > 0.0f ? b.varRate : 1.0f;
            const float ratio = std::pow(2.0f, r.pitchVarShift / 12.0f) / vr;
            out.liveRate = std::isfinite(ratio) ? std::clamp(ratio, 0.25f, 4.0f) : 1.0f;
            out.liveLength = r.duration > 0.0f ? r.duration : 0.0f;
            out.clipLive = true;
            out.liveChanged = true;
            out.recache = true;
        }
    }
    return true;
}

// Writes what ResyncOf made into the block; the live fields only when they
// change, which needs the cache mutex.
void ApplyResync(CachedAudio& b, float& fadeIn, float& fadeOut, const ResyncedBlock& x)
{
    const AudioMixerState::BlockPlace& at = x.at;
    if (x.liveChanged) {
        if (b.liveEdit && b.liveInit && std::isfinite(x.shift)) {
            b.liveCurOffset += x.shift;
            b.livePrevOffset += x.shift;
            b.liveOffset += x.shift;
        }
        if (x.clipLive) {
            if (!b.liveEdit) {
                b.liveEdit = true;
                b.liveInit = true;
                b.liveXfade = 0;
                b.liveCurRatio = 1.0;
                b.liveCurOffset = std::isfinite(x.shift) ? x.shift : 0.0;
                b.liveCurLength = x.oldDuration;
            }
            b.liveRate = x.liveRate;
            b.liveOffset = 0.0;
            b.liveLength = x.liveLength;
        }
    }
    b.start = at.start;
    b.nominalStart = at.nominalStart;
    b.duration = at.duration;
    b.bus = at.bus;
    b.muted = at.muted;
    b.eventIndex = at.eventIndex;
    b.resultIndex = at.resultIndex;
    b.gain = at.gain;
    b.baseGain = at.baseGain;
    b.eventGain = at.eventGain;
    b.reverbSend = at.reverbSend;
    b.automation = at.automation;
    fadeIn = at.fadeIn;
    fadeOut = at.fadeOut;
}

} // namespace

void RemapMixerResultIndices()
{
    const std::unordered_map<int32_t, int32_t> byUid = ResultsByUid();
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    RemapLocked(byUid);
}

namespace {

// What the integrity check reads of each block.
struct BlockIds {
    int32_t resultIndex;
    int32_t uid;
    int32_t eventIndex;
};

// The integrity check over the ids of the blocks, in list order.
void ValidateBlockIds(const std::vector<BlockIds>& ids)
{
    const int results = (int)SessionView().results.size();
    const int events = (int)SessionView().events.size();
    // Events whose blocks are on their way: the clip recache worker renders
    // them or holds them in its queue, or they wait for a per-event render.
    std::vector<char> coming = ClipRecacheHeldEvents();
    coming.resize((size_t)std::max(events, 0), 0);
    {
        std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
        for (int e : g_pendingEventCache)
            if (e >= 0 && e < events)
                coming[(size_t)e] = 1;
    }
    std::vector<char> covered((size_t)results, 0);
    for (size_t i = 0; i < ids.size(); i++) {
        const BlockIds& b = ids[i];
        const int ri = b.resultIndex;
        const bool validEvent = b.eventIndex >= 0 && b.eventIndex < events;
        // Its replacement is being rendered, or waits for its render, which
        // takes it out.
        if (ri == -1 && validEvent && coming[(size_t)b.eventIndex])
            continue;
        if (ri < 0 || ri >= results || SessionView().results[(size_t)ri].uid != b.uid || !validEvent) {
            fprintf(stderr, "[Cache] Integrity check failed at block %d, deferring rebuild\n", (int)i);
            ui.pendingCacheRebuild = true;
            return;
        }
        covered[(size_t)ri] = 1;
    }
    int orphans = 0;
    for (int r = 0; r < results; r++) {
        if (covered[(size_t)r])
            continue;
        const int e = SessionView().results[(size_t)r].eventIdx;
        if (e >= 0 && e < events && coming[(size_t)e])
            continue;
        orphans++;
    }
    if (orphans > 0) {
        fprintf(stderr, "[Cache] %d orphaned results, deferring rebuild\n", orphans);
        ui.pendingCacheRebuild = true;
    }
}

} // namespace

void ValidateAndRepairCache()
{
    // The ids are copied under the cache mutex; the results (which that
    // mutex does not guard) are compared after it is released, so the audio
    // thread waits only for the copy.
    std::vector<BlockIds> ids;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        ids.resize(mixer.blocks.size());
        for (size_t i = 0; i < mixer.blocks.size(); i++) {
            const CachedAudio& b = mixer.blocks[i];
            ids[i] = {b.resultIndex, b.uid, b.eventIndex};
        }
    }
    ValidateBlockIds(ids);
}

void SyncMixerAfterDeleteLocked(const std::vector<int>& deletedEvents, int oldEventCount)
{
    std::vector<int> dels;
    for (int e : deletedEvents)
        if (e >= 0 && e < oldEventCount)
            dels.push_back(e);
    std::sort(dels.begin(), dels.end());
    dels.erase(std::unique(dels.begin(), dels.end()), dels.end());
    if (!dels.empty()) {
        // Requests that name events: the deleted ones go, the others follow.
        std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
        std::vector<int> kept;
        for (int x : g_pendingEventCache)
            if (int y = IndexAfterDelete(x, dels); y >= 0)
                kept.push_back(y);
        g_pendingEventCache.swap(kept);
    }
    g_clipLiveEi = IndexAfterDelete(g_clipLiveEi, dels);
    g_clipFinishEi = IndexAfterDelete(g_clipFinishEi, dels);

    const int events = (int)SessionView().events.size();
    mixer.KeepBlocksLocked([&](CachedAudio& b, float, float) {
        if (b.eventIndex >= 0 && b.eventIndex < oldEventCount) {
            const int now = IndexAfterDelete(b.eventIndex, dels);
            if (now < 0) {
                s_deletedBlocks.push_back(std::move(b));
                return false;
            }
            b.eventIndex = now;
        }
        // The event vector shrank: curves are found again by the new index.
        if (b.automation)
            b.automation = b.eventIndex >= 0 && b.eventIndex < events
                               ? SessionView().events[(size_t)b.eventIndex].intensity.data()
                               : nullptr;
        return true;
    });
}

void FinishMixerAfterDelete()
{
    std::vector<CachedAudio> removed;
    RemapMixerResultIndices();
    RecountBusRows();
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blockCount = (int32_t)mixer.blocks.size();
        removed.swap(s_deletedBlocks);
    }
    mixer.FinalizeBuildCache(false);
    // removed is freed here, after the lock and the balancing.
}

void SyncMixerAfterDelete(const std::vector<int>& deletedEvents, int oldEventCount)
{
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        SyncMixerAfterDeleteLocked(deletedEvents, oldEventCount);
    }
    FinishMixerAfterDelete();
}

void SyncBedBlocks(int eventIndex)
{
    if (eventIndex < 0 || eventIndex >= (int)SessionView().events.size())
        return;
    const SyncEvent& ev = SessionView().events[(size_t)eventIndex];
    if (ev.shape != ShapeType::Bed || ClipRecacheHoldsEvent(eventIndex))
        return;
    std::vector<int> R;
    for (size_t i = 0; i < SessionView().results.size(); i++)
        if (SessionView().results[i].eventIdx == eventIndex)
            R.push_back((int)i);
    const int rate = ui.projectSampleRate;

    std::vector<size_t> refit; // blocks whose overview is rebuilt after the lock
    bool moved = false;
    {
        std::unique_lock<std::mutex> lock(mixer.cacheMutex);
        const size_t count = (size_t)std::count_if(mixer.blocks.begin(), mixer.blocks.end(),
                                                   [&](const CachedAudio& b) { return b.eventIndex == eventIndex; });
        std::vector<size_t> at(R.size());
        bool inPlace = rate > 0 && mixer.cacheReady && count == R.size();
        for (size_t k = 0; inPlace && k < R.size(); k++) {
            const ResultBlock& r = SessionView().results[(size_t)R[k]];
            auto it = std::find_if(mixer.blocks.begin(), mixer.blocks.end(),
                                   [&](const CachedAudio& b) { return b.uid == r.uid; });
            if (it == mixer.blocks.end()) {
                inPlace = false;
                break;
            }
            const CachedAudio& b = *it;
            at[k] = (size_t)(it - mixer.blocks.begin());
            const int frames = (int)(std::max(r.duration, 0.05f) * (float)rate);
            const bool sameLength = b.planned ? b.frames == frames && std::fabs(b.duration - r.duration) <= 0.0001f
                                              : std::fabs(b.duration - r.duration) <= 0.0005f;
            if (!(std::fabs(b.weight - CastClamp01(r.weight)) <= 0.0001f))
                inPlace = false;
            else if (sameLength)
                inPlace = !b.planned || b.fillLoop == r.fillLoop;
            else {
                int64_t held = b.streamed ? b.planFrames : (int64_t)b.left.size();
                if (!b.streamed && b.stereo)
                    held = std::min<int64_t>(held, (int64_t)b.right.size());
                if (!b.nativeChannels.empty())
                    held = std::min<int64_t>(held, (int64_t)b.nativeChannels[0].size());
                inPlace = b.planned && !b.evicted && b.fillLoop == r.fillLoop &&
                          std::fabs(r.pitchShift) <= 0.01f && held >= frames;
            }
        }
        if (!inPlace) {
            lock.unlock();
            if (!R.empty())
                RecacheClipEdit(eventIndex);
            return;
        }
        for (size_t k = 0; k < R.size(); k++) {
            ResultBlock& r = eng.results[(size_t)R[k]];
            CachedAudio& b = mixer.blocks[at[k]];
            const int frames = (int)(std::max(r.duration, 0.05f) * (float)rate);
            if (b.planned && (b.frames != frames || b.duration != r.duration)) {
                b.FitToPlayedFrames(frames, r.duration, false);
                refit.push_back(at[k]);
                r.fillChunks.clear();
                for (const CachedAudio::FillChunk& c : b.fillChunks)
                    r.fillChunks.push_back({c.s, c.l, c.x});
                moved = true;
            }
            const float start = r.startTime + r.deconOffset;
            if (b.start != start || b.nominalStart != r.startTime) {
                b.start = start;
                b.nominalStart = r.startTime;
                moved = true;
            }
            mixer.NoteBlockMovedLocked(at[k]);
            if (b.hasFillGain)
                b.fillGainSpan = ev.duration;
            if (at[k] < mixer.blockFadeIn.size())
                mixer.blockFadeIn[at[k]] = r.fadeIn;
            if (at[k] < mixer.blockFadeOut.size())
                mixer.blockFadeOut[at[k]] = r.fadeOut;
            b.resultIndex = R[k];
        }
    }
    // Only the UI thread moves blocks, so the positions still hold; the
    // render never reads the overview.
    for (size_t i : refit) {
        CachedAudio& b = mixer.blocks[i];
        if (!b.finePeak.empty())
            b.WaveformFromFineEnv(b.frames);
        else if (!b.streamed)
            b.BuildWaveformOverview();
    }
    if (moved)
        mixer.cacheGen++;
}

void SyncCacheAfterStateRestore()
{
    const std::unordered_map<int32_t, int32_t> byUid = ResultsByUid();
    const int events = (int)SessionView().events.size();
    const int rate = mixer.sampleRate >= 1 ? mixer.sampleRate.load() : ui.projectSampleRate;
    // Dropped blocks leave whole and are freed after the lock. A deque: a
    // growing vector would move every block taken so far again, under the lock.
    std::deque<CachedAudio> dropped;
    std::vector<int> recache;
    // Per result index: a block was kept for the uid that names this index
    // in byUid. Made before the lock, so the pass allocates nothing for it.
    std::vector<char> keptAt(SessionView().results.size(), 0);

    {
        // A conform or an undo of a built session passes over every block:
        // in slices, so the audio thread is never kept out for long.
        std::unique_lock<std::mutex> lock(mixer.cacheMutex);
        mixer.KeepBlocksSliced(lock, [&](CachedAudio& b, float& fadeIn, float& fadeOut) {
            auto it = byUid.find(b.uid);
            ResyncedBlock x;
            const int ri = it == byUid.end() ? -1 : it->second;
            if (ri < 0 || !ResyncOf(b, fadeIn, fadeOut, SessionView().results[(size_t)ri], ri, events, rate, x)) {
                dropped.push_back(std::move(b));
                return false;
            }
            ApplyResync(b, fadeIn, fadeOut, x);
            if (x.recache)
                recache.push_back(b.eventIndex);
            keptAt[(size_t)ri] = 1;
            return true;
        });
    }

    if (CacheMissingEvents(recache, {}, keptAt, byUid, events)) {
        {
            std::lock_guard<std::mutex> lock(mixer.cacheMutex);
            mixer.blockCount = (int32_t)mixer.blocks.size();
        }
        mixer.FinalizeBuildCache(false);
        ValidateAndRepairCache();
    } else {
        RebuildCache(false);
    }
    ReseatPlayhead(ui.playhead);
    // dropped is freed here, outside the lock.
}

double SyncCacheAfterLanding(const std::function<void()>& whilePublished)
{
    using Clock = std::chrono::steady_clock;
    double longest = 0.0;
    const auto held = [&](Clock::time_point since) {
        longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - since).count());
    };
    const std::unordered_map<int32_t, int32_t> byUid = ResultsByUid();
    const int events = (int)SessionView().events.size();
    const int rate = mixer.sampleRate >= 1 ? mixer.sampleRate.load() : ui.projectSampleRate;
    std::vector<char> keptAt(SessionView().results.size(), 0);
    std::vector<int> recache, leftEvents;

    // Where every block plays after the landing, worked out without the
    // cache mutex: only this thread writes what is read here (the audio
    // thread writes the live edit fields, read under the mutex below).
    const size_t n = mixer.blocks.size();
    auto placed = std::make_unique<std::vector<AudioMixerState::BlockPlace>>(n);
    std::vector<AudioMixerState::BlockPlace>& at = *placed;
    std::vector<std::pair<size_t, ResyncedBlock>> live;
    for (size_t i = 0; i < n; i++) {
        const CachedAudio& b = mixer.blocks[i];
        const float fi = i < mixer.blockFadeIn.size() ? mixer.blockFadeIn[i] : 0.04f;
        const float fo = i < mixer.blockFadeOut.size() ? mixer.blockFadeOut[i] : 0.05f;
        auto it = byUid.find(b.uid);
        const int ri = it == byUid.end() ? -1 : it->second;
        ResyncedBlock x;
        if (ri < 0 || !ResyncOf(b, fi, fo, SessionView().results[(size_t)ri], ri, events, rate, x)) {
            // Not played from now on; its event's re-render takes it out.
            AudioMixerState::BlockPlace& d = at[i];
            d.start = b.start;
            d.nominalStart = b.nominalStart;
            d.duration = b.duration;
            d.fadeIn = fi;
            d.fadeOut = fo;
            d.bus = b.bus;
            d.eventIndex = b.eventIndex;
            d.muted = true;
            d.dropped = true;
            if (b.eventIndex >= 0)
                leftEvents.push_back(b.eventIndex);
            continue;
        }
        at[i] = x.at;
        if (x.recache)
            recache.push_back(x.at.eventIndex);
        if (x.liveChanged)
            live.push_back({i, x});
        keptAt[(size_t)ri] = 1;
    }
    // The gains as a finalisation balances them, the last full build's
    // headroom kept.
    {
        std::vector<float> g(n);
        std::vector<AudioMixerState::EventPowerShare> shares(n);
        for (size_t i = 0; i < n; i++) {
            g[i] = at[i].baseGain;
            shares[i] = {at[i].dropped ? -1 : at[i].eventIndex, !at[i].muted, mixer.blocks[i].isScatterMix};
        }
        AudioMixerState::BalanceEventPower(g, shares);
        for (size_t i = 0; i < n; i++)
            if (!at[i].dropped)
                at[i].gain = g[i] * mixer.sessionHeadroom;
    }
    // The render's index of the new places, swapped in with them.
    std::vector<BlockIndex::Span> spans(n);
    for (size_t i = 0; i < n; i++)
        spans[i] = BlockIndex::SpanOf(at[i].start, at[i].nominalStart, at[i].duration, mixer.blocks[i].liveEdit);
    for (const auto& [i, x] : live)
        spans[i].always = true;
    std::unique_ptr<BlockIndex> index = BlockIndex::Build(spans);
    std::pair<std::unique_ptr<BlockIndex>, std::unique_ptr<BlockIndex>> oldIndex;

    // Published by a pointer swap: the audio thread plays the new places at
    // its next buffer. A clip whose live edit changes is written now, under
    // the mutex, as the audio thread writes those fields too (a few clips).
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        const auto t0 = Clock::now();
        for (auto& [i, x] : live) {
            x.at.gain = at[i].gain;
            float fi = 0.0f, fo = 0.0f;
            ApplyResync(mixer.blocks[i], fi, fo, x);
        }
        mixer.placements = placed.get();
        oldIndex = mixer.SwapBlockIndexLocked(std::move(index));
        held(t0);
    }
    oldIndex = {};
    if (whilePublished)
        whilePublished();
    // The blocks take their places outside the mutex; the audio thread reads
    // these fields from the published list meanwhile.
    std::vector<char> done(n, 0);
    for (const auto& [i, x] : live)
        done[i] = 1;
    for (size_t i = 0; i < n; i++) {
        CachedAudio& b = mixer.blocks[i];
        if (i < mixer.blockFadeIn.size())
            mixer.blockFadeIn[i] = at[i].fadeIn;
        if (i < mixer.blockFadeOut.size())
            mixer.blockFadeOut[i] = at[i].fadeOut;
        if (done[i])
            continue;
        if (at[i].dropped) {
            AudioMixerState::LeaveSlot(b);
            b.resultIndex = -1;
            b.muted = true;
            continue;
        }
        ResyncedBlock x;
        x.at = at[i];
        float fi = 0.0f, fo = 0.0f;
        ApplyResync(b, fi, fo, x);
    }
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        const auto t0 = Clock::now();
        mixer.placements = nullptr;
        held(t0);
    }
    // What the ids check reads, from the places just written.
    std::vector<BlockIds> ids(n);
    for (size_t i = 0; i < n; i++)
        ids[i] = {mixer.blocks[i].resultIndex, mixer.blocks[i].uid, mixer.blocks[i].eventIndex};
    placed.reset();

    if (CacheMissingEvents(recache, leftEvents, keptAt, byUid, events)) {
        // What a finalisation does besides the gains, which are in place.
        mixer.LevelScatterClouds();
        mixer.RequestDeconEQ(false);
        mixer.cacheGen++;
        mixer.cacheReady = true;
        ValidateBlockIds(ids);
    } else {
        RebuildCache(false);
    }
    ReseatPlayhead(ui.playhead);
    return longest;
}

void ReapplyDeclutter()
{
    {
        std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
        // Density, hero clearance and deconflict in one go. The arrangement
        // switches live in the session itself (heroClearance), so there is
        // nothing to copy over from the UI state.
        eng.DeclutterPasses();
        SyncDeconToCache();
    }
    mixer.FinalizeBuildCache(true);
    ReseatPlayhead(ui.playhead);
}

void ResyncCacheToLayout()
{
    std::lock_guard<std::recursive_mutex> lock(eng.resultsMutex);
    eng.RepackAllTracks();
    RecountBusRows();
    if (SessionView().results.empty())
        return;

    // Global tracks: the rows of every bus shown before the layer's own, in
    // the layout's order, then the layer's row in its bus.
    const TrackLayout& lay = SessionView().trackLayout;
    const int buses = std::clamp(lay.busCount, 0, TrackLayout::kMaxBuses);
    // A bus listed twice keeps its first place (the walk for a layer stops
    // at its own bus); an order entry that names no bus stands for the bus at
    // its position, and one past the last possible bus adds no rows.
    int before[TrackLayout::kMaxBuses];
    std::fill(std::begin(before), std::end(before), -1);
    {
        int sum = 0;
        for (int p = 0; p < buses; p++) {
            int b = lay.busOrder[p];
            if (b < 0 || b >= buses)
                b = p;
            if (before[b] < 0)
                before[b] = sum;
            if (lay.busOrder[p] < TrackLayout::kMaxBuses)
                sum += lay.BusTracks(b);
        }
    }
    for (size_t i = 0; i < SessionView().results.size(); i++) {
        const ResultBlock& r = SessionView().results[i];
        if (r.group < 0 || r.group >= buses || before[r.group] < 0)
            continue;
        const int32_t track = before[r.group] + r.groupTrack;
        if (r.track != track)
            eng.results[i].track = track;
    }

    PrepareMixerFromSession(); // the loudness switch and the bus targets
    mixer.ResyncGroupsAndLevels(eng.results);
}

void AudioMixerState::ResyncGroupsAndLevels(TrackedVector<ResultBlock, LayerList>& results)
{
    std::unordered_map<int32_t, int32_t> byUid;
    byUid.reserve(results.size());
    for (size_t i = 0; i < results.size(); i++)
        byUid[results.View()[i].uid] = (int32_t)i;

    // Blocks never measured are measured outside the lock; only this thread
    // changes the cache, so their samples stay put meanwhile, and a block is
    // written only when it is still the one measured.
    if (normalizeLUFS) {
        std::vector<PendingLevel> pending;
        int rate = 0;
        {
            std::lock_guard<std::mutex> lock(cacheMutex);
            rate = sampleRate;
            for (size_t i = 0; i < blocks.size(); i++) {
                const CachedAudio& b = blocks[i];
                if (b.frames < 1 || !(b.loudness < -900.0f) || b.evicted || !byUid.count(b.uid))
                    continue;
                const bool two = !b.right.empty();
                if (b.left.size() < (size_t)b.frames || (two && b.right.size() < (size_t)b.frames))
                    continue;
                PendingLevel p;
                p.index = (int32_t)i;
                p.uid = b.uid;
                p.left = b.left.data();
                p.right = b.stereo && two ? b.right.data() : nullptr;
                p.frames = b.frames;
                pending.push_back(p);
            }
        }
        for (PendingLevel& p : pending)
            MeasureBlockLevel(p.left, p.right, p.frames, rate, p.loudness, p.peak);
        std::lock_guard<std::mutex> lock(cacheMutex);
        if (sampleRate == rate)
            for (const PendingLevel& p : pending) {
                if ((size_t)p.index >= blocks.size())
                    continue;
                CachedAudio& b = blocks[(size_t)p.index];
                if (b.uid == p.uid && b.loudness < -900.0f && b.frames == p.frames && b.left.data() == p.left) {
                    b.loudness = p.loudness;
                    b.peak = p.peak;
                }
            }
    }

    DeliveryMonitorAudio monitor;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        monitor = TakeDeliveryMonitorLocked();
        const int rate = sampleRate;
        for (CachedAudio& b : blocks) {
            auto it = byUid.find(b.uid);
            if (it == byUid.end())
                continue;
            const ResultBlock& r = results.View()[(size_t)it->second];
            b.bus = r.group;
            b.track = r.track;
            float norm = r.normGain;
            RelevelBlock(b, rate, &norm);
            if (norm != r.normGain)
                results[(size_t)it->second].normGain = norm;
        }
    }
    FinalizeBuildCache(true);
    // monitor is freed here, after the lock.
}

namespace {

std::vector<RemovedBusSides> s_removedBuses; // oldest first

const RemovedBusSides* FindRemovedBus(int32_t id)
{
    for (size_t i = s_removedBuses.size(); i-- > 0;)
        if (s_removedBuses[i].busId == id)
            return &s_removedBuses[i];
    return nullptr;
}

} // namespace

void RememberRemovedBus(const RemovedBusSides& sides)
{
    if (sides.busId < 0)
        return;
    for (size_t i = 0; i < s_removedBuses.size(); i++)
        if (s_removedBuses[i].busId == sides.busId) {
            s_removedBuses.erase(s_removedBuses.begin() + (ptrdiff_t)i);
            break;
        }
    if (s_removedBuses.size() >= 64)
        s_removedBuses.erase(s_removedBuses.begin());
    s_removedBuses.push_back(sides);
}

void FollowBusesAfterRestore(const TrackLayout& was)
{
    constexpr int kN = TrackLayout::kMaxBuses;
    static_assert(AudioMixerState::kMaxBuses == kN, "bus arrays and layout differ in size");
    const TrackLayout& now = eng.trackLayout;
    const int wasCount = std::clamp(was.busCount, 0, kN);
    const int nowCount = std::clamp(now.busCount, 0, kN);
    // Buses the step takes away keep their values for a later step back.
    for (int a = 0; a < wasCount; a++) {
        bool stays = false;
        for (int b = 0; b < nowCount && !stays; b++)
            stays = now.buses[b].busId == was.buses[a].busId;
        if (!stays)
            RememberRemovedBus({was.buses[a].busId, mixer.busGain[a], mixer.busReverbSend[a], mixer.busTargetLUFS[a],
                                mixer.busMute[a], mixer.busSolo[a], ui.busShown[a]});
    }
    float gain[kN], send[kN], lufs[kN];
    bool mute[kN], solo[kN], shown[kN];
    for (int b = 0; b < kN; b++) {
        int from = -1;
        const int32_t id = now.buses[b].busId;
        for (int a = 0; id >= 0 && a < wasCount && from < 0; a++)
            if (was.buses[a].busId == id)
                from = a;
        if (id < 0 && b < wasCount && was.buses[b].busId < 0)
            from = b; // a bus without an id stays with its index
        const RemovedBusSides* gone = from < 0 && b < nowCount ? FindRemovedBus(id) : nullptr;
        if (from >= 0) {
            gain[b] = mixer.busGain[from];
            send[b] = mixer.busReverbSend[from];
            lufs[b] = mixer.busTargetLUFS[from];
            mute[b] = mixer.busMute[from];
            solo[b] = mixer.busSolo[from];
            shown[b] = ui.busShown[from];
        } else if (gone) {
            gain[b] = gone->gain;
            send[b] = gone->send;
            lufs[b] = gone->lufs;
            mute[b] = gone->mute;
            solo[b] = gone->solo;
            shown[b] = gone->shown;
        } else {
            gain[b] = 1.0f;
            send[b] = 0.2f;
            lufs[b] = now.buses[b].targetLUFS;
            mute[b] = solo[b] = false;
            shown[b] = true;
        }
    }
    for (int b = 0; b < kN; b++) {
        mixer.busGain[b] = gain[b];
        mixer.busReverbSend[b] = send[b];
        mixer.busTargetLUFS[b] = lufs[b];
        mixer.busMute[b] = mute[b];
        mixer.busSolo[b] = solo[b];
        ui.busShown[b] = shown[b];
    }
}
