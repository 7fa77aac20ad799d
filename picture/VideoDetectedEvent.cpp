// The second half of the detection: events picked from the composite energy
// in up to four peeling passes (each pass carves its events out of a working
// copy so the next, with looser spacing, finds the weaker ones beside them),
// long events from a slower envelope, then layers, merged runs, shot index,
// salience and slice height.
#include "picture/VideoAnalyzer.h"

#include "platform/FloatOrder.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace {

using FA = FrameAnalysis;

struct VdePeak {
    int32_t row = 0;
    float value = 0.0f;
    float prominence = 0.0f;
    float width = 0.0f; // s
};

// What every pass reads: the rows, their rate and the settings.
struct VdeContext {
    std::vector<FrameAnalysis>& rows;
    int32_t n;
    float fps, dt, duration;
    const VideoAnalysisParams& params;
    const VideoTrainedModel& model;
};

inline float VdeAt(const VdeContext& x, int32_t i, int k) { return x.rows[(size_t)i].features[k]; }
inline float VdeTime(const VdeContext& x, int32_t i) { return VdeAt(x, i, FA::kTime); }

// The row a time falls on.
inline int32_t VdeRowOf(const VdeContext& x, float time)
{
    return Num::ClampToInt<int32_t>(std::floor(x.fps * time), 0, x.n - 1);
}

