#include "casting/FindIndexBuilder.h"

#include "casting/FindIndex.h"
#include "library/SFXLibrary.h"
#include "platform/Worker.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace FindIndexBuilder {

using FindIndex::Data;
using FindIndexBuild::Snapshot;

namespace {

constexpr size_t kChunkBytes = 4u << 20;

std::mutex s_buildMutex;
std::condition_variable s_buildCv;
std::deque<std::unique_ptr<Snapshot>> s_jobs;
std::vector<std::shared_ptr<const Data>> s_done;
std::vector<uint64_t> s_failed; // list stamps whose build gave nothing
std::vector<std::shared_ptr<const void>> s_trash; // replaced indexes and copies, freed by the build thread
std::vector<std::string> s_spareChunks;
size_t s_spareWanted = 0;
bool s_sparesAsked = false; // UI thread: spares were asked for since the last copy ended
bool s_buildBusy = false;
Worker s_builder("find index"); // last, so it is joined before the queue goes

void BuilderLoop()
{
    while (true) {
        std::unique_ptr<Snapshot> job;
        {
            std::unique_lock<std::mutex> lock(s_buildMutex);
            while (s_jobs.empty() && !s_builder.Cancelled()) {
                if (s_spareChunks.size() < s_spareWanted) {
                    lock.unlock();
                    std::string chunk;
                    chunk.resize(kChunkBytes); // touches every page
                    chunk.clear();
                    lock.lock();
                    s_spareChunks.push_back(std::move(chunk));
                    continue;
                }
                if (!s_trash.empty()) {
                    // Hundreds of megabytes go back to the system here, not in a frame.
                    std::vector<std::shared_ptr<const void>> trash;
                    trash.swap(s_trash);
                    lock.unlock();
                    trash.clear();
                    lock.lock();
                    continue;
                }
                // Nothing to do: sleep until a job, trash or the stop arrives.
                s_buildCv.wait(lock);
            }
            if (s_builder.Cancelled())
                return;
            job = std::move(s_jobs.front());
            s_jobs.pop_front();
            s_buildBusy = true;
        }
        std::shared_ptr<const Data> built;
        try {
            built = FindIndexBuild::Build(*job, s_builder.cancel);
        } catch (...) {
            built = nullptr; // out of memory: that library stays on the plain scan
        }
        const uint64_t stamp = job->listStamp;
        job.reset();
        {
            std::lock_guard<std::mutex> lock(s_buildMutex);
            if (built)
                s_done.push_back(std::move(built));
            else if (!s_builder.Cancelled())
                s_failed.push_back(stamp);
            s_buildBusy = false;
        }
        s_buildCv.notify_all();
    }
}

bool EnsureBuilder()
{
    if (s_builder.Running())
        return true;
    auto wake = [] {
        { std::lock_guard<std::mutex> lock(s_buildMutex); }
        s_buildCv.notify_all();
    };
    return s_builder.Start(BuilderLoop, wake);
}

// Chunks for the copy whose pages the build thread has already touched: the
// first touch of a page costs tens of microseconds, which a frame should not
// pay a thousand times over. Guarded by s_buildMutex.
// A chunk of at least `bytes` for the copy: a touched spare when one is ready.
std::string TakeChunk(size_t bytes)
{
    std::string chunk;
    if (bytes <= kChunkBytes) {
        {
            std::lock_guard<std::mutex> lock(s_buildMutex);
            if (!s_spareChunks.empty()) {
                chunk = std::move(s_spareChunks.back());
                s_spareChunks.pop_back();
            }
            s_spareWanted = 2; // keep the build thread a chunk or two ahead
        }
        s_sparesAsked = true;
        s_buildCv.notify_all();
        EnsureBuilder();
    }
    chunk.clear();
    chunk.reserve(std::max(bytes, kChunkBytes));
    return chunk;
}

double CopyMsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
} // namespace

