#include "platform/PlayedClock.h"

#include <algorithm>
#include <cmath>

namespace Platform {

void CallbackDll::Reset(double rate)
{
    nominal = rate > 0.0 && std::isfinite(rate) ? 1.0 / rate : 1.0 / 48000.0;
    secPerFrame = nominal;
    running = false;
    error = 0.0;
}

bool CallbackDll::Update(double now, unsigned n, double bandwidth)
{
    const double k = (double)std::max(n, 1u);
    if (!running) {
        running = true;
        started = start = lastCall = now;
        frames = lastFrames = k;
        secPerFrame = nominal;
        error = 0.0;
        return true;
    }
    // Part of the current request while it comes well before the frames
    // handed over so far have played (a late thread does not split it);
    // a device that asks once per period is a request each time.
    const bool sameRequest = now - lastCall < 0.25 * lastFrames * nominal || now - start < 0.5 * frames * nominal;
    lastCall = now;
    lastFrames = k;
    if (sameRequest) {
        frames += k;
        return false;
    }
    // The loop's gains for the last request's length; past 0.5 rad per
    // period a second-order loop rings, so long requests get the largest
    // safe gain.
    const double w = std::min(2.0 * M_PI * bandwidth * frames * nominal, 0.5);
    const double b = std::sqrt(2.0) * w, c = w * w;
    doneStart = start;
    const double predicted = start + frames * secPerFrame;
    error = now - predicted;
    secPerFrame += c * error / frames;
    secPerFrame = std::clamp(secPerFrame, nominal * (1.0 - PlayedClock::kMaxDrift),
                             nominal * (1.0 + PlayedClock::kMaxDrift));
    start = predicted + b * error;
    frames = k;
    return true;
}

void PlayedClock::Restart(double stream, double mix)
{
    streamRate = stream > 0.0 && std::isfinite(stream) ? stream : 48000.0;
    mixRate = mix > 0.0 && std::isfinite(mix) ? mix : streamRate;
    dll.Reset(streamRate);
    haveCounter = false;
    locked = false;
    handed = 0;
    streamLocked_.store(false);
}

void PlayedClock::Callback(double now, unsigned frames, int64_t counterAfter)
{
    if (!std::isfinite(now) || frames == 0)
        return;
    const double age = dll.running ? now - dll.started : 0.0;
    double bandwidth = kWideHz;
    if (age > kLockSeconds)
        bandwidth = std::max(kNarrowHz, kWideHz * std::pow(kNarrowHz / kWideHz, (age - kLockSeconds) /
                                                                                    (kNarrowAfter - kLockSeconds)));
    const bool wasRunning = dll.running;
    bool newRequest = dll.Update(now, frames, bandwidth) && wasRunning;
    if (newRequest && std::fabs(dll.error) > kRelockError) {
        // Far off the line: the device stalled or came back after a gap, and
        // the old line says nothing of the new timing.
        dll.Reset(streamRate);
        dll.Update(now, frames, bandwidth);
        locked = false;
        newRequest = false;
    }
    // A request is published once the next one begins: only then are all
    // its frames known. Its counter and frames stand at its loop time.
    const bool completed = newRequest && haveCounter;
    const int64_t counterBefore = haveCounter ? lastCounter : counterAfter;
    const int64_t handedBefore = handed;
    const int64_t completedFrom = requestCounter;
    if (newRequest || !haveCounter)
        requestCounter = counterBefore;
    handed += (int64_t)frames;
    haveCounter = true;
    lastCounter = counterAfter;
    if (!completed || now - dll.started < kLockSeconds)
        return; // the last good sample stands meanwhile
    const bool moving = counterBefore != completedFrom;
    ClockSample s;
    s.position = counterBefore;
    s.hostTime = dll.doneStart;
    s.rate = moving ? mixRate / (dll.secPerFrame * streamRate) : 0.0;
    s.deviceFrames = handedBefore;
    s.deviceRate = 1.0 / dll.secPerFrame;
    // A new line, or this one moved (the loop settling, a seek, a start or
    // stop of the counter): readers start over rather than creep towards it.
    const double drift = (double)anchor.position + (s.hostTime - anchor.hostTime) * anchor.rate - (double)s.position;
    const uint64_t epoch = epoch_.load(std::memory_order_relaxed);
    s.epoch = epoch;
    if (!locked || std::fabs(drift) > kRebaseSeconds * mixRate || (anchor.rate == 0.0) != (s.rate == 0.0)) {
        s.epoch = epoch + 1;
        anchor = s;
    }
    locked = true;
    Publish(s);
    streamLocked_.store(true, std::memory_order_release);
}

void PlayedClock::Publish(const ClockSample& s)
{
    const uint32_t q = seq_.load(std::memory_order_relaxed);
    seq_.store(q + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    position_.store(s.position, std::memory_order_relaxed);
    hostTime_.store(s.hostTime, std::memory_order_relaxed);
    rate_.store(s.rate, std::memory_order_relaxed);
    epoch_.store(s.epoch, std::memory_order_relaxed);
    deviceFrames_.store(s.deviceFrames, std::memory_order_relaxed);
    deviceRate_.store(s.deviceRate, std::memory_order_relaxed);
    seq_.store(q + 2, std::memory_order_release);
}

bool PlayedClock::Read(ClockSample* out) const
{
    for (;;) {
        const uint32_t q = seq_.load(std::memory_order_acquire);
        if (q & 1u)
            continue;
        ClockSample s;
        s.position = position_.load(std::memory_order_relaxed);
        s.hostTime = hostTime_.load(std::memory_order_relaxed);
        s.rate = rate_.load(std::memory_order_relaxed);
        s.epoch = epoch_.load(std::memory_order_relaxed);
        s.deviceFrames = deviceFrames_.load(std::memory_order_relaxed);
        s.deviceRate = deviceRate_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) != q)
            continue;
        if (s.epoch == 0)
            return false;
        if (out)
            *out = s;
        return true;
    }
}

bool PlayedClock::CounterAt(double now, double* counter, uint64_t* epoch) const
{
    ClockSample s;
    if (!Read(&s))
        return false;
    if (counter)
        *counter = (double)s.position + (now - s.hostTime) * s.rate;
    if (epoch)
        *epoch = s.epoch;
    return true;
}

bool PlayedClock::DeviceFramesAt(double now, double* frames) const
{
    ClockSample s;
    if (!streamLocked_.load(std::memory_order_acquire) || !Read(&s))
        return false;
    if (frames)
        *frames = (double)s.deviceFrames + (now - s.hostTime) * s.deviceRate;
    return true;
}

} // namespace Platform