inline float VdeClampOr(float v, float lo, float hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

VideoDetectedEvent VdeFreshEvent()
{
    VideoDetectedEvent e;
    e.time = e.confidence = e.suggestedDuration = e.intensity = e.suggestedGain = 0.0f;
    e.suggestedSyncOffset = e.suggestedWeightCenter = e.suggestedSpread = 0.0f;
    e.type = e.tier = e.suggestedShape = e.peelLayer = 0;
    e.hasIntensityCurve = false;
    e.intensityCurve.fill(0.0f);
    e.accepted = true;
    e.traceLayer = false;
    e.shotIndex = -1;
    e.depthSalience = e.sliceHeight = 0.0f;
    e.visForeground = e.visPanX = e.visSpread = e.visCameraMotion = e.visBrightness = 0.0f;
    return e;
}

// Prominence (above the higher of the two bases) and the span between the
// nearest rows at or below `drop` x prominence under the peak, for a peak at
// row i of curve c.
float VdeProminence(const std::vector<float>& c, int32_t i)
{
    const int32_t n = (int32_t)c.size();
    const float v = c[(size_t)i];
    float left = v, right = v;
    for (int32_t j = i; j >= 0 && c[(size_t)j] <= v; j--)
        left = std::min(left, c[(size_t)j]);
    for (int32_t j = i; j < n && c[(size_t)j] <= v; j++)
        right = std::min(right, c[(size_t)j]);
    return v - std::max(left, right);
}

// Rows between the nearest rows left and right of i at or below the level
// (L one after the left one, R one before the right one), times dt.
float VdeSpan(const std::vector<float>& c, int32_t i, float level, float dt)
{
    const int32_t n = (int32_t)c.size();
    int32_t left = 0, right = n - 1;
    for (int32_t j = i - 1; j >= 0; j--)
        if (c[(size_t)j] <= level) {
            left = j + 1;
            break;
        }
    for (int32_t j = i + 1; j < n; j++)
        if (c[(size_t)j] <= level) {
            right = j - 1;
            break;
        }
    return (float)(right - left) * dt;
}

float VdeWeightCenter(const VdeContext& x, int32_t i)
{
    float w = 0.7f * VdeAt(x, i, FA::kBrightness) + 0.15f - 0.15f * VdeAt(x, i, FA::kMotion) +
              0.05f * VdeAt(x, i, FA::kColorTemp);
    if (x.model.tm_valid)
        w += x.model.tm_weightBias;
    return VdeClampOr(w, 0.05f, 0.95f);
}

void VdeCurve(const VdeContext& x, VideoDetectedEvent& e)
{
    const float start = std::max(0.0f, e.time - e.suggestedSyncOffset);
    const float end = std::min(start + e.suggestedDuration, x.duration);
    TraceDetect::IntensityCurve(x.rows, x.fps, start, end, e.intensityCurve);
    e.hasIntensityCurve = true;
}

// Orders candidates by prominence (ties by row, so runs repeat) and keeps
// each one that no stronger kept one is too close to. A candidate suppressed
// by a stronger one suppresses nothing itself, so only the kept ones need
// looking at: they are held by row, and a candidate looks at those within
// `reach` rows of its own (tooClose decides exactly), which keeps a long
// noisy trace from costing the square of its candidates.
template <class TooClose>
std::vector<int32_t> VdeSuppress(std::vector<VdePeak>& peaks, int32_t reach, TooClose tooClose)
{
    std::stable_sort(peaks.begin(), peaks.end(), [](const VdePeak& a, const VdePeak& b) {
        return Num::GreaterNanLast(a.prominence, b.prominence);
    });
    std::vector<int32_t> kept;
    std::multimap<int32_t, int32_t> byRow;
    for (size_t a = 0; a < peaks.size(); a++) {
        bool close = false;
        for (auto it = byRow.lower_bound(peaks[a].row - reach); it != byRow.end() && it->first <= peaks[a].row + reach;
             ++it)
            if (tooClose(peaks[(size_t)it->second], peaks[a])) {
                close = true;
                break;
            }
        if (close)
            continue;
        kept.push_back((int32_t)a);
        byRow.emplace(peaks[a].row, (int32_t)a);
    }
    return kept;
}

// One event per surviving peak of the pass's curve.
void VdePeakEvent(const VdeContext& x, const std::vector<float>& c, const VdePeak& pk, int32_t pass, float maxC,
                  float norm, float shortW, std::vector<VideoDetectedEvent>& out)
{
    const int32_t i = pk.row, n = x.n;
    const bool isShort = pk.width < shortW;
    int32_t anchor = i;
    bool snapped = false;
    if (isShort) {
        // A short peak sits on the frame of the hit itself when one is near.
        float best = -1.0f;
        int32_t bestRow = -1;
        for (int32_t j = std::max(1, i - 2); j <= std::min(i + 2, n - 2); j++) {
            const float v = VdeAt(x, j, FA::kImpact);
            if (v >= VdeAt(x, j - 1, FA::kImpact) && v > VdeAt(x, j + 1, FA::kImpact) && v > best) {
                best = v;
                bestRow = j;
            }
        }
        if (bestRow >= 0 && best > 0.05f) {
            anchor = bestRow;
            snapped = true;
        }
    }
    VideoDetectedEvent e = VdeFreshEvent();
    e.time = VdeTime(x, anchor);
    if (anchor >= 1 && anchor <= n - 2) {
        const float ym = snapped ? VdeAt(x, anchor - 1, FA::kImpact) : c[(size_t)anchor - 1];
        const float y0 = snapped ? VdeAt(x, anchor, FA::kImpact) : c[(size_t)anchor];
        const float yp = snapped ? VdeAt(x, anchor + 1, FA::kImpact) : c[(size_t)anchor + 1];
        const float den = ym + yp - 2.0f * y0;
        if (std::fabs(den) > 0.000001f)
            e.time += x.dt * VdeClampOr(0.5f * (ym - yp) / den, -1.0f, 1.0f);
    }
    e.type = e.suggestedShape = isShort ? 0 : 1;
    e.peelLayer = pass;
    const float r = pk.prominence / norm;
    e.confidence = r / (1.0f + 0.5f * (float)pass);
    e.intensity = VdeClampOr(pk.value / std::max(maxC, 0.001f) / (1.0f + (float)pass), 0.0f, 1.0f);
    e.suggestedGain = VdeClampOr((0.85f * r + 0.15f) / (1.0f + 0.7f * (float)pass), 0.05f, 1.0f);
    e.suggestedWeightCenter = VdeWeightCenter(x, i);
    e.visForeground = VdeAt(x, i, FA::kForegroundMass);
    e.visPanX = VdeAt(x, i, FA::kPanX);
    e.visSpread = VdeAt(x, i, FA::kSpatialSpread);
    e.visCameraMotion = VdeAt(x, i, FA::kCameraMotion);
    e.visBrightness = VdeAt(x, i, FA::kBrightness);
    const float span = VdeSpan(c, i, pk.value - 0.85f * pk.prominence, x.dt);
    if (isShort) {
        e.suggestedDuration = pass == 0 ? VdeClampOr(span, 0.3f, 2.5f) : VdeClampOr(0.7f * span, 0.2f, 1.5f);
        if (x.model.tm_valid)
            e.suggestedDuration *= x.model.tm_spotDurScale;
    } else {
        e.suggestedDuration = pass == 0 ? VdeClampOr(span, 0.6f, 6.0f) : VdeClampOr(0.7f * span, 0.4f, 4.0f);
        e.suggestedSyncOffset = e.suggestedDuration / 2.0f;
        e.suggestedSpread = VdeClampOr(0.2f * pk.width, 0.1f, 0.5f);
        if (x.model.tm_valid)
            e.suggestedDuration *= x.model.tm_sweepDurScale;
    }
    VdeCurve(x, e);
    out.push_back(e);
}

// Long events from a slower envelope of the pass's curve where no wide event
// already stands. The envelope's window stays inside the row's shot: across
// a cut, the cut's one-row burst would fill every window that reaches it
// with the same energy, a flat top as wide as the window whose peak lands
// on its edge, a long event 0.4 to 0.7 s beside the cut's own.
void VdeEnvelopeEvents(const VdeContext& x, const std::vector<float>& c, int32_t pass, float maxC, float shortW,
                       const std::vector<int32_t>& shotStart, const std::vector<int32_t>& shotEnd,
                       std::vector<VideoDetectedEvent>& events)
{
    const int32_t n = x.n;
    if (n < 11)
        return;
    const int32_t he = std::max(3, Num::ClampToInt<int32_t>(0.75f * x.fps, 0, 1 << 20));
    // A running sum keeps the envelope linear in the rows.
    std::vector<double> prefix((size_t)n + 1, 0.0);
    for (int32_t i = 0; i < n; i++)
        prefix[(size_t)i + 1] = prefix[(size_t)i] + c[(size_t)i];
    std::vector<float> env((size_t)n);
    for (int32_t i = 0; i < n; i++) {
        const int32_t lo = std::max(shotStart[(size_t)i], i - he), hi = std::min(shotEnd[(size_t)i], i + he);
        env[(size_t)i] = (float)((prefix[(size_t)hi + 1] - prefix[(size_t)lo]) / (double)(hi - lo + 1));
    }
    const float least = 2.0f * std::max(0.02f * maxC, 0.0001f);
    std::vector<VdePeak> peaks;
    for (int32_t i = 5; i <= n - 6; i++) {
        const float v = env[(size_t)i];
        if (!(v >= least))
            continue;
        bool top = true;
        for (int32_t j = i - 5; j <= i + 5 && top; j++)
            top = v + 0.0005f >= env[(size_t)j];
        if (!top)
            continue;
        const float prom = VdeProminence(env, i);
        peaks.push_back(VdePeak{i, v, prom, VdeSpan(env, i, v - 0.5f * prom, x.dt)});
    }
    const float apart = pass == 0 ? 1.0f : 0.5f;
    const float leastDur = pass == 0 ? 0.8f : 0.4f;
    float widest = 0.0f;
    for (const VdePeak& pk : peaks)
        widest = std::max(widest, pk.width);
    const int32_t reach = Num::ClampToInt<int32_t>(std::max(apart, 0.5f * widest) / x.dt + 1.0f, 1, n);
    const std::vector<int32_t> kept = VdeSuppress(peaks, reach, [&](const VdePeak& a, const VdePeak& b) {
        return (float)std::abs(a.row - b.row) * x.dt < std::max(apart, 0.5f * std::max(a.width, b.width));
    });
    std::vector<int32_t> wide;
    float norm = 0.0f;
    for (int32_t k : kept)
        if (peaks[(size_t)k].width >= shortW) {
            wide.push_back(k);
            norm = std::max(norm, peaks[(size_t)k].prominence);
        }
    if (norm < 0.001f)
        norm = 1.0f;
    // The wide events by time, with the farthest any of them reaches, so a
    // peak looks only at those near it.
    std::multimap<float, size_t> wideEvents;
    float farthest = 0.5f;
    auto addWide = [&](size_t k) {
        wideEvents.emplace(events[k].time, k);
        farthest = std::max(farthest, 0.3f * events[k].suggestedDuration);
    };
    for (size_t k = 0; k < events.size(); k++)
        if (events[k].type == 1)
            addWide(k);
    for (int32_t k : wide) {
        const VdePeak& pk = peaks[(size_t)k];
        const float t = VdeTime(x, pk.row);
        bool covered = false;
        for (auto it = wideEvents.lower_bound(t - farthest - 0.001f);
             it != wideEvents.end() && it->first <= t + farthest + 0.001f && !covered; ++it) {
            const VideoDetectedEvent& o = events[it->second];
            covered = std::fabs(o.time - t) < std::max(0.5f, 0.3f * o.suggestedDuration);
        }
        if (covered)
            continue;
        VideoDetectedEvent e = VdeFreshEvent();
        e.time = t;
        e.type = e.suggestedShape = 1;
        e.peelLayer = pass;
        e.suggestedDuration = VdeClampOr(1.1f * pk.width, leastDur, 8.0f);
        if (x.model.tm_valid)
            e.suggestedDuration *= x.model.tm_sweepDurScale;
        e.suggestedSyncOffset = e.suggestedDuration / 2.0f;
        e.confidence = (pk.prominence / norm) / (1.0f + 0.5f * (float)pass);
        e.intensity = VdeClampOr(pk.value / std::max(maxC, 0.001f) / (1.0f + (float)pass), 0.0f, 1.0f);
        e.suggestedGain = VdeClampOr((0.8f * e.confidence + 0.2f) / (1.0f + 0.7f * (float)pass), 0.05f, 1.0f);
        e.suggestedWeightCenter = VdeWeightCenter(x, pk.row);
        e.suggestedSpread = VdeClampOr(0.08f * e.suggestedDuration, 0.1f, 0.5f);
        VdeCurve(x, e);
        events.push_back(e);
        addWide(events.size() - 1);
    }
}

// Drops the pass's new events (from `first` on) that an earlier pass already
// holds within `base`, then the weaker of any two new ones closer than `sep`.
void VdeCleanUp(std::vector<VideoDetectedEvent>& events, size_t first, int32_t pass, float base, float sep)
{
    const size_t count = events.size() - first;
    std::vector<uint8_t> gone(count, 0);
    // Each test looks only at events near in time (sorted copies of the
    // times; the exact test decides), so many events do not cost the square.
    auto near = [](const std::vector<std::pair<float, size_t>>& sorted, float t, float r, auto&& each) {
        auto it = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(t - r - 0.001f, (size_t)0));
        for (; it != sorted.end() && it->first <= t + r + 0.001f; ++it)
            if (std::fabs(it->first - t) < r && each(it->second))
                return;
    };
    if (pass >= 1) {
        std::vector<std::pair<float, size_t>> earlier;
        for (size_t o = 0; o < first; o++)
            earlier.emplace_back(events[o].time, o);
        std::sort(earlier.begin(), earlier.end());
        for (size_t k = count; k-- > 0;)
            near(earlier, events[first + k].time, base, [&](size_t) { return gone[k] = 1; });
    }
    std::vector<std::pair<float, size_t>> byTime;
    for (size_t k = 0; k < count; k++)
        byTime.emplace_back(events[first + k].time, k);
    std::sort(byTime.begin(), byTime.end());
    std::vector<size_t> later;
    for (size_t i = 0; i < count; i++) {
        if (gone[i])
            continue;
        later.clear();
        near(byTime, events[first + i].time, sep, [&](size_t j) {
            if (j > i)
                later.push_back(j);
            return false;
        });
        std::sort(later.begin(), later.end());
        for (size_t j : later) {
            if (gone[i])
                break;
            if (gone[j])
                continue;
            const VideoDetectedEvent &a = events[first + i], &b = events[first + j];
            gone[b.intensity <= a.intensity ? j : i] = 1;
        }
    }
    size_t to = first;
    for (size_t k = 0; k < count; k++)
        if (!gone[k]) {
            if (to != first + k)
                events[to] = events[first + k];
            to++;
        }
    events.resize(to);
}

