// The casting pass: every event (or one) of the session cast into layers from
// the library. Shared set-up, a preamble per event (keywords, bus, pool, band
// occupancy, layer count), the event's pinned files, the branch of its shape,
// and a common tail (support layers, layer gains, fade limits, routing,
// order, rows, usage).
#include "casting/CastPass.h"

#include "casting/Candidates.h"
#include "casting/CastRandom.h"
#include "casting/CharCalibration.h"
#include "casting/FilePool.h"
#include "casting/KeywordPostings.h"
#include "casting/LayerFades.h"
#include "casting/PackBus.h"
#include "casting/SourceAnalysis.h"
#include "casting/SourceRegion.h"
#include "library/LibraryState.h"
#include "library/MultiMonoAssembly.h"
#include "model/Engine.h"
#include "model/FileResolver.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

float SyncFraction(const SyncEvent& ev)
{
    const float p = ev.duration > 0.0f ? ev.syncOffset / ev.duration : 0.5f;
    return CastClamp01(p);
}

float WeightAtSync(const SyncEvent& ev)
{
    return CastClamp01(CurveAt(ev.weight, SyncFraction(ev) * 255.0f) + ev.weightOffset);
}

ResultBlock NewCastResult(const CastEvent& ce, ProcMode procMode)
{
    ResultBlock b; // the type's defaults are the cast defaults, bar the weight
    b.weight = 0.0f;
    b.eventIdx = ce.index;
    b.procMode = procMode;
    return b;
}

void SetSearchedLayerFades(ResultBlock& b, float regionFadeIn, float regionFadeOut)
{
    const float d = b.duration;
    float fi = std::max({0.02f * d, 0.01f, regionFadeIn});
    float fo = std::max({0.04f * d, 0.03f, regionFadeOut});
    if (fi + fo > 0.8f * d) {
        const float s = 0.8f * d / (fi + fo);
        fi *= s;
        fo *= s;
    }
    b.fadeIn = fi;
    b.fadeOut = fo;
}

int CastFormat(const SyncEvent& ev, const std::string& path)
{
    if (ev.fmtOverride == 0)
        return 0;
    if (ev.fmtOverride == 1)
        return 1;
    return SourceChannelCount(path) >= 2 ? 1 : 0;
}

void AppendCastResult(Engine& e, ResultBlock&& block)
{
    // In add mode other threads read the results under the mutex while the
    // pass runs: every append takes it. Otherwise the pass already holds it.
    std::lock_guard<std::recursive_mutex> lock(e.resultsMutex);
    e.results.push_back(std::move(block));
    e.resultCount.store((int32_t)e.results.size());
}

void AppendSketch(Engine& e, const CastEvent& ce, const char* name, ProcMode procMode, int track, float weight)
{
    const SyncEvent& ev = *ce.event;
    ResultBlock b = NewCastResult(ce, procMode);
    b.startTime = ce.start;
    b.duration = ev.duration;
    b.weight = weight;
    b.track = track;
    b.name = name;
    b.sketch = true;
    b.fmt = CastFormat(ev, b.filepath);
    Engine::ComputeIntensityGain(ev, b);
    AppendCastResult(e, std::move(b));
}

