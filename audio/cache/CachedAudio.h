#pragma once
// The rendered audio of one result in the mixer's block cache: samples (or a
// plan for reading them from the source), placement on the timeline and in
// space, gains and curves, EQ and residency state. A plain value: copies copy
// the samples and share the shared handles; a moved-from block is left empty.
//
// The render cache, the generators and the EQ keep fields here: add yours in
// place, in the group it belongs to.
#include "dsp/DeconEQ.h"
#include "dsp/DeconEQSpectrum.h"
#include "dsp/Downmix.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct RawAudioEntry;
struct NativeAudioEntry;
namespace Lanczos16 {
struct VariKernel; // dsp/Lanczos16.h
}
namespace Paged {
struct Source; // audio/stream/PagedSource.h
} // namespace Paged

struct CachedAudio {
    // One chunk of a fill walk or a streamed plan, in frames: first source
    // frame, frames covered including the crossfade, crossfade shared with the
    // previous chunk.
    struct FillChunk {
        int32_t s = 0;
        int32_t l = 0;
        int32_t x = 0;
    };

    // Where a streamed analysis pass left off, so a rebuild whose plan
    // changed only late re-reads from the last point before the change.
    // Shared read-only once built.
    struct StreamResume {
        // One resume point; stored as its raw 256 bytes in the analysis cache.
        struct Point {
            int32_t frame = 0; // a multiple of kResumeStep
            int32_t pad = 0;
            double filters[28] = {}; // loudness filter state at frame - blockLen: per channel z1 z2 w1 w2
            int64_t blocks = 0;      // gating blocks completed before frame
            int64_t nextBlock = 0;   // first frame of the next gating block
            float peakL = 0.0f;
            float peakR = 0.0f;
        };
        static constexpr int32_t kResumeStep = 524288;

        std::string path;
        std::string key; // the page source's settings suffix
        uint64_t fileSize = 0;
        int64_t modTime = 0;
        int32_t rate = 0;
        bool stereo = false; // the pass read two channels
        std::vector<FillChunk> chunks;
        std::vector<int64_t> chunkStarts;
        int32_t total = 0;    // frames of the plan analysed for the fine envelope
        int32_t analysed = 0; // frames measured for level and overview
        std::vector<double> blockValues; // mean square of each gating block, in order
        std::vector<Point> points;       // in frame order
    };
    // What the rebuild of a streamed block may reuse from the block it replaces.
    struct StreamPrior {
        std::shared_ptr<const StreamResume> resume;
        std::vector<float> finePeak;
        std::vector<float> fineMs;
        std::shared_ptr<const DeconEQ::Spectrum> spectrum;
    };

    static constexpr int kOverviewBuckets = 2048;
    static constexpr int kFineFrames = 256; // frames per fine-envelope slice

    // Process-wide overview stamp: each rebuilt overview takes the next value
    // so a reader can tell that the picture changed.
    static inline std::atomic<int32_t> NextWaveformGen{0};

    // [SECTION] samples and scatter-mix data
    std::vector<float> left;  // first channel (or the only one) at the mix rate
    std::vector<float> right; // second channel; empty for a mono block
    bool stereo = false;
    // An alloy's lower and upper crossover in Hz, as the bits of two floats
    // (AlloyCrossovers reads them); 0 for other blocks.
    uint32_t alloyInfo[2] = {0, 0};
    int32_t scatterScale = 0; // scale the scatter field was tuned to (0 = Off)
    int32_t scatterRoot = 0;
    bool isScatterMix = false;
    float scatterMixLevel = 1.0f;
    float scatterCentreX = 0.0f;
    float scatterCentreY = 0.0f;
    float scatterHalfWidth = 1.0f;
    float scatterHalfDepth = 1.0f;
    uint64_t scatterMixKey = 0;

