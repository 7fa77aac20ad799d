#pragma once
// A stand-in audio thread for the benches of edits that hold the mixer's
// cache mutex: like the audio callback it only tries the mutex, every 20 us,
// and records every stretch in which it could not take it (from the first
// failed try to the next success). Such a stretch is a gap in the audio. It
// waits by spinning, not sleeping, so that it stays on its core and a hold's
// start is seen within microseconds (a descheduled probe sees it late and
// reports it shorter). On a loaded machine the probe itself is sometimes
// taken off its core in the middle of a stretch and comes back tens of
// milliseconds later: such a stretch says nothing of how long the mutex was
// held. So each stretch also keeps the probe's own CPU time in it, and one
// in which the probe ran less than half the time is not counted as a hold
// (the longest such is reported apart).
#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

struct CacheHoldProbe {
    struct Hold {
        double at = 0.0; // the first failed try, seconds on the steady clock
        double ms = 0.0;
        double cpuMs = 0.0; // of the probe's own thread within the stretch
        bool Watched() const { return cpuMs >= 0.5 * ms; }
    };

    static double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
    static double ThreadCpu()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
    }

    void Start()
    {
        holds.clear();
        holds.reserve(4096);
        stop = false;
        thread = std::thread([this] {
            bool failing = false;
            double since = 0.0, sinceCpu = 0.0;
            while (!stop.load(std::memory_order_relaxed)) {
                const double t = Now();
                if (mixer.cacheMutex.try_lock()) {
                    mixer.cacheMutex.unlock();
                    if (failing && holds.size() < holds.capacity())
                        holds.push_back({since, (t - since) * 1e3, (ThreadCpu() - sinceCpu) * 1e3});
                    failing = false;
                    while (Now() - t < 20e-6)
                        ;
                } else {
                    if (!failing) {
                        since = t;
                        sinceCpu = ThreadCpu();
                    }
                    failing = true;
                }
            }
        });
    }

    // Joins the probe; the holds are in time order.
    const std::vector<Hold>& Stop()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        return holds;
    }

    // The longest hold that began at or after `from`, of those the probe
    // watched (watched true) or of those it did not.
    double LongestFrom(double from, bool watched = true) const
    {
        double longest = 0.0;
        for (const Hold& h : holds)
            if (h.at >= from && h.Watched() == watched && h.ms > longest)
                longest = h.ms;
        return longest;
    }

    std::atomic<bool> stop{false};
    std::vector<Hold> holds;
    std::thread thread;
};

// One cached block per result, as a built session has them (no samples: the
// benches only re-point and re-seat blocks, they never read audio). With
// curves each block points at its event's intensity curve, as the render does.
inline void BenchBlockPerResult(bool curves)
{
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    mixer.blocks.clear();
    const auto& results = eng.results.View();
    mixer.blocks.resize(results.size());
    for (size_t r = 0; r < results.size(); ++r) {
        CachedAudio& b = mixer.blocks[r];
        b.uid = results[r].uid;
        b.resultIndex = (int32_t)r;
        b.eventIndex = results[r].eventIdx;
        if (curves) {
            b.automation = eng.events.View()[(size_t)results[r].eventIdx].intensity.data();
            b.automationCount = kCurvePoints;
        }
        b.start = b.nominalStart = results[r].startTime;
        b.duration = results[r].duration;
    }
    mixer.blockFadeIn.assign(results.size(), 0.01f);
    mixer.blockFadeOut.assign(results.size(), 0.01f);
    mixer.blockCount = (int32_t)mixer.blocks.size();
}
