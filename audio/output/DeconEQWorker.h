#pragma once
// The masking-reduction EQ's background worker: the mixer posts the blocks of
// a finished cache build as solver clips, one thread runs the solver and hands
// the result to the mixer to store in the blocks. Only the newest request
// counts: a post replaces a request not yet taken and makes a running
// computation stale (it stops at its next cancel test and its result is
// dropped). The worker mutex and the mixer's cache mutex are never held
// together: `store` runs without the worker mutex.
#include "dsp/DeconEQSolver.h"
#include "platform/Worker.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct DeconEQWorker {
    struct Req {
        std::vector<int32_t> uids;         // block uids in cache order
        std::vector<DeconEQ::Clip> clips;  // same order
    };

    std::mutex mutex;
    std::condition_variable wake;  // work or stop for the loop
    std::condition_variable done;  // after each finished request and at stop
    Req req;
    uint64_t posted = 0;
    uint64_t completed = 0;
    std::atomic<uint64_t> latest{0}; // a computation whose number differs is stale
    bool stop = false;

    // Runs the solver; tests replace it.
    std::function<DeconEQ::Result(const std::vector<DeconEQ::Clip>&, const DeconEQ::Params&)> compute;
    // Stores a finished, uncancelled result whose size matches the request.
    // It must check IsCurrent(n) again under its own lock before writing.
    std::function<void(const Req& req, const DeconEQ::Result& result, uint64_t n)> store;

    // Runs Loop. Last, so it is stopped before the fields the loop uses go.
    Worker worker{"masking EQ"};

    bool IsCurrent(uint64_t n) const { return latest.load(std::memory_order_acquire) == n; }
};

namespace DeconEQWork {

// Replaces the pending request and wakes the loop, starting its thread on
// first use. False when the thread could not be started or the worker is
// stopping (the request is then dropped).
bool Post(DeconEQWorker& w, DeconEQWorker::Req&& req);
// The worker thread's body; returns once `stop` is set.
void Loop(DeconEQWorker& w);
// True at once without a worker; otherwise waits until every posted request
// is finished or the worker stops. False on reaching the deadline.
bool Wait(DeconEQWorker* w, int ms);
// Sets stop, makes any computation stale, wakes and joins the thread.
void Stop(DeconEQWorker& w);

// What a request needs of one cached block.
struct BlockInfo {
    int32_t role = DeconEQ::kRoleNormal;
    int32_t eventIdx = -1;
    double start = 0.0;
    double length = 0.0;
    bool muted = false;
    std::shared_ptr<const DeconEQ::Spectrum> spectrum;
    float gain = 1.0f;     // product of the static gain factors and the bus gain
    bool hasFadeIn = false; // false: the per-block list is too short
    float fadeIn = 0.0f;
    bool hasFadeOut = false;
    float fadeOut = 0.0f;
};

// The solver clip of one block: levels per spectrum frame from automation,
// static gain and fades. Muted blocks, blocks without a spectrum (or with no
// frames) and blocks without length give an empty clip.
DeconEQ::Clip MakeClip(const BlockInfo& block, const std::function<float(double)>& automationGainAt);

// The solver parameters the worker uses, with a cancel test on `latest`.
DeconEQ::Params WorkerParams(const DeconEQWorker& w, uint64_t n);

} // namespace DeconEQWork