    // [SECTION] native channels
    std::vector<std::vector<float>> nativeChannels;
    std::vector<Downmix::Role> nativeRoles; // empty for a B-format set
    bool nativeLoaded = false;
    bool nativeAmbiX = false;
    // The B-format set was labelled by its file (AmbiX sub-format, channel
    // map or track names) rather than assumed from an interpretation.
    bool nativeLabelled = false;
    // For a scatter block on a multichannel monitor these hold the surround
    // worker's render: stems (scatterStems) or a field in the monitor layout
    // (roles, or nativeAmbiX); nativeLoaded marks it ready.
    bool scatterStems = false;
    bool scatterStemsHeight = false; // the stems have the raised layer (30)
    std::vector<float> stemGains;    // 30 x 12 routing rows the monitor render keeps
    bool stemGainsValid = false;
    int32_t stemGainsChannels = 0;
    uint64_t surroundKey = 0; // want key of the attached surround render; 0 when none

    // [SECTION] placement on the timeline and gains
    float start = 0.0f;        // result startTime plus its deconOffset
    float nominalStart = 0.0f; // without the declutter offset
    float audioSyncOffset = 0.0f;
    bool syncTransient = false;
    bool xfadeOut = false;
    float duration = 0.0f;
    int32_t frames = 0;
    float gain = 1.0f;
    float baseGain = 1.0f;
    float levelGain = 1.0f;
    float loudness = -1000.0f; // below -900: not measured
    float peak = -1.0f;        // negative: not measured
    float eventGain = 1.0f;
    float azimuth = 0.0f;
    float spread = 0.0f;
    float elevation = 0.0f;
    float weight = 0.5f;
    float bandEnergy[5] = {};
    uint32_t sourceKey = 0;
    float haloFactor = 0.0f;
    bool panManual = false;
    float panX = 0.0f;
    float panY = 1.0f;

    // [SECTION] identity, overview and curves
    int32_t bus = 0;
    int32_t track = 0;
    bool muted = false;
    int32_t eventIndex = -1;
    int32_t waveformGen = 0;
    std::vector<float> overviewPeak = std::vector<float>(kOverviewBuckets, 0.0f);
    std::vector<float> overviewRms = std::vector<float>(kOverviewBuckets, 0.0f);
    // The largest value of overviewPeak, kept by StampOverview, so the gain
    // of a block is set again (after an undo or a conform) without reading
    // its whole overview. Written with the overview, on the same threads.
    float overviewMax = 0.0f;
    int32_t resultIndex = -1;
    int32_t uid = 0;
    float fillGainCurve[128] = {};
    bool hasFillGain = false;
    float fillGainSpan = 0.0f;
    float intensityCurve[256] = {};
    bool hasIntensity = false;
    float deconGainCurve[32] = {};
    bool hasDeconGain = false;

    // [SECTION] block EQ
    // The UI thread stores a new eqTarget under the cache mutex and bumps
    // eqTargetGen; the render takes it into eqRun at its next buffer.
    static constexpr int kEQChannels = 32;
    DeconEQ::Settings eqSettings;      // the EQ the block should have
    DeconEQ::SvfSet eqTarget;          // eqSettings designed at the mix rate
    int32_t eqTargetGen = 0;           // bumped whenever eqTarget changes
    DeconEQ::SvfRun eqRun;             // coefficients in use, gliding to eqTarget
    int32_t eqAppliedGen = 0;          // the eqTargetGen that eqRun has taken
    bool eqActive = false;             // the filter states are running
    std::vector<DeconEQ::SvfState> eqStates; // one per channel; kEQChannels once an EQ is stored
    int64_t eqNextFrame = -1;          // block frame after the last buffer the render processed
    int32_t deconRole = 2; // 1 hero, 2 ordinary, 3 support, 4 bed or fill
    // Measured third-octave spectrum for the masking-reduction EQ; shared
    // with its requests, null when not measured.
    std::shared_ptr<const DeconEQ::Spectrum> spectrum;

