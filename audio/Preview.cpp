/*
 * Replaces the sound being previewed. The samples are checked and moved into a local Preview,
 * which is swapped in under previewMutex before previewGen is raised. Invalid input swaps in a
 * default Preview, so the previous sound is still removed.
 */
#include "audio/AudioMixerState.h"

#include <utility>

void AudioMixerState::PlayPreviewMulti(std::vector<float> samples, int rate, int channels,
                                       const std::vector<Downmix::Role>* map)
{
    Preview next;
    if (rate > 0 && channels > 0 && !samples.empty() && samples.size() % (size_t)channels == 0) {
        next.samples = std::move(samples);
        next.rate = rate;
        next.channels = channels;
        if (map && map->size() == (size_t)channels)
            next.map = *map;
    }
    {
        std::lock_guard<std::mutex> lock(previewMutex);
        std::swap(preview, next);
    }
    previewGen.fetch_add(1, std::memory_order_relaxed);
    // next (the old buffer) is freed here, off the audio thread.
}
