// Fill casting: parallel loop-fill layers over the event's span, each a whole
// library file aimed at its own weight. Targets spread evenly over the range
// the weight curve covers; each layer's gain curve is loud where the event's
// weight is near its target, so the bed moves from layer to layer as the
// weight moves.
#include "casting/CastPass.h"

#include "casting/LayerFades.h"
#include "casting/ScoreFile.h"
#include "library/AudioFileInfo.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"
#include "platform/FloatOrder.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>

namespace {

// The event's weight at x (0..255) with its offset, 0..1, NaN as 0.
float FillWeightAt(const SyncEvent& ev, float x) { return CastClamp01(CurveAt(ev.weight, x) + ev.weightOffset); }

// Layer k's 128-point gain: a bell around its target over the event's
// weight, boosted at the extremes, smoothed forward and back so it does not
// step.
void FillGainCurve(const SyncEvent& ev, float target, float spacing, float out[128])
{
    float boost = 1.0f;
    if (target < 0.3f)
        boost = 1.0f + (0.3f - target) * 1.5f;
    else if (target > 0.8f)
        boost = 1.0f + (target - 0.8f) * 0.8f;
    float g[128];
    for (int j = 0; j < 128; j++) {
        const float e = FillWeightAt(ev, (float)j / 127.0f * 255.0f);
        const float d = std::fabs(target - e) / spacing;
        const float v = std::exp(-1.8f * d * d) * boost;
        g[j] = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 2.8f);
    }
    float a = 1.0f - std::exp(-2.0f * ev.duration / 127.0f);
    a = std::isnan(a) ? 0.005f : std::clamp(a, 0.005f, 1.0f);
    float q[128];
    float y = g[0];
    for (int j = 0; j < 128; j++) {
        y = y + a * (g[j] - y);
        q[j] = y;
    }
    y = q[127];
    for (int j = 127; j >= 0; j--) {
        y = y + a * (q[j] - y);
        out[j] = (q[j] + y) * 0.5f;
    }
}

// A draw among the best m candidates by score that differs from cast to
// cast: the calendar, the run and the session's cast counter, never the
// pass seed (a recast of the same pass gives another bed).
size_t FillDraw(Engine& e, const std::vector<FileCandidate>& c)
{
    const size_t m = std::min<size_t>(8, c.size());
    float total = 0.0f;
    for (size_t j = 0; j < m; j++)
        total += c[j].score;
    if (m <= 1 || !(total > 0.0f))
        return 0;
    e.renderCount++;
    const uint32_t h =
        (Seams::CalendarSeconds32() ^ Seams::RunValue() ^ (e.renderCount * 0x9E3779B1u)) * 1103515245u + 12345u;
    const float r = (float)(h >> 16) / 65535.0f;
    float run = 0.0f;
    for (size_t j = 0; j < m; j++) {
        run += c[j].score;
        if (run >= r * total)
            return j;
    }
    return 0;
}

} // namespace

