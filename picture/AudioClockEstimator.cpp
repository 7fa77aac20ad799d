/*
 * Turns paired host times and sample counts into an offset and a slope that map host time to
 * samples. Each changed count yields a lag, which feeds a sliding minimum that steers the offset
 * and a block minimum that feeds a line fit for the slope. Reset comes first when the rate is not
 * 48000.
 */
#include "picture/AudioClockEstimator.h"

#include <algorithm>
#include <cmath>

namespace picture {

// The offset and the reference times keep old values until the first changed count sets them.
void AudioClockEstimator::Reset(double sampleRate)
{
    rate = (sampleRate > 0.0 && std::isfinite(sampleRate)) ? sampleRate : 48000.0;
    seen = false;
    started = false;
    lastSamples = 0;
    minWindow.clear();
    blocks.clear();
    slope = 0.0;
    blockStart = 0.0;
    blockMin = 1e300;
}

// Keeps the window's detrended lags non-decreasing from front to back, so the
// front is always the window's minimum.
void AudioClockEstimator::AppendToWindow(const W& w)
{
    // On a tie the older entry goes, since the newer one stays in the window longer.
    while (!minWindow.empty() && minWindow.back().detrended >= w.detrended)
        minWindow.pop_back();
    minWindow.push_back(w);
}

void AudioClockEstimator::Observe(double t, int64_t c)
{
    // The first count is only a baseline: how long ago it changed is unknown.
    if (!seen) {
        seen = true;
        lastSamples = c;
        return;
    }
    if (c == lastSamples)
        return;
    lastSamples = c;
    // At 48000 Hz, count 48000 seen at t = 10.02 gives lag 9.02.
    const double lag = t - (double)c / rate;
    if (!started) {
        started = true;
        lastUpdate = blockStart = refTime = startTime = t;
        offset = lag;
    }
    lastTime = t;
    if (t - blockStart >= blockSeconds) {
        if (blockMin < 1e299)
            PushBlock(blockMinTime, blockMin);
        blockStart = t;
        blockMin = 1e300;
    }
    if (lag < blockMin) {
        blockMin = lag;
        blockMinTime = t;
    }
    AppendToWindow({t, lag, lag - (t - refTime) * slope});
    while (!minWindow.empty() && minWindow.front().time < t - window)
        minWindow.pop_front();

    const double m = minWindow.front().detrended;
    if (t - startTime < warmup) {
        offset = m;
    } else {
        // Readings 10 ms apart let the offset move at most 5 microseconds.
        const double step = std::max(t - lastUpdate, 0.0) * slewRate;
        offset += std::clamp(m - offset, -step, step);
    }
    lastUpdate = t;
}

void AudioClockEstimator::PushBlock(double time, double lag)
{
    blocks.push_back({time, lag});
    if (blocks.size() > maxBlocks)
        blocks.erase(blocks.begin());
    if (blocks.size() < minBlocks)
        return;
    // Least-squares slope of lag over time; a lag growing 0.1 ms per second gives 1e-4.
    const double n = (double)blocks.size();
    double sx = 0.0, sxx = 0.0, sl = 0.0, sxl = 0.0;
    for (const B& b : blocks) {
        const double x = b.time - refTime;
        sx += x;
        sxx += x * x;
        sl += b.lag;
        sxl += x * b.lag;
    }
    const double D = n * sxx - sx * sx;
    if (!(D > 0.0))
        return;
    const double s = std::clamp((n * sxl - sx * sl) / D, -maxSlope, maxSlope);
    // Keep the lag predicted at the last observation where it was.
    offset += (slope - s) * (lastTime - refTime);
    slope = s;

    // Stored values were detrended with the old slope, so they are recomputed from the raw lags
    // and reordered.
    std::deque<W> old;
    old.swap(minWindow);
    for (W w : old) {
        w.detrended = w.lag - slope * (w.time - refTime);
        AppendToWindow(w);
    }
}

} // namespace picture
