#include "audio/AudioMixerState.h"

#include "audio/DeconEQWorker.h"

#include "audio/ShapeAudio.h"
#include "model/Engine.h"
#include "model/InitOrder.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

AudioMixerState mixer TW_INIT_ORDER(TW_INIT_MIXER);

std::vector<int> g_pendingEventCache TW_INIT_ORDER(TW_INIT_MIXER);
std::mutex g_pendingEventCacheMutex;
int g_clipLiveEi = -1;
int g_clipFinishEi = -1;

AudioMixerState::AudioMixerState()
    : tapL(new float[kTapSize]()), tapR(new float[kTapSize]()), reverbUnit(new ReverbUnit()),
      sendL(new float[kRenderChunk]()), sendR(new float[kRenderChunk]()), reverbOutL(new float[kRenderChunk]()),
      reverbOutR(new float[kRenderChunk]()), refScratchL(new float[kRenderChunk]()), refScratchR(new float[kRenderChunk]())
{
    for (int b = 0; b < kMaxBuses; b++) {
        busGain[b] = 1.0f;
        busTargetLUFS[b] = -24.0f;
    }
    busTargetLUFS[0] = -48.0f;
    busTargetLUFS[1] = -16.0f;
    busTargetLUFS[2] = -25.0f;
}

AudioMixerState::~AudioMixerState() { StopDeconEQ(); }

void AudioMixerState::ConfigureBinaural(int targetIndex)
{
    ConfigureBinauralMonitor(binaural, targetIndex, sampleRate > 0 ? sampleRate : 48000);
}

// ---------------------------------------------------------------------------
// Services the session model calls (declared in model/RenderCacheServices.h).

void LockMixerCache() { mixer.cacheMutex.lock(); }
void UnlockMixerCache() { mixer.cacheMutex.unlock(); }

void ClearMixerBlockEventPointers()
{
    for (CachedAudio& b : mixer.blocks)
        b.automation = nullptr;
}

void RepointMixerBlockEventPointers(const std::vector<SyncEvent>& events)
{
    for (CachedAudio& b : mixer.blocks)
        if (b.automation && b.eventIndex >= 0 && b.eventIndex < (int)events.size())
            b.automation = events[b.eventIndex].intensity.data();
}

void CancelPendingEventCache()
{
    {
        std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
        g_pendingEventCache.clear();
    }
    g_clipLiveEi = -1;
    g_clipFinishEi = -1;
}

void IncrementalCacheEvent(int eventIndex)
{
    if (eventIndex < 0 || eventIndex >= (int)eng.events.size())
        return;
    // Inside a blocking job (edits are refused while one runs) the job
    // renders the event itself; the UI thread only ever queues, so it never
    // renders beside a running job.
    if (ui.busyRunning.load() && !OnUIThread()) {
        IncrementalCacheEventNow(eventIndex);
        return;
    }
    std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
    if (std::find(g_pendingEventCache.begin(), g_pendingEventCache.end(), eventIndex) == g_pendingEventCache.end())
        g_pendingEventCache.push_back(eventIndex);
}

static void RemapLocked()
{
    std::unordered_map<int32_t, int32_t> byUid;
    byUid.reserve(eng.results.size());
    for (size_t i = 0; i < eng.results.size(); i++)
        byUid.emplace(eng.results[i].uid, (int32_t)i);
    for (CachedAudio& b : mixer.blocks) {
        auto it = byUid.find(b.uid);
        b.resultIndex = it == byUid.end() ? -1 : it->second;
    }
}

void RemapMixerResultIndices()
{
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    RemapLocked();
}