// Recomputes the adaptive threshold of every row over its shot-bounded window
// from the carved curve, a little higher than the first pass's.
void VdePassThresholds(VdeContext& x, const std::vector<int32_t>& shotStart, const std::vector<int32_t>& shotEnd,
                       int32_t half)
{
    std::vector<float> window;
    for (int32_t i = 0; i < x.n; i++) {
        const int32_t lo = std::max(shotStart[(size_t)i], i - half), hi = std::min(shotEnd[(size_t)i], i + half);
        float& thr = x.rows[(size_t)i].features[FA::kAdaptiveThr];
        if (hi - lo < 2) {
            thr = 0.05f;
            continue;
        }
        window.clear();
        for (int32_t j = lo; j <= hi; j++)
            window.push_back(VdeAt(x, j, FA::kComposite));
        thr = std::max(0.006f, TraceDetect::RobustLevel(window.data(), window.size(), 1.35f));
    }
}

// Orders the events by time, equal times keeping their order. Sorted by
// index and copied once: events are large to move about.
void VdeSortByTime(std::vector<VideoDetectedEvent>& events)
{
    std::vector<size_t> order(events.size());
    std::iota(order.begin(), order.end(), (size_t)0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return Num::LessNanLast(events[a].time, events[b].time); });
    bool sorted = true;
    for (size_t k = 0; k < order.size() && sorted; k++)
        sorted = order[k] == k;
    if (sorted)
        return;
    std::vector<VideoDetectedEvent> out;
    out.reserve(events.size());
    for (size_t k : order)
        out.push_back(events[k]);
    events.swap(out);
}

} // namespace