namespace {

using Pool = std::vector<const AudioFileInfo*>;

bool Overlaps(const SyncEvent& ev, bool window, float t0, float t1)
{
    return !window || (ev.time < t1 && ev.time + ev.duration > t0);
}

// Memberships m_k of a weight in the five bands centred at 0.1 .. 0.9.
void BandMemberships(float w, float m[5])
{
    static const float kCentres[5] = {0.1f, 0.3f, 0.5f, 0.7f, 0.9f};
    const float u = 0.8f * w + 0.1f;
    float sum = 0.0f;
    for (int k = 0; k < 5; k++) {
        const float d = kCentres[k] - u;
        m[k] = 0.97f * std::exp(-16.0f * d * d) + 0.03f;
        sum += m[k];
    }
    for (int k = 0; k < 5; k++)
        m[k] /= sum;
}

// What the pass's layers span, in results order, kept beside them: a reel's
// tens of thousands of layers lie kilobytes apart, and every event's band
// occupancy looks at all of them. The branches only append layers, so the
// spans are extended, and made again after anything else (a clip or bed
// update) may have changed the list.
struct LayerSpans {
    std::vector<float> start, end; // end is startTime + duration, as BandOccupancy adds them
    bool stale = true;
    void Update(const Engine& e)
    {
        if (stale || start.size() > e.results.size()) {
            start.clear();
            end.clear();
            stale = false;
        }
        for (size_t i = start.size(); i < e.results.size(); i++) {
            const ResultBlock& r = e.results[i];
            start.push_back(r.startTime);
            end.push_back(r.startTime + r.duration);
        }
    }
};

// What already sounds during the event, per band: other events' layers by
// their weight and level, and hero events by their weight centre. A hero
// event hears nothing. spans: the layers' spans, up to date (null to read
// them from the layers); heroes: the hero events' indices, ascending.
void BandOccupancy(const Engine& e, int index, float start, const LayerSpans* spans, const std::vector<int>& heroes,
                   float out[5])
{
    for (int k = 0; k < 5; k++)
        out[k] = 0.0f;
    const SyncEvent& ev = e.events[(size_t)index];
    if (ev.hero)
        return;
    const float end = start + ev.duration;
    const float norm = std::max(0.01f, ev.duration);
    float m[5];
    const size_t n = e.results.size();
    for (size_t i = 0; i < n; i++) {
        // The same sums in the same order either way: only where the spans
        // are read from differs.
        const float rs = spans ? spans->start[i] : e.results[i].startTime;
        const float re = spans ? spans->end[i] : e.results[i].startTime + e.results[i].duration;
        const float overlap = std::min(end, re) - std::max(start, rs);
        if (!(overlap > 0.0f))
            continue;
        const ResultBlock& r = e.results[i];
        if (r.eventIdx == index || r.muted)
            continue;
        BandMemberships(r.weight, m);
        const float f = r.layerGain * r.userVolume * overlap / norm;
        for (int k = 0; k < 5; k++)
            out[k] += m[k] * f;
    }
    for (int j : heroes) {
        const SyncEvent& h = e.events[(size_t)j];
        if (j == index)
            continue;
        const float hs = h.time - h.syncOffset;
        const float overlap = std::min(end, hs + h.duration) - std::max(start, hs);
        if (!(overlap > 0.0f))
            continue;
        BandMemberships(h.weightCenter, m);
        for (int k = 0; k < 5; k++)
            out[k] += 1.5f * m[k] * overlap / norm;
    }
}

} // namespace

float CastPeakIntensity(const SyncEvent& ev)
{
    float peak = 0.0f;
    for (float v : ev.intensity)
        if (v > peak)
            peak = v;
    return peak * ev.intensityScale;
}

int CastLayerCap(const SyncEvent& ev)
{
    return ev.shape == ShapeType::Fill && ev.fillLayers >= 1 ? std::min(ev.fillLayers, 24) : 8;
}

int CastLayerCount(const SyncEvent& ev, float peak, int cap)
{
    const float s = CastClamp01(ev.spread);
    int n = (int)(s * 3.0f + 0.5f) + (peak > 0.8f ? 1 : 0) + 3;
    if (ev.hero)
        n = (int)((float)n * 1.5f + 0.5f);
    n = std::min(n, cap);
    if (ev.shape == ShapeType::Fill && ev.fillLayers >= 1)
        n = std::max(ev.fillLayers, n);
    return n;
}

