#pragma once
// The surround worker: while the monitor plays a multichannel layout, scatter
// blocks are heard from renders made for that layout rather than from their
// stereo mix. The selected events get stems the monitor render routes live,
// every other scatter block a field rendered straight into the layout at its
// placement. Renders take too long for the UI thread, so one background
// thread makes them; the UI frame (PollScatterSurround) decides what each
// block wants, asks for what is missing and attaches what came back.
//
// The worker reads only its own copies of the session results. Whether a
// finished render still fits its block is settled on the UI thread by
// comparing want keys, so a render for an outdated request is never attached.
#include "model/ResultBlock.h"
#include "platform/Worker.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct CachedAudio;

struct ScatterSurround {
    static constexpr int kStems = 1; // per-stem buffers of a selected event
    static constexpr int kField = 2; // one buffer per channel of the monitor layout

    // One render request.
    struct Job {
        int32_t uid = 0;      // uid of the block's result
        uint64_t key = 0;     // the want key the requester computed
        int32_t kind = 0;     // kStems or kField
        ResultBlock block;    // copy of the session result
        int32_t rate = 48000; // mix rate
        int32_t layout = 0;   // monitor layout as Downmix target index
        bool height = false;  // the layout has height speakers or is ambisonic
        float centreX = 0.0f, centreY = 0.0f, extentX = 1.0f, extentY = 1.0f, elevation = 0.0f;
        int32_t scale = 0, scaleRoot = 0; // what the block's mix was tuned with
    };

    // One finished render.
    struct Done {
        int32_t uid = 0;
        uint64_t key = 0;
        int32_t kind = 0;
        std::vector<std::vector<float>> channels; // stems, or one per layout channel
        bool height = false;
        bool ambisonic = false;
        int32_t layout = 0;
    };

    // A render that failed: the UI frame holds the block back for a while
    // and reports the error when there is one (an exception's text).
    struct Failure {
        int32_t uid = 0;
        uint64_t key = 0;
        std::string error;
    };

    // When a field render for a key was first wanted (UI clock seconds).
    struct Settle {
        uint64_t key = 0;
        double time = 0.0;
    };

    // Guards everything below but render and worker; never held during a render.
    std::mutex mutex;
    std::condition_variable wake; // a job or stop for the worker
    std::condition_variable idle; // the queue ran empty (tests wait on it)
    std::deque<Job> queue;
    std::vector<Done> done;
    std::vector<Failure> failures;
    bool stop = false;
    bool busy = false; // the worker is rendering a job
    std::unordered_map<int32_t, uint64_t> pending; // block uid -> key last requested
    std::unordered_map<int32_t, Settle> settle;    // block uid -> field key first wanted when
    std::unordered_map<int32_t, Settle> holdOff;   // block uid -> failed key, not asked again before time

    // Renders one job into channels (and the field's ambisonic flag); the
    // stems or field renders of the scatter mixer unless a test replaces it.
    std::function<bool(const Job& job, std::vector<std::vector<float>>& channels, bool& ambisonic)> render;

    // Runs Run; last, so it is stopped before the fields the loop uses go.
    Worker worker{"Scatter worker"};

    ScatterSurround() = default;
    ~ScatterSurround();
    ScatterSurround(const ScatterSurround&) = delete;
    ScatterSurround& operator=(const ScatterSurround&) = delete;

    // Queues a request, replacing a queued one of the same block; stems go to
    // the front. Starts the thread on first use. False when the worker is
    // stopping or no thread could be made (the job is dropped).
    bool Submit(Job&& job);
    // The worker's body: renders queued jobs in order until stop is set. A
    // render that throws is reported and counts as failed; the loop goes on.
    void Run();
    // Sets stop, drops the queue and wakes the worker (also its stop hook,
    // so the clean-exit step ends it).
    void RaiseStop();
    // Tests: waits until the queue is empty and no render runs; false on
    // reaching the deadline.
    bool WaitIdle(int ms);
    // Tests: forgets queued, finished and pending work and the maps.
    void Clear();
};

extern ScatterSurround g_scatterSurround;

// The default render of a job: the stems of the block, or the block rendered
// into the job's layout at its placement.
bool RenderScatterSurroundJob(const ScatterSurround::Job& job, std::vector<std::vector<float>>& channels,
                              bool& ambisonic);

// What a scatter block of the mixer wants now: kind 0 and key 0 for nothing.
struct ScatterSurroundWant {
    int32_t kind = 0;
    uint64_t key = 0;
};
// layoutIndex: the monitor layout as Downmix target index; selected: the
// events whose blocks get stems (at most four).
ScatterSurroundWant ScatterSurroundWantOf(const CachedAudio& block, int layoutIndex, bool multichannel, bool height,
                                          const std::vector<int32_t>& selected);

// The UI frame's surround step: attaches finished renders, clears the
// channels of blocks that want none, requests what is missing. now: the UI
// clock in seconds; mouseHeld: the primary mouse button is down (a placement
// drag may be running). Never waits on the mixer or the session.
void PollScatterSurround(double now, bool mouseHeld);
// Tests: forgets what the step remembers between frames.
void ResetScatterSurroundPoll();
