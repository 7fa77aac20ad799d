// The AAF clip loop over 2,000 mono clips of 0.1 s: half re-read from their
// source with 1 s handles (each file 1.5 s: the source ends sooner), half
// shipped from the render (alloys), every file written through the
// transaction and rolled back afterwards. Beside it dd writes the same byte
// count into the same folder in the same run. Counters: clips per second,
// MB/s and the loop's ratio to dd (goal to calibrate: within a few times
// dd's time for the same bytes; the writer's peak scan and the 24-bit
// conversion are the loop's own share).
//
// BM_AAFClipLoopWholeSource measures memory, not time: one clip whose road
// reads a whole long source (arg 0: 999,999 s handles on a 10-minute stereo
// source; arg 1: a loop fill shipped as its whole 30-minute six-channel
// source), run in a child process whose peak resident size less the
// parent's at the fork is the counter "peak MB".
#include "audio/cache/CachedAudio.h"
#include "bench/ClipSession.h"
#include "export/ExportCleanup.h"
#include "export/ExportWriteFailures.h"
#include "export/aaf/AAFClipLoop.h"
#include "export/aaf/AAFClipPlan.h"
#include "model/ResultBlock.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kClbRate = 48000;

const std::string& ClbDir()
{
    // A plain array: it outlives the string below at exit, when it is removed.
    static char s_made[64] = "/tmp/tw-aafcloopbench-XXXXXX";
    static const std::string s_dir = [] {
        const char* d = mkdtemp(s_made);
        const std::string dir = d ? d : "/tmp";
        mkdir((dir + "/Audio Files").c_str(), 0777);
        // The long sources alone are over a gigabyte; a run leaves nothing behind.
        if (d)
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(s_made, ec);
            });
        return dir;
    }();
    return s_dir;
}

// 40 sources of 1.5 s of a quiet sine.
const std::vector<std::string>& ClbSources()
{
    static const std::vector<std::string> s_files = [] {
        std::vector<std::string> files;
        std::vector<float> x((size_t)(kClbRate * 3 / 2));
        for (size_t f = 0; f < x.size(); f++)
            x[f] = 0.25f * (float)std::sin(0.05 * (double)f);
        for (int i = 0; i < 40; i++) {
            const std::string path = ClbDir() + "/src" + std::to_string(i) + ".wav";
            SF_INFO info = {};
            info.channels = 1;
            info.samplerate = kClbRate;
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
            if (SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info)) {
                sf_writef_float(f, x.data(), (sf_count_t)x.size());
                sf_close(f);
            }
            files.push_back(path);
        }
        return files;
    }();
    return s_files;
}

void BM_AAFClipLoop(benchmark::State& state)
{
    const int n = (int)state.range(0);
    const std::vector<std::string>& sources = ClbSources();
    LayerList blocks((size_t)n);
    std::vector<CachedAudio> cache((size_t)n);
    const int32_t frames = kClbRate / 10;
    for (int i = 0; i < n; i++) {
        ResultBlock& r = blocks[(size_t)i];
        r.name = "Clip";
        r.filepath = sources[(size_t)i % sources.size()];
        r.procMode = i % 2 ? ProcMode::Alloy : ProcMode::Plain;
        r.track = i % 8;
        r.groupTrack = r.track;
        r.startTime = (float)i * 0.25f;
        r.duration = 0.1f;
        r.sourceOffset = 0.7f;
        r.sourceDuration = 0.1f;
        CachedAudio& ca = cache[(size_t)i];
        ca.resultIndex = i;
        ca.frames = frames;
        ca.left.assign((size_t)frames, 0.1f);
    }
    std::vector<std::string> buses{"FX"};
    double loopS = 0.0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        AAFExportRun run;
        run.blocks = &blocks;
        run.cache = &cache;
        run.cacheReady = true;
        run.busNames = &buses;
        run.sampleRate = kClbRate;
        run.sessionDir = ClbDir();
        run.audioFilesDir = ClbDir() + "/Audio Files";
        run.printToken = "~TWBENCH";
        run.handles = true;
        run.handleLength = 1.0f;
        AAFPlanClips(run);
        g_exportFailReason.clear();
        ExportCleanup tx;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = AAFClipLoop(run);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        loopS += s;
        state.SetIterationTime(s);
        if (!ok)
            state.SkipWithError(g_exportFailReason.c_str());
        bytes = 0;
        for (const std::string& p : run.essencePaths) {
            struct stat st;
            if (stat(ExportCurrentPath(p).c_str(), &st) == 0)
                bytes += (uint64_t)st.st_size;
        }
    }
    const double perIteration = loopS / (double)state.iterations();
    const double dd = ClipSession::DdIn(ClbDir(), bytes);
    state.counters["clips/s"] = (double)n / perIteration;
    state.counters["MB/s"] = (double)bytes / 1e6 / perIteration;
    state.counters["MB"] = (double)bytes / 1e6;
    state.counters["dd s"] = dd;
    state.counters["loop / dd"] = perIteration / dd;
}

int64_t ClbResidentKB()
{
    FILE* f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return (int64_t)resident * (int64_t)sysconf(_SC_PAGESIZE) / 1024;
}

void BM_AAFClipLoopWholeSource(benchmark::State& state)
{
    const bool fill = state.range(0) == 1;
    const int64_t frames = (int64_t)kClbRate * 60 * (fill ? 30 : 10);
    const std::string path = fill ? ClipSession::LongSource(ClbDir(), "long6.wav", 6, frames)
                                  : ClipSession::LongSource(ClbDir(), "long2.wav", 2, frames);
    LayerList blocks(1);
    std::vector<CachedAudio> cache(1);
    ResultBlock& r = blocks[0];
    r.name = "Long";
    r.filepath = path;
    r.fmt = 1;
    r.startTime = 10.0f;
    r.duration = 60.0f;
    r.sourceOffset = 60.0f;
    r.sourceDuration = 60.0f;
    r.procMode = fill ? ProcMode::Fill : ProcMode::Plain;
    CachedAudio& ca = cache[0];
    ca.resultIndex = 0;
    ca.frames = kClbRate * 60;
    ca.stereo = true;
    ca.left.assign((size_t)ca.frames, 0.1f);
    ca.right.assign((size_t)ca.frames, 0.1f);
    if (fill)
        ca.fillChunks = {{0, (int32_t)(kClbRate * 40), 0}, {0, (int32_t)(kClbRate * 21), kClbRate}};
    std::vector<std::string> buses{"FX"};
    for (auto _ : state) {
        const int64_t before = ClbResidentKB();
        const auto t0 = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            AAFExportRun run;
            run.blocks = &blocks;
            run.cache = &cache;
            run.cacheReady = true;
            run.busNames = &buses;
            run.sampleRate = kClbRate;
            run.sessionDir = ClbDir();
            run.audioFilesDir = ClbDir() + "/Audio Files";
            run.printToken = "~TWBENCH";
            run.handles = true;
            run.handleLength = -1.0f;
            run.fillVirtual = true;
            AAFPlanClips(run);
            ExportCleanup tx;
            _exit(AAFClipLoop(run) && run.table.Rows() >= 2 ? 0 : 1);
        }
        int status = 0;
        struct rusage usage = {};
        wait4(child, &status, 0, &usage);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("the loop failed");
        state.counters["peak MB"] = (double)(usage.ru_maxrss - before) / 1024.0;
        state.counters["source MB as float"] = (double)frames * (fill ? 6 : 2) * 4 / 1e6;
    }
}

} // namespace

BENCHMARK(BM_AAFClipLoopWholeSource)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AAFClipLoop)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
