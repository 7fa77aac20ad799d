#pragma once
// Re-simulation of Scatter events after edits of their physics. The UI thread
// hands copies of the event and its scatter layers to one background worker,
// which re-simulates them and renders their mixes into the scatter audio
// cache; the UI frame then writes the new hits into the session, unless the
// event changed meanwhile, and re-caches the event, which finds its mixes
// ready. Edits that could not be handed over at once (a build, an export or a
// caster held the session) wait in a retry list for a later frame.
#include "dsp/ScaleType.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "platform/Worker.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

struct ScatterJobs {
    // One re-simulation request, made on the UI thread from copies.
    struct Job {
        int32_t event = -1;
        uint64_t seq = 0;     // stamped by Submit
        uint64_t editKey = 0; // ScatterEditKey of the event and layers when made
        SyncEvent eventCopy;
        LayerList layers; // the event's scatter layers, in result order
        int32_t rate = 48000;
        ScaleType scale = ScaleType::Off;
        int32_t scaleRoot = 0;
    };

    // Guards queue, done, latestSeq, nextSeq, running and stop; held only for
    // short steps, never during a render. Taken after the session's results
    // mutex when both are held.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    std::vector<Job> done;
    std::unordered_map<int32_t, uint64_t> latestSeq; // newest seq per event
    bool stop = false;
    int32_t running = -1; // event being worked on, -1 none
    uint64_t nextSeq = 0;

    // Test seams, set while no job runs: the re-simulation (Engine::
    // ReSimulateScatterBlocks when empty) and a call before each layer renders.
    std::function<bool(const SyncEvent&, std::vector<ResultBlock*>&)> resimulate;
    std::function<void(const ResultBlock&)> beforeRender;

    // Declared last: joined before the queues it reads are destroyed.
    Worker worker{"Scatter worker"};

    ScatterJobs() = default;
    ~ScatterJobs();
    ScatterJobs(const ScatterJobs&) = delete;
    ScatterJobs& operator=(const ScatterJobs&) = delete;

    // Stamps the job, replaces queued jobs of the same event (they could only
    // be stale) and wakes the worker, starting it when it does not run.
    void Submit(Job job);
    // The worker's body: jobs in order, one at a time, until stopped. A job
    // that throws is reported and delivers nothing; the worker goes on.
    void Run();
    // Sets stop, empties the queue and joins the worker; then empties done and
    // latestSeq and clears stop, so a later Submit starts afresh.
    void Shutdown();
};

extern ScatterJobs g_scatterJobs;

// An edit waiting for a later frame: the event and the uid of its first
// scatter layer when it was queued (-1 without one), so the retry follows the
// layer when event indices moved meanwhile.
struct ScatterRetry {
    int32_t event = -1;
    int32_t uid = -1;
};

// UI thread only. At most one entry per event.
extern std::vector<ScatterRetry> g_scatterRetry;

// The session's scatter layers of the event that have sources, in result order.
std::vector<const ResultBlock*> ScatterLayersOf(int eventIndex);
// Identity of everything a re-simulation of the event reads: its simulation
// controls, slice length, tuning and attack, the project's scale and rate, and
// the uid, lane and sources of each layer in the given order.
uint64_t ScatterEditKey(const SyncEvent& ev, const std::vector<const ResultBlock*>& layers);
// Queues a retry of the event unless one is queued.
void ScatterQueueRetry(int eventIndex);
// Once per frame: re-submits the queued edits unless a blocking job or an
// export runs; edits whose layer is gone are dropped.
void ScatterRunRetries();
// Once per frame, after the retries: writes finished jobs into the session
// when their event is unchanged (same edit key and layer count, newest job of
// the event), re-caches the event and re-seats the playhead. Jobs meet a busy
// session on a later frame; stale ones are dropped.
void ScatterCollectJobs();
// Clean exit and session reset: stops the worker and drops every job and
// retry.
void StopScatterJobs();
