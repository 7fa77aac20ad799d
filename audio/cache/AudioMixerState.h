#pragma once
// The block cache and the real-time mixer state. One global instance `mixer`
// plays; private instances serve offline renders and are never seen by the
// audio thread.
//
// The render cache, playback, monitor, reverb and EQ keep fields here: add yours
// in place, in the group it belongs to.
#include "audio/output/BinauralMonitor.h"
#include "audio/cache/BlockIndex.h"
#include "audio/cache/CachedAudio.h"
#include "audio/output/ReverbUnit.h"
#include "audio/generators/ScatterAudioCache.h"
#include "audio/generators/ScatterMix.h"
#include "dsp/DeconEQSpectrum.h"
#include "dsp/Decorrelator.h"
#include "dsp/Downmix.h"
#include "dsp/Spatial.h"
#include "dsp/PitchDetect.h"
#include "dsp/ScaleType.h"
#include "model/LayerListFwd.h"
#include "model/TrackedVector.h"
#include "platform/Relaxed.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct SyncEvent;

struct DeconEQWorker;
namespace AnalysisCache {
struct Analysis;
}
namespace Paged {
struct Source;
// Block workers running right now (each worker loop counts itself in and
// out); streamed analysis divides its reader threads by it.
extern std::atomic<int32_t> BuildersActive;
} // namespace Paged

struct AudioMixerState {
    static constexpr int kMaxBuses = 16;
    static constexpr int kTapSize = 32768;
    struct PageHold; // audio/stream/PageHold.h

    // Audio memory taken out of a block under the cache mutex, to be freed
    // once the mutex is released (its destructor does that).
    struct EvictedAudio {
        std::vector<float> left;
        std::vector<float> right;
        std::vector<std::vector<float>> channels;
        std::shared_ptr<const RawAudioEntry> raw;
        std::shared_ptr<const NativeAudioEntry> native;
        std::vector<float> tailLeft; // a handover tail the render has finished with
        std::vector<float> tailRight;
    };

    // The delivery monitor's comps: the render plays them in place of the
    // hidden main blocks while deliveryMonitorOn is set.
    struct DeliveryMonitorAudio {
        std::vector<CachedAudio> blocks;
        std::vector<float> fadeIn;  // seconds, parallel to blocks
        std::vector<float> fadeOut; // seconds, parallel to blocks
        std::vector<uint8_t> hidden; // per main block: muted while the monitor plays
    };

    // [SECTION] block cache (the audio thread reads it under cacheMutex)
    std::vector<CachedAudio> blocks;
    std::vector<float> blockFadeIn;  // seconds, parallel to blocks
    std::vector<float> blockFadeOut; // seconds, parallel to blocks
    std::vector<std::string> missingSources; // file names, at most kMaxMissingListed per build
    static constexpr size_t kMaxMissingListed = 256;
    // Block workers add to missingSources under this leaf lock (they never
    // take cacheMutex); clearing it takes both, cacheMutex first.
    std::mutex missingMutex;
    bool deliveryMonitorOn = false;
    DeliveryMonitorAudio deliveryMonitor; // dropped whenever blocks are cleared
    // Guards blocks, the fade vectors, missingSources, deliveryMonitor,
    // blockCount and placements. UI and build threads lock it; the audio
    // thread only tries it.
    std::mutex cacheMutex;

    // The fields of a block that a landing moves (and the fades), as the
    // render reads them while the landing writes them into the blocks
    // outside the cache mutex (CacheSync.h, LandingResync).
    struct BlockPlace {
        float start = 0.0f;
        float nominalStart = 0.0f;
        float duration = 0.0f;
        float gain = 1.0f;
        float eventGain = 1.0f;
        float reverbSend = -1.0f;
        float fadeIn = 0.04f;
        float fadeOut = 0.05f;
        const float* automation = nullptr;
        int32_t bus = 0;
        int32_t eventIndex = -1;
        int32_t resultIndex = -1;
        float baseGain = 1.0f;
        bool muted = false;
        bool dropped = false; // its layer is gone: not played, left for its event's re-render
    };
    // Null but while a landing publishes it (a pointer swap under the cache
    // mutex, and withdrawn the same way): entry i is where blocks[i] plays,
    // and the render reads those fields of blocks[i] from there instead.
    const std::vector<BlockPlace>* placements = nullptr;

    // The blocks by where they sound, for the render (audio/cache/BlockIndex.h);
    // null while none covers the list, and the render then walks every block.
    // Guarded by cacheMutex. Whoever changes a block's start, nominal start,
    // duration or live edit under the mutex calls NoteBlockMovedLocked for
    // it; whoever takes blocks out, reorders them or moves many drops it
    // (KeepBlocksPass does either); blocks appended need nothing. Every
    // finalisation and the UI's upkeep build one again when it is missing
    // or crowded (RefreshBlockIndex).
    std::unique_ptr<BlockIndex> blockIndex;
    std::unique_ptr<BlockIndex> retiredIndex; // dropped under the mutex, freed outside it
    // With cacheMutex held: block i may sound elsewhere now.
    void NoteBlockMovedLocked(size_t i);
    // With cacheMutex held: the render walks every block until the next index.
    void DropBlockIndexLocked();
    // With cacheMutex held: puts `next` in (null leaves none) and hands back
    // the indexes to free after the mutex is released.
    std::pair<std::unique_ptr<BlockIndex>, std::unique_ptr<BlockIndex>> SwapBlockIndexLocked(
        std::unique_ptr<BlockIndex> next);
    // The index of the blocks as they are, built without the mutex (the
    // caller is the only thread changing the blocks) and swapped in.
    void PublishBlockIndex();
    // The thread that changes the blocks (a finalisation, or the UI's upkeep
    // with no job or export running): builds the index again when it is
    // missing or crowded; frees a dropped one.
    void RefreshBlockIndex();

    // With cacheMutex held: turns the delivery monitor off and takes its
    // audio out, to be freed by the caller after unlocking.
    DeliveryMonitorAudio TakeDeliveryMonitorLocked();
    // Installs the monitor's comps (fades in seconds, parallel to comps) and
    // hides every block whose result index has its flag set in replaced. The
    // previous monitor audio is freed after the cache mutex is released.
    void SetDeliveryMonitor(std::vector<CachedAudio>&& comps, std::vector<float>&& fadeIns,
                            std::vector<float>&& fadeOuts, const std::vector<uint8_t>& replaced);
    // Turns the monitor off; its audio is freed outside the cache mutex.
    void ClearDeliveryMonitor();

    // [SECTION] transport, build and statistics
    std::atomic<int64_t> playhead{0}; // frames; the audio thread moves it, the upkeep reads it
    std::atomic<bool> playing{false};
    float transportGain = 0.0f;
    int64_t renderEndFrame = 0;
    std::atomic<bool> cacheReady{false}; // read by the audio thread
    int32_t blockCount = 0;

    // With the cache mutex held: keeps, in order, the blocks for which
    // keep(block, fadeIn, fadeOut) returns true (keep may change the block or
    // take it; it may also take float& fades and change them), and keeps the
    // fade vectors exactly parallel to the blocks.
    template <class Keep>
    void KeepBlocksLocked(Keep&& keep)
    {
        KeepBlocksPass(keep, [](size_t) {}, false);
    }

