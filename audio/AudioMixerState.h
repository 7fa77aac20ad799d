#pragma once
// The block cache and the real-time mixer state. One global instance `mixer`
// plays; private instances serve offline renders and are never seen by the
// audio thread.
//
// The render cache, playback, monitor, reverb and EQ keep fields here: add yours
// in place, in the group it belongs to.
#include "audio/BinauralMonitor.h"
#include "audio/CachedAudio.h"
#include "audio/ReverbUnit.h"
#include "dsp/DeconEQSpectrum.h"
#include "dsp/Downmix.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct SyncEvent;

struct DeconEQWorker;
namespace AnalysisCache {
struct Analysis;
}

struct AudioMixerState {
    static constexpr int kMaxBuses = 16;
    static constexpr int kTapSize = 32768;

    // Audio memory taken out of a block under the cache mutex, to be freed
    // once the mutex is released (its destructor does that).
    struct EvictedAudio {
        std::vector<float> left;
        std::vector<float> right;
        std::vector<std::vector<float>> channels;
        std::shared_ptr<const RawAudioEntry> raw;
        std::shared_ptr<const NativeAudioEntry> native;
    };

    // Stand-in: nothing installs delivery-monitor blocks yet (the delivery
    // preview's SetDeliveryMonitor is not built); the render plays them in
    // place of the hidden main blocks while deliveryMonitorOn is set.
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
    std::vector<std::string> missingSources;
    bool deliveryMonitorOn = false;
    DeliveryMonitorAudio deliveryMonitor; // dropped whenever blocks are cleared
    // Guards blocks, the fade vectors, missingSources, deliveryMonitor and
    // blockCount. UI and build threads lock it; the audio thread only tries it.
    std::mutex cacheMutex;

    // [SECTION] transport, build and statistics
    int64_t playhead = 0; // frames
    std::atomic<bool> playing{false};
    float transportGain = 0.0f;
    int64_t renderEndFrame = 0;
    bool cacheReady = false;
    int32_t blockCount = 0;

    // With the cache mutex held: keeps, in order, the blocks for which
    // keep(block, fadeIn, fadeOut) returns true (keep may change the block or
    // take it), and keeps the fade vectors exactly parallel to the blocks.
    template <class Keep>
    void KeepBlocksLocked(Keep&& keep)
    {
        size_t w = 0;
        for (size_t i = 0; i < blocks.size(); i++) {
            const float in = i < blockFadeIn.size() ? blockFadeIn[i] : 0.04f;
            const float out = i < blockFadeOut.size() ? blockFadeOut[i] : 0.05f;
            if (!keep(blocks[i], in, out))
                continue;
            if (w != i)
                blocks[w] = std::move(blocks[i]);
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

    // [SECTION] gains, monitor and bus state
    float masterGain = 1.0f;
    // Monitor limiter coefficients and envelope, reset by every full build.
    float limiterAttack = 0.0f;
    float limiterRelease = 0.0f;
    float limiterEnv = 0.0f;
    float monitorGain = 1.0f;
    bool monitorMuted = false;
    int32_t soloBlock = -1;
    int32_t tapEvent = -1;
    int64_t tapWritePos = 0;
    std::unique_ptr<float[]> tapL;
    std::unique_ptr<float[]> tapR;
    float busGain[kMaxBuses];
    bool busMute[kMaxBuses] = {};
    bool busSolo[kMaxBuses] = {};
    bool masterMuted = false;
    float busTargetLUFS[kMaxBuses];
    bool normalizeLUFS = true;
    float refGain = 1.0f;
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
    // roles), resampled to rate. False for other files.
    static bool ReadNative(const std::string& path, float start, float length, int32_t rate,
                           std::vector<std::vector<float>>& channels, std::vector<Downmix::Role>& roles,
                           bool* bFormat);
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
    int32_t sampleRate = 48000; // the mix rate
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

    // Build thread, at the end of every cache finalisation.
    void RequestDeconEQ();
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

    // [SECTION] playback render (audio thread). The UI writes the plain gain,
    // mute and solo fields and the render tolerates a stale read; the levels
    // below are published for the meters with relaxed stores.
    static constexpr int kRenderChunk = 4096; // most frames one block-mix pass takes
    static constexpr int kMeterChannels = 12;
    std::atomic<uint64_t> renderCalls{0};    // buffers that tried the cache lock
    std::atomic<uint64_t> renderDropouts{0}; // buffers that did not get it
    float busReverbSend[kMaxBuses] = {};     // default send of each bus
    bool monitorBinaural = false;
    float limiterThreshold = 0.85f;
    std::atomic<float> limiterReduction{0.0f};
    std::atomic<float> outPeakL{0.0f}, outPeakR{0.0f};
    std::atomic<float> meterPeak[kMeterChannels] = {};
    std::atomic<int32_t> meterChannels{2};
    std::atomic<float> busPeakL[kMaxBuses] = {};
    std::atomic<float> busPeakR[kMaxBuses] = {};
    // Fixed scratch (kRenderChunk floats each) so a render never allocates.
    std::unique_ptr<float[]> sendL, sendR, reverbOutL, reverbOutR, refScratchL, refScratchR;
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

// Events waiting for a re-render, processed by the UI frame. Guarded by
// g_pendingEventCacheMutex (a leaf lock: nothing else is taken while it is
// held): blocking jobs queue into it from their own thread until the render
// cache renders their events on that thread itself.
extern std::vector<int> g_pendingEventCache;
extern std::mutex g_pendingEventCacheMutex;
// The clip whose pitch or speed is being changed live, and the clip whose
// source edit has finished; -1 when none.
extern int g_clipLiveEi;
extern int g_clipFinishEi;
