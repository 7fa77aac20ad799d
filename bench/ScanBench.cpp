#include "library/LibraryState.h"
#include "platform/Seams.h"
#include "tests/support/WavFixture.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

// A library scan of 500 short files: the worker pool at 1, 4 and 8 workers,
// a rescan where nothing changed (one walk and two metadata reads per file),
// and a plain libsndfile header read of the same files as the floor.

namespace fs = std::filesystem;

namespace {

constexpr int kBenchFiles = 500;

struct ScanTree {
    std::string root;
    std::string folder;
    std::vector<std::string> paths;
};

// 500 mono 48 kHz 16-bit files of 0.25 s in 10 subfolders, made once.
const ScanTree& Tree()
{
    static ScanTree s_tree;
    if (s_tree.root.empty()) {
        char tmpl[] = "/tmp/tw_scan_bench_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        s_tree.root = dir ? dir : "/tmp";
        s_tree.folder = s_tree.root + "/Bench Library";
        for (int i = 0; i < kBenchFiles; i++) {
            const std::string sub = s_tree.folder + "/group" + std::to_string(i % 10);
            fs::create_directories(sub);
            WavFixture::Spec spec;
            spec.frames = 12000;
            spec.gen = WavFixture::Sine(100.0 + 7.0 * i, 48000.0);
            const std::string path = sub + "/sound" + std::to_string(i) + ".wav";
            WavFixture::Write(path, spec);
            s_tree.paths.push_back(path);
        }
    }
    return s_tree;
}

int s_benchWorkers = 1;
unsigned BenchHardware() { return (unsigned)s_benchWorkers; }

// One whole scan, merged as the program does, so the next scan of the folder
// finds its library under the same name.
bool RunScan(LibraryState& st, const std::string& folder, bool reanalyse)
{
    st.StartScan(folder, true, -1, reanalyse);
    if (st.scanWorker.Joinable())
        st.scanWorker.Join();
    st.PollPending(0.0);
    st.mergedScans.clear();
    return st.libraries.size() == 1 && st.libraries[0].files.size() == (size_t)kBenchFiles;
}

// A data folder of its own for each benchmark.
std::string FreshDataDir()
{
    static int s_count = 0;
    const std::string dir = Tree().root + "/data" + std::to_string(++s_count);
    fs::create_directories(dir);
    return dir;
}

} // namespace

static void BM_Scan_Analyse500(benchmark::State& state)
{
    const ScanTree& tree = Tree();
    s_benchWorkers = (int)state.range(0);
    Seams::g_hardwareThreads = BenchHardware;
    LibraryState st;
    st.dataDir = FreshDataDir(); // the library file is written as in the program
    for (auto _ : state) {
        if (!RunScan(st, tree.folder, true)) {
            state.SkipWithError("scan did not give 500 files");
            break;
        }
    }
    st.StopWorkers();
    Seams::g_hardwareThreads = nullptr;
    state.SetItemsProcessed(state.iterations() * kBenchFiles);
    state.counters["files/s"] = benchmark::Counter((double)kBenchFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Scan_Analyse500)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

static void BM_Scan_RescanUnchanged500(benchmark::State& state)
{
    const ScanTree& tree = Tree();
    s_benchWorkers = 8;
    Seams::g_hardwareThreads = BenchHardware;
    LibraryState st;
    st.dataDir = FreshDataDir();
    if (!RunScan(st, tree.folder, true))
        state.SkipWithError("first scan did not give 500 files");
    for (auto _ : state) {
        if (!RunScan(st, tree.folder, false)) {
            state.SkipWithError("rescan did not give 500 files");
            break;
        }
    }
    st.StopWorkers();
    Seams::g_hardwareThreads = nullptr;
    state.counters["files/s"] = benchmark::Counter((double)kBenchFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Scan_RescanUnchanged500)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_Scan_SndfileHeaders500(benchmark::State& state)
{
    const ScanTree& tree = Tree();
    for (auto _ : state) {
        int opened = 0;
        for (const std::string& path : tree.paths) {
            SF_INFO info = {};
            SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
            if (sf) {
                opened++;
                sf_close(sf);
            }
        }
        benchmark::DoNotOptimize(opened);
    }
    state.counters["files/s"] = benchmark::Counter((double)kBenchFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Scan_SndfileHeaders500)->Unit(benchmark::kMillisecond)->UseRealTime();