    // KeepBlocksLocked for a pass over a long list, with the cache mutex held
    // through `lock` (UI thread: only it changes the list's length). Moving
    // tens of thousands of blocks down over the gaps of the dropped ones
    // takes tens of milliseconds, so the mutex is let go for a moment each
    // time it has been held for sliceSeconds, and the audio thread plays
    // its buffer meanwhile. The list stays whole at each pause: a slot that a
    // block has left (moved down or taken) is marked evicted, which every
    // reader of the list skips (and its curve pointer cleared), and the
    // blocks past the pass are untouched.
    // The order and the end result are those of KeepBlocksLocked.
    static constexpr double kKeepSliceSeconds = 0.0005;
    static void LeaveSlot(CachedAudio& b)
    {
        b.evicted = true;
        b.automation = nullptr; // its event may be gone
    }
    template <class Keep>
    void KeepBlocksSliced(std::unique_lock<std::mutex>& lock, Keep&& keep, double sliceSeconds = kKeepSliceSeconds)
    {
        using Clock = std::chrono::steady_clock;
        const auto slice = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sliceSeconds));
        auto since = Clock::now();
        const auto pause = [&](size_t i) {
            if ((i & 15) != 15 || Clock::now() - since < slice)
                return;
            lock.unlock();
            // Long enough for a thread trying the mutex to take it.
            const auto resume = Clock::now() + std::chrono::microseconds(20);
            while (Clock::now() < resume)
                ;
            lock.lock();
            since = Clock::now();
        };
        KeepBlocksPass(keep, pause, true);
    }
    // The one pass of both: pause(i) before each block, and with markLeft
    // every slot a block leaves marked for the readers of a list in motion.
    template <class Keep, class Pause>
    void KeepBlocksPass(Keep& keep, Pause&& pause, bool markLeft)
    {
        // The render's index follows blocks that keep moves while the list
        // keeps its order; once a block leaves, the list closes up and the
        // index goes.
        size_t w = 0;
        for (size_t i = 0; i < blocks.size(); i++) {
            pause(i);
            float in = i < blockFadeIn.size() ? blockFadeIn[i] : 0.04f;
            float out = i < blockFadeOut.size() ? blockFadeOut[i] : 0.05f;
            if (!keep(blocks[i], in, out)) {
                DropBlockIndexLocked();
                if (markLeft)
                    LeaveSlot(blocks[i]);
                continue;
            }
            if (w == i)
                NoteBlockMovedLocked(i);
            else {
                blocks[w] = std::move(blocks[i]);
                if (markLeft)
                    LeaveSlot(blocks[i]);
            }
            if (w < blockFadeIn.size()) blockFadeIn[w] = in; else blockFadeIn.push_back(in);
            if (w < blockFadeOut.size()) blockFadeOut[w] = out; else blockFadeOut.push_back(out);
            w++;
        }
        blocks.resize(w);
        blockFadeIn.resize(w);
        blockFadeOut.resize(w);
        blockCount = (int32_t)w;
    }
    std::atomic<int32_t> buildProgress{0};
    int32_t cacheGen = 0;
    // The session headroom factor the last full build chose (1: none). An
    // incremental finalize applies it again, so a re-rendered block plays at
    // the level a full build of the edited session gives it. Build and UI
    // threads only, never two at once.
    float sessionHeadroom = 1.0f;

    // [SECTION] gains, monitor and bus state
    // The monitoring mixer's controls: the mixer panel and the project write
    // them on the UI thread, the render reads them once per buffer.
    Relaxed<float> masterGain{1.0f};
    // Monitor limiter coefficients and envelope, reset by every full build
    // while the audio thread may be playing a preview through them: atomics,
    // so the render's path without the cache lock reads them safely.
    std::atomic<float> limiterAttack{0.0f};
    std::atomic<float> limiterRelease{0.0f};
    std::atomic<float> limiterEnv{0.0f};
    float monitorGain = 1.0f;
    bool monitorMuted = false;
    int32_t soloBlock = -1;
    // The EQ view's tap: the UI stores the tapped event each frame (release)
    // and the render reads it (acquire) before reusing the rings; the render
    // publishes the write count (release) after writing the rings and the UI
    // reads it (acquire) before copying them.
    std::atomic<int32_t> tapEvent{-1};
    std::atomic<int64_t> tapWritePos{0};
    std::unique_ptr<float[]> tapL;
    std::unique_ptr<float[]> tapR;
    Relaxed<float> busGain[kMaxBuses];
    Relaxed<bool> busMute[kMaxBuses];
    Relaxed<bool> busSolo[kMaxBuses];
    Relaxed<bool> masterMuted{false};
    float busTargetLUFS[kMaxBuses];
    bool normalizeLUFS = true;
    // The bus of the focused event (the main window follows the focus each
    // frame) and the loudness target shown for it: the bus's own target when
    // focusedBusUsesBusTarget, else -20 LUFS.
    std::atomic<int32_t> focusedBus{-1};
    float focusedBusTargetLUFS = -20.0f;
    bool focusedBusUsesBusTarget = false;
    Relaxed<float> refGain{1.0f};
    Relaxed<bool> refMuted{false};
    bool liveBlocks = false;
    // Analysis state of streamed bed layers by result uid, for the next build.
    std::unordered_map<int32_t, std::shared_ptr<const CachedAudio::StreamPrior>> streamPriors;
    bool pagedStreaming = false;
    bool evictDuringBuild = false;
    bool deconBypassWanted = false;
    bool deconBypass = false;
    float deconBypassFade = 1.0f;
    float residencyWindow = 30.0f;

    // [SECTION] block levels
    // Integrated loudness (LUFS) and sample peak of frames of left (and right
    // when not null); non-finite samples do not count toward the peak.
    static void MeasureBlockLevel(const float* left, const float* right, int frames, int rate, float& loudness,
                                  float& peak);
    // Sets the block's levelGain toward its bus's loudness target (measuring
    // the block first when it never was and holds its samples); 1 while
    // normalizeLUFS is off. Also writes the gain to normGain when given.
    void RelevelBlock(CachedAudio& block, int rate, float* normGain) const;

    // [SECTION] rendering one block (UI thread, a blocking job or a build
    // worker; never the audio thread)
    // Renders one result into a block: appended to `out` when given (no mixer
    // lock taken), else to the cache under cacheMutex with its fades. A result
    // with an empty path that is not silent gives no block; an unreadable
    // source gives silence of the result's length, lists the file name and
    // marks the result missing and silent. Writes back into the result (path,
    // pitch analysis, fill map, flags, normGain), so one result is never
    // rendered on two threads at once.
    void CacheOneBlock(ResultBlock& result, int resultIndex, int sampleRate, const float* eventGains, int eventCount,
                       const SyncEvent* events, ScaleType scaleType, int scaleRoot, std::vector<CachedAudio>* out);
    // A block's gain before balancing: heavy layers pulled back by weight,
    // the layer and user gains, and a sample peak above 0.5 brought down to
    // 0.5 (scatter fields are exempt from both). Every path that sets a
    // block's gain from its result uses this rule.
    static float BlockGain(const ResultBlock& result, float peak);
    // The peak that rule reads: the overview's largest (overviewMax) for a
    // block holding samples (evicted ones keep their overview), the measured
    // one for a streamed block. Reads no overview: cheap for every block.
    static float BlockGainPeak(const CachedAudio& block);
    // The block's spatial placement from its event (null: centre front).
    static void ResolveBlockPlacement(CachedAudio& block, const SyncEvent* event);
    // Identity of how a result's audio is made; matched against stored
    // blocks, so the byte order of the hash is fixed.
    static uint64_t MadeKey(const ResultBlock& result);
    // Source identity of a result's region (32-bit FNV-1a of the file id or
    // path and the offset in ms); never 0.
    static uint32_t SourceKey(const ResultBlock& result);

    // [SECTION] region pitch
    // Pitch of a region of `frames` mono frames that read(start, count, out)
    // supplies: up to three detections at and after the loudest 4096-frame
    // window. hz and confidence are 0 when nothing usable was found.
    template <class Reader>
    static void FindRegionPitch(int frames, int rate, Reader&& read, float& hz, float& confidence);
    // Turns a detection into the result's pitch fields and its pitchShift
    // (variation plus the correction onto the scale). Nothing changes unless
    // 20 < hz < 10000 and confidence > 0.25.
    static void ApplyRegionPitch(ResultBlock& result, const SyncEvent* events, int eventCount, ScaleType scale,
                                 int root, float hz, float confidence);

    // [SECTION] full build (UI thread or the blocking-job thread; never two at once)
    using BlockWorker = std::function<void(int index, std::vector<CachedAudio>* out)>;
    // Empties the cache and sets the mix rate.
    void BeginBuildCache(int sampleRate, int expectedBlocks);
    // Renders results (block i from result i) on up to six workers and lands
    // them under one lock. A worker's exception is thrown again after the
    // finished blocks landed. cancel and progress may be null.
    void CacheBlocks(LayerList& results, int sampleRate, const float* eventGains, int eventCount,
                     const SyncEvent* events, ScaleType scaleType, int scaleRoot, const std::atomic<bool>* cancel,
                     std::atomic<int32_t>* progress);
    // Calls worker(i, &outputs[i]) once for every i < count on up to six
    // threads (the calling thread is one). The first exception of any call
    // is thrown again once all threads are joined.
    static void MakeBlocksParallel(int count, const BlockWorker& worker, std::vector<std::vector<CachedAudio>>& outputs,
                                   const std::atomic<bool>* cancel, std::atomic<int32_t>* progress);
    // Moves the blocks of outputs[i] into the cache under cacheMutex, with
    // results[i]'s fades, in result order (the outputs are left empty).
    void LandBlocks(std::vector<std::vector<CachedAudio>>& outputs, const LayerList& results);
    // Balances the gains after blocks changed and marks the cache ready. Both
    // start from each block's baseGain; a full build picks the session
    // headroom anew, an incremental change keeps the last one.
    void FinalizeBuildCache(bool full);
    // A block's part in the per-event power normalisation of a finalisation:
    // its event, whether it sounds (not muted) and whether it is a scatter
    // field (which levels itself).
    struct EventPowerShare {
        int32_t eventIndex = -1;
        bool sounds = true;
        bool scatter = false;
    };
    // The normalisation itself: scales the base gains g (parallel to shares)
    // so that an event's sounding layers together never exceed one at unity.
    static void BalanceEventPower(std::vector<float>& g, const std::vector<EventPowerShare>& shares);
    // Replaces the blocks of one event while playback may run: a 30 ms
    // handover tail from each predecessor when playing, running EQ carried
    // over. fades[j] is (fade-in, fade-out) of new block j in seconds.
    void SwapEventBlocks(int eventIndex, std::vector<CachedAudio>&& newBlocks,
                         const std::vector<std::pair<float, float>>& fades);
    // Drops the block's samples; everything needed to restore it stays.
    static void EvictBlock(CachedAudio& block);
    // One block waiting for a loudness measurement outside the cache mutex.
    struct PendingLevel {
        int32_t index = 0;
        int32_t uid = 0;
        const float* left = nullptr;
        const float* right = nullptr; // null for a mono block
        int32_t frames = 0;
        float loudness = -1000.0f; // LUFS
        float peak = 0.0f;
    };
    // Copies each layer's bus and track into its blocks, measures blocks never
    // measured (outside the lock), relevels every block toward its bus's
    // target and balances the gains as a full build does. Layers whose level
    // changes get their normGain written (and so marked for undo).
    void ResyncGroupsAndLevels(TrackedVector<ResultBlock, LayerList>& results);
    // Replaces the blocks of one event with fresh renders of its results
    // (only those layers are written, and so marked for undo).
    void UpdateCacheForEvent(int eventIndex, TrackedVector<ResultBlock, LayerList>& results, int sampleRate, const float* eventGains,
                             int eventCount, const SyncEvent* events, ScaleType scaleType, int scaleRoot);

    // [SECTION] event audio generators (defined with the generators)
    // A loop fill of `seconds` walked in memory from the source at
    // sourceOffset into the block (samples, fillChunks, splice marks). seed is
    // the block's groupTrack (its variation), loop its fillLoop. False when
    // the source cannot be read; the block is then left as it was.
    static bool LoadAudioFill(const std::string& path, float sourceOffset, float seconds, int sampleRate, bool stereo,
                              CachedAudio& block, int seed, bool loop);

    // The loop fill walk (templates in audio/generators/FillWalk.h, shared by the walk in
    // memory and over pages). Sound features of one analysis tile.
    struct FillFeature {
        int32_t start = 0;       // first source frame of the tile
        float rms = 0.0f;        // over the largest of the analysis, 0..1
        float centroid = 0.0f;   // spectral centroid over half the mix rate, 0..1
        float highRatio = 0.0f;  // energy share above a one-pole split, 0..1
        float zcr = 0.0f;        // zero-crossing rate over the largest, 0..1
    };
    // The left channel of a source read held in memory.
    struct MemL {
        const std::vector<float>* left = nullptr;
        int64_t Frames() const { return (int64_t)left->size(); }
        float At(int64_t f) const { return f >= 0 && f < (int64_t)left->size() ? (*left)[(size_t)f] : 0.0f; }
    };
    // The left channel of a paged source, read through a page hold (copied
    // per analysis thread, so each reads through a hold of its own):
    // audio/stream/PageHold.h.
    struct PagedL;
    // The loop-fill walk over a paged source: records the chunk map and
    // splice marks only (no samples), keeping the source's region and tile
    // features in the analysis cache. False when the source cannot be walked
    // (`out` is then untouched); true when a chunk was recorded.
    static bool WalkFillPaged(const std::shared_ptr<Paged::Source>& source, const std::string& path, float length,
                              int sampleRate, int32_t groupTrack, bool fillLoop, CachedAudio& out);
    // Where a walk in memory writes: the block's left (and right) samples
    // from the source read.
    struct FillSamplesSink {
        CachedAudio* out = nullptr;
        const std::vector<float>* srcL = nullptr;
        const std::vector<float>* srcR = nullptr;
        bool stereo = false;

        void Single(int32_t offset, int32_t n);
        void Silence(int32_t n);
        // The whole region from srcStart at outPos, crossfading over its first
        // xf frames into what is there (copied outright at the block start).
        void Tile(int64_t outPos, int32_t srcStart, int32_t srcLen, int32_t xf, int32_t n);
        // A chunk whose first xf frames crossfade into the xf frames before outPos.
        void Chunk(int64_t outPos, int32_t xf, int32_t len, int32_t srcStart, int32_t n, int64_t srcFrames);
        float Written(int64_t frame) const
        {
            return frame >= 0 && frame < (int64_t)out->left.size() ? out->left[(size_t)frame] : 0.0f;
        }
    };
    // Where a walk that keeps no samples writes (the walk over pages): a ring
    // of the last output frames, enough for the crossfades and alignment of
    // the next junction, over the source container it reads. In
    // audio/generators/FillWalk.h.
    template <class Samples>
    struct FillMapSink;
    // The usable region [start, end) of a source: quiet lead-in and tail
    // trimmed unless less than half a second would remain.
    template <class Samples>
    static void FillSafeRegion(const Samples& samples, int rate, int32_t& start, int32_t& end);
    // Tile features of [start, end); up to four threads on long regions.
    template <class Samples>
    static void FillAnalyze(const Samples& samples, int rate, int32_t start, int32_t end, int32_t& hop,
                            int32_t& window, std::vector<FillFeature>& features);
    // Covers trunc(length * rate) frames with chunks of [start, end) through
    // sink and records chunks, splice marks and the frame count in out.
    // analyze(hop, window, features) supplies the region's features.
    template <class Samples, class Analyze, class Sink>
    static void FillWalk(const Samples& samples, int64_t frameCount, int32_t start, int32_t end, Analyze&& analyze,
                         const std::string& path, float sourceOffset, float length, int rate, int32_t groupTrack,
                         bool fillLoop, Sink& sink, CachedAudio& out);
    static float FillFeatureDistance(const FillFeature& a, const FillFeature& b);
    // One chunk of a fill into one channel of outN frames: its first xf
    // source frames crossfade (equal power) into the xf frames before outPos,
    // the rest is copied from outPos on. Frames outside either side are
    // skipped. The walk, the replay and the native rebuild all write with it.
    static void FillChunkInto(float* out, int64_t outN, const float* src, int64_t srcN, int64_t outPos, int32_t xf,
                              int32_t len, int32_t srcStart);

    // [SECTION] fill chunk maps (audio/generators/FillMaps.cpp). A stored chunk's source
    // start counts frames of the source read from the block's sourceOffset.
    // The first output frame at which two maps (with their output starts)
    // differ; the largest int64 when they do not.
    static int64_t FirstChangedFrame(const std::vector<CachedAudio::FillChunk>& oldChunks,
                                     const std::vector<int64_t>& oldStarts,
                                     const std::vector<CachedAudio::FillChunk>& newChunks,
                                     const std::vector<int64_t>& newStarts);
    // Appends walked chunks to block.fillChunks until they cover newLength
    // seconds; true without change when they nearly do. False when the map is
    // empty or the source cannot be read (the map is then unchanged).
    static bool ExtendFillMap(ResultBlock& block, int sampleRate, float newLength, int32_t groupTrack);
    // Moves chunk chunkIndex to another section of the source that joins its
    // neighbours well, away from excludedStarts (sections tried before).
    // Reads the source: run it off the UI thread on a copy of the block.
    // Returns whether the chunk's start changed; loop-mode fills never change.
    static bool RepickFillChunk(ResultBlock& block, int sampleRate, int chunkIndex,
                                const std::vector<int32_t>& excludedStarts);
    // Seconds of source a fill reads: whole ten-minute steps covering the
    // length, between ten minutes and three hours.
    static float FillReadSeconds(double length);
    // Renders the result's stored fillChunks for `seconds` into the block,
    // from the given source read (left/right, null: reads its own).
    static bool ReplayFillFromChunkMap(const ResultBlock& result, int sampleRate, CachedAudio& block,
                                       const std::vector<float>* left, const std::vector<float>* right, bool stereo,
                                       float seconds);
    // An alloy layer (audio/generators/AlloyRender.cpp): part -1 renders the whole alloy
    // through g_alloyCache; 0, 1 or 2 renders that band part alone under the
    // shape part, bypassing the cache. False when the block has no frames or
    // no band part could be read (the block is then left as it was).
    static bool LoadAudioAlloy(const ResultBlock& result, int sampleRate, bool stereo, CachedAudio& block, int part);
    // The render seed: alloySeed, or a hash of the four part paths; never 0.
    static uint32_t AlloySeedOf(const ResultBlock& result);
    // Key of everything a whole-alloy render depends on.
    static uint64_t AlloyKey(const ResultBlock& result, int sampleRate, bool stereo);
    // Lengthens samples in place to targetFrames by repeating them with short
    // linear crossfades at the joins; an empty or long enough vector stays.
    static void AlloyLoopFill(std::vector<float>& samples, int32_t targetFrames, int sampleRate);
    static bool LoadAudioScatter(const ResultBlock& result, int sampleRate, bool stereo, CachedAudio& block,
                                 ScaleType scale, int root);
    // Identity of a scatter mix: everything the mix depends on (rate, layout,
    // tuning, attack, sources and hits); equal keys mean the same audio.
    static uint64_t ScatterMixKey(const ResultBlock& result, int sampleRate, bool stereo, int frames,
                                  ScaleType scale, int root);
    // Replaces the block's samples by `frames` frames read at ratio source
    // frames per output frame; beyond what the kernel table takes (ratio
    // above 4) each frame is computed directly. A ratio that is not a
    // positive number, or no frames, leaves the block unchanged.
    static void VarispeedLanczos(CachedAudio& block, double ratio, int frames);
    // The source's own channels (3 to 12, or a B-format set) for the block,
    // each brought to the block's frame count and reversed with it; a fill's
    // rebuilt from its chunk map. Left empty when they cannot be had.
    static void LoadNativeForBlock(CachedAudio& block, const ResultBlock& result, int sampleRate);
    static void LoadNativeForExport(CachedAudio& block, const ResultBlock& result, int sampleRate);
    // A fill block's channels at the source's channel count from its chunk
    // map, at its length before the pitch change. False without chunks or
    // when the source has no native read.
    static bool ReconstructNativeFill(const ResultBlock& result, const CachedAudio& block, int sampleRate,
                                      std::vector<std::vector<float>>& channels, std::vector<Downmix::Role>& roles);
    // Treats the scatter blocks of each event as one cloud: undoes each
    // block's peak guard and, when loudness is normalised, gives the cloud
    // one gain toward its bus target with its combined peak below -1 dBFS.
    // Worked out outside cacheMutex (the caller is the only thread changing
    // the blocks); the blocks' levelGain, and the level of any measured
    // here, are written under it.
    void LevelScatterClouds();

    // [SECTION] scatter in space (audio/generators/ScatterSpace.cpp; any thread)
    // The block's cloud as 15 stems on a 5 x 3 grid over its placement (30
    // with a raised layer when height), carrying the stereo mix's peak-guard
    // factor. False (stems empty) without length, sources or a mix.
    static bool LoadAudioScatterStems(const ResultBlock& result, int sampleRate, bool height, ScaleType scale,
                                      int root, std::vector<std::vector<float>>& stems);
    // The block rendered into the channels of a layout at a placement, kept
    // in g_scatterCache by mix, placement and layout. out is emptied and
    // ambisonic set to the layout's flag in every case.
    static bool LoadAudioScatterSpace(const ResultBlock& result, int sampleRate, const Downmix::TargetLayout& layout,
                                      float centreX, float centreY, float extentX, float extentY, float elevation,
                                      ScaleType scale, int root, std::vector<std::vector<float>>& out,
                                      bool& ambisonic);

    // [SECTION] scatter slices (audio/generators/ScatterPrepare.cpp; any thread)
    // A whole-second stretch of a source file that slices are cut from.
    struct ScatterSpan {
        double start = 0.0;  // seconds
        double length = 0.0; // seconds
    };
    // Every slice the block's hits play, mono at rate and levelled per
    // source, and the prepared copy of its hits (fade-in times, and rates
    // tuned onto the scale unless it is Off). Unreadable sources give no
    // slices; their hits stay silent.
    static void ScatterPrepare(const ResultBlock& result, int rate, ScaleType scale, int root,
                               Scatter::SliceMap& slices, std::vector<ScatterHit>& hits);
    // (start, length) needs in seconds merged into whole-second spans with
    // 10 ms before and 20 ms after each; stretches under 2 s apart join.
    static std::vector<ScatterSpan> ScatterSpans(std::vector<std::pair<double, double>> needs);
    // One region per span, from g_scatterCache or read from the file (one
    // open at most); an entry stays null when its span cannot be read.
    static void ScatterLoadRegions(const std::string& path, int rate, const std::vector<ScatterSpan>& spans,
                                   std::vector<ScatterAudioCache::RegionPtr>& out);
    static std::string ScatterRegionKey(const std::string& path, int rate, const ScatterSpan& span);
    static void ScatterResample(const std::vector<float>& in, int fromRate, int toRate, std::vector<float>& out);
    // Whether a slice starts with a strike: loudest 5 ms window in its first
    // 25 ms and a quiet tail. Short or silent slices count as transient.
    static bool ScatterSliceIsTransient(const std::vector<float>& slice, int rate);
    // [SECTION] bed layers (audio/generators/BedLayers.cpp; block-building threads)
    // Seed of a bed layer's fill walk: 31-bit FNV-1a of its file id, else of
    // its file name.
    static int BedLayerSeed(const ResultBlock& result, const SyncEvent& event);
    // A layer of an unpitched Bed event: its stored map streamed or replayed,
    // else a fresh walk over pages (streamed) or in memory. planPlayed: played
    // from a map; walkedPaged: a fresh page walk ended streamed. False only
    // when the in-memory replay or walk fails. The result's fillChunks end as
    // the played chunks.
    bool MakeBedLayer(ResultBlock& result, int sampleRate, CachedAudio& block, const SyncEvent& event,
                      bool streamAllowed, bool mayWalkPaged, const CachedAudio::StreamPrior* prior, bool& planPlayed,
                      bool& walkedPaged);
    // The result's map as a streamed plan of `seconds` over the page source,
    // analysed (from the analysis cache when it has it) over `frames`.
    static bool MakeBedLayerStreamed(ResultBlock& result, int rate, CachedAudio& block, double seconds,
                                     long long frames, const CachedAudio::StreamPrior* prior);
    // Region pitch and scale correction of a freshly walked streamed layer;
    // pitched: it became a pitched streamed plan. Otherwise, when a shift is
    // needed, the plan is materialised for the caller to varispeed.
    static void TuneStreamedBedLayer(ResultBlock& result, int rate, CachedAudio& block, const SyncEvent* events,
                                     int eventCount, ScaleType scale, int root, bool& pitched);
    // A walk over the page source of `seconds` becomes the result's map when
    // its net length is exactly `frames`; make() then builds from it, and the
    // old map comes back when it fails.
    static bool WalkPagedMap(ResultBlock& result, const std::shared_ptr<Paged::Source>& source, int rate,
                             float seconds, long long frames, const std::function<bool()>& make);
    // The source walked again for `ratio` times the result's duration and
    // built into `block` as a streamed plan played at `ratio`.
    static bool RewalkPitchedStreamed(ResultBlock& result, const std::shared_ptr<Paged::Source>& source, int rate,
                                      double ratio, CachedAudio& block);
    // A fill under a scale walked fresh over pages for `seconds` (`frames`
    // net), its pitch found from the pages and the result tuned by it, then
    // built into `block` as a pitched streamed plan, or as an unpitched one
    // when no shift is needed and `unpitchedAllowed`. False puts the result's
    // pitch fields and map back and leaves the block untouched; pitched: the
    // plan plays at the tuned shift.
    static bool StreamFillTuned(ResultBlock& result, int rate, CachedAudio& block, const SyncEvent* events,
                                int eventCount, ScaleType scale, int root, float seconds, long long frames,
                                bool unpitchedAllowed, bool& pitched);

    // [SECTION] live blocks (audio/stream/LiveBlocks.cpp, audio/stream/BlockSamples.cpp;
    // block-building threads, never the audio thread)
    // Plan frames [begin, end) of an unpitched plan into left (and right when
    // stereo; else right is emptied), through the hold for a page source or
    // from memStream. Pages that cannot be had read as silence.
    static void ReplayWindow(const CachedAudio& block, PageHold& hold, long long sourceFrames, bool stereo,
                             long long begin, long long end, std::vector<float>& left, std::vector<float>& right);
    // Played frames [begin, end) of a plan at its varispeed.
    static void PlayedWindow(const CachedAudio& block, PageHold& hold, long long sourceFrames, bool stereo,
                             long long begin, long long end, std::vector<float>& left, std::vector<float>& right,
                             std::vector<float>& scratchLeft, std::vector<float>& scratchRight);
    // Length of the block's source in frames: the page source's, else its
    // in-memory read's, else 0.
    static long long PlanSourceFrames(const CachedAudio& block);
    // A planned in-memory block drops its samples and plays its plan from
    // memStream, then from the page source when allowPaged and it matches.
    static void GoLive(CachedAudio& block, const ResultBlock& result, int rate, bool allowPaged);
    // A varispeeded in-memory block plays its plan at `ratio` from the page
    // source, only when three compared windows match its samples.
    static void GoLivePitched(CachedAudio& block, const ResultBlock& result, int rate, int planFrames, double ratio,
                              const std::vector<CachedAudio::FillChunk>& plan);

    // [SECTION] streamed analysis (audio/stream/StreamAnalysis.cpp)
    // Fine envelope over the whole plan, overview, loudness, peak and
    // spectrum over the first `frames` played frames, in one pass; resumes
    // from the prior's state when the plan changed only late.
    static void StreamAnalyze(CachedAudio& block, int frames, int rate, const CachedAudio::StreamPrior* prior);
    // After a fresh page walk was streamed: stores the analysis under the key
    // the next build from the stored map looks for.
    static void StoreReopenAnalysis(const ResultBlock& result, int rate, const CachedAudio& block);
    // Reader threads of a background pass while `BuildersActive` builders run.
    static int PassThreads();
    // The block's analysis from a loaded record (a new overview stamp), and
    // the record of the block's analysis (resume state only when asked).
    static void AnalysisFromRecord(CachedAudio& block, AnalysisCache::Analysis& record);
    static void AnalysisToRecord(const CachedAudio& block, bool withResume, AnalysisCache::Analysis& record);

    // [SECTION] region pitch over streams (audio/generators/RegionPitch.cpp)
    static void FindRegionPitchStreamed(const CachedAudio& block, int frames, int rate, float& hz, float& confidence);
    // The result's map as a streamed plan of `seconds` source seconds played
    // at `ratio`; false leaves the result untouched.
    static bool MakePitchedStreamed(ResultBlock& result, int rate, CachedAudio& block, float seconds, double ratio);

    // [SECTION] source readers (any thread; never the audio thread)
    // A region of a file (seconds), folded to stereo (when wanted and the
    // file allows it) or mono and resampled to rate. Shared through
    // g_audioCache. False when the file cannot be read or gives no frames;
    // truncated tells that the read stopped at the long-file limit.
    static bool ReadResampled(const std::string& path, float start, float length, int32_t rate, bool stereo,
                              std::vector<float>& left, std::vector<float>& right, int32_t& outRate,
                              bool& outStereo, bool* truncated);
    // The same read as a shared entry; empty on failure.
    static std::shared_ptr<const RawAudioEntry> ReadResampledShared(const std::string& path, float start,
                                                                  float length, int32_t rate, bool stereo);
    // Every channel of a 3..12 channel speaker-layout file (or, only when
    // bFormat is given, a 4-channel B-format file, reported there with empty
    // roles), resampled to rate. False for other files. labelled (may be
    // null) tells whether the file itself labelled its channels.
    static bool ReadNative(const std::string& path, float start, float length, int32_t rate,
                           std::vector<std::vector<float>>& channels, std::vector<Downmix::Role>& roles,
                           bool* bFormat, bool* labelled = nullptr);
    // The native read from the file's start, shared through g_nativeCache.
    static std::shared_ptr<const NativeAudioEntry> ReadNativeShared(const std::string& path, float length,
                                                                   int32_t rate);
    // A region as one channel (a stereo read averaged).
    static bool ReadSourceMono(const std::string& path, float start, float length, int32_t rate,
                               std::vector<float>& out);
    // UI thread, when a project closes: stops playback, drops every block and
    // the delivery-monitor audio (freed after the cache mutex) and empties the
    // decoded-audio caches.
    void ClearCache();

    // [SECTION] residency: eviction, restore and prefetch around the playhead
    // (audio/stream/Residency.cpp). Blocks beyond 1.5 residencyWindow of the playhead
    // give their samples up; evicted blocks within residencyWindow get them
    // back from the restore worker; streamed blocks get their pages queued.
    struct RestoreWorker; // audio/stream/RestoreWorker.h
    double lastEvictPassAt = 0.0;        // Seams::MonoSeconds of the last full pass
    float lastEvictPlayTime = -1.0e9f;   // playhead seconds at the last full pass
    int32_t lastEvictBlockCount = -1;    // blockCount at the last full pass
    bool evictIdle = false;              // the last full pass neither evicted nor found a restore
    std::unique_ptr<RestoreWorker> restoreWorker; // created on first need
    std::atomic<uint64_t> restoresDone{0};        // blocks restored (read by the diagnostics log)
    double evictLastMs = 0.0;            // duration of the last full pass
    double evictMaxMs = 0.0;             // and of the longest one
    int32_t lastRestoreCount = 0;        // restores committed by the last full pass
    int32_t pendingRestores = 0;         // restores recorded by the last pass and not yet committed
    bool diagDirty = false;              // the playhead moved while stopped (a scrub)
    // Instrumentation of the cacheMutex holds the residency takes on the UI
    // side: called with true right after taking the lock and with false right
    // before releasing it, on the holding thread (null: not measured).
    using CacheHoldProbe = void (*)(bool held);
    std::atomic<CacheHoldProbe> cacheHoldProbe{nullptr};

    // UI thread: one step of the residency upkeep. Full passes are throttled
    // to one per 0.25 s (2 s while stopped and idle) unless the playhead
    // jumps or blocks come or go; between them only finished restores are
    // committed. No new restores are queued while scrubbing.
    void RunEvictionPass(const LayerList& results, int resultCount, bool scrubbing);
    // UI thread: puts finished restores into blocks that are still evicted
    // and still play the same result; returns how many.
    int CommitRestores(const LayerList& results, int resultCount);
    // Renders a block's samples again from its result (restore thread or the
    // caller of RestoreBlocksWhere). A source that cannot be read gives
    // silence of the block's length and sets sourceMissing.
    void LoadEvictedSamples(CachedAudio& block, const ResultBlock& result, int sampleRate, bool withNative) const;
    // Makes the blocks of the given events (null: all) resident on the calling
    // thread and materialises streamed blocks; returns how many of them have
    // a missing source, appending their file names to missingNames when given.
    int RestoreBlocksWhere(const LayerList& results, const std::set<int>* events,
                           std::vector<std::string>* missingNames);
    // UI thread: asks the page cache for the pages streamed blocks play
    // between behind seconds before and ahead seconds after the playhead.
    void PrefetchStreams(double behind, double ahead);
    // The same walk handing each wanted range (source frames) to want.
    using WantFn = std::function<void(const std::shared_ptr<Paged::Source>& source, int64_t beginFrame,
                                      int64_t endFrame, double deadline)>;
    void PrefetchStreamsTo(double behind, double ahead, const WantFn& want);
    // The play position the upkeep works around: a seek not yet taken by
    // the audio thread, else the playhead (frames).
    int64_t UpkeepPlayFrame() const;

    // [SECTION] audio diagnostics log (audio/output/AudioDiag.cpp; UI thread)
    // With TW_AUDIO_DIAG set to a non-empty value, one line at most once a
    // second while audio flows or the user scrubs, appended to
    // "<app data>/Logs/Tarnwell_audio_diag.log" (one older generation kept as ".1").
    static constexpr uint64_t kDiagLogMaxBytes = 2097152;
    std::string (*diagExtraLine)() = nullptr; // the audio device and picture-sync summary
    int8_t diagOverride = -1;                 // tests: 0 off, 1 on, -1 from the environment
    bool diagStarted = false;
    double diagStartAt = 0.0;
    double diagLastAt = 0.0;
    uint64_t diagLastCalls = 0;
    uint64_t diagLastDropouts = 0;
    uint64_t diagLastRestores = 0;
    std::string diagLogPath;
    uint64_t diagLastPagesRead = 0;
    uint64_t diagLastMissed = 0;
    uint64_t diagLastHits = 0;

    // TW_AUDIO_DIAG is set and not empty (read once).
    static bool AudioDiagEnabled();
    // now: Seams::MonoSeconds. Writes at most one line.
    void MaybeWriteDiagLog(double now);
    // The page cache and analysis cache part of a line; moves its own baselines.
    std::string StreamDiagLine();

    // [SECTION] event EQ
    int32_t eqSyncCount = 0; // bumped by every EQ sync that changed a block
    std::vector<DeconEQ::Settings> eventEQ; // one per event, rebuilt by SyncEventEQ

    // UI thread: gives every cached block its event's EQ (flat for a block
    // whose event is not in the list). Designs outside the cache mutex and
    // holds it only to store; does nothing while deconEQOn is set.
    void SyncEventEQ(const SyncEvent* events, int count);

    // [SECTION] headphone monitoring and reverb
    // The binaural folder and early reflections of headphone monitoring;
    // ConfigureBinaural sets them up on the UI thread.
    BinauralMonitor binaural;
    // The reverb network of the sends with its settings hand-over (heap: the
    // network is large, and offline renders build private mixers).
    std::unique_ptr<ReverbUnit> reverbUnit;

    // UI thread: folds to the layout of a target index (Stereo outside 1..4) at
    // the mix rate (48000 when none is set). Nothing fails.
    void ConfigureBinaural(int targetIndex);

    // [SECTION] tail of the record
    // The masking-reduction EQ drives the blocks' EQ while set; it is off at
    // start, cleared again when the preferences load, and nothing turns it on.
    bool deconEQOn = false;
    // The mix rate. Builds set it under cacheMutex, but the render reads it
    // for previews and the reference audio without the lock, so it is atomic.
    std::atomic<int32_t> sampleRate{48000};
    std::atomic<bool> reverbReset{false};
    std::atomic<int64_t> pendingSeek{std::numeric_limits<int64_t>::lowest()}; // lowest = none
    // Raised by the UI thread with pendingSeek; the audio thread clears it when
    // it takes the new position.
    std::atomic<bool> positionChanged{false};

    // [SECTION] masking-reduction EQ
    // Only while deconEQOn is set: finished cache builds post their blocks to
    // one worker thread that solves the EQ of every block and stores it. The
    // worker exists from the first request until the mixer goes; its pointer
    // is guarded by deconWorkerMutex (never held with another lock).
    using DeconEQWorker = ::DeconEQWorker;
    std::unique_ptr<DeconEQWorker> deconWorker;
    std::mutex deconWorkerMutex;

    // Build thread, at the end of every cache finalisation. lockBlocks false:
    // the UI thread reads the blocks without the cache mutex (no job runs,
    // and only it writes what is read).
    void RequestDeconEQ(bool lockBlocks = true);
    // The worker thread's body.
    void DeconEQLoop();
    // Export waits for the worker before it renders; false on timeout.
    bool WaitDeconEQ(int ms);
    // Clean exit and the destructor: stops and joins the worker thread.
    void StopDeconEQ();
    // Measures a rendered block's spectrum (while DeconEQ::g_measureSpectra
    // is on; otherwise drops it). On failure the block keeps what it had.
    void MeasureEQ(CachedAudio& block, int rate);
    // The compact spectrum fields of the analysis record; null from
    // inconsistent stored data.
    static void SpectrumToCache(const DeconEQ::Spectrum* spectrum, AnalysisCache::Analysis& record);
    static std::shared_ptr<const DeconEQ::Spectrum> SpectrumFromCache(const AnalysisCache::Analysis& record);

    // [SECTION] playback render (audio thread). The UI writes the relaxed gain,
    // mute, solo and send fields and the render tolerates a stale read; the
    // levels below are published for the meters with relaxed stores.
    static constexpr int kRenderChunk = 4096; // most frames one block-mix pass takes
    static constexpr int kMeterChannels = 12;
    std::atomic<uint64_t> renderCalls{0};    // buffers that tried the cache lock
    std::atomic<uint64_t> renderDropouts{0}; // buffers that did not get it
    Relaxed<float> busReverbSend[kMaxBuses]; // default send of each bus, 0.2 new
    float reverbMacro = 0.65f;               // the reverb macro control 0..1 (a preference)
    std::atomic<bool> monitorBinaural{false}; // the UI switches it while the device thread renders
    float limiterThreshold = 0.85f;
    std::atomic<float> limiterReduction{0.0f};
    std::atomic<float> outPeakL{0.0f}, outPeakR{0.0f};
    std::atomic<float> meterPeak[kMeterChannels] = {};
    std::atomic<int32_t> meterChannels{2};
    std::atomic<float> busPeakL[kMaxBuses] = {};
    std::atomic<float> busPeakR[kMaxBuses] = {};
    // The mixer panel's meter ballistics of each bus and of the master
    // (smoothed and held levels, one hold timer per strip). UI thread only,
    // advanced while the panel is drawn.
    struct StripMeter {
        float smoothL = 0.0f, smoothR = 0.0f, peakL = 0.0f, peakR = 0.0f, hold = 0.0f;
    };
    StripMeter busMeter[kMaxBuses];
    StripMeter masterMeter;
    // Fixed scratch (kRenderChunk floats each) so a render never allocates.
    std::unique_ptr<float[]> sendL, sendR, reverbOutL, reverbOutR, refScratchL, refScratchR;
    struct PitchWin; // audio/output/PitchWin.h
    std::unique_ptr<PitchWin> pitchWin; // window of a pitched streamed block
    bool monitorReady = false;

    // The envelope of a live target (and of every block, with its own length).
    struct LiveEnv {
        float length = 0.0f;
        float invLength = 0.0f;
        float fadeIn = 0.0f;
        float fadeOut = 0.0f;
        bool useAutomation = false;
        bool useIntensity = false;
        bool useFillGain = false;
        bool useDeconGain = false;
        const float* automation = nullptr; // the curve useAutomation reads
    };

    // Audio thread: the stereo mix of the cache at the playhead plus previews,
    // monitor stage and reference audio; moves the playhead. Allocates nothing
    // and never waits on a lock.
    void Render(float* left, float* right, int frames);
    // True when lock owns cacheMutex: try-locks with a spin bounded by a
    // quarter of the buffer (at most 1 ms).
    bool AcquireCacheLockRT(std::unique_lock<std::mutex>& lock, int frames);
    // The block's requested live target, sanitised.
    static void LiveTarget(const CachedAudio& block, double& ratio, double& offset, float& length);
    static LiveEnv MakeLiveEnv(const CachedAudio& block, float length, float fadeIn, float fadeOut, bool deconBypass);
    // The same with the block's curve given (a published placement's).
    static LiveEnv MakeLiveEnv(const CachedAudio& block, const float* automation, float length, float fadeIn,
                               float fadeOut, bool deconBypass);
    // Envelope gain t seconds into the target: fades times curves.
    static float LiveEnvGain(const CachedAudio& block, const LiveEnv& env, float t);
    // Runs the reverb on the send buffers with 24 dB of headroom; extraOut
    // (may be null) receives the per-line returns.
    void ReverbProcessWithHeadroom(int frames, float* const* extraOut, int extraCount);
    // Headphone monitoring of the whole buffer (frames <= kRenderChunk).
    void RenderBinaural(float* left, float* right, int frames);

    // [SECTION] monitor stage, previews and reference audio
    // UI thread, once before the output opens.
    void InitMonitor();
    // Audio thread: monitor gain, non-finite samples to 0, limiter, soft clip,
    // master and monitor mute.
    void ApplyStereoMonitorPost(float* left, float* right, int frames);
    // Audio thread: adds the playing preview (right may be null: mono out).
    void MixPreviewInto(float* left, float* right, int frames);
    // Audio thread: adds the picture's reference audio from startFrame on,
    // obeying the monitor gain and mute only.
    void MixVideoRefMonitored(float* left, float* right, int frames, long long startFrame);
    // Audio thread: the published preview slot, announced as in use so the
    // UI never rewrites it meanwhile; -1 when none can be read now.
    int ClaimPreviewSlot();
    bool PreviewActive() const { return previewPos.load(std::memory_order_relaxed) < previewEnd.load(std::memory_order_relaxed); }

    // Triple-buffered previews: the UI writes a slot the render neither has
    // published nor reads, then publishes it; no lock on either side.
    static constexpr int kPreviewSlots = 3;
    static constexpr int kPreviewMaxChannels = 16;
    std::vector<float> previewSlots[kPreviewSlots]; // interleaved samples
    int32_t previewChannels[kPreviewSlots] = {1, 1, 1};
    int32_t previewRoles[kPreviewSlots][kPreviewMaxChannels] = {};
    std::atomic<int32_t> previewReadSlot{0};
    std::atomic<int32_t> previewSlotInUse{0};
    std::atomic<int32_t> previewSerial{0};
    std::atomic<int32_t> previewPos{0}; // output frames played
    std::atomic<int32_t> previewEnd{0}; // 0 stops the preview
    std::atomic<int32_t> previewRate{48000};
    float previewTargetLufs = -20.0f;
    int32_t previewBus = -1;
    float previewTrimDb = 0.0f;

    // UI thread: stops the running preview and starts channels interleaved
    // channels at rate from position 0, optionally with one role per channel
    // (ignored unless it has one per channel), raised or lowered to the
    // preview loudness (at most +12 dB, peak at most 0.891). Returns the
    // length in output frames; 0 when samples hold less than one frame.
    double PlayPreviewMulti(const std::vector<float>& samples, int rate, int channels,
                            const std::vector<Downmix::Role>* map);

    // [SECTION] multichannel monitor, headphone limiter and speaker test tone
    // Monitor settings the UI writes and the render reads once per buffer.
    std::atomic<int32_t> monitorLayout{0}; // target index: 0 Stereo, 1 5.1, 2 7.1.4, 3 AmbiX, 4 7.1
    std::atomic<int32_t> monitorChannelMap[kMeterChannels]; // device channel of each layout channel
    std::atomic<int32_t> identifyRequest{-1}; // device channel asked for the test tone; -1 off
    int32_t identifyChannel = -1;             // channel the tone plays on; -1 idle
    float identifyGain = 0.0f;
    uint32_t identifyNoise = 19088743u;
    float identifyPink[3] = {};
    // Render scratch, allocated with the mixer: kMeterChannels and 8 buffers
    // of kRenderChunk floats, and the halo bus.
    std::unique_ptr<float[]> layoutBuffers, reverbTaps, diffuseL, diffuseR;
    std::unique_ptr<float[]> monitorPair; // 2 x kRenderChunk: the stereo render for a wider device
    Spatial::Xover2 diffuseXover[2];
    int32_t diffuseXoverRate = 0;
    Spatial::Decorrelator decorrelators[kMeterChannels];
    float decorrelatorCoef = 0.6f;
    // Gain scratch; InitMonitor reserves it so the render never grows it.
    std::vector<float> foaDecode, proxyRefL, proxyRefR, proxyPosL, proxyPosR, gainsL, gainsR, stemScratch;
    std::vector<float> binauralScratch; // kMeterChannels x kRenderChunk interleaved
    float binauralLimiterEnv = 0.0f;
    float binauralDelayL[48] = {}, binauralDelayR[48] = {};
    int32_t binauralDelayPos = 0;

    // Device thread: the multichannel device callback. A speaker layout goes
    // to RenderMulti; otherwise the test tone or the stereo render into the
    // mapped channel pair.
    void RenderMonitor(float* out, int channels, int frames);
    // Device thread: the session on the monitor layout, interleaved.
    void RenderMulti(float* out, int channels, int frames);
    // Speaker gains of a mono or stereo block on the layout.
    void ProxyDecodeGains(const CachedAudio& block, bool stereo, const Downmix::TargetLayout& layout, float blend,
                          std::vector<float>& left, std::vector<float>& right);
    // Adds the playing preview into the first `channels` layout buffers.
    void MixPreviewIntoMulti(const Downmix::TargetLayout& layout, int channels, int frames);
    // Monitor gain, limiter (not for headphones), mute and channel map into
    // out; publishes the levels. Returns whether the output is muted.
    bool ApplyMultiMonitorPost(float* out, int channels, int frames, float* overallPeak);
    // Pink noise on one device channel while asked for, with 15 ms fades;
    // true when it wrote the whole buffer.
    bool RenderIdentifyTone(float* out, int channels, int frames);
    // Gain rows (stride floats each, `channels` used) of the first `stems`
    // stems of a scatter block on the layout. Allocates only when scratch is short.
    static void ScatterStemRouteN(const CachedAudio& block, const Downmix::TargetLayout& layout, int channels,
                                  int stems, float* rows, int stride, std::vector<float>& scratch);

    AudioMixerState();
    ~AudioMixerState();
    AudioMixerState(const AudioMixerState&) = delete;
    AudioMixerState& operator=(const AudioMixerState&) = delete;
};

