// The AAF writer with handles over a delivery-sized clip table: 48 tracks,
// fades and crossfades, a quarter of the clips with automation and some
// with gain, a tenth of the rows' worth of combined 5.1 groups and as many
// markers. Counters: file size (MB) and the process's peak RSS (MB). Goal
// to calibrate: under 1 s at 2,000 clips, growing linearly to 8,000.
#include "export/aaf/AAFWriter.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

std::string AcbDir()
{
    static const std::string s_dir = [] {
        char t[] = "/tmp/tw-aafcompbench-XXXXXX";
        const char* d = mkdtemp(t);
        return std::string(d ? d : "/tmp");
    }();
    return s_dir;
}

struct AcbTable {
    std::vector<std::string> files, names;
    std::vector<int64_t> starts, lengths, offsets, fileLengths;
    std::vector<int32_t> tracks, fadeIns, fadeOuts;
    std::vector<AAFClipAutomation> automation;
    std::vector<float> gains;
    std::vector<AAFMarker> markers;
    AAFMultichannelPlan plan;
};

void AcbRow(AcbTable& t, int32_t track, int64_t start, int64_t length, int32_t fadeIn, int32_t fadeOut)
{
    const size_t i = t.files.size();
    t.names.push_back("Clip " + std::to_string(i) + ".wav");
    t.files.push_back(AcbDir() + "/Audio Files/" + t.names.back());
    t.starts.push_back(start);
    t.lengths.push_back(length);
    t.offsets.push_back(4800);
    t.fileLengths.push_back(length + 9600);
    t.tracks.push_back(track);
    t.fadeIns.push_back(fadeIn);
    t.fadeOuts.push_back(fadeOut);
    AAFClipAutomation a;
    if (i % 4 == 0) {
        a.present = true;
        for (int k = 0; k < AAFClipAutomation::kPoints; k++)
            a.factors[k] = 0.5f + 0.5f * (float)k / 63.0f;
    }
    t.automation.push_back(a);
    t.gains.push_back(i % 3 == 0 ? 0.7f : 1.0f);
}

AcbTable AcbMake(int clips)
{
    AcbTable t;
    const int groups = clips / 10, mono = clips - groups * 6;
    for (int i = 0; i < mono; i++) {
        // Per track one clip each 40,000 frames, 48,000 long: each overlaps
        // the next by 8,000, a crossfade.
        const int64_t at = 48000 * 60 + (int64_t)(i / 42) * 40000;
        AcbRow(t, i % 42, at, 48000, i % 5 == 0 ? 2400 : 0, i % 7 == 0 ? 4800 : 0);
        t.plan.groupKeys.push_back(-(int64_t)(t.files.size()));
        t.plan.seats.push_back(0);
    }
    for (int g = 0; g < groups; g++)
        for (int seat = 0; seat < 6; seat++) {
            AcbRow(t, 42 + g % 6, 48000 * 60 + (int64_t)(g / 6) * 96000, 48000, 0, 0);
            t.plan.groupKeys.push_back((int64_t)g << 20);
            t.plan.seats.push_back(seat);
        }
    for (int k = 42; k < 48; k++)
        t.plan.trackChannels[k] = 6;
    t.plan.enabled = true;
    for (int m = 0; m < clips / 10; m++)
        t.markers.push_back({48000 * 60 + (int64_t)m * 24000, "Marker " + std::to_string(m)});
    return t;
}

double AcbPeakRssMB()
{
    struct rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_maxrss / 1024.0;
}

void BM_AAFWriterWithHandles(benchmark::State& state)
{
    const AcbTable t = AcbMake((int)state.range(0));
    const std::string path = AcbDir() + "/delivery.aaf";
    for (auto _ : state) {
        std::filesystem::remove(path);
        if (!BuildAAFFileWithHandles(path, t.files, t.names, t.starts, t.lengths, t.offsets, t.fileLengths, t.tracks,
                                     {}, 48000, t.fadeIns, t.fadeOuts, t.markers, t.automation, t.gains, &t.plan,
                                     23.976f, 3600.0f, false))
            state.SkipWithError("the writer failed");
    }
    state.counters["sizeMB"] = (double)std::filesystem::file_size(path) / 1e6;
    state.counters["peakRssMB"] = AcbPeakRssMB();
}
BENCHMARK(BM_AAFWriterWithHandles)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

} // namespace
