// Layer re-cast: the inspector's "Next sound" draws another file for one
// layer, with a new region, pitch and fades, and keeps the old choice in the
// layer's history so the user can step back.
#include "casting/CastPass.h"

#include "casting/Candidates.h"
#include "casting/CharCalibration.h"
#include "casting/LayerFades.h"
#include "casting/SourceRegion.h"
#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"
#include "model/ShellServices.h"
#include "platform/FloatOrder.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace {

using Pool = std::vector<const AudioFileInfo*>;

// One used segment per layer of the event that plays a file.
std::vector<UsedSegment> EventSegments(const Engine& e, int eventIndex, const Pool& pool)
{
    std::vector<UsedSegment> out;
    for (const ResultBlock& r : e.results) {
        if (r.eventIdx != eventIndex || r.filepath.empty())
            continue;
        UsedSegment s = SegmentOfLayer(r);
        // The group comes from the pool entry with the same path; a layer whose file is not in the
        // pool gets none here.
        for (const AudioFileInfo* f : pool)
            if (f->path == s.identity) {
                s.groupKey = f->mmGroup;
                break;
            }
        out.push_back(std::move(s));
    }
    return out;
}

float Limit01(float v) { return CastClamp01(v); }

} // namespace

void ReCastBandShares(ResultBlock& b, const AudioFileInfo& f)
{
    float sum = 0.0f;
    for (float v : f.bandEnergy)
        sum += v;
    // A file without measurable band energy, or with a NaN sum, leaves the block's old shares in
    // place.
    if (!(sum > 1e-6f))
        return;
    for (int k = 0; k < 5; k++)
        b.bands[k] = f.bandEnergy[k] / sum;
}

uint32_t ReCastSeed(Engine& e, const ResultBlock& b)
{
    // Counting up first gives two re-casts of the same layer within one second different seeds.
    e.renderCount++;
    return (Seams::CalendarSeconds32() ^ ((uint32_t)b.uid * 0x9E3779B1u) ^ (e.renderCount * 2654435761u)) *
               1103515245u +
           12345u;
}

std::vector<const AudioFileInfo*> Engine::BuildPinnedPool(const std::vector<const AudioFileInfo*>& pool,
                                                          const std::string& path)
{
    const AudioFileInfo* pinned = nullptr;
    for (const AudioFileInfo* f : pool)
        if (f->path == path) {
            pinned = f;
            break;
        }
    // A pinned file that is not in the pool changes nothing, and the whole pool stays in play.
    if (!pinned)
        return pool;
    SoundWeights w;
    // The last three features have weight 0 and do not affect the distance.
    const float weights[10] = {3.0f, 2.0f, 2.0f, 1.5f, 1.5f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f};
    std::copy(weights, weights + 10, w.w);
    const SoundFeatures p = SoundFeaturesOf(*pinned);
    struct Scored {
        const AudioFileInfo* file;
        float distance;
    };
    std::vector<Scored> kept;
    for (const AudioFileInfo* f : pool) {
        if (f == pinned)
            continue;
        const float d = SoundDistance(p, SoundFeaturesOf(*f), w);
        // A NaN distance fails this test too, so such files are left out.
        if (d < 1.5f)
            kept.push_back({f, d});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Scored& a, const Scored& b) { return Num::LessNanLast(a.distance, b.distance); });
    // The pinned file leads, followed by at most five of its nearest, so the pool shrinks to six
    // files or fewer.
    std::vector<const AudioFileInfo*> out{pinned};
    for (size_t i = 0; i < kept.size() && i < 5; i++)
        out.push_back(kept[i].file);
    return out;
}

