// The AAF file alone over the session export benches' own session
// (bench/ClipSession.h: 2,000 clips, 30 minutes, 24 buses): the clip table,
// its tracks and markers are made once as the session export makes them
// (planning, essence with 1 s handles, layout), then each iteration runs
// the handle-aware writer over them, as step 15 of the export does. The
// random source and the wall clock are pinned for the writer, so the file
// is the same from run to run: its FNV-1a hash is in the label, a change of
// the written bytes shows there. Counters: file size (MB), rows. Goal: the
// writer within 5 % of the whole session export (BM_FilmSessionSideBySide).
#include "audio/cache/AudioMixerState.h"
#include "bench/ClipSession.h"
#include "export/ExportCleanup.h"
#include "export/aaf/AAFClipLoop.h"
#include "export/aaf/AAFClipPlan.h"
#include "export/aaf/AAFExportRun.h"
#include "export/aaf/AAFTrackLayout.h"
#include "export/aaf/AAFWriter.h"
#include "platform/Files.h"
#include "platform/Seams.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ClipSession;

// The run after layout, made once per process (it writes the essence, about
// 2 GB, and removes it again: the writer reads only the table's paths).
const AAFExportRun* AswRun()
{
    static std::unique_ptr<AAFExportRun> s_run;
    if (s_run)
        return s_run.get();
    Session& s = Make();
    auto run = std::make_unique<AAFExportRun>();
    AAFExportRun& r = *run;
    r.blocks = &s.blocks;
    r.cache = &mixer.blocks;
    r.cacheReady = mixer.cacheReady.load();
    r.foldComps = &s.comps;
    r.busNames = &s.buses;
    r.events = &s.events;
    r.sampleRate = kRate;
    r.sessionDir = Dir() + "/writer";
    r.audioFilesDir = r.sessionDir + "/Audio Files";
    Files::MakeDirs(r.audioFilesDir);
    r.printToken = "~TWBENCH00";
    r.startSamples = (int64_t)kRate * 3600;
    r.startSeconds = 3600.0;
    r.frameRate = 25.0f;
    r.frameLength = (double)kRate / 25.0;
    r.handles = true;
    r.handleLength = 1.0f;
    r.sessionLength = (float)kSeconds;
    r.volumeAutomation = true;
    r.markers = true;
    r.fillVirtual = true;
    r.mixer = &mixer;
    r.userShapes = &s.shapes;
    r.recipesByEvent = &s.recipes;
    bool ok;
    {
        ExportCleanup tx;
        AAFPlanClips(r);
        ok = AAFClipLoop(r) && AAFTrackLayout(r);
    }
    std::error_code ec;
    std::filesystem::remove_all(r.sessionDir + "/Audio Files", ec);
    if (!ok)
        return nullptr;
    // The bench folder's name is drawn anew by each process: the locators
    // name a fixed folder instead, so the hash compares across runs.
    for (std::string& file : r.table.files)
        if (file.compare(0, r.sessionDir.size(), r.sessionDir) == 0)
            file = "/Bench" + file.substr(r.sessionDir.size());
    // The writer's plan holds one entry per row, ungrouped rows their own.
    const size_t rows = r.table.Rows();
    r.multichannel.groupKeys.resize(rows, -1);
    r.multichannel.seats.resize(rows, 0);
    for (size_t i = 0; i < rows; i++)
        if (r.multichannel.groupKeys[i] < 0)
            r.multichannel.groupKeys[i] = -((int64_t)i + 1);
    s_run = std::move(run);
    return s_run.get();
}

double AswWall()
{
    return 1.8e9;
}

size_t AswRandom(void* buf, size_t n)
{
    for (size_t i = 0; i < n; i++)
        ((uint8_t*)buf)[i] = (uint8_t)(0x5A + 7 * i);
    return n;
}

void BM_AAFSessionWriter(benchmark::State& state)
{
    const AAFExportRun* run = AswRun();
    if (!run) {
        state.SkipWithError("the session's clip table could not be made");
        return;
    }
    const AAFClipTable& t = run->table;
    const std::string path = run->sessionDir + "/Bench.aaf";
    double (*wall)() = Seams::g_wallSeconds;
    size_t (*random)(void*, size_t) = Seams::g_randomBytes;
    Seams::g_wallSeconds = AswWall;
    Seams::g_randomBytes = AswRandom;
    bool ok = true;
    for (auto _ : state) {
        std::filesystem::remove(path);
        ok = ok &&
            BuildAAFFileWithHandles(path, t.files, t.clipNames, t.starts, t.lengths, t.sourceOffsets, t.fileLengths,
                                    t.tracks, run->trackNames, kRate, t.fadeIns, t.fadeOuts, run->markerList,
                                    t.automation, t.gains, &run->multichannel, run->frameRate, 3600.0f, false);
    }
    Seams::g_wallSeconds = wall;
    Seams::g_randomBytes = random;
    if (!ok) {
        state.SkipWithError("the writer failed");
        return;
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t h = 1469598103934665603ull;
    for (char c : bytes)
        h = (h ^ (uint8_t)c) * 1099511628211ull;
    char label[96];
    std::snprintf(label, sizeof label, "fnv %016llx, load %s", (unsigned long long)h, Load().c_str());
    state.SetLabel(label);
    state.counters["sizeMB"] = (double)bytes.size() / 1e6;
    state.counters["rows"] = (double)t.Rows();
}
BENCHMARK(BM_AAFSessionWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace
