/*
 * Times Engine::ParseMarkerFile on eight generated inputs and reports the rows read and the peak
 * memory beside the time. The inputs are made once, on the first MarkerFiles call, and shared by
 * all the rows. Each BM_ function hands one path to MarkerImportRun, which parses it over and over
 * into the same two vectors. The path is evaluated before the timed loop, so making the files
 * stays out of the measurement.
 */
#include "bench/ProcStatus.h"
#include "model/Engine.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// Marker import runs on the UI thread in the frame of the user's choice:
// 10,000-row files of each format should read in under 100 ms, and hostile
// files (too large, one huge line, binary, a FIFO) must return at once
// (goal 50 ms). The 50 MB CSV is recorded, not held to a goal.
namespace {

struct MarkerBenchFiles {
    std::string dir, rpp, csv, protools, csv50, big, longLine, binary, fifo;
    MarkerBenchFiles()
    {
        char tmpl[] = "/tmp/tw_marker_bench_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        rpp = dir + "/cut.rpp";
        csv = dir + "/cut.csv";
        protools = dir + "/cut.txt";
        csv50 = dir + "/big50.csv";
        big = dir + "/huge.csv";
        longLine = dir + "/longline.rpp";
        binary = dir + "/binary.txt";
        fifo = dir + "/fifo.csv";
        // Three of the five names hold commas, so the CSV rows have to quote them.
        const char* names[] = {"bloom high rain on glass", "door heavy, low wood", "scene, Harbour, night",
                               "spot mid thud", "scatter air debris, falling"};
        std::string s = "<REAPER_PROJECT 0.1 \"7.0/linux\" 1700000000\n  RIPPLE 0\n";
        for (int i = 0; i < 10000; i++) {
            char line[160];
            // Two consecutive lines share a number, the second 1.75 s after the first, and every
            // third pair has flag 1: i = 0 and 1 give marker 0 at 0.000 and 1.750 with flag 1, i =
            // 2 and 3 give marker 1 at 0.500 and 2.250 with flag 0.
            std::snprintf(line, sizeof line, "  MARKER %d %.3f \"%s\" %d 16777471 1 B {1A2B3C4D-0000-0000-0000-%012d} 0\n",
                          i / 2, 0.25 * i + (i % 2 ? 1.5 : 0.0), names[i % 5], (i / 2) % 3 == 0 ? 1 : 0, i);
            s += line;
        }
        s += "  <TRACK\n    NAME x\n  >\n>\n";
        Write(rpp, s);
        s = "#,Name,Start,End,Length\n";
        for (int i = 0; i < 10000; i++) {
            char line[160];
            // Starts are 0.25 s apart, 240 rows to the minute: i = 241 gives 0:01:00.250.
            std::snprintf(line, sizeof line, "%c%d,\"%s\",0:%02d:%06.3f,,\n", i % 4 ? 'M' : 'R', i, names[i % 5],
                          (i / 240) % 60, (i % 240) * 0.25);
            s += line;
        }
        Write(csv, s);
        std::string csvRows;
        // 24 is the header line's length with its newline, so only rows repeat; it must change
        // with the header. Whole copies are added, so the size ends somewhat over 50,000,000
        // bytes.
        while (csvRows.size() < 50u * 1000 * 1000)
            csvRows += s.substr(24);
        Write(csv50, "#,Name,Start,End,Length\n" + csvRows);
        s = "SESSION NAME:\tbench\r\nSAMPLE RATE:\t48000.000000\r\nSESSION START TIMECODE:\t01:00:00:00\r\n"
            "TIMECODE FORMAT:\t25 Frame\r\n\r\nM A R K E R S  L I S T I N G\r\n"
            "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME                             \tCOMMENTS\r\n";
        for (int i = 0; i < 10000; i++) {
            char line[200];
            // 12,000 samples at the header's 48,000 Hz are 0.25 s, so i = 4 lands on sample 48000,
            // one second in. LOCATION is the same in every row.
            std::snprintf(line, sizeof line, "%-4d\t01:00:00:00  \t%-18d\tSamples  \t%-33s\twet street\r\n", i + 1,
                          i * 12000, names[i % 5]);
            s += line;
        }
        Write(protools, s + "\r\nT R A C K  L I S T I N G\r\n");
        Write(big, "x");
        // Extends the file with zero bytes without writing them from here; it has to exist first,
        // hence the one-byte Write.
        std::filesystem::resize_file(big, 100ull * 1000 * 1000);
        Write(longLine, "<REAPER_PROJECT\n  MARKER 1 1 \"" + std::string(10u << 20, 'n') + "\" 0\n>\n");
        std::string bin(60000, '\0');
        // 131 is odd, so every 256 bytes in a row take each value once, zero and newline included:
        // 7, 138, 13 and so on.
        for (size_t i = 0; i < bin.size(); i++)
            bin[i] = (char)(i * 131 + 7);
        Write(binary, bin);
        // Nothing here opens the write end, so a plain blocking open for reading would wait for a
        // writer.
        mkfifo(fifo.c_str(), 0600);
    }
    ~MarkerBenchFiles() { std::filesystem::remove_all(dir); }
    static void Write(const std::string& path, const std::string& bytes)
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f)
            return;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
};