bool Engine::ReRenderLayer(int blockIndex, const LibraryState& library)
{
    // The inspector freezes the UI around this, but cache workers and the
    // eviction restore read results from their own threads.
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    if (blockIndex < 0 || (size_t)blockIndex >= results.size())
        return false;
    {
        const ResultBlock& r = std::as_const(results)[(size_t)blockIndex];
        if (r.eventIdx < 0 || (size_t)r.eventIdx >= events.size() || r.procMode == ProcMode::Alloy)
            return false;
        if (r.procMode == ProcMode::Scatter)
            return ReCastScatterLayer(blockIndex, library);
    }
    ResultBlock& b = results[(size_t)blockIndex];
    const int eventIndex = b.eventIdx;
    const SyncEvent& ev = events[(size_t)eventIndex];

    // The state before is kept even when nothing else is found.
    b.PushHistory();
    BuildCharCalibration(library.libraries);
    castWeightAny = ev.weightAny;
    const std::vector<KeywordToken> tokens = TokenizeKeywords(ev.keywords);
    Pool pool = EventFilePool(*this, library, ev);
    if (pool.empty())
        return false;
    if (ev.pinned && ev.pinnedFile[0])
        pool = BuildPinnedPool(pool, ev.pinnedFile);

    if (!tokens.empty())
        EnsureKwMask(pool, tokens, &library); // the search below finds it built
    const ScoreFieldCache::Scope scoreCopies(library, this);
    // The search aims at the layer's own weight but uses the event's full duration and shape.
    std::vector<FileCandidate> c =
        FindCandidates(pool, b.weight, ev.duration, ev.shape, tokens, 64, 0.5f, nullptr, -1.0f, 0);
    if (c.empty())
        return false;

    // The current sound stays possible but unlikely, earlier ones a little
    // less so; another layer's sound is never taken.
    const std::vector<UsedSegment> used = EventSegments(*this, eventIndex, pool);
    const std::vector<UsedSegment> none;
    const std::string cur = MultiMonoAssembly::SetIdentity(b.filepath);
    for (FileCandidate& x : c) {
        const std::string id = MultiMonoAssembly::SetIdentity(x.file->path);
        // Set identities are compared rather than paths, so another file of the same multi-mono
        // set counts as the same sound. This test precedes the history, which since PushHistory
        // also holds the current sound; it gets 0.01 alone, not 0.05 on top.
        if (id == cur) {
            x.score *= 0.01f;
            continue;
        }
        for (const ResultBlock::LayerSnapshot& s : b.history)
            if (MultiMonoAssembly::SetIdentity(s.filepath) == id) {
                x.score *= 0.05f;
                break;
            }
        x.score *= SegmentReusePenalty(x.file->path, used, none, 0.0f, x.file->mmGroup);
    }
    // A NaN score would spoil the draw's sum.
    c.erase(std::remove_if(c.begin(), c.end(), [](const FileCandidate& x) { return !(x.score > 0.0f); }), c.end());
    if (c.empty())
        return false;
    SortCandidates(c);
    // The draw widens with each step of history: 16 candidates after one re-cast, 32 after three,
    // 64 from seven on. Repeated clicks thus reach further down the list.
    const size_t width = (size_t)std::min(8 * (int)b.history.size(), 56) + 8;
    const size_t n = std::min(width, c.size());

    uint32_t seed = ReCastSeed(*this, b);
    const AudioFileInfo& f = *c[DrawAmongFirst(c, n, (float)(seed >> 16) / 65535.0f, false)].file;

    ReCastBandShares(b, f);
    // Same threshold as ApplyPitchVariationSource: below it no new detune is drawn, so the old one
    // must stay.
    if (ev.pitchVariation >= 0.001f) {
        // The new variation replaces the old one instead of adding to it.
        b.pitchShift -= b.pitchVarShift;
        b.pitchVarShift = 0.0f;
    }
    ApplyPitchVariationSource(b, ev.pitchVariation, seed);
    // Source seconds used per second on the timeline: 12 semitones up give 2, so a 6 s region
    // lasts 3 s.
    const float q = std::fabs(b.pitchVarShift) > 0.01f ? std::pow(2.0f, b.pitchVarShift / 12.0f) : 1.0f;

    b.name = f.name;
    b.filepath = f.path;
    b.fileId = f.fileId;
    b.srcW = Limit01(f.weight);
    // A fill plays the whole file, so it needs no region and keeps its place and fades. The old
    // chunks were cut from the previous file and have to go.
    if (b.procMode == ProcMode::Fill) {
        b.sourceOffset = 0.0f;
        b.sourceDuration = f.duration;
        b.muted = false;
        b.fillChunks.clear();
        resultsGen++;
        return true;
    }

    const float s = ev.time - ev.syncOffset;
    const float e = s + ev.duration;
    // A Contour layer lying within half a second of the event is one piece of a larger arrangement
    // and keeps its start; other layers are placed anew around the sync point.
    const bool keepSpan =
        ev.shape == ShapeType::Contour && b.startTime >= s - 0.5f && b.startTime + b.duration <= e + 0.5f;
    const float regionLen = keepSpan ? b.duration : ev.duration;
    const SourceRegion region =
        ChooseSourceRegion(f, regionLen, ev.shape, 1.0f, seed, nullptr, 0.5f, &used, nullptr);
    const float cont = MaterialContinuity(f);
    b.continuity = cont;
    b.sourceOffset = region.offset;
    b.sourceDuration = region.length;
    b.audioSyncOffset = region.syncPoint;

    if (keepSpan) {
        // When the layer became a loop, its length and fades are left as they are.
        if (!ExtendShortSourceLayer(b, f.duration)) {
            const float old = b.duration;
            // Lets the layer run on past its old end by at most 0.8 s and never beyond its
            // material. With continuity 0.5 a 2 s layer grows by 0.305 x 2 = 0.61 s.
            b.duration = std::min(old + std::min(0.8f, (0.25f * cont + 0.18f) * old), region.length / q);
            const float D = std::max(0.001f, ev.duration);
            float fi = 0.0f, fo = 0.0f;
            ComputeCurveFades(ev, Limit01((b.startTime - s) / D), Limit01((b.startTime + b.duration - s) / D), 0.1f,
                              b.duration, fi, fo);
            const float k = 1.5f * cont + 2.0f;
            // The largest of three lower bounds wins: a fixed minimum, a share of the length and
            // the curve's own fade scaled up. With continuity 0.5 and 2 s these are 0.14 s, 0.31 s
            // and 2.75 x fi.
            b.fadeIn = std::max({0.2f * cont + 0.04f, (0.15f * cont + 0.08f) * b.duration, k * fi});
            b.fadeOut = std::max({0.2f * cont + 0.06f, (0.15f * cont + 0.1f) * b.duration, k * fo});
        }
    } else if (ev.shape == ShapeType::Spot || ev.shape == ShapeType::Bloom) {
        // The layer may lead in before the event, by more for steady sounds.
        const float r = std::min(1.0f, 0.15f * ev.duration) * cont + 0.12f;
        const float a = s - r;
        const float p = ev.time - region.syncPoint;
        // At p the region's sync point falls on the event's time; the layer starts there unless
        // that is before the permitted lead-in.
        b.startTime = std::max(a, p);
        if (a > p)
            b.sourceOffset += a - p;
        b.duration = std::max(0.1f, std::min(e + r, region.length / q + p) - b.startTime);
        b.fadeIn = std::max({0.02f * b.duration, 0.01f, region.fadeIn});
        b.fadeOut = std::max({0.04f * b.duration, 0.03f, region.fadeOut});
    } else {
        b.startTime = ev.time - region.syncPoint;
        b.fadeIn = region.fadeIn;
        b.fadeOut = region.fadeOut;
    }

    if (!keepSpan && (ev.shape == ShapeType::Bloom || ev.shape == ShapeType::Contour) &&
        f.duration < 0.9f * ev.duration) {
        if (g_extendShortSources.load()) {
            // The full event span must be set before the call, because the file's length is judged
            // against the block's duration.
            b.startTime = s;
            b.duration = ev.duration;
            ExtendShortSourceLayer(b, f.duration);
        } else if (ev.shape == ShapeType::Contour) {
            b.duration = std::min(b.duration, region.length / q);
        }
    }
    const float most = 0.45f * b.duration;
    // Testing for above zero turns a negative or NaN fade into none.
    b.fadeIn = b.fadeIn > 0.0f ? std::min(b.fadeIn, most) : 0.0f;
    b.fadeOut = b.fadeOut > 0.0f ? std::min(b.fadeOut, most) : 0.0f;
    // Together the fades may fill 80 % of the layer at continuity 0 and more for steadier sounds.
    // Two 0.9 s fades on a 2 s layer at continuity 0 exceed 1.6 s and shrink to 0.8 s each,
    // keeping their ratio.
    const float both = (0.12f * cont + 0.8f) * b.duration;
    if (b.fadeIn + b.fadeOut > both && b.fadeIn + b.fadeOut > 0.0f) {
        const float k = both / (b.fadeIn + b.fadeOut);
        b.fadeIn *= k;
        b.fadeOut *= k;
    }
    b.muted = false;
    resultsGen++;
    return true;
}
