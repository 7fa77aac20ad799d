#include "bench/ProcStatus.h"
#include "documents/ProjectFile.h"
#include "documents/ProjectReader.h"
#include "model/JsonValue.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// A session of count events with three layers each, every tenth a scatter
// event whose layer holds its simulation.
static void BuildBenchSession(Engine& e, int count = 5000)
{
    std::vector<SyncEvent> events;
    LayerList results;
    events.reserve((size_t)count);
    results.reserve((size_t)count * 3);
    for (int i = 0; i < count; i++) {
        SyncEvent ev;
        ev.time = (float)i * 0.37f;
        ev.duration = 1.25f + (float)(i % 7) * 0.1f;
        ev.shape = i % 10 == 0 ? ShapeType::Scatter : ShapeType::Spot;
        CopyText(ev.keywords, "door slam wood heavy interior");
        for (int k = 0; k < kCurvePoints; k++) {
            ev.weight[(size_t)k] = (float)k / 255.0f;
            ev.intensity[(size_t)k] = 1.0f - (float)k / 510.0f;
        }
        events.push_back(ev);
        for (int r = 0; r < 3; r++) {
            ResultBlock b;
            b.name = "DOOR_Wood_Slam_" + std::to_string(i) + "_" + std::to_string(r);
            b.filepath = "/home/user/Sounds/Doors/" + b.name + ".wav";
            b.fileId = "0123456789abcdef";
            b.startTime = ev.time + (float)r * 0.01f;
            b.duration = ev.duration;
            b.eventIdx = i;
            b.hasIntGain = true;
            for (int k = 0; k < 256; k++)
                b.intGain[k] = (float)k / 300.0f;
            if (ev.shape == ShapeType::Scatter && r == 0) {
                b.procMode = ProcMode::Scatter;
                b.scatterParts.Edit().sources = {{b.filepath, b.fileId, b.name}};
                b.scatterParts.Edit().slices = {{0, 0.1f, 0.2f, 0.5f}};
                b.scatterParts.Edit().hits.resize(200);
                for (size_t h = 0; h < b.scatterHits().size(); h++)
                    b.scatterParts.Edit().hits[h].time = (float)h * 0.013f;
            }
            results.push_back(b);
        }
    }
    e.events = std::move(events);
    e.results = std::move(results);
}

static const std::string& BenchPath()
{
    static const std::string s_path = "/tmp/tw_project_bench_" + std::to_string(getpid()) + ".twproj";
    return s_path;
}

