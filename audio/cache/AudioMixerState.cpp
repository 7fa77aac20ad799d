/*
 * Sets up the mixer with its fixed buffers and bus defaults, maintains the index that tells the
 * render where blocks sound, and gives the session model plain functions acting on the global
 * mixer. A block move updates the index or drops it; a drop parks it in retiredIndex, and
 * RefreshBlockIndex later builds a new one through PublishBlockIndex and frees the old outside
 * cacheMutex. Re-render requests wait in a queue under their own mutex, or render at once on a
 * job's thread. Seeks reach the audio thread through atomics, without a lock.
 */
#include "audio/cache/AudioMixerState.h"
#include "audio/output/PitchWin.h"

#include "audio/output/DeconEQWorker.h"
#include "audio/stream/RestoreWorker.h"

#include "audio/generators/ShapeAudio.h"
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
uint32_t g_clipLiveItem = 0;
int g_clipFinishEi = -1;

AudioMixerState::AudioMixerState()
    : tapL(new float[kTapSize]()), tapR(new float[kTapSize]()), reverbUnit(new ReverbUnit()),
      sendL(new float[kRenderChunk]()), sendR(new float[kRenderChunk]()), reverbOutL(new float[kRenderChunk]()),
      reverbOutR(new float[kRenderChunk]()), refScratchL(new float[kRenderChunk]()), refScratchR(new float[kRenderChunk]()),
      pitchWin(new PitchWin())
{
    // busTargetLUFS has no initialiser in the header, so its first values come from here; buses 0
    // to 2 are overwritten below.
    for (int b = 0; b < kMaxBuses; b++) {
        busGain[b] = 1.0f;
        busReverbSend[b] = 0.2f;
        busTargetLUFS[b] = -24.0f;
    }
    // Starts as the identity: layout channel k plays on device channel k.
    for (int k = 0; k < kMeterChannels; k++)
        monitorChannelMap[k].store(k, std::memory_order_relaxed);
    layoutBuffers.reset(new float[(size_t)kMeterChannels * kRenderChunk]());
    reverbTaps.reset(new float[(size_t)8 * kRenderChunk]());
    diffuseL.reset(new float[kRenderChunk]());
    diffuseR.reset(new float[kRenderChunk]());
    monitorPair.reset(new float[(size_t)2 * kRenderChunk]());
    busTargetLUFS[0] = -48.0f;
    busTargetLUFS[1] = -16.0f;
    busTargetLUFS[2] = -25.0f;
}

AudioMixerState::~AudioMixerState()
{
    // Both workers stop in the destructor body because the members they use are destroyed right
    // after it.
    StopDeconEQ();
    if (restoreWorker)
        restoreWorker->Stop();
}

void AudioMixerState::NoteBlockMovedLocked(size_t i)
{
    if (!blockIndex || i >= blocks.size())
        return;
    const CachedAudio& b = blocks[i];
    // When the index cannot take the new span it is dropped, since a stale one could make the
    // render miss the block.
    if (!blockIndex->NoteMoved((int32_t)i, BlockIndex::SpanOf(b.start, b.nominalStart, b.duration, b.liveEdit)))
        DropBlockIndexLocked();
}

void AudioMixerState::DropBlockIndexLocked()
{
    if (!blockIndex)
        return;
    // Parking avoids freeing memory while the audio thread may want the mutex. There is one slot,
    // so if it is taken the index is freed here at once.
    if (!retiredIndex)
        retiredIndex = std::move(blockIndex);
    else
        blockIndex.reset();
}

std::pair<std::unique_ptr<BlockIndex>, std::unique_ptr<BlockIndex>> AudioMixerState::SwapBlockIndexLocked(
    std::unique_ptr<BlockIndex> next)
{
    std::pair<std::unique_ptr<BlockIndex>, std::unique_ptr<BlockIndex>> old{std::move(blockIndex),
                                                                           std::move(retiredIndex)};
    // The count must match exactly: an index built over 40 blocks is refused once the list holds
    // 41, and blockIndex then stays null.
    if (next && next->count == (int32_t)blocks.size())
        blockIndex = std::move(next);
    return old;
}

void AudioMixerState::PublishBlockIndex()
{
    std::vector<BlockIndex::Span> spans(blocks.size());
    for (size_t i = 0; i < blocks.size(); i++) {
        const CachedAudio& b = blocks[i];
        spans[i] = BlockIndex::SpanOf(b.start, b.nominalStart, b.duration, b.liveEdit);
    }
    std::unique_ptr<BlockIndex> next = BlockIndex::Build(spans);
    std::pair<std::unique_ptr<BlockIndex>, std::unique_ptr<BlockIndex>> old;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        old = SwapBlockIndexLocked(std::move(next));
    }
    // old is freed here, after the lock.
}

void AudioMixerState::RefreshBlockIndex()
{
    if (blockIndex && !blockIndex->Crowded((int32_t)blocks.size())) {
        std::unique_ptr<BlockIndex> retired;
        // The mutex is taken only when there is something to free, so the usual call with a good
        // index costs no lock.
        if (retiredIndex) {
            std::lock_guard<std::mutex> lock(cacheMutex);
            retired = std::move(retiredIndex);
        }
        return; // retired is freed here, after the lock
    }
    // With no blocks but a parked index the code goes on, because publishing also takes that index
    // out and frees it.
    if (!blockIndex && blocks.empty() && !retiredIndex)
        return;
    PublishBlockIndex();
}

void AudioMixerState::ConfigureBinaural(int targetIndex)
{
    ConfigureBinauralMonitor(binaural, targetIndex, sampleRate > 0 ? sampleRate.load() : 48000);
}

// ---------------------------------------------------------------------------
// Services the session model calls (declared in model/RenderCacheServices.h).

void LockMixerCache() { mixer.cacheMutex.lock(); }
// Must run on the thread that called LockMixerCache. The mutex is not recursive, so nothing that
// locks it, such as PublishBlockIndex, may be called in between.
void UnlockMixerCache() { mixer.cacheMutex.unlock(); }

void ClearMixerBlockEventPointers()
{
    for (CachedAudio& b : mixer.blocks)
        b.automation = nullptr;
}

// Only blocks that already have a curve are repointed, so after ClearMixerBlockEventPointers this
// restores none. The old pointer is compared with null but never read, as its storage may have
// moved.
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
    // Each event is queued once: requests for 3, 5, 3 leave 3, 5.
    if (std::find(g_pendingEventCache.begin(), g_pendingEventCache.end(), eventIndex) == g_pendingEventCache.end())
        g_pendingEventCache.push_back(eventIndex);
}

void ReseatMixerPlayhead(float seconds)
{
    const int rate = mixer.sampleRate > 0 ? mixer.sampleRate.load() : 48000;
    // The product is taken in double because float holds whole frames exactly only up to 16777216,
    // about 350 s at 48000. For example, 1.5 s gives frame 72000.
    const int64_t pos = Num::FloorToInt<int64_t>((double)rate * (double)seconds);
    // The audio thread owns the play position and takes this one over.
    mixer.pendingSeek.store(pos < 0 ? 0 : pos, std::memory_order_relaxed);
    mixer.reverbReset.store(true, std::memory_order_relaxed); // the old tail does not belong here
    // Stored last with release, so a thread that sees the flag through an acquire load also sees
    // the seek and the reverb reset.
    mixer.positionChanged.store(true, std::memory_order_release);
}

int64_t ShapeAudioBytes(const ShapeAudio& audio)
{
    int64_t n = 0;
    for (const CachedAudio& b : audio.blocks)
        n += b.SampleBytes();
    return n;
}
