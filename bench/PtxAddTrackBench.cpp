// Adding 48 tracks, one after another, to a builder session: mono, stereo and
// 5.1 tracks and a folder from the builder's template, each with a new ID
// (every attempt scans both files), one splice set over the whole file, the
// renaming splices and the merged index.
// The session grows as it would for a large delivery; the time per track is
// what the session writer spends on its track layout. Goal to calibrate:
// well under a millisecond per track at this size.
#include "export/protools/PtxAddTrack.h"
#include "export/protools/PtxFile.h"
#include "tests/support/PtxBuilder.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

void BM_PtxAddTrack48(benchmark::State& state)
{
    Ptx::File donor, start;
    donor.LoadBytes(PtxBuild::Build(PtxBuild::TracksSession(PtxBuild::TracksTemplate())).scrambled);
    start.LoadBytes(PtxBuild::Build(PtxBuild::TracksSession(PtxBuild::ThreeTracks())).scrambled);
    static const char* kDonors[] = {"Audio 1", "Audio 2", "Audio 6", "Folder 1"};
    std::mt19937 rng(48);
    Ptx::File f;
    for (auto _ : state) {
        state.PauseTiming();
        f = start;
        state.ResumeTiming();
        for (int i = 0; i < 48; i++)
            if (!Ptx::AddTrack(f, donor, kDonors[i % 4], "Track " + std::to_string(i), "", int16_t(i % 20), rng,
                               0xD0C0B0A0u)) {
                state.SkipWithError(f.error.c_str());
                break;
            }
    }
    state.counters["s/track"] =
        benchmark::Counter(48, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["KB"] = (double)f.bytes.size() / 1e3;
}
BENCHMARK(BM_PtxAddTrack48)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace
