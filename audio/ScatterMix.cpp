// Scatter fields: the mix of a layer's simulated hits and the levelling of
// each event's cloud.
#include "audio/AudioMixerState.h"

#include "model/ResultBlock.h"
#include "platform/NumConv.h"

#include <algorithm>

bool AudioMixerState::LoadAudioScatter(const ResultBlock& result, int rate, bool stereo, CachedAudio& block,
                                       ScaleType scale, int root)
{
    // Stand-in: the scatter mix (hits rendered from their slices, stems, the
    // scatter audio cache, the mix key) is not built; the field is silence of
    // the layer's length, marked as a scatter field.
    (void)stereo;
    const int n = std::max(1, Num::ToInt<int>((double)rate * (double)result.duration));
    block.left.assign((size_t)n, 0.0f);
    block.right.clear();
    block.stereo = false;
    block.frames = n;
    block.isScatterMix = true;
    block.scatterMixLevel = 1.0f;
    block.scatterMixKey = ScatterMixKey(result, rate, false, (int)((float)rate * result.duration), scale, root);
    return true;
}

void AudioMixerState::LevelScatterClouds()
{
    // Stand-in: each field is levelled on its own; measuring an event's
    // clouds together comes with the scatter mix.
    const int rate = sampleRate > 0 ? sampleRate : 48000;
    for (CachedAudio& b : blocks) {
        if (!b.isScatterMix)
            continue;
        RelevelBlock(b, rate, nullptr);
        b.levelGain /= std::max(b.scatterMixLevel, 1e-6f);
    }
}
