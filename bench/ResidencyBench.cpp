#include "audio/cache/AudioMixerState.h"
#include "audio/stream/RestoreWorker.h"
#include "model/ResultBlock.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

// The residency pass runs on the UI thread four times a second while audio
// plays, visiting every block. Measured: a full pass that only looks (every
// block where it should be) and the stream prefetch walk, over sessions of
// 2,000 and 20,000 blocks of which a few hundred are near the playhead.
namespace {

struct Session {
    std::unique_ptr<AudioMixerState> m = std::make_unique<AudioMixerState>();
    LayerList results;

    explicit Session(int count)
    {
        m->sampleRate = 48000;
        m->residencyWindow = 30.0f;
        m->restoreWorker = std::make_unique<AudioMixerState::RestoreWorker>();
        m->restoreWorker->threaded = false; // nothing near is evicted: no restores
        for (int i = 0; i < count; i++) {
            ResultBlock r;
            r.uid = i + 1;
            r.startTime = 0.5f * (float)i;
            r.duration = 1.0f;
            results.push_back(r);
            CachedAudio b;
            b.start = r.startTime;
            b.duration = 1.0f;
            b.resultIndex = i;
            b.uid = r.uid;
            b.evicted = true;
            m->blocks.push_back(std::move(b));
        }
        m->blockCount = count;
        m->cacheReady = true;
        m->playhead = (int64_t)48000 * 10000; // past every block: nothing to restore
    }
};

void BM_EvictionPassFull(benchmark::State& state)
{
    Session s((int)state.range(0));
    for (auto _ : state) {
        s.m->lastEvictPassAt = -1.0e9; // every call a full pass
        s.m->RunEvictionPass(s.results, (int)s.results.size(), false);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvictionPassFull)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_PrefetchWalk(benchmark::State& state)
{
    Session s((int)state.range(0));
    int64_t wanted = 0;
    for (auto _ : state)
        s.m->PrefetchStreamsTo(1.0, 6.0, [&wanted](const std::shared_ptr<Paged::Source>&, int64_t, int64_t,
                                                   double) { wanted++; });
    benchmark::DoNotOptimize(wanted);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PrefetchWalk)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

} // namespace
