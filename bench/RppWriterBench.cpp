/*
 * Both benchmarks follow one path: RppBenchDir makes a temporary session folder, the benchmark
 * fills the parallel arrays of an RppBenchClips, and each timed iteration calls Build on them.
 * Input is prepared before the timed loop, so only BuildRPPFile and the commit of its
 * ExportCleanup are measured. The first benchmark names media files that it never creates; the
 * second writes its six channel files to disk before the loop starts.
 */
#include "export/DeliveryWav.h"
#include "export/ExportCleanup.h"
#include "export/interchange/RppWriter.h"
#include "model/ResultBlock.h"
#include "platform/Files.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

// The whole REAPER writer: items with envelopes built, faded, ordered and
// written through the transaction; and the join of one 5.1 clip's channel
// files, the writer's only heavy I/O.

namespace {

std::string RppBenchDir(const char* hint)
{
    // mkdtemp replaces the X characters in place, so it needs this writable string; afterwards
    // tmpl holds the real folder name.
    std::string tmpl = std::string("/tmp/tw-bench-") + hint + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return {};
    Files::MakeDirs(tmpl + "/Audio Files");
    return tmpl;
}

// The clip arrays are parallel: index i describes the same clip in each, so a new clip needs a
// push to every array in use. trackBuses has one entry per track instead. The join leaves gains
// and automation empty.
struct RppBenchClips {
    std::vector<std::string> paths, files, trackNames, busNames;
    std::vector<int64_t> positions, lengths, offsets;
    std::vector<int32_t> tracks, fadeIns, fadeOuts, trackBuses;
    std::vector<AAFClipAutomation> automation;
    std::vector<float> gains;
    AAFMultichannelPlan plan;
    LayerList blocks;
    RPPSessionExtras extras;

    bool Build(const std::string& dir)
    {
        // Each call gets its own ExportCleanup, and Commit is reached only when the build
        // succeeded.
        ExportCleanup cleanup;
        const bool ok = BuildRPPFile(dir + "/Bench.RPP", dir + "/Audio Files", paths, files, positions, lengths,
                                     offsets, tracks, trackNames, trackBuses, busNames, 48000, fadeIns, fadeOuts,
                                     automation, gains, plan, blocks, nullptr, false, 0, 24.0f, false, extras,
                                     cleanup);
        return ok && cleanup.Commit();
    }
};

void BM_RppBuildRPPFile(benchmark::State& state)
{
    const int count = (int)state.range(0);
    const std::string dir = RppBenchDir("rpp");
    RppBenchClips c;
    c.trackBuses = {0, 0, 0, 0, 1, 1, 1, 1};
    c.blocks.resize(64);
    for (ResultBlock& b : c.blocks)
        b.duration = 2.0f;
    for (int i = 0; i < count; i++) {
        c.files.push_back("Door slam " + std::to_string(i) + ".wav");
        c.paths.push_back(dir + "/Audio Files/" + c.files.back());
        // Starts are 0.37 s apart at 48 kHz and rotate over 8 tracks, so neighbours on a track
        // start 142080 samples apart. The longest clip is 48000 + 6 * 14880 = 137280 samples, so
        // clips on one track never overlap.
        c.positions.push_back((int64_t)i * 17760);
        c.lengths.push_back(48000 + (i % 7) * 14880);
        c.offsets.push_back((i % 5) * 6000);
        c.tracks.push_back(i % 8);
        c.fadeIns.push_back(480);
        c.fadeOuts.push_back(2400);
        c.gains.push_back(0.8f);
        AAFClipAutomation a;
        a.present = true;
        for (int k = 0; k < AAFClipAutomation::kPoints; k++)
            a.factors[k] = 0.6f + 0.4f * (float)std::sin(0.1 * k + i) * (k == 32 ? 0.1f : 1.0f);
        c.automation.push_back(a);
        // This gives 64 distinct keys, as many as there are blocks: clips 0, 64 and 128 share key
        // 0, and clip 65 gets 1 << 20.
        c.plan.groupKeys.push_back((int64_t)(i % 64) << 20);
    }
    for (auto _ : state) {
        if (!c.Build(dir))
            state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RppBuildRPPFile)->Arg(10000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Six 60 s mono channel files joined into one 5.1 file per iteration; bytes
// are those of the joined file's audio.
void BM_RppJoin51(benchmark::State& state)
{
    const int frames = 48000 * 60;
    const std::string dir = RppBenchDir("join");
    RppBenchClips c;
    c.plan.trackChannels[0] = 6;
    const char* seats[6] = {"L", "R", "C", "LFE", "Ls", "Rs"};
    std::vector<float> s((size_t)frames);
    for (int seat = 0; seat < 6; seat++) {
        for (int i = 0; i < frames; i++)
            s[(size_t)i] = 0.3f * (float)std::sin(0.01 * i * (seat + 1));
        c.files.push_back(std::string("Door.") + seats[seat] + ".wav");
        c.paths.push_back(dir + "/Audio Files/" + c.files.back());
        ExportCleanup w;
        if (!WriteBWFClipMono(c.paths.back(), s.data(), frames, 48000, 0.0, "bench") || !w.Commit()) {
            state.SkipWithError("member write failed");
            return;
        }
        // The six clips agree in position, length, track and group key; only file and seat tell
        // them apart.
        c.positions.push_back(0);
        c.lengths.push_back(frames);
        c.offsets.push_back(0);
        c.tracks.push_back(0);
        c.fadeIns.push_back(0);
        c.fadeOuts.push_back(0);
        c.plan.groupKeys.push_back(0);
        c.plan.seats.push_back(seat);
    }
    for (auto _ : state) {
        if (!c.Build(dir))
            state.SkipWithError("join failed");
    }
    // Three bytes a sample: 2880000 frames * 6 channels * 3 = 51840000 bytes an iteration.
    state.SetBytesProcessed(state.iterations() * (int64_t)frames * 6 * 3);
}
BENCHMARK(BM_RppJoin51)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

} // namespace
