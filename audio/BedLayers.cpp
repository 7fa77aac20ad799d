// Layers of Bed events.
#include "audio/AudioMixerState.h"

#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

bool AudioMixerState::MakeBedLayer(ResultBlock& result, int rate, CachedAudio& block, const SyncEvent& event,
                                   bool streamAllowed, bool mayWalkPaged, const CachedAudio::StreamPrior* prior,
                                   bool& planPlayed, bool& walkedPaged)
{
    // Stand-in: streamed bed layers (stored maps streamed from pages, paged
    // walks, their analysis and scale tuning) are not built; every layer is
    // made in memory: its stored map replayed when it covers the bed, else a
    // fresh walk.
    (void)event;
    (void)streamAllowed;
    (void)mayWalkPaged;
    (void)prior;
    planPlayed = false;
    walkedPaged = false;
    const float seconds = std::max(result.duration, 0.05f);
    int64_t total = 0;
    for (const ResultBlock::FillChunkInfo& c : result.fillChunks)
        total += (int64_t)c.l - c.x;
    if (!result.fillChunks.empty() && (double)total >= (double)seconds * rate - 0.05 * rate &&
        ReplayFillFromChunkMap(result, rate, block, nullptr, nullptr, false, seconds)) {
        planPlayed = true;
        return true;
    }
    if (!LoadAudioFill(result.filepath, result.sourceOffset, seconds, rate, result.fmt != 0, block, result.groupTrack,
                       result.fillLoop))
        return false;
    result.fillChunks.clear();
    for (const CachedAudio::FillChunk& c : block.fillChunks)
        result.fillChunks.push_back({c.s, c.l, c.x});
    return true;
}
