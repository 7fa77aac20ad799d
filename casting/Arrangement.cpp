// Arrangement passes that shape a cast session for listening: silent gaps kept
// silent, crowded passages levelled, room cleared around hero hits, and layers
// that start together spread apart. They also run on the UI thread whenever
// the declutter settings change, so each is linear in the layers (times the
// few heroes or windows a layer covers), and every array sized from a time is
// bounded by the timeline's length.
#include "model/Engine.h"

#include "platform/FloatOrder.h"
#include "platform/NumConv.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kCurve = 32;

bool ValidEvent(const std::vector<SyncEvent>& events, int32_t idx)
{
    return idx >= 0 && idx < (int)events.size();
}

bool HeroBlock(const std::vector<SyncEvent>& events, const ResultBlock& r)
{
    return ValidEvent(events, r.eventIdx) && events[(size_t)r.eventIdx].hero;
}

// A corrupt gain must not turn sums and curves into NaN for every layer it
// shares a window with: a level that is not a finite number counts as silent.
float Level(const ResultBlock& r)
{
    return Num::Finitef(r.layerGain * r.userVolume, 0.0f);
}

float Mean(const float* g, int from, int to)
{
    float sum = 0.0f;
    for (int k = from; k <= to; k++)
        sum += g[k];
    return sum / (float)(to - from + 1);
}

// Moving mean of radius r over the 32 points, the window cut at both ends.
void Smooth(const float* in, int r, float* out)
{
    for (int k = 0; k < kCurve; k++)
        out[k] = Mean(in, std::max(k - r, 0), std::min(k + r, kCurve - 1));
}

bool AnyBelow(const float* g)
{
    for (int k = 0; k < kCurve; k++)
        if (g[k] < 0.99f)
            return true;
    return false;
}

// The latest end of a non-muted block, bounded by the longest span the
// session allows: a corrupt time cannot size the bins.
float LatestEnd(const Engine& e)
{
    float t = 0.0f;
    for (const ResultBlock& r : e.results) {
        if (r.muted)
            continue;
        const float end = r.startTime + r.duration;
        if (end > t)
            t = end;
    }
    return std::min(t, e.MaxSpan());
}

// Duck amount 0..1 at t of a hero hit at h with a ramp of lead seconds.
float Duck(float t, float h, float lead)
{
    if (t <= h - lead || t >= h + 0.5f)
        return 0.0f;
    if (t < h) {
        const float x = (t - (h - lead)) / lead;
        return x * x * (3.0f - 2.0f * x);
    }
    if (t <= h + 0.1f)
        return 1.0f;
    const float x = (t - h - 0.1f) / 0.4f;
    return 1.0f - x * x * (3.0f - 2.0f * x);
}

constexpr int kBands = 5;
constexpr float kBandFactor[kBands] = {1.4f, 0.7f, 0.5f, 1.0f, 1.4f};

// The block's level spread over five bands around its weight.
void BandShares(float weight, float* share)
{
    const float c = (std::isnan(weight) ? 0.0f : weight) * 0.8f + 0.1f;
    float sum = 0.0f;
    for (int b = 0; b < kBands; b++) {
        const float x = 0.1f + 0.2f * (float)b;
        share[b] = 0.97f * std::exp(-16.0f * (x - c) * (x - c)) + 0.03f;
        sum += share[b];
    }
    if (sum > 0.0f)
        for (int b = 0; b < kBands; b++)
            share[b] /= sum;
}

struct WindowInfo {
    float sum[kBands] = {};
    int32_t owner[kBands] = {-1, -1, -1, -1, -1};
    float ownerEnergy[kBands] = {};
    int32_t count = 0;
};

struct StartGroup {
    int32_t event = 0;
    float start = 0.0f;
    std::vector<int32_t> members;
};

} // namespace

