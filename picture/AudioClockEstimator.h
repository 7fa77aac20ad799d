#pragma once
// Where the audio device's sample counter stands at any host time. The device
// reports its counter in bursts (one per period) and late by scheduling
// jitter, so the estimate follows the smallest lag (host time at which sample
// 0 would have played) over a short window and fits its drift over longer
// blocks. One per user; no locks, every time is passed in (host seconds).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace picture {

struct AudioClockEstimator {
    struct W {
        double time = 0.0, lag = 0.0, detrended = 0.0;
    };
    struct B {
        double time = 0.0, lag = 0.0;
    };

    // Configuration, the same in every instance.
    double window = 2.0;       // s, span of the minimum window
    double blockSeconds = 1.0; // s, one block of the drift fit
    size_t maxBlocks = 30;
    size_t minBlocks = 8;      // blocks before a slope is fitted
    double maxSlope = 5e-4;    // 500 ppm
    double warmup = 0.25;      // s, offset follows the window minimum directly
    double slewRate = 5e-4;    // s per s the offset may move afterwards
    double settleTime = 0.25;  // s
    double rate = 48000.0;     // counter's nominal samples per second

    bool seen = false;
    bool started = false;
    int64_t lastSamples = 0;
    double startTime = 0.0;
    double refTime = 0.0;
    double lastTime = 0.0;
    double lastUpdate = 0.0;
    double offset = 0.0;
    double slope = 0.0;
    std::deque<W> minWindow;
    std::vector<B> blocks;
    double blockStart = 0.0;
    double blockMin = 1e300;
    double blockMinTime = 0.0;

    // Forgets everything; rate <= 0 (or not a number) means 48000.
    void Reset(double sampleRate);
    // One reading: counter c at host time t. Repeated counter values teach
    // nothing and are ignored.
    void Observe(double t, int64_t c);
    void PushBlock(double time, double lag);

    double SamplesAt(double t) const { return (t - (offset + slope * (t - refTime))) * rate; }
    double RateEstimate() const { return (1.0 - slope) * rate; }
    bool Settled(double t) const { return started && t - startTime >= settleTime; }
    double Age(double t) const { return t - lastTime; }

private:
    void AppendToWindow(const W& w);
};

} // namespace picture