extern AudioMixerState mixer;

// The picture's reference audio: adds `frames` frames at `rate` from
// startSeconds into both buffers. Installed by the picture while a movie is
// loaded (null otherwise); runs on the audio thread, so it neither blocks
// nor allocates.
using VideoRefAudioMixFn = void (*)(float* left, float* right, int frames, int rate, double startSeconds);
extern std::atomic<VideoRefAudioMixFn> g_videoRefAudioMix;

// Full rebuild of the global mixer's cache from the session (the blocking
// build job's body). A block worker's exception propagates after the
// finished blocks landed, and the gains are then not balanced. flag: the
// rebuild follows a relink.
void RebuildCache(bool flag = false);
// The bus row counts of the session's layout from the results that use them.
void RecountBusRows();
// Recounts the bus rows, copies the session's loudness settings into the
// mixer and returns one gain per event (empty without events).
std::vector<float> PrepareMixerFromSession();
// Renders one event's blocks at once on the calling thread.
void IncrementalCacheEventNow(int eventIndex);
// UI thread, once per frame: turns the queued re-render requests into one
// "Loading audio…" job when no job, trace or export runs.
void ProcessPendingEventCache();
// Starts a full rebuild as the blocking job (flag as for RebuildCache).
void RebuildCacheAsync(const char* label, bool flag);
// Puts playback back on `seconds` after blocks moved and clears the reverb.
void ReseatPlayhead(float seconds);

