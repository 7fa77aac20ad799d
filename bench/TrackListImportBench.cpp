#include "export/interchange/TrackListImport.h"
#include "tests/support/WavFixture.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

// 10,000 tracks in one folder, each naming an existing mono WAV: the import
// opens 4,096 of them and takes the rest from the channel count.
void BM_TrackList_Import10000FileLines(benchmark::State& state)
{
    static std::string s_path;
    if (s_path.empty()) {
        char tmpl[] = "/tmp/tw_tracklist_files_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        const std::string d = dir ? dir : "/tmp";
        WavFixture::WriteFloat(d + "/m.wav", 1, 48000, 0.05, WavFixture::Sine(440.0, 48000));
        std::string s = "<REAPER_PROJECT\n<TRACK\nNAME Big\nISBUS 1 1\n>\n";
        for (int t = 0; t < 10000; t++)
            s += "<TRACK\nNAME \"t\"\n<ITEM\n<SOURCE WAVE\nFILE \"m.wav\"\n>\n>\n>\n";
        s += ">\n";
        s_path = d + "/files.rpp";
        std::ofstream(s_path, std::ios::binary) << s;
    }
    int probed = 0;
    for (auto _ : state) {
        bool found = false;
        benchmark::DoNotOptimize(ImportReaperTrackList(s_path, found, &probed));
    }
    state.counters["probed"] = (double)probed;
}
BENCHMARK(BM_TrackList_Import10000FileLines)->Unit(benchmark::kMillisecond)->Iterations(5);

// A plain list of 10,000 names through the line reader.
void BM_TrackList_PlainList10000Lines(benchmark::State& state)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 10000; i++)
        lines.push_back("BG " + std::to_string(i / 50) + " Birds " + std::to_string(i % 3) + (i % 2 ? ".L" : ".R"));
    size_t buses = 0;
    for (auto _ : state) {
        bool found = false;
        buses = TrackListFromLines(lines, found).size();
        benchmark::DoNotOptimize(buses);
    }
    state.counters["buses"] = (double)buses;
}
BENCHMARK(BM_TrackList_PlainList10000Lines)->Unit(benchmark::kMillisecond);

} // namespace
