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
#include "platform/ThreadPriority.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <time.h>

// Puts the calling thread on `core` (when >= 0) and, when asked, at a
// real-time priority (SCHED_FIFO; realtimeSet tells whether it was granted).
inline void BenchAudioThreadPlace(int core, bool realtime, std::atomic<bool>& realtimeSet)
{
    if (core >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    realtimeSet = false;
    if (realtime)
        realtimeSet = ThreadPriority::RaiseToAudioRealtime();
}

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

    // core >= 0: the probe runs on that core alone; realtime: at a real-time
    // priority, as an audio callback does (when the system lets it).
    void Start(int core = -1, bool realtime = false)
    {
        holds.clear();
        holds.reserve(4096);
        stop = false;
        thread = std::thread([this, core, realtime] {
            BenchAudioThreadPlace(core, realtime, realtimeSet);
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
    std::atomic<bool> realtimeSet{false}; // the real-time priority was granted
    std::vector<Hold> holds;
    std::thread thread;
};

// The playback render at real time on its own thread: a 512-frame stereo
// buffer every 512 / 48,000 s with the transport playing, as the device
// callback runs it. Counts the buffers the render played silent because it
// could not take the cache mutex (renderDropouts), and the longest a buffer
// took.
struct BenchRealTimeRender {
    static constexpr int kFrames = 512;
    std::atomic<bool> stop{false};
    std::atomic<bool> realtimeSet{false};
    std::atomic<int64_t> buffers{0};
    std::atomic<int64_t> late{0}; // finished after the next buffer was due
    uint64_t dropoutsBefore = 0, callsBefore = 0;
    double longestMs = 0.0;
    std::thread thread;

    void Start(int core, bool realtime)
    {
        stop = false;
        buffers = 0;
        late = 0;
        longestMs = 0.0;
        mixer.sampleRate = 48000;
        mixer.cacheReady = true;
        mixer.playing.store(true);
        dropoutsBefore = mixer.renderDropouts.load();
        callsBefore = mixer.renderCalls.load();
        thread = std::thread([this, core, realtime] {
            BenchAudioThreadPlace(core, realtime, realtimeSet);
            using Clock = std::chrono::steady_clock;
            const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kFrames / 48000.0));
            std::vector<float> l(kFrames), r(kFrames);
            auto due = Clock::now();
            while (!stop.load(std::memory_order_relaxed)) {
                const auto t0 = Clock::now();
                mixer.Render(l.data(), r.data(), kFrames);
                const auto t1 = Clock::now();
                longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(t1 - t0).count());
                due += period;
                if (t1 > due)
                    ++late;
                ++buffers;
                std::this_thread::sleep_until(due);
            }
        });
    }
    void Stop()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        mixer.playing.store(false);
    }
    uint64_t Dropouts() const { return mixer.renderDropouts.load() - dropoutsBefore; }
    uint64_t Calls() const { return mixer.renderCalls.load() - callsBefore; }
};

// One cached block per result, as a built session has them (no samples: the
// benches only re-point and re-seat blocks, they never read audio). With
// curves each block points at its event's intensity curve, as the render does.
// lean: without overviews either (16 KB a block), for the sessions of a
// quarter of a million blocks.
inline void BenchBlockPerResult(bool curves, bool lean = false)
{
    std::lock_guard<std::mutex> lock(mixer.cacheMutex);
    mixer.blocks.clear();
    const auto& results = eng.results.View();
    mixer.blocks.reserve(results.size());
    for (size_t r = 0; r < results.size(); ++r) {
        mixer.blocks.emplace_back();
        CachedAudio& b = mixer.blocks.back();
        if (lean) {
            b.overviewPeak = std::vector<float>();
            b.overviewRms = std::vector<float>();
        }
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
