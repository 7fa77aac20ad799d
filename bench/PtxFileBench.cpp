// The Pro Tools session file layer on a 5 MB builder session: loading from
// disk (read and unscramble), parsing the block tree, and finding every
// offset the index stores, which each splice set does once. Counters: MB/s.
// Goal to calibrate: each step well under the time of one splice set's pass.
#include "export/protools/PtxFile.h"
#include "export/protools/PtxIndex.h"
#include "tests/support/PtxBuilder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const PtxBuild::Built& PtxBenchSession()
{
    static const PtxBuild::Built s_built = PtxBuild::Build(PtxBuild::BigSession(5u << 20));
    return s_built;
}

std::string PtxBenchFile()
{
    static const std::string s_path = [] {
        char tmpl[] = "/tmp/tw-bench-ptx-XXXXXX";
        const char* d = mkdtemp(tmpl);
        const std::string path = std::string(d ? d : "/tmp") + "/bench.ptx";
        const PtxBuild::Built& b = PtxBenchSession();
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(b.scrambled.data(), 1, b.scrambled.size(), f);
            std::fclose(f);
        }
        return path;
    }();
    return s_path;
}

void PtxSetBytes(benchmark::State& state)
{
    const double bytes = (double)PtxBenchSession().plain.size();
    state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PtxLoad(benchmark::State& state)
{
    const std::string path = PtxBenchFile();
    for (auto _ : state) {
        Ptx::File f;
        if (!f.Load(path))
            state.SkipWithError(f.error.c_str());
        benchmark::DoNotOptimize(f.blocks.data());
    }
    PtxSetBytes(state);
}
BENCHMARK(BM_PtxLoad)->Unit(benchmark::kMillisecond);

void BM_PtxParseAll(benchmark::State& state)
{
    const PtxBuild::Built& b = PtxBenchSession();
    for (auto _ : state) {
        std::vector<Ptx::Block> blocks = Ptx::ParseAll(b.plain);
        benchmark::DoNotOptimize(blocks.data());
    }
    PtxSetBytes(state);
}
BENCHMARK(BM_PtxParseAll)->Unit(benchmark::kMillisecond);

void BM_PtxIndexRefs(benchmark::State& state)
{
    Ptx::File f;
    f.LoadBytes(PtxBenchSession().scrambled);
    size_t refs = 0;
    for (auto _ : state) {
        const std::vector<Ptx::IndexRef> r = Ptx::IndexRefs(f);
        refs = r.size();
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["offsets"] = (double)refs;
    PtxSetBytes(state);
}
BENCHMARK(BM_PtxIndexRefs)->Unit(benchmark::kMillisecond);

} // namespace
