#include "picture/VideoAnalyzer.h"

#include "model/UIState.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>

VideoAnalyzer TraceAnalyzer() { return VideoAnalyzer{ui.optical, ui.opticalValid, ui.traceFramesRead}; }

void EmptyAnalysis(VideoAnalyzer& a)
{
    a.analysed.store(false, std::memory_order_release);
    a.trace.frames.clear();
    a.trace.events.clear();
    a.trace.numFrames = 0;
    a.trace.maxCompositeEnergy = 0.0f;
    a.trace.energyNorm = 1.0f;
    a.trace.motionNorm = 1.0f;
    a.processedFrames.store(0, std::memory_order_release);
}

size_t AnalysisRowsFor(float duration, float rate)
{
    const double kMaxSeconds = 48.0 * 3600.0;
    if (!(duration > 0.0f) || !(rate > 0.0f))
        return 2;
    const double rows = std::floor(std::min((double)duration, kMaxSeconds) * std::min((double)rate, 240.0));
    return Num::ToSize(rows) + 2;
}

void ResetAnalysis(VideoAnalyzer& a, float duration, float rate)
{
    EmptyAnalysis(a);
    a.trace.duration = std::isfinite(duration) ? std::max(duration, 0.0f) : 0.0f;
    a.trace.fps = rate;
    a.trace.frames.resize(AnalysisRowsFor(duration, rate));
}

void DetectEvents(VideoAnalyzer& a)
{
    const int32_t read = a.processedFrames.load(std::memory_order_acquire);
    a.trace.numFrames = std::clamp(read, 0, (int32_t)a.trace.frames.size());
    a.analysed.store(true, std::memory_order_release);
}