namespace TraceDetect {

void MergeRuns(PictureTrace& trace)
{
    std::vector<VideoDetectedEvent>& events = trace.events;
    const VideoAnalysisParams params;
    const VideoTrainedModel model;
    const VdeContext x{trace.frames, (int32_t)trace.frames.size(), trace.fps, 1.0f / std::max(trace.fps, 1.0f),
                       trace.duration, params, model};
    VdeSortByTime(events);
    std::vector<uint8_t> gone(events.size(), 0);
    size_t a = 0;
    while (a < events.size()) {
        size_t b = a;
        while (b + 1 < events.size() && events[b + 1].type == events[a].type &&
               events[b + 1].time - events[b].time <= 1.2f)
            b++;
        const size_t count = b - a + 1;
        if (count >= 5) {
            const float u = (events[b].time - events[a].time) / (float)(count - 1);
            float devSq = 0.0f, mean = 0.0f;
            for (size_t k = a; k < b; k++) {
                const float d = (events[k + 1].time - events[k].time) - u;
                devSq += d * d;
            }
            for (size_t k = a; k <= b; k++)
                mean += events[k].intensity;
            mean /= (float)count;
            float spreadSq = 0.0f;
            std::vector<float> levels;
            for (size_t k = a; k <= b; k++) {
                spreadSq += (events[k].intensity - mean) * (events[k].intensity - mean);
                levels.push_back(events[k].intensity);
            }
            const float dev = std::sqrt(devSq / (float)(count - 1));
            const float spread = std::sqrt(spreadSq / (float)count);
            bool merge = u > 0.0001f && dev / u <= 0.22f && mean > 0.0001f && spread / mean <= 0.5f;
            if (merge) {
                std::nth_element(levels.begin(), levels.begin() + (ptrdiff_t)(count / 2), levels.end(),
                                 Num::LessNanLast<float>);
                const float median = levels[count / 2];
                const float largest = *std::max_element(levels.begin(), levels.end(), Num::LessNanLast<float>);
                // One hit far above the others is a hit of its own, not a rhythm.
                merge = !(median > 0.0001f && largest > 1.6f * median);
            }
            if (merge) {
                size_t keep = a;
                for (size_t k = a + 1; k <= b; k++)
                    if (events[k].intensity > events[keep].intensity)
                        keep = k;
                VideoDetectedEvent& e = events[keep];
                e.type = e.suggestedShape = 1;
                e.tier = 1;
                e.suggestedDuration = std::max(u, events[b].time - events[a].time);
                e.suggestedSyncOffset = VdeClampOr(e.time - events[a].time, 0.0f, e.suggestedDuration);
                if (std::isnan(e.time - events[a].time))
                    e.suggestedSyncOffset = 0.0f;
                VdeCurve(x, e);
                for (size_t k = a; k <= b; k++)
                    if (k != keep)
                        gone[k] = 1;
            }
        }
        a = b + 1;
    }
    size_t to = 0;
    for (size_t k = 0; k < events.size(); k++)
        if (!gone[k])
            events[to++] = events[k];
    events.resize(to);
    VdeSortByTime(events);
}

} // namespace TraceDetect