void CastFill(Engine& e, CastPass& pass, CastEvent& ce)
{
    const SyncEvent& ev = *ce.event;
    const std::vector<const AudioFileInfo*>& pool = *ce.pool;

    float intensity = 0.0f;
    for (float v : ev.intensity)
        intensity += v;
    intensity = intensity / 256.0f * ev.intensityScale;
    float wmin = 1.0f, wmax = 0.0f;
    for (int i = 0; i < 256; i++) {
        const float w = FillWeightAt(ev, (float)i / 255.0f * 255.0f);
        wmin = std::min(wmin, w);
        wmax = std::max(wmax, w);
    }
    const int n = std::max(0, ce.layerCount - ce.pinnedCount);

    // Mode and layer count.
    std::vector<const AudioFileInfo*> sorted;
    const bool filterMode = ev.libFilter[0] && !pool.empty() && (int)pool.size() <= ce.layerCap;
    int count;
    float range;
    if (filterMode) {
        // A small chosen library: every file plays, dark to bright over the
        // whole weight range, whatever the keywords; but never a word the
        // user excluded, nor a file of digital silence.
        for (const AudioFileInfo* f : pool)
            if (!IsDigitalSilence(*f) &&
                !(KeywordValue(KeywordFields{f->name, f->path, f->description, f->keywords}, ce.excluded) < 0.0f))
                sorted.push_back(f);
        std::stable_sort(sorted.begin(), sorted.end(), [](const AudioFileInfo* a, const AudioFileInfo* b) {
            return Num::LessNanLast(a->centroid, b->centroid);
        });
        count = std::min(std::max(1, n), (int)sorted.size());
        wmin = 0.0f;
        wmax = 1.0f;
        range = 1.0f;
    } else {
        range = wmax - wmin;
        if (range < 0.1f) {
            wmax = std::min(wmax + 0.05f, 1.0f);
            wmin = std::max(wmin - 0.05f, 0.0f);
            range = wmax - wmin;
        }
        if (ev.fillLayers >= 1)
            count = std::min({(int)ev.fillLayers, ce.layerCap, std::max(1, n)});
        else
            count = std::min(std::max(3, (int)(range / 0.12f + 0.5f)), std::max(1, std::min(n, ce.layerCap)));
    }
    if (n == 0 && ce.pinnedCount > 0)
        return; // the pinned files used up the layer count

    const float step = count > 1 ? range / (float)(count - 1) : range;
    const float spacing = std::max(0.05f, step);
    const float X = (float)std::max(0, (int)ev.sceneCrossfade) / std::max(1.0f, e.fps);

    float profile[5];
    std::copy(ce.profile, ce.profile + 5, profile);
    float toneSum = 0.0f;
    int chosen = 0;
    std::vector<UsedSegment> eventSegs;

    for (int k = 0; k < count; k++) {
        const float target = count > 1 ? wmin + (float)k * step : (wmin + wmax) * 0.5f;
        ResultBlock b = NewCastResult(ce, ProcMode::Fill);
        b.startTime = ce.start;
        b.duration = ev.duration + X;
        b.fadeIn = b.fadeOut = X;
        b.weight = target;
        b.track = ce.pinnedCount + k;
        b.sourceOffset = 0.0f;
        b.sourceDuration = ev.duration;

        const AudioFileInfo* file = nullptr;
        if (filterMode) {
            file = sorted[(size_t)k % sorted.size()];
        } else if (pool.empty()) {
            b.name = "[Sketch] Fill";
            b.sketch = true;
        } else {
            const bool anyProfile = std::any_of(profile, profile + 5, [](float v) { return v > 0.01f; });
            // The files that match most of the words, so the weight window
            // below picks among those.
            CandidateTiers tiers;
            tiers.eventSegments = &eventSegs;
            std::vector<FileCandidate> c =
                e.FindCandidates(pool, target, ev.duration, ShapeType::Fill, ce.tokens, 32, intensity,
                                 anyProfile ? profile : nullptr, chosen >= 1 ? toneSum / (float)chosen : -1.0f, chosen,
                                 nullptr, &tiers);
            for (FileCandidate& x : c)
                x.score *= SegmentReusePenalty(x.file->path, eventSegs, pass.sessionSegments, ce.start,
                                               x.file->mmGroup);
            c.erase(std::remove_if(c.begin(), c.end(), [](const FileCandidate& x) { return x.score <= 0.0f; }),
                    c.end());
            SortCandidates(c);
            if (target >= 0.0f && c.size() >= 2) {
                // Only files about as near the target as the nearest one. With
                // no analysed weight at all the list stays as it is.
                const float u = 0.8f * target + 0.1f;
                float d = 1.0f;
                for (const FileCandidate& x : c)
                    d = std::min(d, std::fabs(x.file->weight - u));
                std::vector<FileCandidate> near;
                for (const FileCandidate& x : c)
                    if (std::fabs(x.file->weight - u) <= d + 0.05f)
                        near.push_back(x);
                if (!near.empty())
                    c.swap(near);
            }
            if (c.empty())
                b.name = "(no match)";
            else
                file = c[FillDraw(e, c)].file;
        }

        if (file) {
            b.name = file->name;
            b.filepath = file->path;
            b.fileId = file->fileId;
            b.srcW = CastClamp01(file->weight);
            b.sourceDuration = file->duration;
            UsedSegment seg;
            seg.identity = MultiMonoAssembly::SetIdentity(file->path);
            seg.offset = 0.0f;
            seg.length = file->duration;
            seg.time = ce.start;
            seg.groupKey = file->mmGroup;
            eventSegs.push_back(seg);
            pass.sessionSegments.Add(std::move(seg));
            for (int j = 0; j < 5; j++)
                profile[j] += file->bandEnergy[j];
            toneSum += ToneOf(*file);
            chosen++;
        }

        FillGainCurve(ev, target, spacing, b.fillGain);
        b.hasFillGain = true;
        b.fmt = CastFormat(ev, b.filepath);
        ApplyPitchVariationSource(b, ev.pitchVariation, pass.seed);
        AppendCastResult(e, std::move(b));
    }
}