namespace {

// The pool entry a pinned path stands for: by file id, by path, by its set's
// identity, then through the members of an assembled file (throughMember set).
const AudioFileInfo* FindPinned(const Pool& pool, const std::string& id, const std::string& path, bool& throughMember)
{
    throughMember = false;
    if (!id.empty())
        for (const AudioFileInfo* f : pool)
            if (f->fileId == id)
                return f;
    for (const AudioFileInfo* f : pool)
        if (f->path == path)
            return f;
    const std::string identity = MultiMonoAssembly::SetIdentity(path);
    if (identity != path)
        for (const AudioFileInfo* f : pool)
            if (f->path == identity)
                return f;
    for (const MultiMonoAssembly::Member& m : MultiMonoAssembly::MembersOf(path))
        for (const AudioFileInfo* f : pool)
            if ((!m.fileId.empty() && f->fileId == m.fileId) || f->path == m.path) {
                throughMember = true;
                return f;
            }
    return nullptr;
}

// The pinned layer's place, length and fades by the event's shape. The layer
// holds the region (offset, length, sync point) and any detune already.
void PlacePinned(const SyncEvent& ev, float start, const SourceRegion& region, ResultBlock& b)
{
    if (ev.shape == ShapeType::Fill) {
        b.startTime = start;
        b.duration = ev.duration;
        b.fadeIn = b.fadeOut = 0.0f;
        return;
    }
    float L = region.length;
    if (std::fabs(b.pitchVarShift) > 0.01f)
        L = region.length / std::pow(2.0f, b.pitchVarShift / 12.0f);
    const float d = ev.time - region.syncPoint;
    const float lo = start - 0.12f;
    const float hi = start + ev.duration + 0.12f;
    b.startTime = std::max(d, lo);
    if (d < lo)
        b.sourceOffset += lo - d;
    const float end = std::min(hi, d + L);
    const float D = std::max(end - b.startTime, 0.1f);
    b.duration = D;
    float fi, fo;
    if (ev.shape == ShapeType::Contour) {
        const float span = std::max(0.001f, ev.duration);
        float cfi = 0.0f, cfo = 0.0f;
        Engine::ComputeCurveFades(ev, (b.startTime - start) / span, (end - start) / span, 0.01f, D, cfi, cfo);
        fi = std::max({0.08f * D, 0.02f, cfi});
        fo = std::max({0.12f * D, 0.04f, cfo});
    } else {
        fi = std::max({0.12f * D, 0.02f, region.fadeIn});
        fo = std::max({0.18f * D, 0.04f, region.fadeOut});
    }
    if (fi + fo > 0.75f * D) {
        const float s = 0.75f * D / (fi + fo);
        fi *= s;
        fo *= s;
    }
    b.fadeIn = fi;
    b.fadeOut = fo;
}

// The event's pinned files as its first layers, in pin order; the count made.
int CastPinned(Engine& e, CastPass& pass, CastEvent& ce)
{
    SyncEvent& ev = *ce.event;
    const Pool& pool = *ce.pool;
    const float p = SyncFraction(ev);
    const float wSync = WeightAtSync(ev);
    int made = 0;
    for (size_t k = 0; k < ev.pinnedFiles.size(); k++) {
        const std::string id = k < ev.pinnedFileIds.size() ? ev.pinnedFileIds[k] : std::string();
        if (!id.empty()) {
            std::string now = GetFileResolver().ResolveWithHint(id, ev.pinnedFiles[k]);
            if (!now.empty())
                ev.pinnedFiles[k] = std::move(now);
        }
        const std::string path = ev.pinnedFiles[k];
        bool throughMember = false;
        const AudioFileInfo* f = FindPinned(pool, id, path, throughMember);

        ResultBlock b = NewCastResult(ce, ProcMode::TransientAligned);
        b.startTime = ce.start;
        b.duration = ev.duration;
        b.weight = wSync;
        b.track = (int32_t)k;
        if (!f) {
            // Not in the pool: still placed, with the whole event as its span
            // and no source region.
            b.name = std::filesystem::path(path).filename().string();
            b.filepath = path;
            b.fileId = id;
        } else {
            if (throughMember) {
                b.name = std::filesystem::path(path).stem().string();
                b.filepath = path;
                b.fileId = id;
            } else {
                b.name = f->name;
                b.filepath = f->path;
                b.fileId = f->fileId;
            }
            b.srcW = CastClamp01(f->weight);
            if (ev.pitchVariation >= 0.001f)
                CastRandom(pass.seed);
            const SourceRegion region =
                ChooseSourceRegion(*f, ev.duration, ev.shape, ev.intensityScale, pass.seed, &ev.intensity, p,
                                   nullptr, nullptr);
            b.sourceOffset = region.offset;
            b.sourceDuration = region.length;
            b.audioSyncOffset = region.syncPoint;
            ApplyPitchVariationSource(b, ev.pitchVariation, pass.seed);
            PlacePinned(ev, ce.start, region, b);
        }
        b.fmt = CastFormat(ev, b.filepath);
        Engine::ComputeIntensityGain(ev, b);
        AppendCastResult(e, std::move(b));
        made++;
    }
    return made;
}

// Keyword masks of the pass's shared pools, kept for the whole pass: events
// often repeat their keywords, and a mask costs a word match per file of the
// pool. The engine's own cache holds one mask; this puts an earlier one back
// before the engine would rebuild it, and the engine still checks it against
// the pool. A mask is kept sparse (only the files it does not give 0), so a
// reel's hundreds of queries over a 100k pool all fit: a shelf that drops
// masks is emptied by a session that cycles through more queries than it
// holds.
struct MaskShelf {
    struct Entry {
        const void* pool = nullptr;
        uint64_t count = 0, hash = 0, used = 0;
        std::string key;
        float none = 0.0f; // the value of every position not listed
        std::vector<KeywordPostings::Change> listed; // positions whose value may not be none
        bool mixed = false; // the listed tiers count (PoolTiers::mixed); else they are 0
        size_t Bytes() const { return listed.size() * sizeof(KeywordPostings::Change) + key.size() + 64; }
    };
    static constexpr size_t kBudgetBytes = 64u << 20;
    std::vector<Entry> entries;
    std::unordered_map<std::string, std::vector<size_t>> byKey;
    size_t bytes = 0;
    uint64_t clock = 0;