void Engine::ProtectSilence()
{
    if (events.empty() || results.empty())
        return;

    struct Interval {
        float start, end;
    };
    std::vector<Interval> spans;
    spans.reserve(events.size());
    for (const SyncEvent& ev : events) {
        const float s = ev.time - ev.syncOffset;
        const float e = s + ev.duration;
        // An event without a finite span sounds nowhere.
        if (std::isfinite(s) && std::isfinite(e))
            spans.push_back({s, e});
    }
    std::sort(spans.begin(), spans.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });

    // Gap starts in time order; a gap runs to the next merged span's start.
    std::vector<float> gaps;
    for (size_t i = 0; i < spans.size();) {
        float end = spans[i].end;
        size_t j = i + 1;
        for (; j < spans.size() && !(spans[j].start > end); j++)
            end = std::max(end, spans[j].end);
        if (j < spans.size() && spans[j].start - end > 0.01f)
            gaps.push_back(end);
        i = j;
    }
    if (gaps.empty())
        return;

    for (ResultBlock& r : results) {
        if (r.muted || !ValidEvent(events, r.eventIdx) || r.procMode == ProcMode::Scatter)
            continue;
        const SyncEvent& ev = events[(size_t)r.eventIdx];
        const float eventEnd = ev.time - ev.syncOffset + ev.duration;
        const float end = r.startTime + r.duration;
        if (!(end > r.startTime))
            continue;
        // The first gap starting inside the block and not before its own
        // event has ended.
        auto a = std::upper_bound(gaps.begin(), gaps.end(), r.startTime);
        auto b = std::isnan(eventEnd) ? gaps.end() : std::lower_bound(gaps.begin(), gaps.end(), eventEnd - 0.01f);
        auto it = std::max(a, b);
        if (it == gaps.end() || !(*it < end))
            continue;
        const float len = *it - r.startTime;
        if (len < 0.05f) {
            r.muted = true;
            continue;
        }
        r.duration = len;
        r.fadeIn = std::min(r.fadeIn, 0.45f * len);
        r.fadeOut = std::min(std::max(r.fadeOut, 0.03f), 0.45f * len);
    }
}

void Engine::NarrativeDensityContour()
{
    if (results.empty())
        return;
    for (ResultBlock& r : results)
        r.hasDensityGain = false;
    const float T = LatestEnd(*this);
    if (!(T > 0.0f))
        return;

    const int n = Num::ToI32(T * 4.0f);
    std::vector<int32_t> count((size_t)n + 1, 0);
    std::vector<float> levels((size_t)n + 1, 0.0f);
    for (const ResultBlock& r : results) {
        if (r.muted || std::isnan(r.startTime) || std::isnan(r.duration))
            continue;
        const int first = std::max(Num::ToI32(r.startTime * 4.0f), 0);
        const int last = std::min(Num::ToI32((r.startTime + r.duration) * 4.0f), n);
        const float level = Level(r);
        for (int b = first; b <= last; b++) {
            count[(size_t)b]++;
            levels[(size_t)b] += level;
        }
    }
    // Mean count over up to nine bins around each, from running sums.
    std::vector<int64_t> running((size_t)n + 2, 0);
    for (int b = 0; b <= n; b++)
        running[(size_t)b + 1] = running[(size_t)b] + count[(size_t)b];
    auto smoothed = [&](int b) {
        const int lo = std::max(b - 4, 0), hi = std::min(b + 4, n);
        return (float)(running[(size_t)hi + 1] - running[(size_t)lo]) / (float)(hi - lo + 1);
    };

    float gains[kCurve];
    for (ResultBlock& r : results) {
        if (r.muted || HeroBlock(events, r))
            continue;
        const float level = Level(r);
        // Neighbouring points mostly share a bin: compute each bin's gain once.
        int lastBin = -1;
        float lastGain = 1.0f;
        for (int k = 0; k < kCurve; k++) {
            const float t = r.startTime + r.duration * (float)k / 31.0f;
            const int b = Num::ClampToInt<int>(t * 4.0f, 0, n);
            if (b != lastBin) {
                lastBin = b;
                lastGain = 1.0f;
                const float D = smoothed(b);
                if (D > 4.0f) {
                    const float A = 4.0f * std::clamp((D - 4.0f) / 4.0f, 0.0f, 1.0f);
                    const int c = count[(size_t)b];
                    const float L = c > 0 ? levels[(size_t)b] / (float)c : 1.0f;
                    float E = L > 0.001f ? 1.3f - level / L : 0.3f;
                    E = std::isnan(E) ? 0.3f : std::clamp(E, 0.3f, 1.0f);
                    lastGain = std::pow(10.0f, -A * E / 20.0f);
                }
            }
            gains[k] = lastGain;
        }
        if (AnyBelow(gains)) {
            Smooth(gains, 2, r.densityGain);
            r.hasDensityGain = true;
        }
    }
}

