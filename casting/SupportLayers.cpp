// Support layers: when a Spot event's weight curve reaches well below its
// heaviest layer or above its lightest, one layer (two for a wide gap) of the
// missing weight is added, copied from the event's longest layer.
#include "casting/CastPass.h"

#include "casting/SourceRegion.h"
#include "library/AudioFileInfo.h"
#include "library/LibraryState.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

namespace {


// The weight of a file on the 0..1 scale of an event's weight curve.
float CurveWeightOf(float fileWeight) { return CastClamp01((fileWeight - 0.1f) / 0.8f); }

} // namespace

// Works in three steps: index the results by event, build the new blocks in a separate list, then
// append them together. Nothing may be added to results before the last step, because base points
// into that vector and growth could leave it dangling.
void Engine::AddSupportLayers(const LibraryState& lib, int eventIdx, float t0, float t1)
{
    if (!supportLayers || events.empty() || results.empty())
        return;
    const int nEv = (int)events.size();
    // A negative t0 or an empty span means no time limit, not an empty selection.
    const bool window = t0 >= 0.0f && t0 < t1;

    std::vector<std::vector<size_t>> byEvent((size_t)nEv);
    for (size_t i = 0; i < results.size(); i++)
        if (results[i].eventIdx >= 0 && results[i].eventIdx < nEv)
            byEvent[(size_t)results[i].eventIdx].push_back(i);

    // Pools per bus without a filter, built once for all events that need one.
    std::vector<std::vector<const AudioFileInfo*>> busPools(TrackLayout::kMaxBuses + 1);
    // A flag of its own is needed because a pool that has been built can still be empty.
    std::vector<uint8_t> busPoolBuilt(TrackLayout::kMaxBuses + 1, 0);
    auto plainPool = [&](int bus) -> const std::vector<const AudioFileInfo*>& {
        // Bus numbers out of range share the extra last slot, which is built with bus -1. The
        // outer vector is never resized, so references to its pools stay valid through the loop.
        const size_t slot = bus >= 0 && bus < TrackLayout::kMaxBuses ? (size_t)bus : TrackLayout::kMaxBuses;
        if (!busPoolBuilt[slot]) {
            busPools[slot] = BuildFilePool(lib, slot == TrackLayout::kMaxBuses ? -1 : bus, nullptr);
            busPoolBuilt[slot] = 1;
        }
        return busPools[slot];
    };

    LayerList made;
    for (int j = 0; j < nEv; j++) {
        const SyncEvent& ev = events[(size_t)j];
        // Naming one event overrides both its lock and the time window; those two hold only when
        // many events are processed.
        if (eventIdx >= 0 ? j != eventIdx : (ev.locked || (window && (ev.time < t0 || ev.time > t1))))
            continue;
        if (ev.alloy || ev.weightAny || ev.shape != ShapeType::Spot)
            continue;

        bool hasSupport = false;
        int topTrack = -1, n = 0;
        const ResultBlock* base = nullptr;
        // Both start outside 0..1, so high stays negative when no usable layer has a known source
        // weight, and the event is then skipped.
        float low = 2.0f, high = -1.0f;
        for (size_t i : byEvent[(size_t)j]) {
            const ResultBlock& r = results[i];
            // One support block is enough to leave the event alone, so a repeated call does not
            // pile up more.
            if (r.support) {
                hasSupport = true;
                break;
            }
            // Counted before the muted, empty and sketch blocks are passed over, so that new
            // layers do not land on a track one of them holds.
            topTrack = std::max(topTrack, (int)r.track);
            if (r.muted || r.filepath.empty() || r.sketch)
                continue;
            n++;
            // The strict comparison keeps the first of equally long layers.
            if (!base || r.duration > base->duration)
                base = &r;
            if (r.srcW >= 0.0f) {
                const float u = CurveWeightOf(r.srcW);
                low = std::min(low, u);
                high = std::max(high, u);
            }
        }
        // Together with the count below this limits the event to 8 usable layers: 6 can gain two,
        // 7 can gain one, and 8 or more gain none.
        if (hasSupport || !base || n == 0 || n > 7 || high < 0.0f)
            continue;

        float wmin = 1.0f, wmax = 0.0f, peak = 0.0f;
        for (int i = 0; i < kCurvePoints; i++) {
            const float w = CastClamp01(ev.weight[(size_t)i] + ev.weightOffset);
            wmin = std::min(wmin, w);
            wmax = std::max(wmax, w);
            peak = std::max(peak, ev.intensity[(size_t)i]);
        }
        const float intensity = CastClamp01(peak * ev.intensityScale);

        // The heavy end first: a light gap is only filled when there is none.
        float target, step, gap;
        // With the curve down to 0.1 and the lowest layer at 0.6 the gap is 0.5, so two layers are
        // wanted, at 0.1 and 0.2. The step points from the curve's extreme back towards the
        // existing layers; at the upper end it is negative for the same reason.
        if (low - wmin > 0.22f) {
            target = wmin;
            step = 0.1f;
            gap = low - wmin;
        } else if (wmax - high > 0.22f) {
            target = wmax;
            step = -0.1f;
            gap = wmax - high;
        } else {
            continue;
        }
        const int count = gap > 0.4f && n != 7 ? 2 : 1;

        const int bus = BusForEvent(ev);
        kwMaskValid = false;
        std::vector<const AudioFileInfo*> filtered;
        const std::vector<const AudioFileInfo*>* pool = &plainPool(bus);
        // A filtered pool belongs to this event alone, so it is built afresh instead of cached. It
        // is declared outside this block because pool points to it until the event is done.
        if (ev.libFilter[0]) {
            filtered = BuildFilePool(lib, bus, ev.libFilter);
            pool = &filtered;
        }
        // When the event's own bus or filter offers nothing, any file of the general pool will do.
        if (pool->empty())
            pool = &plainPool(-1);
        if (pool->empty())
            continue;

        // Holds set identities rather than paths, so another member of a multichannel set already
        // in the event is refused as well. Muted blocks count too.
        std::unordered_set<std::string> sounds;
        for (size_t i : byEvent[(size_t)j])
            if (!results[i].filepath.empty())
                sounds.insert(MultiMonoAssembly::SetIdentity(results[i].filepath));

        castWeightAny = false;
        std::string firstPath;
        const std::vector<KeywordToken> noTokens;
        // Support layers search without the event's words but never cast one
        // it excludes.
        const std::vector<KeywordToken> query = TokenizeKeywords(ev.keywords);
        for (int k = 0; k < count; k++) {
            const float t = CastClamp01(target + (float)k * step);
            const std::vector<FileCandidate> c =
                FindCandidates(*pool, t, base->duration, ShapeType::Spot, noTokens, 16, intensity, nullptr, -1.0f, 0,
                               &query);
            const AudioFileInfo* f = nullptr;
            for (const FileCandidate& x : c) {
                // firstPath keeps the second layer off the file just given to the first, which is
                // not in sounds.
                if (sounds.count(MultiMonoAssembly::SetIdentity(x.file->path)) || x.file->path == firstPath)
                    continue;
                // Stays within 0.22 of the wanted weight on the curve's scale: for t 0.1 a file
                // weight of 0.34 maps to 0.3 and passes, 0.5 maps to 0.5 and fails. The negated
                // form also rejects NaN.
                if (!(std::fabs(CurveWeightOf(x.file->weight) - t) <= 0.22f))
                    continue;
                f = x.file;
                break;
            }
            // A miss for the first layer does not stop the second, which has its own target
            // weight.
            if (!f)
                continue;

            // A local seed made from layer, event and results generation: the same three give the
            // same draws, and no other draw sequence is disturbed.
            uint32_t seed = ((uint32_t)k * 40503u + (uint32_t)j * 2654435761u) ^ (uint32_t)resultsGen;
            const SourceRegion region = ChooseSourceRegion(*f, base->duration, ShapeType::Spot, ev.intensityScale,
                                                           seed, &ev.intensity, SyncFraction(ev), nullptr, nullptr);
            // Starts as a copy of the longest layer, which supplies the start time, duration and
            // other settings not replaced below. A new field that belongs to one sound or one
            // block has to be reset here, or the base layer's value leaks into the support layer.
            ResultBlock b = *base;
            // The copy would otherwise share the base layer's uid.
            b.uid = g_nextResultUid.fetch_add(1, std::memory_order_relaxed);
            b.support = true;
            b.track = topTrack + 1 + k;
            b.name = f->name;
            b.filepath = f->path;
            b.fileId = f->fileId;
            b.weight = t;
            b.srcW = CastClamp01(f->weight);
            b.sourceOffset = region.offset;
            b.sourceDuration = region.length;
            b.audioSyncOffset = region.syncPoint;
            SetSearchedLayerFades(b, region.fadeIn, region.fadeOut);
            b.fmt = CastFormat(ev, b.filepath);
            b.muted = b.sketch = b.xfadeOut = false;
            b.pitchShift = b.pitchVarShift = b.deconOffset = 0.0f;
            b.packRow = -1;
            // Fill chunks and history describe the base layer's own audio and edits, so the copy
            // starts without them.
            b.fillChunks.clear();
            b.history.clear();
            b.historyPos = -1;
            b.hasFillGain = b.hasDeconGain = false;
            made.push_back(std::move(b));
            if (k == 0)
                firstPath = f->path;
        }
    }

    if (made.empty())
        return;
    // The search ran on copies, so the lock covers just the append. From here on base pointers may
    // be stale, since push_back can move the vector's storage.
    std::lock_guard<std::recursive_mutex> lock(resultsMutex);
    for (ResultBlock& b : made)
        results.push_back(std::move(b));
    // Stored after the append and still under the lock, so the count does not run ahead of the
    // blocks.
    resultCount.store((int32_t)results.size());
}
