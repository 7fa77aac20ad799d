#pragma once
// Audio of the fold comps of a fitted plan, mixed from the members' cached
// blocks. Runs on the fit's thread and reads the mixer's cache without its
// lock: the export refuses edits while it runs, the monitor's build owns a
// private mixer.
#include "export/FitPlan.h"

#include <cstdint>
#include <vector>

struct AudioMixerState;

// What BuildFoldComp hands back for one fold group.
struct FoldCompAudio {
    CachedAudio block;              // frames 0 when the comp has no audio
    float fadeIn = 0.0f;            // seconds, moved from the members at the comp's start
    float fadeOut = 0.0f;           // seconds, moved from the members at the comp's end
    bool sharedAutomation = false;  // intGain holds the members' shared level curve
    float intGain[256] = {};
    std::vector<int32_t> missing;   // members without a cached block with frames
};

// Mixes the members of `group` into one block in format `fmt` (0..3) at
// `sampleRate`. lfeAmount feeds the bed's LFE (5.1, 7.1). With clipGain, a
// level curve every member shares is carried in intGain instead of being
// baked into the samples.
void BuildFoldComp(const LayerList& results, const FoldGroup& group, const AudioMixerState& mixer,
                   int32_t sampleRate, int32_t fmt, float lfeAmount, bool clipGain, FoldCompAudio& out);

// Builds the audio of every fold group whose comp is still placed, moves it
// into plan.comps, and unfolds members (or whole folds) that have no audio.
void RenderFoldComps(FitPlan& plan, const AudioMixerState& mixer, int32_t sampleRate, bool clipGain);