void Engine::HeroClearance()
{
    for (ResultBlock& r : results)
        r.hasHeroGain = false;
    if (results.empty() || !heroClearance || events.empty())
        return;

    std::vector<float> hits;
    for (const SyncEvent& ev : events)
        if (ev.hero && !std::isnan(ev.time))
            hits.push_back(ev.time);
    if (hits.empty())
        return;
    std::sort(hits.begin(), hits.end());
    const float lead = std::isfinite(heroClearanceLead) ? std::clamp(heroClearanceLead, 0.02f, MaxSpan()) : 0.02f;

    float gains[kCurve];
    for (ResultBlock& r : results) {
        if (r.muted || !(r.duration > 0.0f) || !ValidEvent(events, r.eventIdx))
            continue;
        const SyncEvent& ev = events[(size_t)r.eventIdx];
        if (ev.hero)
            continue;
        const bool bed = ev.shape == ShapeType::Fill || ev.shape == ShapeType::Bed;
        const float depth = heroClearanceDb * (bed ? 1.0f : 0.7f);
        if (!(depth > 0.01f))
            continue;
        // Only hits within reach of the block can duck it.
        const float end = r.startTime + r.duration;
        auto from = std::upper_bound(hits.begin(), hits.end(), r.startTime - 0.5f);
        auto to = std::lower_bound(from, hits.end(), end + lead);
        if (from == to)
            continue;
        for (int k = 0; k < kCurve; k++) {
            const float t = r.startTime + r.duration * (float)k / 31.0f;
            float u = 0.0f;
            for (auto h = from; h != to; ++h)
                u = std::max(u, Duck(t, *h, lead));
            gains[k] = std::pow(10.0f, -u * depth / 20.0f);
        }
        if (AnyBelow(gains)) {
            Smooth(gains, 1, r.heroGain);
            r.hasHeroGain = true;
        }
    }
}