template <class Reader>
void AudioMixerState::FindRegionPitch(int frames, int rate, Reader&& read, float& hz, float& confidence)
{
    hz = 0.0f;
    confidence = 0.0f;
    if (frames <= 0)
        return;
    // The loudest window, scanned in blocks so a long region is never held whole.
    const int w = std::min(frames, 4096);
    const int h = std::max(1, w / 2);
    const int span = w + 65536;
    std::vector<float> buf;
    int loudest = 0;
    double best = 0.0;
    int pos = 0; // first window start not yet measured
    for (int base = 0; base < frames && pos + w <= frames; base += span - w) {
        const int count = std::min(span, frames - base);
        buf.assign((size_t)count, 0.0f);
        read(base, count, buf.data());
        for (; pos + w <= frames && pos + w <= base + count; pos += h) {
            double sum = 0.0;
            for (int i = pos - base; i < pos - base + w; i++) {
                const double v = std::isfinite(buf[(size_t)i]) ? (double)buf[(size_t)i] : 0.0;
                sum += v * v;
            }
            const double rms = std::sqrt(sum / (double)w);
            if (rms > best) {
                best = rms;
                loudest = pos;
            }
        }
        if (base + count >= frames)
            break;
    }

    struct Candidate {
        float hz, confidence;
    };
    Candidate found[3];
    int n = 0;
    for (int k = 0; k < 3; k++) {
        const int from = loudest + k * 8192;
        if (frames - from <= 128)
            break;
        const int count = std::min(frames - from, 32768);
        buf.assign((size_t)count, 0.0f);
        read(from, count, buf.data());
        float c = 0.0f;
        const float f = DetectPitchHybrid(buf.data(), count, (float)rate, c);
        if (f > 20.0f && f < 10000.0f && c > 0.25f)
            found[n++] = {f, c};
    }
    Candidate pick{0.0f, 0.0f};
    if (n == 1)
        pick = found[0];
    else if (n == 2)
        pick = found[1].confidence > found[0].confidence ? found[1] : found[0];
    else if (n == 3) {
        auto between = [](float x, float a, float b) { return (x >= a && x <= b) || (x >= b && x <= a); };
        if (between(found[1].hz, found[0].hz, found[2].hz))
            pick = found[1];
        else if (between(found[0].hz, found[1].hz, found[2].hz))
            pick = found[0];
        else
            pick = found[2];
    }
    hz = pick.hz;
    confidence = pick.confidence;
}

// Events waiting for a re-render, processed by the UI frame. Guarded by
// g_pendingEventCacheMutex (a leaf lock: nothing else is taken while it is
// held): blocking jobs queue into it from their own thread until the render
// cache renders their events on that thread itself.
extern std::vector<int> g_pendingEventCache;
extern std::mutex g_pendingEventCacheMutex;
// The clip whose pitch or speed is being changed live, and the clip whose
// source edit has finished; -1 when none.
extern int g_clipLiveEi;
extern uint32_t g_clipLiveItem; // the control changing g_clipLiveEi (a Dear ImGui id)
extern int g_clipFinishEi;