    Entry* Find(const Pool& pool, const std::string& key)
    {
        auto it = byKey.find(key);
        if (it == byKey.end())
            return nullptr;
        for (size_t k : it->second) {
            Entry& en = entries[k];
            if (en.pool == (const void*)pool.data() && en.count == pool.size())
                return &en;
        }
        return nullptr;
    }
    // The entry this shelf last put into the engine, while the engine's mask
    // still carries its pool, hash and query: its values are that entry's
    // (masks are only ever made whole, and within a pass the same query over
    // the same pool gives the same values). A mask left from before the pass
    // is never taken for one.
    size_t lastPut = SIZE_MAX;
    const Entry* Held(const Engine& e) const
    {
        if (lastPut >= entries.size())
            return nullptr;
        const Entry& en = entries[lastPut];
        const bool same = en.pool == e.kwMaskPool && en.count == e.kwMaskCount && en.hash == e.kwMaskPoolHash &&
                          en.key == e.kwMaskKey && e.kwMask.size() == en.count;
        return same ? &en : nullptr;
    }
    // Puts a kept mask for the pool and query into the engine's cache; false
    // when none is kept.
    bool Restore(Engine& e, const Pool& pool, const std::string& key)
    {
        Entry* en = Find(pool, key);
        if (!en)
            return false;
        en->used = ++clock;
        // When the engine holds a kept mask with the same value for unlisted
        // files, only the two masks' listed files are rewritten, not the
        // whole pool.
        const Entry* held = Held(e);
        if (held != en) {
            if (held && held->count == en->count && e.kwMask.size() == en->count &&
                std::memcmp(&held->none, &en->none, sizeof(float)) == 0) {
                for (const KeywordPostings::Change& c : held->listed)
                    e.kwMask[c.at] = en->none;
            } else {
                e.kwMask.assign((size_t)en->count, en->none);
            }
            for (const KeywordPostings::Change& c : en->listed)
                e.kwMask[c.at] = c.value;
            // Most queries' matches are of one tier: only the others' tiers
            // are written.
            e.kwTierMixed = en->mixed;
            if (en->mixed) {
                e.kwTier.assign((size_t)en->count, 0);
                for (const KeywordPostings::Change& c : en->listed)
                    e.kwTier[c.at] = c.tier;
            }
        }
        lastPut = (size_t)(en - entries.data());
        e.kwMaskPool = en->pool;
        e.kwMaskCount = en->count;
        e.kwMaskPoolHash = en->hash;
        e.kwMaskKey = key;
        e.kwMaskValid = true;
        e.kwLiveValid = false;
        return true;
    }
    // Keeps the mask the engine holds now.
    void Keep(const Engine& e, const Pool& pool)
    {
        if (!e.kwMaskValid || Find(pool, e.kwMaskKey))
            return;
        const bool mixed = e.kwTierMixed && e.kwTier.size() == e.kwMask.size();
        Entry en{e.kwMaskPool, e.kwMaskCount, e.kwMaskPoolHash, ++clock, e.kwMaskKey, 0.0f, {}, mixed};
        for (size_t i = 0; i < e.kwMask.size(); i++) {
            const float v = e.kwMask[i];
            if (v != 0.0f) // a file of no value has tier 0
                en.listed.push_back({(uint32_t)i, v, mixed ? e.kwTier[i] : (uint8_t)0});
        }
        Add(std::move(en));
    }
    // Keeps a mask as the word index gives it (the value of files without
    // the words and the files that may differ), without reading the whole
    // mask; false when it does not fit.
    bool Keep(const Pool& pool, uint64_t hash, const std::string& key, float none,
              const std::vector<KeywordPostings::Change>& changes)
    {
        if (Find(pool, key))
            return true;
        TierSpread spread;
        for (const KeywordPostings::Change& c : changes)
            spread.See(c.value, c.tier);
        Entry en{pool.data(), pool.size(), hash, ++clock, key, none, changes, spread.mixed};
        return Add(std::move(en));
    }
    bool Add(Entry&& en)
    {
        const size_t size = en.Bytes();
        if (size > kBudgetBytes)
            return false;
        while (bytes + size > kBudgetBytes && !entries.empty()) {
            auto oldest = std::min_element(entries.begin(), entries.end(),
                                           [](const Entry& a, const Entry& b) { return a.used < b.used; });
            bytes -= oldest->Bytes();
            entries.erase(oldest);
            lastPut = SIZE_MAX;
            Reindex();
        }
        byKey[en.key].push_back(entries.size());
        entries.push_back(std::move(en));
        bytes += size;
        return true;
    }
    void Reindex()
    {
        byKey.clear();
        for (size_t k = 0; k < entries.size(); k++)
            byKey[entries[k].key].push_back(k);
    }
};

void Dispatch(Engine& e, CastPass& pass, CastEvent& ce)
{
    const SyncEvent& ev = *ce.event;
    switch (ev.shape) {
    case ShapeType::Spot:
    case ShapeType::Bloom:
    case ShapeType::Contour:
        if (ev.alloy)
            CastAlloy(e, pass, ce);
        else if (ev.shape == ShapeType::Spot)
            CastSpot(e, pass, ce);
        else
            CastBloomContour(e, pass, ce);
        break;
    case ShapeType::Fill:
        CastFill(e, pass, ce);
        break;
    case ShapeType::Scatter:
        CastScatter(e, pass, ce);
        break;
    default:
        break; // Clip and Bed never get here
    }
}

} // namespace