MarkerBenchFiles& MarkerFiles()
{
    static MarkerBenchFiles s_files;
    return s_files;
}

void MarkerImportRun(benchmark::State& state, const std::string& path, int recipes = 2)
{
    std::vector<std::string> words = {"Door Heavy", "Glass Shatter"};
    // Counts on from the two fixed words: 500 adds numbers 2 to 499.
    for (int i = 2; i < recipes; i++)
        words.push_back("Recipe Number " + std::to_string(i));
    std::vector<ParsedImportMarker> markers;
    std::vector<ParsedImportScene> scenes;
    for (auto _ : state) {
        Engine::ParseMarkerFile(path, 25.0f, 0.0f, markers, &scenes, words);
        benchmark::DoNotOptimize(markers.data());
    }
    state.counters["rows"] = (double)(markers.size() + scenes.size());
    // VmHWM is the high-water mark of the whole process, so it can include the fixture's strings
    // and earlier rows.
    state.counters["peak_MiB"] = ProcStatusKiB("VmHWM") / 1024.0;
}

void BM_MarkerImportReaper10k(benchmark::State& state) { MarkerImportRun(state, MarkerFiles().rpp); }
// A long recipe list is walked for every marker.
void BM_MarkerImportReaper10k500Recipes(benchmark::State& state) { MarkerImportRun(state, MarkerFiles().rpp, 500); }
void BM_MarkerImportCsv10k(benchmark::State& state) { MarkerImportRun(state, MarkerFiles().csv); }
void BM_MarkerImportProTools10k(benchmark::State& state) { MarkerImportRun(state, MarkerFiles().protools); }
void BM_MarkerImportCsv50MB(benchmark::State& state) { MarkerImportRun(state, MarkerFiles().csv50); }
void BM_MarkerImportRefused100MB(benchmark::State& state) { MarkerImportRun(state, MarkerFiles().big); }
void BM_MarkerImportLine10MB(benchmark::State& state) { MarkerImportRun(state, MarkerFiles().longLine); }
void BM_MarkerImportBinary(benchmark::State& state) { MarkerImportRun(state, MarkerFiles().binary); }
void BM_MarkerImportFifo(benchmark::State& state) { MarkerImportRun(state, MarkerFiles().fifo); }

} // namespace

BENCHMARK(BM_MarkerImportReaper10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkerImportReaper10k500Recipes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkerImportCsv10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkerImportProTools10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkerImportCsv50MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MarkerImportRefused100MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkerImportLine10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkerImportBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkerImportFifo)->Unit(benchmark::kMillisecond);