    // Audio thread, once per block per render buffer starting at block frame
    // `frame`: takes a changed eqTarget (gliding over `glide` frames when the
    // buffer continues the last one, at once after a jump). False when the
    // block has no EQ for this buffer. Allocates nothing.
    bool EQPrepare(int64_t frame, int glide);
    // One sample of one channel (0..31) through the four sections after
    // EQPrepare returned true; the render calls eqRun.Step() once per frame.
    float EQSample(int channel, float x)
    {
        if ((unsigned)channel >= eqStates.size())
            return x;
        DeconEQ::SvfState& s = eqStates[(size_t)channel];
        if (x == 0.0f && s.IsZero())
            return 0.0f;
        return (float)eqRun.Tick(s, std::isfinite(x) ? (double)x : 0.0);
    }

    // [SECTION] fill walk, automation and identity of the render
    std::vector<float> spliceAt;
    std::vector<float> spliceWidth;
    int32_t spliceCount = 0;
    std::vector<FillChunk> fillChunks;
    int32_t chunkCount = 0;
    // The owning event's intensity curve (256 points, not owned); the only
    // pointer out of a block. Re-pointed whenever the event vector moves.
    const float* automation = nullptr;
    int32_t automationCount = 0;
    bool automationFullRange = false;
    float automationScale = 1.0f;
    float varRate = 1.0f;
    uint64_t madeKey = 0;

    // [SECTION] live edit state
    bool liveEdit = false;
    float liveRate = 1.0f;
    double liveOffset = 0.0;
    float liveLength = 0.0f;
    bool liveInit = false;
    double liveCurRatio = 1.0, liveCurOffset = 0.0;
    float liveCurLength = 0.0f;
    double livePrevRatio = 1.0, livePrevOffset = 0.0;
    float livePrevLength = 0.0f;
    int32_t liveXfade = 0;

    // [SECTION] handover, residency and streamed plan
    std::vector<float> tailLeft;
    std::vector<float> tailRight;
    int64_t tailStartFrame = -1;
    float reverbSend = -1.0f;
    bool evicted = false;
    bool sourceMissing = false;
    bool sourceTruncated = false;
    bool streamed = false;
    std::shared_ptr<const RawAudioEntry> memStream; // whole-source read a streamed plan reads from
    std::vector<int64_t> chunkStarts;
    int32_t planFrames = 0;
    double varispeed = 1.0;
    // The render's kernel for varispeed, built with the block (SetVarispeed);
    // without one that matches, a pitched stream plays through VariOut.
    std::shared_ptr<const Lanczos16::VariKernel> variKernel;
    int32_t playFrames = 0;
    float memStreamSeconds = 0.0f;
    int32_t chunkCursor = 0;
    std::shared_ptr<const NativeAudioEntry> memNative;
    float memNativeSeconds = 0.0f;
    std::shared_ptr<Paged::Source> stream;
    std::shared_ptr<Paged::Source> nativeStream;
    float resumeGain = 1.0f;
    bool planned = false;
    bool fillLoop = false;
    std::vector<FillChunk> chunks;
    std::vector<float> finePeak; // largest |sample| per kFineFrames frames
    std::vector<float> fineMs;   // mean square per kFineFrames frames
    std::shared_ptr<const StreamResume> resume;

