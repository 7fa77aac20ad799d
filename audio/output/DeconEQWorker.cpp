/*
 * Runs the solver on a background thread with room for one waiting request. Post fills that slot
 * and numbers it, Loop takes it and computes without the mutex, and the result reaches store if
 * its number is still the latest. Loop then raises completed, which is what Wait watches.
 */
#include "audio/output/DeconEQWorker.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace DeconEQWork {

// Sets stop under the mutex and makes any computation stale; the loop wakes
// and returns. Also the worker's stop hook, so StopAllWorkers ends the loop.
static void RaiseStop(DeconEQWorker& w)
{
    {
        std::lock_guard<std::mutex> lk(w.mutex);
        w.stop = true;
        // Moves latest past posted, so a running computation no longer matches.
        w.latest.fetch_add(1, std::memory_order_acq_rel);
    }
    w.wake.notify_all();
}

bool Post(DeconEQWorker& w, DeconEQWorker::Req&& req)
{
    {
        std::lock_guard<std::mutex> lk(w.mutex);
        if (w.stop)
            return false;
        // Started before posted is raised, so a failed start adds nothing for Wait to wait for.
        if (!w.worker.Joinable() && !w.worker.Start([&w] { Loop(w); }, [&w] { RaiseStop(w); }))
            return false;
        w.req = std::move(req);
        w.posted += 1;
        w.latest.store(w.posted, std::memory_order_release);
    }
    w.wake.notify_one();
    return true;
}

DeconEQ::Params WorkerParams(const DeconEQWorker& w, uint64_t n)
{
    DeconEQ::Params p;
    p.cancel = [&w, n] { return !w.IsCurrent(n); };
    return p;
}

void Loop(DeconEQWorker& w)
{
    for (;;) {
        DeconEQWorker::Req req;
        uint64_t n = 0;
        {
            std::unique_lock<std::mutex> lk(w.mutex);
            w.wake.wait(lk, [&] { return w.stop || w.posted > w.completed; });
            if (w.stop) {
                lk.unlock();
                w.done.notify_all();
                return;
            }
            req = std::move(w.req);
            w.req = DeconEQWorker::Req();
            n = w.posted;
        }

        const DeconEQ::Params params = WorkerParams(w, n);
        const DeconEQ::Result result = w.compute ? w.compute(req.clips, params) : DeconEQ::Compute(req.clips, params);
        // The mixer's store looks settings up by request position, so a result of another size
        // must not reach it.
        if (!result.cancelled && result.settings.size() == req.uids.size() && w.IsCurrent(n) && w.store)
            w.store(req, result, n);

        {
            std::lock_guard<std::mutex> lk(w.mutex);
            // Stale or cancelled requests count as completed too, or Wait would run to its
            // deadline. Finishing number 5 after 2 also settles 3 and 4, which it replaced.
            w.completed = std::max(w.completed, n);
        }
        w.done.notify_all();
    }
}

bool Wait(DeconEQWorker* w, int ms)
{
    if (!w)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, ms));
    std::unique_lock<std::mutex> lk(w->mutex);
    return w->done.wait_until(lk, deadline, [&] { return w->stop || w->completed >= w->posted; });
}

void Stop(DeconEQWorker& w)
{
    RaiseStop(w);
    w.worker.Stop();
    w.done.notify_all();
}

DeconEQ::Clip MakeClip(const BlockInfo& b, const std::function<float(double)>& automationGainAt)
{
    DeconEQ::Clip clip; // empty: role 2, no event, no spectrum, no levels
    const DeconEQ::Spectrum* sp = b.spectrum.get();
    if (b.muted || !sp || sp->frames <= 0 || !(b.length > 0.0))
        return clip;
    clip.role = b.role;
    clip.eventIdx = b.eventIdx;
    clip.start = b.start;
    clip.length = b.length;
    clip.spectrum = b.spectrum;

    float fadeIn = b.hasFadeIn ? b.fadeIn : 0.04f;
    // std::clamp would let a NaN through, so it is replaced first.
    if (std::isnan(fadeIn))
        fadeIn = 0.0015f;
    // The default 0.04 s fade on a 0.05 s block shrinks to 0.0225 s; the inner max keeps the
    // bounds in order on very short blocks.
    fadeIn = std::clamp(fadeIn, 0.0015f, std::max(0.0015f, (float)(0.45 * b.length)));
    float fadeOut = b.hasFadeOut ? b.fadeOut : 0.05f;
    if (std::isnan(fadeOut))
        fadeOut = 0.015f;
    fadeOut = std::clamp(fadeOut, 0.015f, std::max(0.015f, (float)(0.45 * b.length)));

    const double hop = sp->hop > 0.0f ? sp->hop : 0.1;
    // A 1.2 s block at a 0.5 s hop wants 4 levels, fewer if the spectrum has fewer frames. Levels
    // 2 and 3 fall at 1.25 and 1.75 s, past the end, so the fade-out makes them -200 dB.
    const double wanted = std::ceil(b.length / hop) + 1.0;
    const int n = std::max(0, (int)std::min<double>(wanted, sp->frames));
    clip.gainDb.resize(n);
    for (int i = 0; i < n; ++i) {
        const double t = (i + 0.5) * hop;
        double g = (automationGainAt ? automationGainAt(t) : 1.0) * b.gain;
        if (t < fadeIn)
            g *= t / fadeIn;
        if (b.length - t < fadeOut)
            g *= std::max(b.length - t, 0.0) / fadeOut;
        clip.gainDb[i] = g > 1e-8 ? (float)(20.0 * std::log10(g)) : -200.0f;
    }
    return clip;
}

} // namespace DeconEQWork
