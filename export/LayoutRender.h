#pragma once
// Adding one cached block into the seats of a delivery layout (stereo, 5.1,
// 7.1, 7.1.4 or AmbiX). Where it can the block goes back to its source so that
// multichannel and ambisonic sources keep their channels; otherwise its cached
// audio is rendered. Runs on the calling job's thread; reads the mixer's cache
// without its lock (edits are refused while a delivery runs).
#include "dsp/DeconEQ.h"
#include "dsp/Downmix.h"
#include "export/BlockEnvelope.h"
#include "export/SourceRegion.h"
#include "model/LayerListFwd.h"

#include <cstdint>
#include <memory>
#include <vector>

struct AudioMixerState;
struct CachedAudio;
struct ExportBlockStream;

// The gain rows of a block: one row per source channel, one gain per seat
// (W Y Z X on an ambisonic target). Split out so the routing can be checked
// without audio.
struct LayoutSourceInfo {
    Downmix::Layout layout;      // roles of the source channels
    int channels = 0;            // n
    bool nativeAmbisonic = false;
    bool simple = false;
};
std::vector<std::vector<float>> LayoutGainMatrix(const CachedAudio& block, const LayoutSourceInfo& source,
                                                 const Downmix::TargetLayout& target);

// How the last AccumulateBlockToTarget call on this thread got its audio, for
// tests and the delivery log.
enum class LayoutSourceKind : int32_t { None = 0, Cached = 1, Region = 2, FillWhole = 3, FillWindows = 4, Scatter = 5 };
LayoutSourceKind& LastLayoutSourceForThisThread();

// Adds block (cache position blockIndex of mixer, for its fades) into seats,
// one vector per seat of target, each at least outFrames long, whose frame 0
// lies at renderStart seconds. results is the session's result list; order
// the fallback channel order for unlabelled sources. With both halo vectors
// given and haloAmount above 0.001, simple sources also feed the halo send.
// The float before haloLeft is unused.
void AccumulateBlockToTarget(const CachedAudio& block, int blockIndex, const AudioMixerState& mixer,
                             const LayerList& results, const Downmix::TargetLayout& target,
                             std::vector<std::vector<float>>& seats, int64_t outFrames, int rate, float gain,
                             double renderStart, int order, float haloAmount, float unused,
                             std::vector<float>* haloLeft, std::vector<float>* haloRight);

// AccumulateBlockToTarget one output window at a time: the source chosen,
// read back and filtered by Open is kept with the filters' state from one
// window to the next, so a long output is rendered in consecutive windows
// without being held whole, each sample the one the whole render gives.
// outFrames is the length of the whole output; Add adds the block's frames
// that land in output frames [o0, o0 + count) into seats (seats[j][0] is
// output frame o0, seatCount buffers) and, when Open was given halo, into
// the halo pair. Windows are taken in ascending order without gaps.
struct LayoutBlockCursor {
    const CachedAudio* block = nullptr;
    BlockEnvPrep prep;
    LayoutSourceInfo src;
    std::vector<std::vector<float>> native;
    FillNativeWindows fill;
    std::unique_ptr<ExportBlockStream> stream;
    std::vector<std::vector<float>> rows;
    float halo = 0.0f;
    bool withEQ = false, windowed = false, cachedMode = false;
    std::vector<DeconEQ::StreamFilter> filters;
    std::vector<std::vector<float>> buffers;
    std::vector<float> env;
    std::vector<const float*> source;
    int64_t frames = 0, outFrames = 0;
    int seatCount = 0;
    int64_t nextWindow = 0;
    int64_t windowStart = -1;
    int windowLength = 0;

    LayoutBlockCursor();
    ~LayoutBlockCursor();
    // False when the block adds nothing. Sets LastLayoutSourceForThisThread().
    bool Open(const CachedAudio& block, int blockIndex, const AudioMixerState& mixer,
              const LayerList& results, const Downmix::TargetLayout& target, int64_t outFrames,
              int rate, float gain, double renderStart, int order, float haloAmount, bool withHalo);
    void Add(float* const* seats, int seatsGiven, float* haloLeft, float* haloRight, int64_t o0, int64_t count);
    // Output frame past the last one the block reaches.
    int64_t End() const { return prep.startOffset + frames; }
};
