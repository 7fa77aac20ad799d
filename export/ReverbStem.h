#pragma once
// The session's reverb rendered offline: the wet stereo stem from every
// block's send through a fresh network, and the multichannel beds that spread
// the reverb's per-line returns and the diffuse halo over a delivery layout.
// Each call starts from silence, independent of playback and earlier exports.
#include "dsp/Downmix.h"
#include "dsp/ReverbParams.h"

#include <cstdint>
#include <vector>

struct AudioMixerState;

// Sums every cached block's reverb send (its own send, else its bus's from
// mixer.busReverbSend, halved) into a stereo bus and runs it through a new
// network with params. left and right receive duration x rate frames of wet
// stem; extra (may be null) receives eight per-line returns of that length.
// False, outputs untouched, when the stem would be empty or the cache is not
// ready.
bool RenderReverbStem(const AudioMixerState& mixer, const ReverbParams& params, int rate, double duration,
                      double renderStart, std::vector<float>& left, std::vector<float>& right,
                      std::vector<std::vector<float>>* extra);

// Adds the per-line returns of RenderReverbStem as a ring of eight virtual
// sources into the seats of target (one vector per seat; a shorter vector
// takes what fits).
void AccumulateReverbBed(const std::vector<std::vector<float>>& extra, int64_t frames,
                         const Downmix::TargetLayout& target, std::vector<std::vector<float>>& seats);

// Turns the two halo buffers into their part above 250 Hz (in place) and
// adds their decorrelated spread into the seats of target.
void AccumulateDiffuseBed(float* haloLeft, float* haloRight, int64_t frames, int rate,
                          const Downmix::TargetLayout& target, std::vector<std::vector<float>>& seats);

// Test seam: when set, called with the length of every chunk the stem's
// network processes.
extern void (*g_reverbStemChunkSeen)(int frames);
