#pragma once
// Adding one cached block into delivery buffers offline: a constant-power
// stereo pair or the seats of a 5.1 / 7.1 bed, and the gains behind that
// (stereo pan gains, per-seat matrices with point or ring placement). Runs on
// the calling job's thread over blocks the caller keeps alive; reads the
// mixer's cache without its lock (edits are refused while a delivery runs).
#include "dsp/Downmix.h"
#include "export/BlockEnvelope.h"

#include <cstdint>
#include <memory>
#include <vector>

struct AudioMixerState;
struct CachedAudio;
struct ExportBlockStream;

// The windows of one block's stream in the order a whole render reads them:
// from `next` on, each window after the one before, up to `stop` (block
// frames). Reach makes the window holding block frame i current; frames are
// asked for in ascending order, so filters in the stream run as in one pass.
struct BlockWalk {
    std::unique_ptr<ExportBlockStream> stream;
    int64_t next = 0;
    int64_t stop = 0;
    bool ended = false;

    BlockWalk();
    ~BlockWalk();
    BlockWalk(BlockWalk&&) noexcept;
    BlockWalk& operator=(BlockWalk&&) noexcept;
    bool Reach(int64_t i);
};

// Adds `block` (cache position blockIndex of mixer, for its fades) into the
// planar buffers out[0..channelCount), each at least outFrames long, whose
// frame 0 lies at renderStart seconds. channelCount 1 or 2: a stereo pair
// (out holds two buffers); 3..7: the 5.1 bed; 8 or more: the 7.1 bed.
// lfeAmount feeds the bed's LFE. noFadeIn/noFadeOut drop the fades;
// fadeInUsed/fadeOutUsed (may be null) receive the fades the envelope chose.
// The int and float after lfeAmount are unused and kept for the callers'
// argument order. Nothing happens for a null out, a silent block or a bed
// with fewer buffers than seats.
void RenderBlockToBufferN(const CachedAudio& block, int blockIndex, const AudioMixerState& mixer, float* const* out,
                          int channelCount, int64_t outFrames, int rate, float gain, double renderStart,
                          float lfeAmount, int unusedInt, float unusedFloat, bool noFadeIn, bool noFadeOut,
                          float* fadeInUsed, float* fadeOutUsed, bool skipIntensity);

// RenderBlockToBufferN one output window at a time: what Open prepares
// (envelope, stream, filters, gains) is kept from one window to the next, so
// a long output is rendered in consecutive windows without being held whole,
// and each sample is the one the whole render gives. outFrames is the length
// of the whole output; Add adds the block's frames that land in output
// frames [o0, o0 + count) into out (out[c][0] is output frame o0). Windows
// are taken in ascending order without gaps.
struct BlockRenderCursor {
    const CachedAudio* block = nullptr;
    BlockEnvPrep prep;
    BlockWalk walk;
    int channelCount = 0;
    bool two = false;
    bool bed = false;
    float ll = 0.0f, lr = 0.0f, rl = 0.0f, rr = 0.0f;
    int seats = 0;
    int nL = 0, nR = 0;
    int seatL[Downmix::kSpeakerRoleCount] = {}, seatR[Downmix::kSpeakerRoleCount] = {};
    float gainL[Downmix::kSpeakerRoleCount] = {}, gainR[Downmix::kSpeakerRoleCount] = {};
    int64_t first = 0; // the first block frame that can reach the output

    // False when the block adds nothing (muted, silent, empty output).
    bool Open(const CachedAudio& block, int blockIndex, const AudioMixerState& mixer, int channelCount,
              int64_t outFrames, int rate, float gain, double renderStart, float lfeAmount, bool noFadeIn = false,
              bool noFadeOut = false, float* fadeInUsed = nullptr, float* fadeOutUsed = nullptr,
              bool skipIntensity = false);
    void Add(float* const* out, int64_t o0, int64_t count);
    // Output frame past the last one the block reaches.
    int64_t End() const { return prep.startOffset + walk.stop; }
};

// The pan position the stereo render uses: panX, or the centre for a native
// B-format block whose file did not label its channels.
float BlockPanPosition(const CachedAudio& block);

// The four gains of the stereo render; without `stereo` the right pair is 0.
void BlockStereoMixGains(const CachedAudio& block, bool stereo, float& leftToLeft, float& leftToRight,
                         float& rightToLeft, float& rightToRight);

// One row per source channel (1, or 2 when stereo), one gain per seat of
// layout: routed by role, then placed, plus lfeAmount shared over the rows on
// the first LFE seat. The float argument is unused.
std::vector<std::vector<float>> BuildBlockSeatMatrix(const CachedAudio& block, bool stereo,
                                                     const Downmix::TargetLayout& layout, float lfeAmount,
                                                     float unused = 0.0f);

// Rewrites rows with the block's placement: point placement for ordinary
// blocks, a ring kept at the routed energy for scatter blocks, then the
// elevation tilt for manually panned ones. Nothing when usePlacement is false.
// The float argument is unused.
void BlendPointPlacementIntoMatrix(std::vector<std::vector<float>>& rows, const CachedAudio& block,
                                   int sourceChannels, int seats, const Downmix::TargetLayout& layout,
                                   float heightAngle, bool usePlacement, float unused = 0.0f);