namespace {

// Rank-based salience within each layer: foreground by strength against the
// whole movie and against its own shot, background by intensity.
void VdeSalience(std::vector<VideoDetectedEvent>& events, size_t shotCount)
{
    std::vector<int32_t> fg, bg;
    for (size_t k = 0; k < events.size(); k++)
        (events[k].traceLayer ? bg : fg).push_back((int32_t)k);
    auto strength = [&](int32_t k) {
        return 0.6f * events[(size_t)k].intensity + 0.4f * events[(size_t)k].confidence;
    };
    std::vector<float> shotS(std::max<size_t>(shotCount, 1), 0.0f);
    float allS = 0.0f;
    for (int32_t k : fg) {
        const size_t shot = std::min((size_t)std::max(0, events[(size_t)k].shotIndex), shotS.size() - 1);
        shotS[shot] = std::max(shotS[shot], strength(k));
        allS = std::max(allS, strength(k));
    }
    if (allS < 0.00001f)
        allS = 1.0f;
    std::vector<float> score(events.size(), 0.0f);
    for (int32_t k : fg) {
        const size_t shot = std::min((size_t)std::max(0, events[(size_t)k].shotIndex), shotS.size() - 1);
        const float s = strength(k);
        score[(size_t)k] = 0.5f * s / allS + (shotS[shot] > 0.00001f ? 0.5f * s / shotS[shot] : 0.5f);
    }
    for (int32_t k : bg)
        score[(size_t)k] = events[(size_t)k].intensity;
    auto rank = [&](std::vector<int32_t>& group, float low) {
        std::stable_sort(group.begin(), group.end(), [&](int32_t p, int32_t q) {
            return Num::GreaterNanLast(score[(size_t)p], score[(size_t)q]);
        });
        for (size_t r = 0; r < group.size(); r++) {
            const float top = group.size() == 1 ? 1.0f : 1.0f - (float)r / (float)(group.size() - 1);
            events[(size_t)group[r]].depthSalience = group.size() == 1 ? 1.0f : low + (1.0f - low) * top;
        }
    };
    rank(fg, 0.0f);
    rank(bg, 0.1f);
}

} // namespace

