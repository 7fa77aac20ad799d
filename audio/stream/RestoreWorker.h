#pragma once
// The background thread that gives evicted blocks their samples back. The
// eviction pass queues the blocks nearest the playhead (at most
// kMaxInFlight queued or restoring), the thread renders each from a copy of
// its result into a fresh block, and the next pass commits the finished ones
// into the cache. Its mutex and the mixer's cacheMutex are never held together.
#include "audio/cache/AudioMixerState.h"
#include "platform/Worker.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct AudioMixerState::RestoreWorker {
    static constexpr size_t kMaxInFlight = 6;

    struct Job {
        int32_t blockIndex = -1;
        int32_t resultIndex = -1;
        int32_t uid = 0;
        float distance = 0.0f; // seconds from the playhead; 0 under it
        float duration = 0.0f;
        std::shared_ptr<const ResultBlock> result; // a copy taken when queued
        int32_t sampleRate = 0;                    // the mix rate when queued
        bool streamed = false;
        float memStreamSeconds = 0.0f;
        float memNativeSeconds = 0.0f;
        int32_t scatterScale = 0; // the tuning a scatter field is rendered with again
        int32_t scatterRoot = 0;
    };
    struct Done {
        int32_t blockIndex = -1;
        int32_t resultIndex = -1;
        int32_t uid = 0;
        float distance = 0.0f;
        CachedAudio audio;
        int32_t sampleRate = 0;
    };

    std::mutex mutex; // guards jobs, done, inFlight and stop
    std::condition_variable wake;
    std::vector<Job> jobs;
    std::vector<Done> done;
    std::vector<int32_t> inFlight; // block indices queued or restoring, not yet committed
    bool stop = false;
    bool threaded = true; // tests: false, and jobs run only through ServeOne
    Worker thread{"block restore"};

    // Starts the thread when it is not running; false when it cannot be made.
    bool Start(AudioMixerState& mixer);
    // Restores the nearest queued job on the calling thread; false when none
    // was queued.
    bool ServeOne(AudioMixerState& mixer);
    // Sets stop, wakes the thread and joins it (the mixer's destructor).
    void Stop();
    // Drops queued and finished work (the cache was cleared).
    void Clear();
    // The thread's body.
    void Loop(AudioMixerState& mixer);
    // Mutex held: moves the nearest job (the first of equals) into job.
    bool TakeNearestLocked(Job& job);
    // Renders the job and records it as done (or drops it when it throws);
    // false when the worker was stopped meanwhile.
    bool Run(AudioMixerState& mixer, Job& job);
};