// An autosave after the first: the text goes into the buffer the run before
// left, so every timed run reuses memory (a first save's fresh pages are
// the Cold cases below).
static void BM_ProjectWrite5000Events(benchmark::State& state)
{
    Engine e;
    BuildBenchSession(e);
    ProjectSaveParams p(e);
    std::string text;
    SaveProject(BenchPath(), p, &text);
    for (auto _ : state) {
        SaveProject(BenchPath(), p, &text);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_ProjectWrite5000Events)->Unit(benchmark::kMillisecond)->Iterations(5);

// The first save of a session: the text goes into a fresh string each time
// (later autosaves reuse the buffer of the one before).
static void WriteColdEvents(benchmark::State& state, int events)
{
    Engine e;
    BuildBenchSession(e, events);
    ProjectSaveParams p(e);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text;
        SaveProject(BenchPath(), p, &text);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
    state.counters["MB"] = (double)bytes / 1048576.0;
}

static void BM_ProjectWriteCold5000Events(benchmark::State& state) { WriteColdEvents(state, 5000); }
BENCHMARK(BM_ProjectWriteCold5000Events)->Unit(benchmark::kMillisecond)->Iterations(5);

// CPU time of the whole process (every thread), in ms.
static double ProcessCpuMs()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The save as the user runs it, to a file. The pieces go to the disk on a
// second thread: the CPU column is the saving (UI) thread, "processCpuMs"
// every thread of the save together.
static void BM_ProjectSaveFile5000Events(benchmark::State& state)
{
    Engine e;
    BuildBenchSession(e);
    ProjectSaveParams p(e);
    const double before = ProcessCpuMs();
    for (auto _ : state)
        benchmark::DoNotOptimize(SaveProject(BenchPath(), p, nullptr));
    state.counters["processCpuMs"] = (ProcessCpuMs() - before) / (double)state.iterations();
}
BENCHMARK(BM_ProjectSaveFile5000Events)->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_ProjectLoad5000Events(benchmark::State& state)
{
    Engine source;
    BuildBenchSession(source);
    SaveProject(BenchPath(), ProjectSaveParams(source), nullptr);
    size_t events = 0;
    for (auto _ : state) {
        Engine e;
        ProjectLoadResult r = LoadProject(BenchPath(), e);
        events = e.events.size();
        benchmark::DoNotOptimize(r.ok);
    }
    state.counters["events"] = (double)events;
    std::remove(BenchPath().c_str());
}
BENCHMARK(BM_ProjectLoad5000Events)->Unit(benchmark::kMillisecond)->Iterations(5);

// The JSON parse of the same bytes alone, for comparison with the load.
static void BM_ProjectJsonParse5000Events(benchmark::State& state)
{
    Engine source;
    BuildBenchSession(source);
    std::string text;
    SaveProject(BenchPath(), ProjectSaveParams(source), &text);
    for (auto _ : state) {
        JsonValue v = ParseJsonDocument(text);
        benchmark::DoNotOptimize(v.members.size());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_ProjectJsonParse5000Events)->Unit(benchmark::kMillisecond)->Iterations(5);

// Building the document grows with the session, not faster: 50,000 events,
// the buffer reused as in BM_ProjectWrite5000Events.
static void BM_ProjectWrite50000Events(benchmark::State& state)
{
    Engine e;
    BuildBenchSession(e, 50000);
    ProjectSaveParams p(e);
    std::string text;
    SaveProject(BenchPath(), p, &text);
    for (auto _ : state) {
        SaveProject(BenchPath(), p, &text);
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["MB"] = (double)text.size() / 1048576.0;
}
BENCHMARK(BM_ProjectWrite50000Events)->Unit(benchmark::kMillisecond)->Iterations(2);

// The first save of a film-sized session into a fresh string: over 600 MB of
// new pages, which the kernel clears before the writer touches them.
static void BM_ProjectWriteCold50000Events(benchmark::State& state) { WriteColdEvents(state, 50000); }
BENCHMARK(BM_ProjectWriteCold50000Events)->Unit(benchmark::kMillisecond)->Iterations(2);

// The save as the user runs it, to a file, at 50,000 events: the text goes
// to the disk a piece at a time, so this grows with the session alone.
static void BM_ProjectSaveFile50000Events(benchmark::State& state)
{
    Engine e;
    BuildBenchSession(e, 50000);
    ProjectSaveParams p(e);
    const double before = ProcessCpuMs();
    for (auto _ : state)
        benchmark::DoNotOptimize(SaveProject(BenchPath(), p, nullptr));
    state.counters["processCpuMs"] = (ProcessCpuMs() - before) / (double)state.iterations();
    struct stat st {};
    stat(BenchPath().c_str(), &st);
    state.counters["MB"] = (double)st.st_size / 1048576.0;
    std::remove(BenchPath().c_str());
}
BENCHMARK(BM_ProjectSaveFile50000Events)->Unit(benchmark::kMillisecond)->Iterations(2);

// Resident memory of this process ("VmRSS", "VmHWM"), in bytes.
static uint64_t StatusBytes(const char* key)
{
    const double kib = ProcStatusKiB(key);
    return kib > 0.0 ? (uint64_t)kib * 1024 : 0;
}

// A project of state.range(0) events that the writer produced opens again,
// and the load's peak memory above what the process held before stays within
// three times the file (the "peakRatio" counter). 50,000 events is a film.
static void BM_ProjectLoadPeakMemory(benchmark::State& state)
{
    const std::string path = "/tmp/tw_project_bench_big_" + std::to_string(getpid()) + ".twproj";
    {
        Engine source;
        BuildBenchSession(source, (int)state.range(0));
        if (!SaveProject(path, ProjectSaveParams(source), nullptr)) {
            state.SkipWithError("the save failed");
            return;
        }
    }
    struct stat st {};
    stat(path.c_str(), &st);
    double peak = 0.0;
    bool ok = false;
    size_t events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        const uint64_t before = StatusBytes("VmRSS");
        ProcResetPeak();
        state.ResumeTiming();
        {
            Engine e;
            ProjectLoadResult r = LoadProject(path, e);
            ok = r.ok;
            events = e.events.size();
            state.PauseTiming();
            peak = (double)(StatusBytes("VmHWM") - before);
        }
        state.ResumeTiming();
    }
    if (!ok)
        state.SkipWithError("the project the writer produced did not open");
    state.counters["fileMB"] = (double)st.st_size / 1048576.0;
    state.counters["peakMB"] = peak / 1048576.0;
    state.counters["peakRatio"] = peak / (double)st.st_size;
    state.counters["events"] = (double)events;
    std::remove(path.c_str());
}
BENCHMARK(BM_ProjectLoadPeakMemory)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(1);
