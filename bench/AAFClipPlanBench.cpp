// The session export's planning over a delivery-sized session: 16 buses of
// the delivery layout, blocks spread over their tracks, source seats
// resolved from 200 distinct generated files (stereo, 5.1 and four-channel
// ambisonic). Goal to calibrate: under 1 % of the export's essence time at
// 2,000 clips.
#include "audio/cache/CachedAudio.h"
#include "export/aaf/AAFClipPlan.h"
#include "model/ResultBlock.h"
#include "model/TrackLayout.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Times AAFPlanClips against inputs made before the loop: the wave files, the layout, the blocks
// and their cache entries. AcpFiles writes its sources on the first call and hands the same paths
// to later runs, so both block counts plan over the same files. Each iteration fills a new
// AAFExportRun with pointers to the shared inputs, which have to outlive the loop.
const std::vector<std::string>& AcpFiles()
{
    static const std::vector<std::string> s_files = [] {
        char t[] = "/tmp/tw-aafplanbench-XXXXXX";
        const char* d = mkdtemp(t);
        std::vector<std::string> files;
        const int kChannels[3] = {2, 6, 4};
        // Sized for the widest file, 64 frames of six channels; the narrower ones read only the
        // front of it.
        std::vector<float> silence(64 * 6, 0.0f);
        for (int i = 0; i < 200; i++) {
            const std::string path = std::string(d ? d : "/tmp") + "/src" + std::to_string(i) + ".wav";
            SF_INFO info = {};
            info.channels = kChannels[i % 3];
            info.samplerate = 48000;
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            if (SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info)) {
                sf_writef_float(f, silence.data(), 64);
                sf_close(f);
            }
            files.push_back(path);
        }
        return files;
    }();
    return s_files;
}

void BM_AAFClipPlan(benchmark::State& state)
{
    const int n = (int)state.range(0);
    const std::vector<std::string>& files = AcpFiles();
    TrackLayout layout;
    layout.busCount = 16;
    std::vector<std::string> busNames;
    for (int b = 0; b < 16; b++) {
        TrackLayout::Bus& bus = layout.buses[b];
        snprintf(bus.name, sizeof(bus.name), "Bus %d", b);
        bus.slotCount = 2;
        bus.slots[0] = {4, 1, ""};
        bus.slots[1] = {2, 2, "Wide"};
        bus.tracks = 6;
        // The order runs backwards, entry 0 holding 15 and entry 15 holding 0, so an entry's
        // position never equals the bus it names.
        layout.busOrder[b] = 15 - b;
        busNames.push_back(bus.name);
    }
    LayerList blocks((size_t)n);
    std::vector<CachedAudio> cache((size_t)n);
    for (int i = 0; i < n; i++) {
        ResultBlock& r = blocks[(size_t)i];
        r.name = "Clip";
        r.filepath = files[(size_t)i % files.size()];
        r.group = i % 16;
        r.groupTrack = (i / 16) % 6;
        // Block 37 gets group 5, groupTrack 2 and track 5 * 6 + 2 = 32. The 96 tracks repeat every
        // 96 blocks, 48 s later, so the 1 s blocks never overlap on a track.
        r.track = r.group * 6 + r.groupTrack;
        r.fmt = i % 2;
        r.startTime = (float)i * 0.5f;
        r.duration = 1.0f;
        cache[(size_t)i].resultIndex = i;
        cache[(size_t)i].frames = 48000;
    }
    for (auto _ : state) {
        AAFExportRun run;
        run.blocks = &blocks;
        run.cache = &cache;
        run.cacheReady = true;
        run.busNames = &busNames;
        run.layout = &layout;
        run.sourceChannels = true;
        run.reaper = true;
        AAFPlanClips(run);
        benchmark::DoNotOptimize(run.trackNames.data());
    }
    // Counts blocks, not iterations, so the rates at 2,000 and 20,000 compare directly.
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AAFClipPlan)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

} // namespace
