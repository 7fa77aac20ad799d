/*
 * Sets up a fresh mixer with a single block and collects what its render writes, buffer by buffer.
 */
#include "tests/support/RealTimeRender.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/stream/PagedCache.h"

#include <memory>

std::vector<float> RealTimeRender::Play(CachedAudio block, int rate, int frames, const Options& o)
{
    // Synchronous loading up front keeps the output from depending on whether a page arrives in
    // time.
    if (o.residentFirst && block.stream)
        for (int p = 0; p < block.stream->pageCount; p++)
            Paged::Cache::Get().GetSync(block.stream, p, true);
    auto m = std::make_unique<AudioMixerState>();
    m->sampleRate = rate;
    m->cacheReady = true;
    m->playing = true;
    m->transportGain = 1.0f;
    m->reverbUnit->params.enabled.store(false);
    // The block and its two fades sit at the same position in three parallel vectors, so they are
    // pushed together.
    m->blocks.push_back(std::move(block));
    m->blockFadeIn.push_back(o.fadeIn);
    m->blockFadeOut.push_back(o.fadeOut);
    std::vector<float> out, l, r;
    for (int at = 0; at < frames; at += 1024) {
        // Each buffer starts from silence, so nothing carries over from the last one.
        l.assign(1024, 0.0f);
        r.assign(1024, 0.0f);
        m->Render(l.data(), r.data(), 1024);
        if (!o.interleaved) {
            out.insert(out.end(), l.begin(), l.end());
            continue;
        }
        for (int i = 0; i < 1024; i++) {
            out.push_back(l[(size_t)i]);
            out.push_back(r[(size_t)i]);
        }
    }
    return out;
}