namespace TraceDetect {

void IntensityCurve(const std::vector<FrameAnalysis>& rows, float fps, float start, float end, Curve& out)
{
    const int32_t n = (int32_t)rows.size();
    if (n == 0) {
        out.fill(0.5f);
        return;
    }
    float mn = INFINITY, mx = -INFINITY;
    for (int k = 0; k < kCurvePoints; k++) {
        const float t = start + (end - start) * (float)k / (float)(kCurvePoints - 1);
        const float pos = fps * t;
        const int32_t i0 = Num::ClampToInt<int32_t>(std::floor(pos), 0, n - 1);
        const int32_t i1 = std::min(i0 + 1, n - 1);
        const float f = pos - (float)i0;
        const float v = f * rows[(size_t)i1].features[FA::kComposite] +
                        (1.0f - f) * rows[(size_t)i0].features[FA::kComposite];
        out[(size_t)k] = v;
        mn = std::min(mn, v);
        mx = std::max(mx, v);
    }
    if (!(mx - mn >= 0.001f)) {
        out.fill(0.5f);
        return;
    }
    for (float& v : out)
        v = VdeClampOr((v - mn) / (mx - mn), 0.0f, 1.0f);
}

void BuildEvents(PictureTrace& trace, const std::vector<int32_t>& shots, const VideoAnalysisParams& params,
                 const VideoTrainedModel& model)
{
    std::vector<FrameAnalysis>& rows = trace.frames;
    std::vector<VideoDetectedEvent>& events = trace.events;
    events.clear();
    const int32_t n = (int32_t)rows.size();
    if (n == 0) {
        trace.maxCompositeEnergy = 1.0f;
        return;
    }
    VdeContext x{rows, n, trace.fps, 1.0f / std::max(trace.fps, 1.0f), trace.duration, params, model};
    if (std::isnan(x.dt))
        x.dt = 1.0f;

    std::vector<int32_t> shotStart((size_t)n, 0), shotEnd((size_t)n, n - 1);
    for (size_t k = 0; k + 1 < shots.size(); k++)
        for (int32_t i = std::max(0, shots[k]); i < std::min(n, shots[k + 1]); i++) {
            shotStart[(size_t)i] = shots[k];
            shotEnd[(size_t)i] = shots[k + 1] - 1;
        }
    const int32_t half = ThresholdHalfWidth(x.fps, params.adaptiveWindowSec);

    std::vector<float> origC((size_t)n), origThr((size_t)n);
    float largest = 0.0f;
    for (int32_t i = 0; i < n; i++) {
        origC[(size_t)i] = VdeAt(x, i, FA::kComposite);
        origThr[(size_t)i] = VdeAt(x, i, FA::kAdaptiveThr);
        largest = std::max(largest, origC[(size_t)i]);
    }
    const float floorF = largest >= 0.000001f ? 0.06f * largest : 0.06f;
    std::vector<float> work = origC, c((size_t)n);
    // Events are large; growing the list once up front spares copying and
    // first-touching it pass after pass (a busy picture gives one per 8 rows).
    events.reserve((size_t)n / 8 + 16);
    const float base = std::max(3.0f * x.dt, model.tm_valid ? model.tm_minGap : params.minEventGap);

    for (int32_t pass = 0; pass < 4; pass++) {
        if (pass >= 1) {
            float top = 0.0f;
            for (float v : work)
                top = std::max(top, v);
            if (top < floorF)
                break;
            for (int32_t i = 0; i < n; i++)
                rows[(size_t)i].features[FA::kComposite] = std::max(0.0f, work[(size_t)i]);
            VdePassThresholds(x, shotStart, shotEnd, half);
        }
        for (int32_t i = 0; i < n; i++)
            c[(size_t)i] = VdeAt(x, i, FA::kComposite);
        const float gap = pass == 0 ? base : base * 0.5f / (float)pass;
        const float sep = std::max(2.0f * x.dt, gap);
        const float shortW = pass == 0 ? 0.5f : 0.3f;
        float maxC = 0.0f;
        for (float v : c)
            maxC = std::max(maxC, v);

        std::vector<VdePeak> peaks;
        for (int32_t i = 1; i + 1 < n; i++) {
            const float v = c[(size_t)i];
            if (!(v > c[(size_t)i - 1] && v >= c[(size_t)i + 1]))
                continue;
            const float thr = std::max(0.006f * maxC, VdeAt(x, i, FA::kAdaptiveThr)) *
                              (1.0f - 0.35f * VdeAt(x, i, FA::kForegroundMass));
            float low = v;
            for (int32_t j = std::max(0, i - 3); j <= std::min(n - 1, i + 3); j++)
                low = std::min(low, c[(size_t)j]);
            if (!(v > thr || v - low > 0.08f * maxC))
                continue;
            const float prom = VdeProminence(c, i);
            peaks.push_back(VdePeak{i, v, prom, VdeSpan(c, i, v - 0.5f * prom, x.dt)});
        }
        // Rows sit one dt apart in time; the margin covers rounding.
        const int32_t reach = Num::ClampToInt<int32_t>(sep * x.fps + 2.0f, 2, n);
        std::vector<int32_t> kept = VdeSuppress(peaks, reach, [&](const VdePeak& a, const VdePeak& b) {
            return std::fabs(VdeTime(x, a.row) - VdeTime(x, b.row)) < sep;
        });
        std::sort(kept.begin(), kept.end(), [&](int32_t p, int32_t q) { return peaks[(size_t)p].row < peaks[(size_t)q].row; });
        float norm = 0.0f;
        for (int32_t k : kept)
            norm = std::max(norm, peaks[(size_t)k].prominence);
        if (norm < 0.001f)
            norm = 1.0f;

        const size_t first = events.size();
        for (int32_t k : kept)
            VdePeakEvent(x, c, peaks[(size_t)k], pass, maxC, norm, shortW, events);
        VdeEnvelopeEvents(x, c, pass, maxC, shortW, shotStart, shotEnd, events);
        VdeCleanUp(events, first, pass, base, sep);
        if ((pass >= 1 && events.size() == first) || pass == 3)
            break;

        // Carve this pass's events out so the next pass sees what hid beside them.
        for (size_t k = first; k < events.size(); k++) {
            const VideoDetectedEvent& e = events[k];
            const float r = std::max(0.3f, 0.6f * e.suggestedDuration);
            // Only the rows around the event: rows sit one dt apart.
            const int32_t at = VdeRowOf(x, e.time), span = Num::ClampToInt<int32_t>(r * x.fps + 2.0f, 2, n);
            for (int32_t i = std::max(0, at - span); i <= std::min(n - 1, at + span); i++) {
                const float d = std::fabs(VdeTime(x, i) - e.time);
                if (d < r)
                    work[(size_t)i] *= 1.0f - 0.9f * std::exp(-4.5f * (d / r) * (d / r));
            }
        }
        for (float& v : work)
            v = std::max(0.0f, v);
    }

    for (int32_t i = 0; i < n; i++) {
        rows[(size_t)i].features[FA::kComposite] = origC[(size_t)i];
        rows[(size_t)i].features[FA::kAdaptiveThr] = origThr[(size_t)i];
    }
    trace.maxCompositeEnergy = largest < 0.001f ? 1.0f : largest;

    // Layers: an event that barely rises from its surroundings, or stays
    // under the accent level while its shot holds much stronger moments,
    // belongs to the background.
    std::vector<float> shotMax((size_t)n, 0.0f);
    for (size_t k = 0; k + 1 < shots.size(); k++) {
        float m = 0.0f;
        for (int32_t i = std::max(0, shots[k]); i < std::min(n, shots[k + 1]); i++)
            m = std::max(m, origC[(size_t)i]);
        for (int32_t i = std::max(0, shots[k]); i < std::min(n, shots[k + 1]); i++)
            shotMax[(size_t)i] = m;
    }
    const int32_t hw = std::max(2, Num::ClampToInt<int32_t>(0.5f * x.fps, 0, 1 << 20));
    for (VideoDetectedEvent& e : events) {
        if (e.traceLayer)
            continue;
        const int32_t f = VdeRowOf(x, e.time);
        float cmax = -INFINITY, fgMax = -INFINITY, accMin = INFINITY, wmin = INFINITY;
        for (int32_t i = std::max(0, f - 2); i <= std::min(n - 1, f + 2); i++) {
            cmax = std::max(cmax, origC[(size_t)i]);
            fgMax = std::max(fgMax, VdeAt(x, i, FA::kForegroundMass));
            accMin = std::min(accMin, VdeAt(x, i, FA::kAccentThr));
        }
        for (int32_t i = std::max(0, f - hw); i <= std::min(n - 1, f + hw); i++)
            wmin = std::min(wmin, origC[(size_t)i]);
        const bool background = cmax <= 0.000001f ||
                                (cmax < accMin * (1.0f - 0.35f * fgMax) && cmax < 0.35f * shotMax[(size_t)f]) ||
                                (cmax - wmin) / cmax < 0.2f;
        if (background) {
            e.traceLayer = true;
            e.tier = 1;
        }
    }

    MergeRuns(trace);

    for (VideoDetectedEvent& e : events) {
        const int32_t f = VdeRowOf(x, e.time);
        e.shotIndex = 0;
        for (size_t k = 0; k + 1 < shots.size(); k++)
            if (shots[k] <= f && f < shots[k + 1]) {
                e.shotIndex = (int32_t)k;
                break;
            }
        float local = 0.0f;
        for (int32_t i = std::max(0, f - 2); i <= std::min(n - 1, f + 2); i++)
            local = std::max(local, origC[(size_t)i]);
        e.sliceHeight = std::pow(VdeClampOr(local / trace.maxCompositeEnergy, 0.0f, 1.0f), 0.72f);
    }
    VdeSalience(events, shots.size() >= 2 ? shots.size() - 1 : 1);
}

} // namespace TraceDetect
