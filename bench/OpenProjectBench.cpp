#include "documents/OpenProject.h"
#include "documents/ProjectFile.h"
#include "documents/ProjectLocks.h"
#include "model/JsonValue.h"
#include "model/UIState.h"
#include "platform/Files.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

// Opening a project whose 4,000 layers all name sound files that are gone
// (a drive that is not mounted): the open must cost little beside parsing
// the document, whatever the missing files.

namespace fs = std::filesystem;

static const std::string& MissingFilesProject()
{
    static std::string s_path;
    if (!s_path.empty())
        return s_path;
    // Everything the open writes (lock, recent list, preferences) stays in a
    // scratch home.
    const std::string home = "/tmp/tw_open_bench_" + std::to_string(getpid());
    static struct Cleanup {
        std::string dir;
        ~Cleanup()
        {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } s_cleanup{home};
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    Files::MakeDirs(home + "/Gone");
    Engine e;
    for (int i = 0; i < 4000; i++) {
        const int ev = e.AddEvent((float)i * 0.5f, ShapeType::Spot, 0.5f);
        ResultBlock b;
        b.name = "FOLEY_Step_" + std::to_string(i);
        b.filepath = "/media/offline/Library/Foley/" + b.name + ".wav";
        b.fileId = "";
        b.startTime = (float)i * 0.5f;
        b.duration = 0.4f;
        b.eventIdx = ev;
        e.results.push_back(b);
    }
    s_path = home + "/Gone/Gone.twproj";
    ProjectSaveParams p(e);
    SaveProject(s_path, p, nullptr);
    return s_path;
}

static void BM_OpenParseOnly4000MissingFiles(benchmark::State& state)
{
    std::string text;
    Files::ReadFile(MissingFilesProject(), text, 1ull << 30);
    for (auto _ : state) {
        JsonValue doc = ParseJsonDocument(text);
        benchmark::DoNotOptimize(doc.members.size());
    }
}
BENCHMARK(BM_OpenParseOnly4000MissingFiles)->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole open: lock check, the open job (reading and resolving every
// layer) and the finisher on this thread. The audio build it asks for
// afterwards is a job of its own and is stopped here.
static void BM_Open4000MissingFiles(benchmark::State& state)
{
    const std::string& path = MissingFilesProject();
    for (auto _ : state) {
        if (!DoOpenProjectAtPath(path, "", false)) {
            state.SkipWithError("the open was refused");
            break;
        }
        ui.busyWorker.Join();
        ui.PollBusyWork();
        state.PauseTiming();
        ui.StopBusyWork();
        state.ResumeTiming();
    }
    ReleaseHeldLock();
}
BENCHMARK(BM_Open4000MissingFiles)->Unit(benchmark::kMillisecond)->Iterations(5);