    // [SECTION] streamed plan access (audio/stream/BlockSamples.cpp)
    // Frame readers of a streamed plan. Audio thread safe: no lock, no
    // allocation, no wait; pages are read from the source's live table and a
    // missing one counts in Paged::Underruns and reads 0. `cursor` is the
    // caller's chunk memo (playing forward costs no search).
    void VFrame(int32_t frame, float& l, float& r, int32_t& cursor) const;
    // VFrame over plan frames [first, first + count) into l and r (r gets 0
    // for a mono plan), copying whole runs of a chunk's samples from a page
    // at a time: the render's window over a pitched stream.
    void VFrames(int64_t first, int32_t count, float* l, float* r, int32_t& cursor) const;
    // Where plan frames [first, first + count) already lie in one run, one
    // chunk's body in one resident page or in memory: l and r point at them
    // (r at the left channel's samples for a mono plan, which read 0) and
    // the result is true; false leaves them alone and counts nothing, for
    // VFrames to copy. The pointers last as long as a VFrames copy would.
    bool VSpan(int64_t first, int32_t count, const float*& l, const float*& r, int32_t& cursor) const;
    void VChunk(int32_t chunk, int64_t frame, float& l, float& r) const;
    float VNative(int32_t channel, int32_t frame, int32_t& cursor) const;
    float VChunkCh(int32_t chunk, int64_t frame, int32_t channel) const;
    // The plan's source has a second channel this block plays.
    bool SrcStereo() const;
    // Whether every page that output frames [begin, end) read is resident
    // (varispeed widens the plan range by the kernel); plan frames for
    // StreamPagesReady. Audio thread.
    bool PlayPagesReady(int64_t begin, int64_t end, bool native) const;
    bool StreamPagesReady(int64_t begin, int64_t end, bool native) const;
    // Whole-plan and range materialisers for workers: pages missing from the
    // cache are decoded privately (the resident set is left alone).
    void MaterializeInto(std::vector<float>& outL, std::vector<float>& outR, int32_t maxFrames) const;
    void MaterializePlanInto(std::vector<float>& outL, std::vector<float>& outR, int32_t maxFrames) const;
    void MaterializeRange(float* outL, float* outR, int64_t first, int32_t count, std::vector<float>& scratchL,
                          std::vector<float>& scratchR) const;
    void MaterializePlanRange(float* outL, float* outR, int64_t first, int32_t count) const;
    void AddFillChunk(int32_t s, int32_t l, int32_t x);
    // Sets varispeed and the render's kernel for it. Workers only: it may
    // build the kernel.
    void SetVarispeed(double ratio);
    // Rebuilds chunkStarts from chunks: chunk i starts at the net length of
    // the chunks before it minus its own crossfade.
    void VIndex();
    void AddSplice(float at, float width);

    // Every writer of overviewPeak calls this once it is written: stamps a
    // new waveformGen and keeps overviewMax. A gain set from a stale
    // overviewMax plays the block at the wrong level.
    void StampOverview();
    // Whether overviewMax is the largest value of overviewPeak (reads it all).
    bool OverviewMaxCurrent() const;
    // When g_checkOverviewMax is set: stops the program when it is not.
    void CheckOverviewMax() const;
    // Overview of the held samples over `frames` played frames; stamps it.
    // Non-finite samples count as silence.
    void BuildWaveformOverview();
    // Fine envelope of the held samples (planFrames when streamed).
    void BuildFineEnvelope();
    // Overview over `frames` frames from the fine envelope alone, so streamed
    // blocks that hold no samples get one too; stamps it.
    void WaveformFromFineEnv(int frames);

    // Trims the block to the frames it plays (at most what it holds, at least
    // 1): keeps the plan's chunks up to that length as fillChunks with their
    // splice marks, shortens the last one and cuts longer native channels.
    void FitToPlayedFrames(int frames, float duration, bool rebuildOverview);

    // The block's automation gain at `time` seconds from the block start.
    float AutomationGainAt(float time, bool flag) const;

    // Bytes of sample memory the block holds (samples, native channels, tail).
    int64_t SampleBytes() const;

    // The alloy crossovers kept in alloyInfo, Hz (0 when none).
    void AlloyCrossovers(float& lower, float& upper) const
    {
        std::memcpy(&lower, &alloyInfo[0], sizeof lower);
        std::memcpy(&upper, &alloyInfo[1], sizeof upper);
    }
    void SetAlloyCrossovers(float lower, float upper)
    {
        std::memcpy(&alloyInfo[0], &lower, sizeof lower);
        std::memcpy(&alloyInfo[1], &upper, sizeof upper);
    }
};

static_assert(sizeof(CachedAudio::StreamResume::Point) == 256, "resume points are stored as 256 raw bytes");

// Tests set it: every gain set from a block's overviewMax first compares it
// with the overview, which finds a writer of overviewPeak that did not stamp
// it (the block would play at the level of its old overview).
extern bool g_checkOverviewMax;
