#pragma once
// The clip recache worker: edits of Clip and Bed events (trims, pitch,
// reverse, bed layers) re-render the event in the background, one event at a
// time on a private mixer, while its old blocks keep playing. The UI thread
// lands a finished render only when the event's results still match what was
// rendered; a stale render is dropped and the event rendered again (a newer
// edit supersedes an older render; nothing is cancelled midway).
//
// Everything here runs on the UI thread except the worker's body, which
// touches only its job.
#include "audio/cache/AudioMixerState.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "platform/Worker.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// One render of one event, owned by the worker.
struct ClipRecacheJob {
    int eventIndex = -1; // the event's index when the job started
    int sampleRate = 0;  // the project rate when the job started
    LayerList results; // copies in session order, eventIdx 0
    std::vector<int> resultIndices;   // session index of each copy
    std::vector<uint64_t> signatures; // ClipBlockSig of each result at the start
    std::vector<SyncEvent> events;    // the one event
    std::vector<float> eventGains;    // its gain
    ScaleType scaleType = ScaleType::Off;
    int scaleRoot = 0;
    std::unique_ptr<AudioMixerState> mixer;
    std::vector<CachedAudio> blocks; // in result order
    bool ok = false;
};

struct ClipRecacheWorker {
    Worker thread{"clip recache"};
    std::unique_ptr<ClipRecacheJob> job;
    std::vector<int32_t> queue;       // result uids, first in first out, no repeats
    std::map<int32_t, int32_t> retries; // refusals at landing per uid
    // What the integrity check may read from a blocking job's thread: the
    // running job's event (-1 none) and a copy of the queue. Leaf lock.
    std::mutex heldMutex;
    int32_t heldEvent = -1;
    std::vector<int32_t> heldQueue;
    // Test seam: called on a render thread before each result renders.
    std::function<void(const ResultBlock&)> beforeRender;

    ClipRecacheWorker() = default;
    // The job's private mixer must outlive its render thread.
    ~ClipRecacheWorker() { thread.Join(); }
    ClipRecacheWorker(const ClipRecacheWorker&) = delete;
    ClipRecacheWorker& operator=(const ClipRecacheWorker&) = delete;

    bool Done() const { return thread.done.load(std::memory_order_acquire); }
    // Publishes the job's event and the queue to heldEvent and heldQueue.
    void PublishHeld();
};

extern ClipRecacheWorker g_clipRecache;

// Signature of what a result's rendered audio depends on (not its start time
// nor its pitch shift, so moving a clip keeps a render valid).
uint64_t ClipBlockSig(const ResultBlock& result);
// Queues a Clip or Bed event (by its first result's uid), resets its retry
// count and starts a render when none runs.
void RecacheClipEdit(int eventIndex);
// Starts the next queued render unless one exists, the queue is empty, or a
// blocking job or an export runs.
void StartNextClipRecache();
// Joins the finished render and swaps its blocks in when it still matches the
// session; otherwise queues its results again (at most four times in a row).
void LandClipRecache();
// The main window's per-frame step: lands a finished render when no blocking
// job or export runs, then starts the next.
void PollClipRecache();
// Whether the worker renders the event or holds one of its results in its
// queue; callable from a blocking job's thread.
bool ClipRecacheHoldsEvent(int eventIndex);
// Events the worker renders or holds in its queue (by the session's result
// uids); callable from a blocking job's thread.
std::vector<char> ClipRecacheHeldEvents();
// Clean exit and session reset: waits for a running render and drops it,
// empties the queue and the retry counts. Safe when nothing ever ran.
void StopClipRecache();
