// The first half of the detection: impact, flow, composite energy, shots and
// the adaptive thresholds over the fed rows. The events are
// VideoDetectedEvent.cpp.
#include "picture/VideoAnalyzer.h"

#include "platform/FloatOrder.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>

namespace TraceDetect {

// For an even count this takes the upper middle element: 1, 2, 3, 10 gives median 3, deviations 2,
// 1, 0, 7 and so a MAD of 2. On return the array holds the deviations, so callers pass a copy.
void MedianMad(float* values, size_t count, float& median, float& mad)
{
    median = mad = 0.0f;
    if (count == 0)
        return;
    // A lambda, not the function's address, so the selection inlines it.
    const auto less = [](float a, float b) { return Num::LessNanLast(a, b); };
    float* mid = values + count / 2;
    std::nth_element(values, mid, values + count, less);
    median = *mid;
    for (size_t i = 0; i < count; i++)
        values[i] = std::fabs(values[i] - median);
    std::nth_element(values, mid, values + count, less);
    mad = *mid;
}

float RobustLevel(float* values, size_t count, float k)
{
    float median, mad;
    MedianMad(values, count, median, mad);
    // The factor 1.4826 makes the MAD comparable to a standard deviation for normally distributed
    // values. Median 3, MAD 2 and k = 5 give 17.8.
    return median + k * 1.4826f * mad;
}

std::vector<int32_t> ShotBoundaries(const std::vector<FrameAnalysis>& rows)
{
    const int32_t n = (int32_t)rows.size();
    std::vector<float> h((size_t)n);
    for (int32_t i = 0; i < n; i++)
        h[(size_t)i] = rows[(size_t)i].features[FrameAnalysis::kHistogramDiff];
    // In a quiet movie the MAD is close to 0 and small flickers would pass as cuts; the floor of
    // 0.25 stops that.
    const float cut = std::max(0.25f, RobustLevel(h.data(), h.size(), 5.0f));
    std::vector<int32_t> shots{0};
    int32_t last = 0;
    for (int32_t i = 1; i + 1 < n; i++) {
        const float v = rows[(size_t)i].features[FrameAnalysis::kHistogramDiff];
        // A cut is a local peak, and on a plateau its last row wins. A cut needs three rows since
        // the one before, or since row 0; of two peaks closer than that the first stays, even if
        // it is lower.
        if (v > cut && v >= rows[(size_t)i - 1].features[FrameAnalysis::kHistogramDiff] &&
            v > rows[(size_t)i + 1].features[FrameAnalysis::kHistogramDiff] && i - last > 2) {
            shots.push_back(i);
            last = i;
        }
    }
    shots.push_back(n);
    return shots;
}

void EnergyCurves(std::vector<FrameAnalysis>& rows, float fps, const VideoTrainedModel& model, float* motionScale,
                  float* peakScale)
{
    using FA = FrameAnalysis;
    const int32_t n = (int32_t)rows.size();
    float maxMotion = 0.0f, maxPeak = 0.0f;
    for (const FA& r : rows) {
        maxMotion = std::max(maxMotion, r.features[FA::kMotion]);
        maxPeak = std::max(maxPeak, r.features[FA::kLocalMotionPeak]);
    }
    // Scales the strongest row to 1. A movie that hardly moves keeps scale 1, or its noise would
    // be stretched to full motion.
    const float ms = maxMotion > 0.001f ? 1.0f / maxMotion : 1.0f;
    const float ps = maxPeak > 0.001f ? 1.0f / maxPeak : 1.0f;
    if (motionScale)
        *motionScale = ms;
    if (peakScale)
        *peakScale = ps;

    std::vector<float> raw((size_t)n);
    for (int32_t i = 0; i < n; i++) {
        float* f = rows[(size_t)i].features;
        const float m = f[FA::kMotion] * ms;
        float s = 0.0f;
        // How far the row stands above the mean of its two neighbours: 0.2, 0.5, 0.2 gives 0.3.
        // The first and last rows lack a neighbour and get no spike.
        if (i > 0 && i + 1 < n)
            s = std::max(0.0f, m - (rows[(size_t)i - 1].features[FA::kMotion] * ms +
                                    rows[(size_t)i + 1].features[FA::kMotion] * ms) / 2.0f);
        const float b = 3.0f * std::fabs(f[FA::kBrightnessDelta]);
        const float h = 2.0f * f[FA::kHistogramDiff];
        // A cut lights up the histogram, a flash the brightness, a hit the
        // motion spike; two at once reinforce each other.
        const float impact = std::max(h, std::max(b, 2.0f * s)) + 0.5f * (h * b + s * b + s * h);
        // With h = 0.4, b = 0.3 and s = 0.3 the strongest term is 2 x 0.3 = 0.6 and the products
        // add 0.165, giving 0.765.
        f[FA::kImpact] = std::isnan(impact) ? 0.0f : std::clamp(impact, 0.0f, 1.0f);
        raw[(size_t)i] = m;
    }

    // A quarter of a second to each side: 3 rows at 12 frames a second, so 7 in all. At the ends
    // the window shrinks and the sum is divided by the rows really in it.
    const int32_t half = std::max(1, Num::ClampToInt<int32_t>(fps * 0.25f, 0, 1 << 20));
    for (int32_t i = 0; i < n; i++) {
        const int32_t lo = std::max(0, i - half), hi = std::min(n - 1, i + half);
        float sum = 0.0f;
        for (int32_t j = lo; j <= hi; j++)
            sum += raw[(size_t)j];
        rows[(size_t)i].features[FA::kFlow] = sum / (float)(hi - lo + 1);
    }

    // Kept apart from the rows because the smoothing at the end needs the neighbours' unsmoothed
    // values.
    std::vector<float> c((size_t)n);
    if (model.tm_valid) {
        for (int32_t i = 0; i < n; i++) {
            const float* f = rows[(size_t)i].features;
            c[(size_t)i] = model.tm_w[0] * f[FA::kImpact] + model.tm_w[1] * f[FA::kFlow] +
                           model.tm_w[2] * std::fabs(f[FA::kBrightnessDelta]) +
                           model.tm_w[3] * f[FA::kHistogramDiff] + model.tm_w[4] * f[FA::kMotion] * ms;
        }
        double sum = 0.0;
        for (float v : c)
            sum += v;
        const float mean = n > 0 ? (float)(sum / (double)n) : 0.0f;
        // The factor brings the trained curve to the stored mean level without changing its shape.
        // That matters because Thresholds has absolute floors; a mean near zero or below is left
        // alone.
        if (model.tm_defaultCompositeMean > 0.001f && mean > 0.001f) {
            const float k = model.tm_defaultCompositeMean / mean;
            for (float& v : c)
                v *= k;
        }
    } else {
        for (int32_t i = 0; i < n; i++) {
            const float* f = rows[(size_t)i].features;
            // Motion held in few cells (a hit, an object crossing) counts more
            // than motion spread over the whole picture.
            const float g = 0.3f + 0.7f * f[FA::kForegroundMass];
            // The five weights add up to 1, and g runs from 0.3 for evenly spread motion to 1 for
            // motion in a single cell. It damps the motion terms only, not impact or histogram
            // change.
            c[(size_t)i] = 0.26f * g * f[FA::kFlow] + 0.32f * f[FA::kImpact] + 0.14f * f[FA::kHistogramDiff] +
                           0.13f * g * f[FA::kMotion] * ms + 0.15f * g * f[FA::kLocalMotionPeak] * ps;
        }
    }

    for (int32_t i = 0; i < n; i++) {
        float v;
        if (n == 1)
            v = c[0];
        else if (i == 0)
            v = (c[0] + c[1]) / 2.0f;
        else if (i == n - 1)
            v = (c[(size_t)n - 2] + c[(size_t)n - 1]) / 2.0f;
        else
            v = (c[(size_t)i - 1] + c[(size_t)i] + c[(size_t)i + 1]) / 3.0f;
        rows[(size_t)i].features[FA::kComposite] = v;
    }
}

int32_t ThresholdHalfWidth(float fps, float windowSec)
{
    const int32_t frames = Num::ClampToInt<int32_t>(windowSec * fps, 0, 1 << 20);
    return std::max(2, frames / 2);
}

void Thresholds(std::vector<FrameAnalysis>& rows, const std::vector<int32_t>& shots, float fps, float windowSec)
{
    const int32_t n = (int32_t)rows.size();
    const int32_t half = ThresholdHalfWidth(fps, windowSec);
    std::vector<float> window;
    size_t shot = 0;
    for (int32_t i = 0; i < n; i++) {
        // i only rises, so the shot index never has to go back. The size test keeps shots[shot +
        // 1] valid in the last shot.
        while (shot + 2 < shots.size() && shots[shot + 1] <= i)
            shot++;
        const int32_t start = shots.size() >= 2 ? shots[shot] : 0;
        const int32_t end = shots.size() >= 2 ? shots[shot + 1] - 1 : n - 1;
        // The window stops at the cuts, so a loud shot does not raise the thresholds of a quiet
        // one beside it.
        const int32_t lo = std::max(start, i - half), hi = std::min(end, i + half);
        float* f = rows[(size_t)i].features;
        // Fewer than three rows give no usable spread, so both thresholds take a fixed level.
        if (hi - lo < 2) {
            f[FrameAnalysis::kAdaptiveThr] = f[FrameAnalysis::kAccentThr] = 0.05f;
            continue;
        }
        window.clear();
        for (int32_t j = lo; j <= hi; j++)
            window.push_back(rows[(size_t)j].features[FrameAnalysis::kComposite]);
        float median, mad;
        MedianMad(window.data(), window.size(), median, mad);
        // Median 0.10 and MAD 0.02 give 0.136 here and 0.147 for the accent. The accent has both
        // the larger factor and the larger floor, so it does not fall below the adaptive
        // threshold.
        f[FrameAnalysis::kAdaptiveThr] = std::max(0.006f, median + 1.2f * 1.4826f * mad);
        f[FrameAnalysis::kAccentThr] = std::max(0.012f, median + 1.6f * 1.4826f * mad);
    }
}

} // namespace TraceDetect

void DetectEvents(VideoAnalyzer& a, const VideoAnalysisParams& params)
{
    PictureTrace& t = a.trace;
    const int32_t fed = a.processedFrames.load(std::memory_order_acquire);
    const int32_t n = std::clamp(fed, 0, (int32_t)t.frames.size());
    t.events.clear();
    // Rows made in advance but not fed hold no measures and would pull the medians down. FeedFrame
    // refuses indexes beyond the new end until ResetAnalysis sizes the rows again.
    t.frames.resize((size_t)n);
    if (n >= 5) {
        // Has to come first, as Thresholds reads the composite it writes. Note that energyNorm
        // receives the scale of the local motion peak, motionNorm that of the motion.
        TraceDetect::EnergyCurves(t.frames, t.fps, a.model, &t.motionNorm, &t.energyNorm);
        const std::vector<int32_t> shots = TraceDetect::ShotBoundaries(t.frames);
        TraceDetect::Thresholds(t.frames, shots, t.fps, params.adaptiveWindowSec);
        TraceDetect::BuildEvents(t, shots, params, a.model);
    }
    t.numFrames = n;
    a.analysed.store(true, std::memory_order_release);
}
