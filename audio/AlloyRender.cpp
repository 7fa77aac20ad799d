// Alloy layers: three sources fused into one sound.
#include "audio/AudioMixerState.h"

#include "model/ResultBlock.h"

bool AudioMixerState::LoadAudioAlloy(const ResultBlock& result, int rate, bool stereo, CachedAudio& block, int part)
{
    // Stand-in: the alloy render (morph, transfer, attack graft, the alloy
    // output cache) is not built; the layer plays its own region, or the mid
    // source's when it names none, so a session with alloys still sounds.
    (void)part;
    const bool own = !result.filepath.empty();
    const std::string& path = own ? result.filepath : result.alloyMid.filepath;
    const float offset = own ? result.sourceOffset : result.alloyMid.offset;
    const float length = own ? result.sourceDuration : result.alloyMid.duration;
    int32_t gotRate = 0;
    bool gotStereo = false, truncated = false;
    if (!ReadResampled(path, offset, length, rate, stereo, block.left, block.right, gotRate, gotStereo, &truncated))
        return false;
    block.stereo = gotStereo;
    block.frames = (int32_t)block.left.size();
    block.sourceTruncated = truncated;
    return block.frames > 0;
}