// Stand-in: keeps blocks by uid, drops the rest and leaves the missing ones to
// validation; the incremental-versus-full rebuild rule, live clip trims and
// scatter re-renders after undo come with the edit-sync work.
void SyncCacheAfterStateRestore()
{
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        RemapLocked();
        // Blocks whose layer is gone leave the cache; the layers that lost
        // their block are found by the validation below and rebuilt.
        mixer.KeepBlocksLocked([](CachedAudio& b, float, float) {
            if (b.resultIndex < 0)
                return false;
            b.eventIndex = eng.results[b.resultIndex].eventIdx;
            return true;
        });
        // Fill and Bed blocks follow their event's intensity curve.
        for (CachedAudio& b : mixer.blocks) {
            if (b.eventIndex < 0 || b.eventIndex >= (int)eng.events.size())
                continue;
            SyncEvent& ev = eng.events[b.eventIndex];
            if (ev.shape == ShapeType::Fill || ev.shape == ShapeType::Bed) {
                b.automation = ev.intensity.data();
                b.automationCount = kCurvePoints;
            }
        }
    }
    ValidateAndRepairCache();
}

void ValidateAndRepairCache()
{
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    const int results = (int)eng.results.size();
    const int events = (int)eng.events.size();
    std::vector<char> covered((size_t)results, 0);
    // Stand-in: blocks and results that the clip recache worker is rendering
    // are not exempted yet (the worker is not built).
    for (size_t i = 0; i < mixer.blocks.size(); i++) {
        const CachedAudio& b = mixer.blocks[i];
        const int ri = b.resultIndex;
        if (ri < 0 || ri >= results || eng.results[(size_t)ri].uid != b.uid || b.eventIndex < 0 ||
            b.eventIndex >= events) {
            fprintf(stderr, "[Cache] Integrity check failed at block %d, deferring rebuild\n", (int)i);
            ui.pendingCacheRebuild = true;
            return;
        }
        covered[(size_t)ri] = 1;
    }
    const int orphans = (int)std::count(covered.begin(), covered.end(), 0);
    if (orphans > 0) {
        fprintf(stderr, "[Cache] %d orphaned results, deferring rebuild\n", orphans);
        ui.pendingCacheRebuild = true;
    }
}

// An event index after the deletion of `dels` (sorted, each an index before
// any deletion): -1 when it was deleted itself.
static int IndexAfterDelete(int x, const std::vector<int>& dels)
{
    if (x < 0 || std::binary_search(dels.begin(), dels.end(), x))
        return -1;
    return x - (int)(std::lower_bound(dels.begin(), dels.end(), x) - dels.begin());
}

void SyncMixerAfterDeleteLocked(const std::vector<int>& deletedEvents)
{
    if (!deletedEvents.empty()) {
        std::vector<int> dels(deletedEvents);
        std::sort(dels.begin(), dels.end());
        // Requests that name events: the deleted ones go, the others follow.
        {
            std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
            std::vector<int> kept;
            for (int x : g_pendingEventCache)
                if (int y = IndexAfterDelete(x, dels); y >= 0)
                    kept.push_back(y);
            g_pendingEventCache.swap(kept);
        }
        g_clipLiveEi = IndexAfterDelete(g_clipLiveEi, dels);
        g_clipFinishEi = IndexAfterDelete(g_clipFinishEi, dels);
        mixer.KeepBlocksLocked([&dels](CachedAudio& b, float, float) {
            // Indices were deleted one after another in descending order, so
            // each refers to the list as it was before any deletion.
            if (b.eventIndex < 0)
                return true;
            b.eventIndex = IndexAfterDelete(b.eventIndex, dels);
            return b.eventIndex >= 0;
        });
    }
    RemapLocked();
    RepointMixerBlockEventPointers(eng.events);
}

void SyncMixerAfterDelete(const std::vector<int>& deletedEvents)
{
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    SyncMixerAfterDeleteLocked(deletedEvents);
}

void ReseatMixerPlayhead(float seconds)
{
    const int rate = mixer.sampleRate > 0 ? mixer.sampleRate : 48000;
    const int64_t pos = Num::FloorToInt<int64_t>((double)rate * (double)seconds);
    // The audio thread owns the play position and takes this one over.
    mixer.pendingSeek.store(pos < 0 ? 0 : pos, std::memory_order_relaxed);
    mixer.reverbReset.store(true, std::memory_order_relaxed); // the old tail does not belong here
    mixer.positionChanged.store(true, std::memory_order_release);
}

int64_t ShapeAudioBytes(const ShapeAudio& audio)
{
    int64_t n = 0;
    for (const CachedAudio& b : audio.blocks)
        n += b.SampleBytes();
    return n;
}
