// The AAF writer's mob chains: one file source mob and one master mob per
// row of a clip table of distinct essence files. The rows are of length 0,
// so the composition places nothing and the chains are what is measured.
// Counters: file size (MB) and bytes per row. Goal to calibrate: 8,000 rows
// within 5x the time of 2,000 (the chains grow the file linearly), and the
// writer within 2x of BM_AAFInterfacesComposition at the same count, which
// makes the same chains by hand and a composition besides.
#include "export/aaf/AAFWriter.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::string AwbDir()
{
    static const std::string s_dir = [] {
        char t[] = "/tmp/tw-aafwriterbench-XXXXXX";
        const char* d = mkdtemp(t);
        return std::string(d ? d : "/tmp");
    }();
    return s_dir;
}

void BM_AAFWriterMobChains(benchmark::State& state)
{
    const size_t rows = (size_t)state.range(0);
    const std::string path = AwbDir() + "/chains.aaf";
    std::vector<std::string> files, names;
    std::vector<int64_t> starts, lengths, fileLengths;
    std::vector<int32_t> tracks;
    for (size_t i = 0; i < rows; i++) {
        names.push_back("Door Slam " + std::to_string(i) + ".L.wav");
        files.push_back(AwbDir() + "/Audio Files/" + names.back());
        starts.push_back((int64_t)i * 48000);
        lengths.push_back(0);
        fileLengths.push_back(48000);
        tracks.push_back(0);
    }
    const AAFMultichannelPlan plan;
    for (auto _ : state) {
        std::filesystem::remove(path);
        if (!BuildAAFFile(path, files, names, starts, lengths, fileLengths, tracks, {}, 48000, {}, {}, {}, &plan,
                          24.0f, 3600.0f, false))
            state.SkipWithError("the writer failed");
    }
    const double bytes = (double)std::filesystem::file_size(path);
    state.counters["sizeMB"] = bytes / 1e6;
    state.counters["bytesPerRow"] = bytes / (double)rows;
}
BENCHMARK(BM_AAFWriterMobChains)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

} // namespace
