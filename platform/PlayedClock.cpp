#include "platform/PlayedClock.h"

#include <algorithm>
#include <cmath>

namespace Platform {

void CallbackDll::Reset(double rate)
{
    nominal = rate > 0.0 && std::isfinite(rate) ? 1.0 / rate : 1.0 / 48000.0;
    secPerFrame = nominal;
    running = false;
    error = suspect = 0.0;
    held = 0;
    stepped = false;
}

bool CallbackDll::Update(double now, unsigned n, double bandwidth, double stepSeconds)
{
    const double k = (double)std::max(n, 1u);
    if (!running) {
        running = true;
        started = start = requestAt = lastCall = now;
        frames = lastFrames = k;
        secPerFrame = nominal;
        error = suspect = 0.0;
        held = 0;
        stepped = false;
        count = 0;
        return true;
    }
    // Part of the current request while it comes well before the frames
    // handed over so far have played: a thread a little late does not split
    // it (one far late is held, below, and not confirmed). A device that
    // asks once per period is a request each time; a stream's first request
    // fills the whole queue and may last longer than the server takes to
    // ask again.
    const bool sameRequest = now - lastCall < 0.25 * lastFrames * nominal ||
                             now - requestAt < std::min(0.5 * frames * nominal, kSplitSeconds);
    lastCall = now;
    lastFrames = k;
    if (sameRequest) {
        frames += k;
        return false;
    }
    requestAt = now;
    doneFrames = frames;
    frames = k;
    const double predicted = start + doneFrames * secPerFrame;
    error = now - predicted;
    stepped = false;
    if (count == 0) {
        // The first request filled the device's whole queue: when the next
        // one comes says nothing of the pace, only where the line starts.
        error = 0.0;
        started = start = now;
        count = 1;
        return true;
    }
    if (std::fabs(error) > stepSeconds) {
        // Confirmed when the next request is as far off in the same way: the
        // device's timing moved, and the rate it kept is still good. A device
        // that is never twice alike is taken as it comes before long.
        if ((held > 0 && std::fabs(error - suspect) < 0.5 * stepSeconds) || held >= kMaxHeld) {
            start = now;
            suspect = 0.0;
            held = 0;
            stepped = true;
        } else {
            start = predicted;
            suspect = error;
            held++;
        }
        return true;
    }
    suspect = 0.0;
    held = 0;
    // The loop's gains for the last request's length; past 0.5 rad per
    // period a second-order loop rings, so long requests get the largest
    // safe gain. Until the loop has seen enough requests for its bandwidth
    // the phase is the mean of all their distances, and the rate starts
    // at nominal: a real device is far closer to it than a few requests
    // of a blocky pattern tell.
    const double w = std::min(2.0 * M_PI * bandwidth * doneFrames * nominal, 0.5);
    const double b = std::max(std::sqrt(2.0) * w, 1.0 / (double)++count), c = w * w;
    secPerFrame += c * error / doneFrames;
    secPerFrame = std::clamp(secPerFrame, nominal * (1.0 - PlayedClock::kMaxDrift),
                             nominal * (1.0 + PlayedClock::kMaxDrift));
    start = predicted + b * error;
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
    lockRequests = 0;
    streamLocked_.store(false);
}

void PlayedClock::Callback(double now, unsigned frames, int64_t counterAfter)
{
    if (!std::isfinite(now) || frames == 0)
        return;
    const double bandwidth = kBandwidthHz;
    const bool wasRunning = dll.running;
    bool newRequest = dll.Update(now, frames, bandwidth, kStepSeconds) && wasRunning;
    if (newRequest && std::fabs(dll.error) > kRelockError) {
        // Far off the line: the device stalled or came back after a gap, and
        // the old line says nothing of the new timing.
        dll.Reset(streamRate);
        dll.Update(now, frames, bandwidth, kStepSeconds);
        locked = false;
        lockRequests = 0;
        newRequest = false;
    }
    // A request is published once the next one begins: only then are all
    // its frames known.
    const bool completed = newRequest && haveCounter;
    const int64_t counterBefore = haveCounter ? lastCounter : counterAfter;
    const int64_t handedBefore = handed;
    const int64_t completedFrom = requestCounter;
    if (newRequest || !haveCounter)
        requestCounter = counterBefore;
    handed += (int64_t)frames;
    haveCounter = true;
    lastCounter = counterAfter;
    if (!completed)
        return;
    if (!locked && lockRequests < kLockRequests)
        lockFrames[lockRequests++] = dll.doneFrames;
    if (now - dll.started < kLockSeconds)
        return; // the last good sample stands meanwhile
    if (!locked)
        lead = LockLead();
    // The line stands where the counter will be once a request of the
    // stream's usual length is handed over: at the end of each buffer for a
    // device that asks once per period.
    const bool moving = counterBefore != completedFrom;
    const double device = (double)handedBefore + lead;
    ClockSample s;
    s.position = counterBefore + (moving ? (int64_t)std::llround(lead * mixRate / streamRate) : 0);
    s.deviceFrames = (int64_t)std::llround(device);
    const double loopTime = dll.start + ((double)s.deviceFrames - device) * dll.secPerFrame;
    // The published line carries on from the last sample and closes on the
    // loop's slowly: the loop itself still moves by a millisecond or so as
    // the requests' pattern comes round, which readers would take for jumps.
    // It takes the loop's at once for a new stream, a step, a loop gone far
    // from it, and while it settles.
    double secPerFrame = dll.secPerFrame;
    s.hostTime = loopTime;
    bool newLine = !locked || dll.stepped;
    if (!newLine) {
        const double lineTime = last.hostTime + (double)(s.deviceFrames - last.deviceFrames) * lastSecPerFrame;
        const double behind = lineTime - loopTime;
        newLine = std::fabs(behind) > kMaxLag ||
                  (now - lockedAt < kSettleSeconds && std::fabs(behind) > kRebaseSeconds);
        if (!newLine) {
            s.hostTime = lineTime;
            secPerFrame *= 1.0 - std::clamp(behind / kFollowSeconds, -kMaxSlew, kMaxSlew);
        }
    }
    s.rate = moving ? mixRate / (secPerFrame * streamRate) : 0.0;
    s.deviceRate = 1.0 / secPerFrame;
    // Readers start over on a new line, and when the counter left the old
    // one: a seek, a start or stop of the transport.
    const double expected = (double)last.position + (s.hostTime - last.hostTime) * last.rate;
    const bool rebase = newLine || (last.rate == 0.0) != !moving ||
                        std::fabs(expected - (double)s.position) > kRebaseSeconds * mixRate;
    const uint64_t epoch = epoch_.load(std::memory_order_relaxed);
    s.epoch = rebase ? epoch + 1 : epoch;
    if (!locked)
        lockedAt = now;
    locked = true;
    last = s;
    lastSecPerFrame = secPerFrame;
    if (newLine)
        lines_.fetch_add(1, std::memory_order_relaxed);
    Publish(s);
    streamLocked_.store(true, std::memory_order_release);
}

double PlayedClock::LockLead() const
{
    // The first request fills the device's whole queue; the others show
    // the pattern, whose lower median is its usual request.
    const int from = lockRequests > 1 ? 1 : 0, n = lockRequests - from;
    if (n <= 0)
        return dll.doneFrames;
    double v[kLockRequests];
    std::copy(lockFrames + from, lockFrames + lockRequests, v);
    std::nth_element(v, v + (n - 1) / 2, v + n);
    return v[(n - 1) / 2];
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
