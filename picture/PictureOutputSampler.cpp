// The sampler: where the audio is at any host time, from the mixer's sample
// counter read every millisecond.
#include "picture/PictureOutputEngine.h"
#include "picture/PictureOutputPresenter.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace pe {

bool SamplerPass(SamplerLocals& l, double now)
{
    State& s = S();
    uint64_t generation;
    bool playing;
    int32_t sampleRate;
    {
        std::lock_guard<std::mutex> lock(s.transportLock);
        if (!s.transportValid)
            return false;
        generation = s.transport.generation;
        playing = s.transport.playing;
        sampleRate = s.transport.sampleRate;
    }
    const std::atomic<int64_t>* clock = s.clock;
    if (!clock)
        return false;
    int64_t c = clock->load(std::memory_order_acquire);
    // The device's line where it has one: the raw counter moves in the
    // device's bursts, which the estimator would take for jumps.
    uint64_t epoch = 0;
    double smooth = 0.0;
    const Platform::PlayedClock* played = s.played.load(std::memory_order_relaxed);
    if (played && played->CounterAt(now, &smooth, &epoch) && std::isfinite(smooth))
        c = (int64_t)std::llround(smooth);

    const double nominal = sampleRate > 0 ? (double)sampleRate : 48000.0;
    picture::AudioClockEstimator& e = l.estimator;
    if (generation != l.lastGeneration || nominal != l.lastRate || playing != l.lastPlaying || epoch != l.lastEpoch) {
        e.Reset(nominal);
        l.lastGeneration = generation;
        l.lastRate = nominal;
        l.lastPlaying = playing;
        l.lastEpoch = epoch;
    }

    ClockSample sample;
    if (playing) {
        // More than a quarter second off the estimate: a seek while playing,
        // or a device that restarted its counter. Start over.
        if (e.started && std::fabs(e.SamplesAt(now) - (double)c) > l.lastRate / 4.0)
            e.Reset(l.lastRate);
        e.Observe(now, c);
        sample.hostTime = now;
        sample.rate = e.RateEstimate();
        if (e.started) {
            sample.valid = true;
            sample.settled = e.Settled(now);
            sample.position = e.SamplesAt(now);
            sample.age = now - e.lastTime;
        } else {
            sample.position = (double)e.lastSamples;
            sample.age = 1e9;
        }
    }
    sample.generation = l.lastGeneration;
    std::lock_guard<std::mutex> lock(s.clockLock);
    s.clockSample = sample;
    return true;
}

void SamplerMain()
{
    State& s = S();
    SamplerLocals l;
    while (!s.samplerThread.Cancelled()) {
        SamplerPass(l, HostSec());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace pe
