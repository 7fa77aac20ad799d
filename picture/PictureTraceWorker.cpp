#include "picture/PictureTraceWorker.h"

#include "model/UIState.h"
#include "picture/VideoAnalyzer.h"
#include "platform/UserDirs.h"

#include <cstdio>
#include <exception>
#include <filesystem>

PictureTraceReader g_pictureTraceReader;

bool PictureTraceCancelled()
{
    return ui.busyCancel.load(std::memory_order_relaxed) || ui.traceThread.Cancelled();
}

std::string PictureTraceFilePath(const std::string& projectPath, const std::string& moviePath)
{
    namespace fs = std::filesystem;
    if (moviePath.empty())
        return std::string();
    const std::string name = fs::path(moviePath).stem().string() + "_trace.json";
    if (!projectPath.empty())
        return (fs::path(projectPath).parent_path() / name).string();
    return (fs::path(GetAppDataDir()) / "Traces" / name).string();
}

void PictureTraceWorker(float rate, std::string projectPath, std::string moviePath)
{
    try {
        if (g_pictureTraceReader)
            g_pictureTraceReader(rate, moviePath);
        if (!PictureTraceCancelled()) {
            VideoAnalyzer a = TraceAnalyzer();
            const VideoAnalysisParams params = a.trace.params;
            DetectEvents(a, params);
            // Stand-in: the trace file's format comes with the picture engine;
            // only its place is settled (PictureTraceFilePath).
            (void)PictureTraceFilePath(projectPath, moviePath);
        }
    } catch (const std::exception& e) {
        std::printf("[Thread] %s failed: %s\n", "trace analysis", e.what());
    } catch (...) {
        std::printf("[Thread] %s failed: %s\n", "trace analysis", "unknown exception");
    }
    ui.traceRunning.store(false, std::memory_order_release);
}

void StopPictureTraceWorker()
{
    // The shared cancel is raised only for a running trace: otherwise it
    // belongs to the blocking job.
    if (ui.traceRunning.load(std::memory_order_acquire))
        ui.busyCancel.store(true);
    ui.traceThread.Stop();
}