void Engine::DeconflictTimeline()
{
    if (results.empty())
        return;
    // Blocks are kilobytes apart: read what the pass needs of each once, in
    // order and fetched ahead, and work on that.
    struct Lite {
        float start, dur, off, weight, level;
        int32_t event;
        bool muted, scatter;
    };
    constexpr int kAhead = 16;
    const int count = (int)results.size();
    std::vector<Lite> lite((size_t)count);
    std::vector<char> hero((size_t)count);
    float T = 0.0f;
    for (int i = 0; i < count; i++) {
        if (i + kAhead < count) {
            const ResultBlock& a = results[(size_t)(i + kAhead)];
            __builtin_prefetch(&a.startTime);
            __builtin_prefetch(&a.layerGain);
            __builtin_prefetch(&a.deconOffset);
        }
        const ResultBlock& r = results[(size_t)i];
        lite[(size_t)i] = Lite{r.startTime, r.duration, r.deconOffset, r.weight, Level(r), r.eventIdx, r.muted,
                               r.procMode == ProcMode::Scatter};
        hero[(size_t)i] = HeroBlock(events, r);
        const float end = r.startTime + r.deconOffset + r.duration;
        if (!r.muted && end > T)
            T = end;
    }
    T = std::min(T, MaxSpan());
    if (!(T > 0.0f))
        return;

    // Start groups: layers of one event starting within 15 ms of the layer
    // that opened the group.
    std::vector<StartGroup> groups;
    std::unordered_map<int32_t, std::vector<int32_t>> groupsOf;
    for (int i = 0; i < count; i++) {
        Lite& r = lite[(size_t)i];
        if (r.muted)
            continue;
        r.off = 0.0f;
        if (r.scatter)
            continue;
        std::vector<int32_t>& mine = groupsOf[r.event];
        bool joined = false;
        for (int32_t g : mine) {
            if (std::fabs(groups[(size_t)g].start - r.start) < 0.015f) {
                groups[(size_t)g].members.push_back(i);
                joined = true;
                break;
            }
        }
        if (!joined) {
            mine.push_back((int32_t)groups.size());
            groups.push_back(StartGroup{r.event, r.start, {i}});
        }
    }

    // Spread: the loudest stays, the others alternate later and earlier,
    // a quieter layer further.
    for (StartGroup& g : groups) {
        if (g.members.size() < 2)
            continue;
        if (heroCoincident && ValidEvent(events, g.event) && events[(size_t)g.event].hero)
            continue;
        std::stable_sort(g.members.begin(), g.members.end(), [&](int32_t a, int32_t b) {
            return lite[(size_t)a].level > lite[(size_t)b].level;
        });
        const int n = (int)g.members.size();
        const float L0 = lite[(size_t)g.members[0]].level;
        for (int k = 1; k < n; k++) {
            Lite& r = lite[(size_t)g.members[(size_t)k]];
            float off = (float)k / (float)n * 0.01f + 0.005f;
            if (L0 > 0.001f)
                off += (1.0f - r.level / L0) * 0.015f;
            r.off = (k % 2 == 1) ? off : -0.6f * off;
        }
    }

    // Band energy and the dominant block of each band per 50 ms window.
    const int W = Num::ToI32(T / 0.05f);
    std::vector<WindowInfo> windows((size_t)W + 1);
    std::vector<float> shares((size_t)count * kBands);
    for (int i = 0; i < count; i++) {
        const Lite& r = lite[(size_t)i];
        float* share = &shares[(size_t)i * kBands];
        BandShares(r.weight, share);
        if (r.muted)
            continue;
        const float s = r.start + r.off;
        const float e = s + r.dur;
        if (std::isnan(s) || std::isnan(e))
            continue;
        const int first = std::max(Num::ToI32(s / 0.05f), 0);
        const int last = std::min(Num::ToI32(e / 0.05f), W);
        const float level = r.level;
        float energy[kBands];
        for (int b = 0; b < kBands; b++)
            energy[b] = share[b] * level;
        const bool isHero = hero[(size_t)i];
        for (int w = first; w <= last; w++) {
            WindowInfo& win = windows[(size_t)w];
            win.count++;
            for (int b = 0; b < kBands; b++) {
                win.sum[b] += energy[b];
                const int32_t owner = win.owner[b];
                const bool ownerHero = owner >= 0 && hero[(size_t)owner];
                const bool take = isHero ? (owner < 0 || energy[b] > win.ownerEnergy[b] || !ownerHero)
                                         : (energy[b] > win.ownerEnergy[b] && !ownerHero);
                if (take) {
                    win.owner[b] = i;
                    win.ownerEnergy[b] = energy[b];
                }
            }
        }
    }

    // What a layer that does not own a band loses there per unit of its
    // share, once per window and band rather than once per curve point.
    std::vector<float> loss((size_t)(W + 1) * kBands, 0.0f);
    for (int w = 0; w <= W; w++) {
        const WindowInfo& win = windows[(size_t)w];
        for (int b = 0; b < kBands; b++) {
            if (win.owner[b] < 0 || win.sum[b] < 0.01f)
                continue;
            const float ratio = win.sum[b] / std::max(0.01f, win.ownerEnergy[b]);
            if (ratio > 1.5f)
                loss[(size_t)w * kBands + (size_t)b] = std::min(1.0f, (ratio - 1.5f) * 0.5f) * 6.0f * kBandFactor[b];
        }
    }

    float gains[kCurve], crowd[kCurve];
    for (int i = 0; i < count; i++) {
        if (i + kAhead < count && !lite[(size_t)(i + kAhead)].muted) {
            const ResultBlock& a = results[(size_t)(i + kAhead)];
            __builtin_prefetch(&a.deconGain[0], 1);
            __builtin_prefetch(&a.deconGain[16], 1);
            __builtin_prefetch(&a.hasDensityGain);
            __builtin_prefetch(&a.hasHeroGain);
        }
        const Lite& l = lite[(size_t)i];
        if (l.muted)
            continue;
        ResultBlock& r = results[(size_t)i];
        r.deconOffset = l.off;
        if (hero[(size_t)i]) {
            r.hasDeconGain = false;
            continue;
        }
        const float* share = &shares[(size_t)i * kBands];
        const bool scatter = l.scatter;
        const float s = l.start + l.off;
        int lastWindow = -1;
        float lastGain = 1.0f;
        for (int k = 0; k < kCurve; k++) {
            gains[k] = 1.0f;
            if (scatter)
                continue;
            const float t = s + l.dur * (float)k / 31.0f;
            const int w = Num::ClampToInt<int>(t / 0.05f, 0, W);
            if (w != lastWindow) {
                lastWindow = w;
                lastGain = 1.0f;
                const WindowInfo& win = windows[(size_t)w];
                if (win.count >= 2) {
                    const float* l = &loss[(size_t)w * kBands];
                    float R = 0.0f;
                    for (int b = 0; b < kBands; b++)
                        if (share[b] >= 0.05f && win.owner[b] != i)
                            R += share[b] * l[b];
                    if (R > 0.0f)
                        lastGain = std::pow(10.0f, -std::min(R, 9.0f) / 20.0f);
                }
            }
            gains[k] = lastGain;
        }
        const bool crowded = AnyBelow(gains);
        if (crowded)
            Smooth(gains, 1, crowd);
        if (!crowded && !r.hasDensityGain && !r.hasHeroGain) {
            r.hasDeconGain = false;
            continue;
        }
        for (int k = 0; k < kCurve; k++) {
            float g = crowded ? crowd[k] : 1.0f;
            if (r.hasDensityGain)
                g *= r.densityGain[k];
            if (r.hasHeroGain)
                g *= r.heroGain[k];
            r.deconGain[k] = g;
        }
        r.hasDeconGain = true;
    }
}
