// Splice sets on a 5 MB builder session: 200 sets, each inserting a few bytes
// into ten clips spread over the file (sizes, the index pointer and every
// stored offset move) and, in the second case, one new block as well. Each
// set is one pass over the file and its index, so the time per set is what an
// editing operation costs at this size (the session writer's time at 2,000
// clips follows from it). Goal to calibrate: a few ms per set.
#include "export/protools/PtxFile.h"
#include "export/protools/PtxIndex.h"
#include "export/protools/PtxSplices.h"
#include "tests/support/PtxBuilder.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

struct PtxSpliceBench {
    Ptx::File file;
    std::vector<uint32_t> clips;
};

const PtxSpliceBench& PtxSpliceBase()
{
    static const PtxSpliceBench s_base = [] {
        PtxSpliceBench b;
        const PtxBuild::Built built = PtxBuild::Build(PtxBuild::BigSession(5u << 20));
        b.file.LoadBytes(built.scrambled);
        b.file.atomic = false;
        Ptx::Walk(b.file.blocks, [&](const Ptx::Block& blk, int) {
            if (blk.contentType == 0x1003)
                b.clips.push_back(blk.offset);
        });
        return b;
    }();
    return s_base;
}

void PtxSpliceRun(benchmark::State& state, bool withBlock)
{
    const PtxSpliceBench& base = PtxSpliceBase();
    const std::vector<uint8_t> block = PtxBuild::NodeBytes(PtxBuild::Leaf(0x44, 0x1003, {1, 2, 3, 4}));
    std::mt19937 rng(5);
    Ptx::File f;
    for (auto _ : state) {
        state.PauseTiming();
        f = base.file;
        std::vector<Ptx::Splice> set;
        for (int k = 0; k < 10; k++) {
            const uint32_t clip = base.clips[rng() % base.clips.size()];
            set.push_back(Ptx::Splice{clip + 9 + 2, 0, {0x61, 0x62, 0x63, 0x64}, 0});
        }
        if (withBlock)
            set.push_back(Ptx::Splice{base.clips[rng() % base.clips.size()] + 9, 0, block, 0});
        state.ResumeTiming();
        if (!Ptx::ApplySplices(f, set, withBlock ? 1 : 0))
            state.SkipWithError(f.error.c_str());
    }
    state.counters["MB"] = (double)base.file.bytes.size() / 1e6;
    state.counters["offsets"] = (double)Ptx::IndexRefs(base.file).size();
}

void BM_PtxSpliceSet(benchmark::State& state) { PtxSpliceRun(state, false); }
void BM_PtxSpliceSetWithBlock(benchmark::State& state) { PtxSpliceRun(state, true); }
BENCHMARK(BM_PtxSpliceSet)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PtxSpliceSetWithBlock)->Iterations(200)->Unit(benchmark::kMillisecond);

} // namespace
