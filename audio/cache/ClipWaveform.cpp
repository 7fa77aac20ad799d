#include "audio/cache/ClipWaveform.h"

#include "audio/cache/PeakOverview.h"
#include "audio/stream/SourceFile.h"
#include "model/MainWindowHooks.h"
#include "model/RenderCacheServices.h"
#include "model/ShellServices.h"
#include "platform/Worker.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>

std::unordered_map<std::string, ClipWaveform>& g_clipWaveforms = *new std::unordered_map<std::string, ClipWaveform>;
std::vector<std::pair<std::string, ClipWaveform>>& g_clipWfPending =
    *new std::vector<std::pair<std::string, ClipWaveform>>;
std::mutex& g_clipWfMtx = *new std::mutex;

namespace {

// Requests of the UI thread wait here for the worker. Guarded by g_clipWfMtx.
struct ClipWfWorker {
    std::deque<std::string> queue;
    std::set<std::string> reading; // queued or being read since the last clear
    uint64_t clearGen = 0;         // bumped by every clear: older reads are dropped
    bool busy = false;
    bool stop = false;
    std::condition_variable wake;
    std::condition_variable idle;
    Worker thread{"clip waveforms"};
};

ClipWfWorker& TheWorker()
{
    // Never destroyed: no global destructor joins a thread (the clean-exit
    // step calls StopClipWaveforms).
    static ClipWfWorker* s_worker = new ClipWfWorker;
    return *s_worker;
}

// With g_clipWfMtx held: hands a finished read over unless a clear came after
// it started.
void PostLocked(ClipWfWorker& w, const std::string& path, uint64_t gen, bool ok, ClipWaveform&& wf)
{
    if (gen != w.clearGen)
        return;
    w.reading.erase(path);
    if (!ok)
        return;
    g_clipWfPending.emplace_back(path, std::move(wf));
    // An idle window draws the new overview now, not at the next input.
    WakeUI();
}

// The worker's stop hook, so StopAllWorkers ends the loop at exit.
void RaiseStop()
{
    ClipWfWorker& w = TheWorker();
    {
        std::lock_guard<std::mutex> lock(g_clipWfMtx);
        w.stop = true;
    }
    w.wake.notify_all();
    w.idle.notify_all();
}

void WorkerLoop()
{
    ClipWfWorker& w = TheWorker();
    std::unique_lock<std::mutex> lock(g_clipWfMtx);
    for (;;) {
        w.wake.wait(lock, [&] { return w.stop || !w.queue.empty(); });
        if (w.stop)
            break;
        const std::string path = std::move(w.queue.front());
        w.queue.pop_front();
        const uint64_t gen = w.clearGen;
        w.busy = true;
        lock.unlock();
        ClipWaveform wf;
        const bool ok = ComputeClipWaveform(path, wf);
        lock.lock();
        w.busy = false;
        PostLocked(w, path, gen, ok, std::move(wf));
        if (w.queue.empty())
            w.idle.notify_all();
    }
    w.busy = false;
    w.idle.notify_all();
}

} // namespace

bool ComputeClipWaveform(const std::string& path, ClipWaveform& out)
{
    out = ClipWaveform();
    SourceFile f;
    if (!f.Open(path) || f.rate < 1 || f.frames < 1)
        return false;
    const double seconds = (double)f.frames / (double)f.rate;
    if (!(seconds > 0.0))
        return false;
    PeakOverview::Options opt;
    opt.slices = (int)std::clamp(seconds * kClipWaveformBucketsPerSecond, (double)kClipWaveformMinBuckets,
                                 (double)kClipWaveformMaxBuckets);
    opt.wholeSlices = true;
    PeakOverview::Result r;
    if (!PeakOverview::Read(f, opt, r))
        return false;
    out.peak = std::move(r.peak);
    out.rms = std::move(r.rms);
    out.seconds = (float)seconds;
    out.sampleRate = f.rate;
    return true;
}

void CacheClipWaveform(const std::string& path)
{
    if (path.empty())
        return;
    const bool onUI = OnUIThread();
    ClipWfWorker& w = TheWorker();
    uint64_t gen = 0;
    {
        std::lock_guard<std::mutex> lock(g_clipWfMtx);
        // Already made since the last clear, or on its way.
        bool match = false, cleared = false;
        for (const auto& [p, wf] : g_clipWfPending) {
            if (p.empty()) {
                cleared = true;
                match = false;
            } else if (p == path) {
                match = true;
            }
        }
        if (match || w.reading.count(path))
            return;
        // Only the UI thread changes the map, and only under this lock.
        if (!cleared && g_clipWaveforms.count(path))
            return;
        w.reading.insert(path);
        gen = w.clearGen;
        if (onUI) {
            w.queue.push_back(path);
            if (!w.thread.Joinable() && !w.stop && !w.thread.Start(WorkerLoop, RaiseStop)) {
                w.queue.pop_back();
                w.reading.erase(path);
                return;
            }
            w.wake.notify_one();
            return;
        }
    }
    // A job or build thread reads the file itself, outside the lock.
    ClipWaveform wf;
    const bool ok = ComputeClipWaveform(path, wf);
    std::lock_guard<std::mutex> lock(g_clipWfMtx);
    PostLocked(w, path, gen, ok, std::move(wf));
}

void ClearClipWaveforms()
{
    ClipWfWorker& w = TheWorker();
    std::lock_guard<std::mutex> lock(g_clipWfMtx);
    w.clearGen++;
    w.queue.clear();
    w.reading.clear();
    if (OnUIThread()) {
        g_clipWaveforms.clear();
        g_clipWfPending.clear();
    } else {
        g_clipWfPending.emplace_back(std::string(), ClipWaveform());
    }
    w.idle.notify_all();
}

void MergeClipWaveforms()
{
    std::lock_guard<std::mutex> lock(g_clipWfMtx);
    for (auto& [path, wf] : g_clipWfPending) {
        if (path.empty())
            g_clipWaveforms.clear();
        else
            g_clipWaveforms[path] = std::move(wf);
    }
    g_clipWfPending.clear();
}

void WaitClipWaveforms()
{
    ClipWfWorker& w = TheWorker();
    std::unique_lock<std::mutex> lock(g_clipWfMtx);
    w.idle.wait(lock, [&] { return w.stop || !w.thread.Joinable() || (w.queue.empty() && !w.busy); });
}

void StopClipWaveforms()
{
    ClipWfWorker& w = TheWorker();
    {
        std::lock_guard<std::mutex> lock(g_clipWfMtx);
        w.stop = true;
        w.queue.clear();
        w.reading.clear();
    }
    w.wake.notify_all();
    w.thread.Stop();
}