bool Enqueue(std::unique_ptr<Snapshot> snap, const std::vector<uint64_t>& live)
{
    {
        std::lock_guard<std::mutex> lock(s_buildMutex);
        // Jobs for lists that no longer exist are dropped unbuilt.
        s_jobs.erase(std::remove_if(s_jobs.begin(), s_jobs.end(),
                                    [&](const std::unique_ptr<Snapshot>& j) {
                                        return std::find(live.begin(), live.end(), j->listStamp) == live.end();
                                    }),
                     s_jobs.end());
        s_jobs.push_back(std::move(snap));
    }
    const bool running = EnsureBuilder();
    s_buildCv.notify_all();
    return running;
}

void TakeResults(std::vector<std::shared_ptr<const Data>>& done, std::vector<uint64_t>& failed)
{
    std::lock_guard<std::mutex> lock(s_buildMutex);
    done.swap(s_done);
    failed.swap(s_failed);
}

void Discard(std::shared_ptr<const void> item)
{
    if (!item)
        return;
    {
        std::lock_guard<std::mutex> lock(s_buildMutex);
        s_trash.push_back(std::move(item));
    }
    s_buildCv.notify_all();
}

// Copies records into s until it holds all of them (true), or budget bytes
// were copied or the frame's share of time went (false; budget is used up).
bool ContinueSnapshot(const SFXLibrary& lib, Snapshot& s, size_t& budget, std::chrono::steady_clock::time_point t0)
{
    if (s.field.empty()) {
        s.listStamp = lib.listStamp;
        s.logPos = lib.changedRecords.size();
        s.count = (uint32_t)lib.files.size();
        s.field.reserve(lib.files.size() * 4);
        s.fieldLen.reserve(lib.files.size() * 4);
        s.mmGroup.reserve(lib.files.size());
    }
    size_t r = s.field.size() / 4;
    size_t copied = 0; // each call copies something, however short the time
    while (r < s.count) {
        if (budget == 0)
            return false;
        if (copied > 0 && (copied & 63) == 0 && CopyMsSince(t0) >= FindIndex::g_limits.copyMs) {
            budget = 0;
            return false;
        }
        const AudioFileInfo& f = lib.files[r];
        const size_t bytes = f.name.size() + f.path.size() + f.keywords.size() + f.description.size();
        if (s.chunks.empty() || s.chunks.back().capacity() - s.chunks.back().size() < bytes)
            s.chunks.push_back(TakeChunk(bytes));
        std::string& chunk = s.chunks.back();
        for (const std::string* t : {&f.name, &f.path, &f.keywords, &f.description}) {
            s.field.push_back(chunk.data() + chunk.size()); // the chunk never grows past its reserve
            s.fieldLen.push_back((uint32_t)std::min<size_t>(t->size(), UINT32_MAX));
            chunk += *t;
        }
        s.mmGroup.push_back(f.mmGroup);
        s.bytes += bytes;
        budget -= std::min(budget, bytes + 64);
        r++;
        copied++;
    }
    return true;
}


void CopiesEnded()
{
    if (!s_sparesAsked)
        return;
    {
        std::lock_guard<std::mutex> lock(s_buildMutex);
        s_spareWanted = 0;
        for (std::string& chunk : s_spareChunks)
            s_trash.push_back(std::make_shared<std::string>(std::move(chunk)));
        s_spareChunks.clear();
    }
    s_sparesAsked = false;
    s_buildCv.notify_all();
}

void Stop()
{
    {
        std::lock_guard<std::mutex> lock(s_buildMutex);
        s_jobs.clear();
    }
    s_builder.Stop();
}

bool WaitForResult()
{
    std::unique_lock<std::mutex> lock(s_buildMutex);
    s_buildCv.wait(lock, [] { return !s_done.empty() || (s_jobs.empty() && !s_buildBusy); });
    return !s_done.empty() || !s_jobs.empty() || s_buildBusy;
}

} // namespace FindIndexBuilder
