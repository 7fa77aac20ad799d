#pragma once
// The gain envelope of one cached block in an offline render: its level, the
// fade lengths the block actually gets and the curves that shape it. Every
// delivery render computes a block's gain through these two functions so the
// files agree with each other sample for sample.
#include <cstdint>

struct AudioMixerState;
struct CachedAudio;

struct BlockEnvPrep {
    bool active = false;          // the block sounds (not muted, has frames, level >= 1e-6)
    float level = 0.0f;           // linear gain of the whole block
    float fadeIn = 0.0f;          // seconds
    float fadeOut = 0.0f;         // seconds
    float invRate = 0.0f;         // 1 / render rate
    float invDuration = 0.0f;     // 1 / duration, 0 when the duration is not positive
    int64_t startOffset = 0;      // output frame of the block's frame 0 (truncated toward zero)
    bool skipIntensity = false;   // ignore the intensity contour and the intGain curve
};

// The fade lengths a block of `duration` seconds gets from the requested ones
// (the mixer's per-block fades): the minimums, the 45 % cap, the sync-transient
// rule and the 90 % fit. Shared with the reverb stem.
void BlockFadeLengths(const CachedAudio& block, float duration, float requestIn, float requestOut, float& fadeIn,
                      float& fadeOut);

// The requested fades of cache position blockIndex (0.04 s and 0.05 s for a
// position past the mixer's fade arrays).
void BlockFadeRequests(const AudioMixerState& mixer, int blockIndex, float& fadeIn, float& fadeOut);

// The envelope of `block` (at cache position blockIndex of mixer) rendered at
// `rate` into an output whose frame 0 lies at renderStart seconds; gain is
// multiplied into the level. Inactive for a muted, empty or silent block.
BlockEnvPrep PrepareBlockEnvelope(const CachedAudio& block, int blockIndex, const AudioMixerState& mixer, float gain,
                                  int rate, double renderStart);

// Output frame at which a block starting at `start` seconds lands, computed in
// double so late blocks of long timelines keep their exact frame.
int64_t BlockStartFrame(double start, double renderStart, int rate);

// The gain of block frame `frame` (0 = the block's first frame); 0 for an
// inactive prep.
float BlockEnvelopeAt(const CachedAudio& block, const BlockEnvPrep& prep, int64_t frame);

// The gain curves alone (intensity contour or intGain, fillGain, deconGain)
// at t seconds of a block of duration d; what BlockEnvelopeAt multiplies into
// the fades and the level.
float BlockCurveGain(const CachedAudio& block, double t, float d, bool skipIntensity);
