#pragma once
// One event and its Fill result from a file, built on a fresh mixer through
// the cache build's one-block step, with the analysis cache never short of
// room. Shared by the bed-layer and scaled-fill tests.
#include "audio/cache/AnalysisCache.h"
#include "audio/cache/AudioMixerState.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

inline bool PlentyOfRoom(const std::string&, uint64_t& bytes)
{
    bytes = 1ull << 40;
    return true;
}

struct OneEventSession {
    std::unique_ptr<AudioMixerState> m = std::make_unique<AudioMixerState>();
    SyncEvent ev;
    ResultBlock r;
    int rate = 48000;

    OneEventSession(const std::string& path, float seconds, ShapeType shape, int sampleRate) : rate(sampleRate)
    {
        AnalysisCache::g_freeSpace = &PlentyOfRoom;
        ev.shape = shape;
        std::fill(ev.intensity.begin(), ev.intensity.end(), 1.0f);
        ev.duration = seconds;
        r.filepath = path;
        r.procMode = ProcMode::Fill;
        r.duration = seconds;
        r.fmt = 1;
        r.eventIdx = 0;
        m->sampleRate = rate;
        m->normalizeLUFS = false;
    }
    // The one block the build makes of `result` (an empty block when it
    // makes none, failing the test).
    CachedAudio Build(bool live, bool paged, ScaleType scale, int root, ResultBlock& result)
    {
        m->liveBlocks = live;
        m->pagedStreaming = paged;
        std::vector<CachedAudio> out;
        m->CacheOneBlock(result, 0, rate, nullptr, 1, &ev, scale, root, &out);
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? CachedAudio() : std::move(out[0]);
    }
};
