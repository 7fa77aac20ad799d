#include "export/interchange/TrackListImport.h"
#include "tests/support/WavFixture.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

// The track-list import reads the project and opens every item's audio file
// on the UI thread. A synthetic project of 2,000 tracks (100 folders of 19
// children) and 20,000 items over eight short mono WAVs: every lane is mono,
// so every file is opened.

namespace {

const std::string& TrackListBenchProject()
{
    static std::string s_path;
    if (s_path.empty()) {
        char tmpl[] = "/tmp/tw_tracklist_bench_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        const std::string d = dir ? dir : "/tmp";
        for (int f = 0; f < 8; f++)
            WavFixture::WriteFloat(d + "/take" + std::to_string(f) + ".wav", 1, 48000, 0.05,
                                   WavFixture::Sine(440.0 + f, 48000));
        std::string s = "<REAPER_PROJECT 0.1 \"7.0/linux\" 1700000000\n";
        int item = 0;
        for (int t = 0; t < 2000; t++) {
            const int inFolder = t % 20;
            const int depth = inFolder == 0 ? 1 : inFolder == 19 ? -1 : 0;
            s += "  <TRACK\n    NAME \"Track " + std::to_string(t) + "\"\n    ISBUS " + std::to_string(depth ? 1 : 0) +
                 " " + std::to_string(depth) + "\n    NCHAN 2\n";
            for (int k = 0; k < 10; k++, item++) {
                s += "    <ITEM\n      POSITION " + std::to_string(k) + "\n      <SOURCE WAVE\n        FILE \"take" +
                     std::to_string(item % 8) + ".wav\"\n      >\n    >\n";
            }
            s += "  >\n";
        }
        s += ">\n";
        s_path = d + "/reel.rpp";
        std::ofstream(s_path, std::ios::binary) << s;
    }
    return s_path;
}

void BM_TrackList_Import2000Tracks20000Items(benchmark::State& state)
{
    const std::string& path = TrackListBenchProject();
    size_t buses = 0;
    for (auto _ : state) {
        const std::vector<ImportedBusDecl> d = ReadTrackListFile(path);
        buses = d.size();
        benchmark::DoNotOptimize(buses);
    }
    state.counters["buses"] = (double)buses;
}
BENCHMARK(BM_TrackList_Import2000Tracks20000Items)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