void Engine::Render(const LibraryState& lib, int eventIdx, float t0, float t1, bool addMode, bool keepCaches,
                    unsigned salt)
{
    BuildCharCalibration(lib.libraries);
    const ScoreFieldCache::Scope scoreCopies(lib, this);
    const KeywordIndexScope wordIndex(lib);
    std::unique_lock<std::recursive_mutex> passLock(resultsMutex, std::defer_lock);
    if (!addMode)
        passLock.lock();

    CastPass pass;
    pass.lib = &lib;
    pass.salt = salt;
    pass.addMode = addMode;
    renderCount++;
    pass.seed = (((uint32_t)(eventIdx + 1) * 0xC2B2AE3Du) ^ Seams::CalendarSeconds32() ^ (uint32_t)salt ^
                 (renderCount * 0x85EBCA77u)) * 1103515245u + 12345u;
    if (!keepCaches)
        ClearAnalysisCaches();
    kwMaskValid = false;

    const int busN = std::clamp(trackLayout.busCount, 0, TrackLayout::kMaxBuses);
    // Pools are built when an event first needs them: a one-event recast
    // needs one, and each costs a read of every record of the libraries.
    std::vector<Pool> busPools((size_t)busN);
    std::vector<uint8_t> busBuilt((size_t)busN, 0);
    Pool allPool;
    bool allBuilt = false;
    std::vector<uint64_t> busHashes((size_t)busN, 0);
    uint64_t allHash = 0;
    auto busPool = [&](int b) -> const Pool& {
        if (!busBuilt[(size_t)b]) {
            busPools[(size_t)b] = BuildFilePool(lib, b, nullptr);
            busHashes[(size_t)b] = KeywordPoolHash(busPools[(size_t)b]);
            busBuilt[(size_t)b] = 1;
        }
        return busPools[(size_t)b];
    };
    auto wholePool = [&]() -> const Pool& {
        if (!allBuilt) {
            allPool = BuildFilePool(lib, -1, nullptr);
            allHash = KeywordPoolHash(allPool);
            allBuilt = true;
        }
        return allPool;
    };
    // While an event is cast, its pool stands still: the pass vouches for it,
    // and no longer than the pool lives.
    struct VouchedPool {
        Engine& e;
        VouchedPool(Engine& en, const Pool& pool, uint64_t hash) : e(en)
        {
            e.castPoolData = pool.data();
            e.castPoolCount = pool.size();
            e.castPoolHash = hash;
        }
        ~VouchedPool()
        {
            e.castPoolData = nullptr;
            e.castPoolCount = 0;
            e.castPoolHash = 0;
        }
    };

    const int nEv = (int)events.size();
    const bool window = t0 >= 0.0f && t0 < t1;

    // Files the event used before a one-event pass, so the new cast leans
    // away from them.
    recastAvoid.clear();
    if (eventIdx >= 0 && eventIdx < nEv) {
        const bool envChosen = !events[(size_t)eventIdx].alloyShapeFile.empty();
        for (const ResultBlock& r : results) {
            if (r.eventIdx != eventIdx)
                continue;
            recastAvoid.insert(r.filepath);
            if (r.procMode == ProcMode::Alloy) {
                recastAvoid.insert(r.alloyMid().filepath);
                recastAvoid.insert(r.alloyHigh().filepath);
                if (!envChosen)
                    recastAvoid.insert(r.alloyEnv().filepath);
            }
            for (const ScatterSource& s : r.scatterSources())
                recastAvoid.insert(s.filepath);
        }
        recastAvoid.erase(std::string());
    }

    if (addMode) {
        std::lock_guard<std::recursive_mutex> lock(resultsMutex);
        SortResultByStart();
        // Room for the new layers up front, so appending them does not move
        // the results other threads read under the mutex.
        if (results.capacity() - results.size() <= 511)
            results.reserve(results.size() + 2048);
    } else {
        auto replaced = [&](const ResultBlock& r) {
            if (eventIdx >= 0)
                return r.eventIdx == eventIdx;
            if (r.eventIdx < 0 || r.eventIdx >= nEv)
                return false;
            const SyncEvent& ev = events[(size_t)r.eventIdx];
            return !ev.locked && Overlaps(ev, window, t0, t1);
        };
        results.erase(std::remove_if(results.begin(), results.end(), replaced), results.end());
    }
    resultCount.store((int32_t)results.size());

    std::vector<uint8_t> hasResults;
    if (eventIdx >= 0) {
        hasResults.assign((size_t)nEv, 0);
        for (const ResultBlock& r : results)
            if (r.eventIdx >= 0 && r.eventIdx < nEv)
                hasResults[(size_t)r.eventIdx] = 1;
    }

    pass.sessionSegments.Reserve(results.size());
    for (const ResultBlock& r : results) {
        if (r.filepath.empty() || r.muted)
            continue;
        pass.sessionSegments.Add(SegmentOfLayer(r));
    }

    MaskShelf masks;
    // In add mode other threads may touch the layers while the pass runs:
    // their spans are read from them there.
    LayerSpans spans;
    std::vector<int> heroes;
    for (int j = 0; j < nEv; j++)
        if (events[(size_t)j].hero)
            heroes.push_back(j);
    for (int i = 0; i < nEv; i++) {
        SyncEvent& ev = events[(size_t)i];
        if (ev.shape == ShapeType::Clip || ev.shape == ShapeType::Bed) {
            if (eventIdx >= 0 && i != eventIdx && hasResults[(size_t)i])
                continue;
            {
                std::lock_guard<std::recursive_mutex> lock(resultsMutex);
                if (ev.shape == ShapeType::Clip)
                    UpdateClipResult(i);
                else
                    UpdateBedResult(i);
            }
            spans.stale = true;
            resultCount.store((int32_t)results.size());
            continue;
        }
        if (eventIdx >= 0 ? i != eventIdx : (ev.locked || !Overlaps(ev, window, t0, t1)))
            continue;

        // Preamble.
        CastEvent ce;
        ce.index = i;
        ce.event = &ev;
        ce.start = ev.time - ev.syncOffset;
        castWeightAny = ev.weightAny;
        ce.tokens = TokenizeKeywords(ev.keywords);
        ce.excluded = ExcludedWordsOf(ce.tokens);
        ce.bus = BusForEvent(ev);
        ce.layerCap = CastLayerCap(ev);
        Pool filtered;
        uint64_t poolHash = 0;
        if (ev.libFilter[0]) {
            filtered = BuildFilePool(lib, ce.bus, ev.libFilter);
            if (filtered.empty())
                filtered = BuildFilePool(lib, -1, ev.libFilter);
            ce.pool = &filtered;
            poolHash = KeywordPoolHash(filtered);
        } else {
            const bool onBus = ce.bus >= 0 && ce.bus < busN && !busPool(ce.bus).empty();
            ce.pool = onBus ? &busPool(ce.bus) : &wholePool();
            poolHash = onBus ? busHashes[(size_t)ce.bus] : allHash;
        }
        const VouchedPool vouched(*this, *ce.pool, poolHash);
        if (ev.pinnedFiles.empty() && ev.pinned && ev.pinnedFile[0])
            ev.pinnedFiles.push_back(ev.pinnedFile);

        kwMaskValid = false;
        if (!ce.pool->empty() &&
            std::any_of(ce.tokens.begin(), ce.tokens.end(),
                        [](const KeywordToken& t) { return t.kind != 2 && IsLongToken(t); })) {
            // A filtered pool ends with its event, and a one-event pass has
            // no later event to keep a mask for.
            const bool shared = ce.pool != &filtered && eventIdx < 0;
            if (shared) {
                // A new query the word index answers is kept as the index
                // gives it and put back from there, so the mask is never
                // read whole to be kept.
                const std::string key = KwKey(ce.tokens);
                if (!masks.Restore(*this, *ce.pool, key)) {
                    float none = 0.0f;
                    const std::vector<KeywordPostings::Change>* changes =
                        KeywordPostings::Sparse(lib, *ce.pool, poolHash, ce.tokens, none);
                    if (changes && masks.Keep(*ce.pool, poolHash, key, none, *changes))
                        masks.Restore(*this, *ce.pool, key);
                }
            }
            const std::vector<float>& mask = EnsureKwMask(*ce.pool, ce.tokens, &lib);
            if (shared)
                masks.Keep(*this, *ce.pool);
            if (!std::any_of(mask.begin(), mask.end(), [](float v) { return v > 0.0f; })) {
                if (std::find(unmatchedEvents.begin(), unmatchedEvents.end(), i) == unmatchedEvents.end())
                    unmatchedEvents.push_back(i);
                if (ev.shape == ShapeType::Scatter)
                    ce.tokens.clear();
                kwMaskValid = false;
            }
        }
        // The widened searches keep out the excluded words: their mask is
        // read from the word index here rather than from the texts there.
        if (!ce.excluded.empty() && !ce.pool->empty())
            EnsureExclusionMask(*ce.pool, ce.excluded, &lib);
        if (!addMode)
            spans.Update(*this);
        BandOccupancy(*this, i, ce.start, addMode ? nullptr : &spans, heroes, ce.profile);
        ce.peak = CastPeakIntensity(ev);
        ce.layerCount = CastLayerCount(ev, ce.peak, ce.layerCap);

        if (ev.shape != ShapeType::Scatter && !ev.pinnedFiles.empty() && !ce.pool->empty())
            ce.pinnedCount = CastPinned(*this, pass, ce);
        resultCount.store((int32_t)results.size());
        Dispatch(*this, pass, ce);
    }

    // Tail.
    AddSupportLayers(lib, eventIdx, t0, t1);
    if (addMode)
        passLock.lock();

    // Layer gains: support layers rank first among their event's layers.
    // Counts by event in a table (a reel's tens of thousands of layers), a
    // map only for layers whose event index is out of range.
    struct LayerCounts {
        int supportOf = 0, supportSeen = 0, layerSeen = 0;
    };
    std::vector<LayerCounts> counts((size_t)nEv);
    std::unordered_map<int32_t, LayerCounts> strayCounts;
    auto countsOf = [&](int32_t idx) -> LayerCounts& {
        return idx >= 0 && idx < nEv ? counts[(size_t)idx] : strayCounts[idx];
    };
    for (const ResultBlock& r : results)
        if (r.support)
            countsOf(r.eventIdx).supportOf++;
    for (ResultBlock& r : results) {
        LayerCounts& c = countsOf(r.eventIdx);
        const int rank = r.support ? c.supportSeen++ : c.supportOf + c.layerSeen++;
        const bool valid = r.eventIdx >= 0 && r.eventIdx < nEv;
        if (valid && r.eventIdx != eventIdx && events[(size_t)r.eventIdx].locked)
            continue;
        const float k = valid && events[(size_t)r.eventIdx].shape == ShapeType::Fill ? 0.12f : 0.3f;
        r.layerGain = r.procMode == ProcMode::Alloy     ? 1.41f
                     : r.procMode == ProcMode::Scatter ? 1.0f
                                                       : 1.0f / (1.0f + (float)rank * k);
    }

    for (ResultBlock& r : results) {
        if (!(r.duration > 0.0f)) {
            r.fadeIn = r.fadeOut = 0.0f;
            continue;
        }
        const float cap = 0.45f * r.duration;
        r.fadeIn = r.fadeIn > 0.0f ? std::min(r.fadeIn, cap) : 0.0f;
        r.fadeOut = r.fadeOut > 0.0f ? std::min(r.fadeOut, cap) : 0.0f;
        const float sum = r.fadeIn + r.fadeOut;
        if (sum > 0.9f * r.duration) {
            const float s = 0.9f * r.duration / sum;
            r.fadeIn *= s;
            r.fadeOut *= s;
        }
    }

    for (ResultBlock& r : results)
        if (r.eventIdx >= 0 && r.eventIdx < nEv)
            r.group = BusForEvent(events[(size_t)r.eventIdx]);
    if (!addMode && !results.empty())
        SortResultByStart();

    for (int b = 0; b < busN; b++)
        trackLayout.buses[b].tracks = PackBus(events, results.Edit(), b);
    int firstTrack[TrackLayout::kMaxBuses];
    trackLayout.FirstTracks(firstTrack);
    for (ResultBlock& r : results) {
        if (r.group >= 0 && r.group < busN)
            r.track = firstTrack[r.group] + r.groupTrack;
        r.pitchShift = r.pitchVarShift;
    }

    recastAvoid.clear();
    for (auto it = usageTable.begin(); it != usageTable.end();) {
        it->second *= 0.9f;
        if (it->second < 0.05f)
            it = usageTable.erase(it);
        else
            ++it;
    }
    for (const ResultBlock& r : results)
        if (eventIdx < 0 || r.eventIdx == eventIdx)
            NoteCast(r);

    resultCount.store((int32_t)results.size());
    built = true;
    resultsGen++;
}
