#pragma once
// Audio of the fold comps of a fitted plan, mixed from the members' cached
// blocks.
#include "export/FitPlan.h"

#include <cstdint>

struct AudioMixerState;

// Stand-in: renders nothing. Every comp keeps fitRole 2 without audio,
// `comps` stays empty and no member is unfolded; BuildFoldComp and the
// bookkeeping around it (members without audio, comps without audio) are not
// built yet.
void RenderFoldComps(FitPlan& plan, const AudioMixerState& mixer, int32_t sampleRate, bool clipGain);
