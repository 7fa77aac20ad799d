// The fold step of the delivery fit: one merge of two layers that sound at the
// busiest moment of a lane class, under rules that relax in four levels.
#include "export/DeliveryFit.h"

#include "platform/FloatOrder.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace DeliveryFit {

// The texts are literals that live as long as the program, so a FoldGroup can keep the bare
// pointer. Their order must follow FoldKind; the assert checks the count, not the order. A value
// out of range gives an empty text.
const char* FoldKindText(FoldKind kind)
{
    static const char* const texts[] = {
        "spectral merge",
        "event comp",
        "cross-event merge",
        "last resort: transient with its tail",
        "last resort: hero with non-hero",
        "last resort: separability given up to fit",
    };
    static_assert(std::size(texts) == (size_t)FoldKind::COUNT);
    const int32_t k = (int32_t)kind;
    return k >= 0 && k < (int32_t)FoldKind::COUNT ? texts[k] : "";
}

// A flat copy of what the pair rules and the score read, so the pair loop need not go back to the
// results. It goes stale as soon as a merge changes the layer.
static FoldCandidate FoldStepCandidate(const FitWork& w, int32_t i)
{
    const ResultBlock& r = w.plan->results[(size_t)i];
    const LayerTraits& t = w.traits[(size_t)i];
    FoldCandidate c;
    c.start = r.startTime;
    c.end = r.startTime + r.duration;
    c.duration = r.duration;
    c.group = r.group;
    c.eventIdx = r.eventIdx;
    c.uid = r.uid;
    c.foldTarget = r.foldTarget;
    c.foldPin = r.foldPin;
    c.guarded = t.guarded;
    c.sub = t.sub;
    c.hero = t.hero;
    c.transient = t.transient;
    for (int k = 0; k < 5; k++)
        c.bands[k] = t.bands[k];
    return c;
}

static float FoldStepOverlap(const FoldCandidate& a, const FoldCandidate& b)
{
    // In seconds; negative when there is a gap between the two.
    return std::min(a.end, b.end) - std::max(a.start, b.start);
}

// The lowest rule level at which a and b may fold, 4 when none allows it.
// Every level allows what the stricter ones allow, so one answer serves all
// six searches.
static int32_t FoldStepMinLevel(const FoldCandidate& a, const FoldCandidate& b)
{
    if (a.foldPin == 1 || b.foldPin == 1)
        return 4;
    if (a.group != b.group)
        return 4;
    // The negated test also turns away a NaN overlap, and the division catches an infinite overlap
    // over an infinite duration.
    const float overlap = FoldStepOverlap(a, b);
    if (!(overlap > 0.0f) || std::isnan(overlap / std::max(0.01f, a.duration)))
        return 4;
    // Tested from the loosest level down, so a pair that differs in several ways gets the highest
    // level it needs: a guarded hero against a plain transient gives 3, not 1.
    if (a.guarded || b.guarded || a.sub != b.sub)
        return 3;
    if (a.hero != b.hero)
        return 2;
    if (a.transient != b.transient)
        return 1;
    return 0;
}

// The level has to be 0 to 3. With 4, pairs that no rule allows would pass as well.
bool CanMerge(const FitWork& w, int32_t a, int32_t b, int32_t level)
{
    if (a == b)
        return false;
    return FoldStepMinLevel(FoldStepCandidate(w, a), FoldStepCandidate(w, b)) <= level;
}

// Sweeps the sorted starts and ends with a running count and takes the earliest instant of the
// highest count. Layers at 0..2 s and 1..3 s reach 2 at 1 s, which returns 1.0001.
float PeakOverlapTime(FitWork& w, const std::vector<int32_t>& pending)
{
    std::vector<std::pair<float, int32_t>>& edges = w.edges;
    edges.clear();
    for (int32_t i : pending) {
        const ResultBlock& r = w.plan->results[(size_t)i];
        edges.push_back({r.startTime, +1});
        edges.push_back({r.startTime + r.duration, -1});
    }
    // A layer that starts exactly when another ends overlaps it at that instant.
    std::sort(edges.begin(), edges.end(), [](const std::pair<float, int32_t>& a, const std::pair<float, int32_t>& b) {
        // NaN times need a fixed place in the order, because std::sort requires a consistent
        // comparison.
        if (Num::LessNanLast(a.first, b.first)) return true;
        if (Num::LessNanLast(b.first, a.first)) return false;
        return a.second > b.second;
    });
    int32_t sum = 0, best = -1;
    float peak = 0.0f;
    for (const auto& e : edges) {
        sum += e.second;
        if (sum > best) {
            best = sum;
            peak = e.first;
        }
    }
    return peak + 0.0001f;
}

static bool FoldStepPeakEdgeLess(const FitEdge& a, const FitEdge& b)
{
    if (Num::LessNanLast(a.time, b.time)) return true;
    if (Num::LessNanLast(b.time, a.time)) return false;
    return a.delta > b.delta; // a start before an end at the same instant
}

static bool FoldStepOpenEdgeLess(const FitEdge& a, const FitEdge& b)
{
    // The reverse tie rule of the peak order: layers that merely touch can share a track, so here
    // they must not count as two at once.
    if (a.time != b.time) return a.time < b.time;
    return a.delta < b.delta; // an end before a start at the same instant
}

// Open edges exist only for layers longer than 1 ms; their times are finite
// or the layer is left out.
static void FoldStepEdgesOf(const ResultBlock& r, int32_t i, FitEdge peak[2], FitEdge open[2], bool& hasOpen)
{
    // The end is summed in float, as in PeakOverlapTime, so both sweeps see the same instants. The
    // open end below is summed in double.
    peak[0] = {(double)r.startTime, +1, i};
    peak[1] = {(double)(r.startTime + r.duration), -1, i};
    // Opening 1 ms late forgives tiny overlaps: a layer ending at 1.0 s and one starting at 0.9995
    // s, which opens at 1.0005 s, count as one at a time.
    const double s = (double)r.startTime + 0.001;
    const double e = (double)r.startTime + (double)r.duration;
    hasOpen = e > s;
    open[0] = {s, +1, i};
    open[1] = {e, -1, i};
}

// Builds both edge lists from nothing and marks them live. From then on FoldStep reads the peak
// edges and each merge keeps both lists current; if pending is changed in another way, this must
// be called again.
void TrackPending(FitWork& w, const std::vector<int32_t>& pending)
{
    w.peakEdges.clear();
    w.openEdges.clear();
    for (int32_t i : pending) {
        FitEdge peak[2], open[2];
        bool hasOpen = false;
        FoldStepEdgesOf(w.plan->results[(size_t)i], i, peak, open, hasOpen);
        w.peakEdges.insert(w.peakEdges.end(), peak, peak + 2);
        if (hasOpen)
            w.openEdges.insert(w.openEdges.end(), open, open + 2);
    }
    std::sort(w.peakEdges.begin(), w.peakEdges.end(), FoldStepPeakEdgeLess);
    std::sort(w.openEdges.begin(), w.openEdges.end(), FoldStepOpenEdgeLess);
    w.edgesLive = true;
}

static void FoldStepEdgesDrop(FitWork& w, int32_t i)
{
    // Finding nothing is fine, as for a new comp or a layer too short for open edges. Removing
    // keeps the rest sorted.
    auto of = [i](const FitEdge& e) { return e.index == i; };
    w.peakEdges.erase(std::remove_if(w.peakEdges.begin(), w.peakEdges.end(), of), w.peakEdges.end());
    w.openEdges.erase(std::remove_if(w.openEdges.begin(), w.openEdges.end(), of), w.openEdges.end());
}

// Reads the layer's start and duration from the results, so these must be final before the call.
// Both lists must already be sorted for the binary search.
static void FoldStepEdgesAdd(FitWork& w, int32_t i)
{
    FitEdge peak[2], open[2];
    bool hasOpen = false;
    FoldStepEdgesOf(w.plan->results[(size_t)i], i, peak, open, hasOpen);
    for (const FitEdge& e : peak)
        w.peakEdges.insert(std::upper_bound(w.peakEdges.begin(), w.peakEdges.end(), e, FoldStepPeakEdgeLess), e);
    if (hasOpen)
        for (const FitEdge& e : open)
            w.openEdges.insert(std::upper_bound(w.openEdges.begin(), w.openEdges.end(), e, FoldStepOpenEdgeLess), e);
}

// More layers open at one instant than there are tracks rules out an assignment: three at once on
// two tracks give true. Reads the tracked edges, so TrackPending has to come first.
bool MustFailAssign(const FitWork& w, int32_t trackCount)
{
    int32_t sum = 0;
    for (const FitEdge& e : w.openEdges) {
        sum += e.delta;
        if (sum > trackCount)
            return true;
    }
    return false;
}

// PeakOverlapTime over the tracked edges.
static float FoldStepPeakLive(const FitWork& w)
{
    int32_t sum = 0, best = -1;
    double peak = 0.0;
    for (const FitEdge& e : w.peakEdges) {
        sum += e.delta;
        if (sum > best) {
            best = sum;
            peak = e.time;
        }
    }
    // The time is narrowed to float before the nudge so that the result equals PeakOverlapTime's.
    return (float)peak + 0.0001f;
}

static float FoldStepPairScore(const FoldCandidate& a, const FoldCandidate& b, float distance)
{
    const float overlap = FoldStepOverlap(a, b);
    auto share = [&](const FoldCandidate& c) {
        if (!(overlap > 0.0f))
            return 0.0f;
        const float s = overlap / std::max(0.01f, c.duration);
        return std::isnan(s) ? 0.0f : std::min(s, 1.0f);
    };
    float score = distance / (std::max(share(a), share(b)) + 0.25f);
    if (a.eventIdx == b.eventIdx)
        score *= 0.6f;
    // The factors multiply, so a pinned layer that also names its partner is scored at 0.0125 of
    // its base.
    if (a.foldPin == 2 || b.foldPin == 2)
        score *= 0.25f;
    if ((a.foldTarget >= 0 && a.foldTarget == b.uid) || (b.foldTarget >= 0 && b.foldTarget == a.uid))
        score *= 0.05f;
    return score;
}

// Euclidean distance between the two layers' five band values.
static float FoldStepDistance(const FoldCandidate& a, const FoldCandidate& b)
{
    float s = 0.0f;
    for (int k = 0; k < 5; k++)
        s += (a.bands[k] - b.bands[k]) * (a.bands[k] - b.bands[k]);
    return std::sqrt(s);
}

// Start, length and name of a comp from its members.
static void FoldStepRefreshComp(FitWork& w, int32_t g)
{
    FoldGroup& group = w.plan->foldGroups[(size_t)g];
    LayerList& res = w.plan->results;
    float start = 0.0f, end = 0.0f;
    bool any = false;
    // Members count from their start plus deconOffset. The comp's own offset was zeroed at
    // creation, so its start already includes theirs.
    for (int32_t m : group.members) {
        const ResultBlock& r = res[(size_t)m];
        const float s = r.startTime + r.deconOffset;
        const float e = s + r.duration;
        if (!any || Num::LessNanLast(s, start)) start = s;
        if (!any || Num::GreaterNanLast(e, end)) end = e;
        any = true;
    }
    ResultBlock& comp = res[(size_t)group.compIndex];
    comp.startTime = start;
    // At least 1 ms long, so a comp does not end up with a zero or negative length.
    comp.duration = std::max(end - start, 0.001f);
    // Three members with "Boom" first give "Boom +2". The group must have a member here.
    comp.name = res[(size_t)group.members.front()].name + " +" + std::to_string(group.members.size() - 1);
    UpdateTraits(w, group.compIndex);
}

static void FoldStepJoin(FitWork& w, int32_t g, int32_t member)
{
    FoldGroup& group = w.plan->foldGroups[(size_t)g];
    group.members.push_back(member);
    ResultBlock& r = w.plan->results[(size_t)member];
    r.fitRole = 1;
    r.fitComp = group.compIndex;
}

static void FoldStepMerge(FitWork& w, std::vector<int32_t>& pending, int32_t first, int32_t second, FoldKind kind,
                          int32_t lane)
{
    LayerList& res = w.plan->results;
    auto dropPending = [&](int32_t i) { pending.erase(std::remove(pending.begin(), pending.end(), i), pending.end()); };
    // Group of each layer if it is already a comp, else -1. The four combinations below decide
    // whether a fold is created, grown or joined with another.
    const int32_t gF = res[(size_t)first].fitRole == 2 ? w.groupOfComp[(size_t)first] : -1;
    const int32_t gS = res[(size_t)second].fitRole == 2 ? w.groupOfComp[(size_t)second] : -1;
    int32_t grown = -1;
    int32_t gone[2] = {-1, -1}; // layers that left pending
    if (gF < 0 && gS < 0) {
        // The comp starts as a copy of the first layer and so inherits its bus, event and format.
        // Settings that belong to that one layer are reset, since the comp's audio is mixed from
        // the members with theirs.
        ResultBlock comp = res[(size_t)first];
        comp.uid = g_nextResultUid.fetch_add(1, std::memory_order_relaxed);
        comp.fitRole = 2;
        comp.fitComp = -1;
        comp.foldPin = 0;
        comp.foldTarget = -1;
        comp.muted = false;
        comp.hasFillGain = false;
        comp.hasDeconGain = false;
        comp.hasIntGain = false;
        comp.deconOffset = 0.0f;
        comp.fadeIn = 0.0f;
        comp.fadeOut = 0.0f;
        comp.layerGain = 1.0f;
        comp.userVolume = 1.0f;
        comp.normGain = 1.0f;
        comp.pitchShift = 0.0f;
        comp.pitchVarShift = 0.0f;
        comp.procMode = ProcMode::Plain;
        comp.fillChunks.clear();
        comp.history.clear();
        comp.historyPos = -1;
        // Appended at the end, so the result indices held in pending, groups and edges stay valid.
        const int32_t ci = (int32_t)res.size();
        res.push_back(std::move(comp));
        grown = (int32_t)w.plan->foldGroups.size();
        // Lane and kind are recorded at creation only; members that join later under another kind
        // do not change them.
        w.plan->foldGroups.push_back(FoldGroup{{first, second}, ci, lane, FoldKindText(kind)});
        UpdateTraits(w, ci);
        w.groupOfComp[(size_t)ci] = grown;
        for (int32_t m : {first, second}) {
            res[(size_t)m].fitRole = 1;
            res[(size_t)m].fitComp = ci;
            dropPending(m);
        }
        pending.push_back(ci);
        gone[0] = first;
        gone[1] = second;
    } else if (gS < 0) {
        grown = gF;
        FoldStepJoin(w, gF, second);
        dropPending(second);
        gone[0] = second;
    } else if (gF < 0) {
        grown = gS;
        FoldStepJoin(w, gS, first);
        dropPending(first);
        gone[0] = first;
    } else {
        grown = gF;
        // The list is swapped out so that the second group ends up empty. The group itself stays
        // in place, which keeps the group numbers in groupOfComp valid.
        std::vector<int32_t> moved;
        moved.swap(w.plan->foldGroups[(size_t)gS].members);
        for (int32_t m : moved)
            FoldStepJoin(w, gF, m);
        res[(size_t)second].fitRole = 1; // an emptied comp ships nowhere: its fitComp stays -1
        dropPending(second);
        gone[0] = second;
    }
    // Before the edges are updated, because those are read from the comp's new start and duration.
    FoldStepRefreshComp(w, grown);
    if (w.edgesLive) {
        const int32_t comp = w.plan->foldGroups[(size_t)grown].compIndex;
        for (int32_t i : gone)
            if (i >= 0)
                FoldStepEdgesDrop(w, i);
        FoldStepEdgesDrop(w, comp); // its span changed
        FoldStepEdgesAdd(w, comp);
    }
}

// Makes at most one merge and returns true if it did; pending is then one layer shorter. False
// means that no pair can be folded and that pending is unchanged.
bool FoldStep(FitWork& w, std::vector<int32_t>& pending, int32_t lane)
{
    const LayerList& res = w.plan->results;
    const float t = w.edgesLive ? FoldStepPeakLive(w) : PeakOverlapTime(w, pending);
    std::vector<int32_t>& cand = w.candidates;
    cand.clear();
    for (int32_t i : pending) {
        const ResultBlock& r = res[(size_t)i];
        if (r.startTime <= t && t < r.startTime + r.duration)
            cand.push_back(i);
    }
    // Happens when the peak is a mere touch: with one layer ending and another starting at 1 s,
    // the nudged time 1.0001 hits only the second. Then all pending layers are paired.
    if (cand.size() < 2)
        cand = pending;

    // All six searches in one pass over the pairs; each keeps the first pair
    // with its strictly lowest score, so NaN or infinite scores never win.
    constexpr int32_t kSearches = (int32_t)FoldKind::COUNT;
    float best[kSearches];
    int32_t bestP[kSearches], bestQ[kSearches];
    for (int32_t s = 0; s < kSearches; s++) {
        best[s] = 1e30f;
        bestP[s] = bestQ[s] = -1;
    }
    auto offer = [&](int32_t s, float score, int32_t a, int32_t b) {
        if (score < best[s]) {
            best[s] = score;
            bestP[s] = a;
            bestQ[s] = b;
        }
    };
    std::vector<FoldCandidate>& info = w.candidateInfo;
    info.clear();
    for (int32_t i : cand)
        info.push_back(FoldStepCandidate(w, i));
    for (size_t p = 0; p < cand.size(); p++) {
        const FoldCandidate& ca = info[p];
        for (size_t q = p + 1; q < cand.size(); q++) {
            const FoldCandidate& cb = info[q];
            const int32_t a = cand[p], b = cand[q];
            const int32_t level = a == b ? 4 : FoldStepMinLevel(ca, cb);
            if (level > 3)
                continue;
            const float d = FoldStepDistance(ca, cb);
            const float score = FoldStepPairScore(ca, cb, d);
            // Only level 0 pairs enter the first three searches. Layers further apart than 0.3 are
            // kept out of the spectral merge but can still become an event comp or a cross-event
            // merge.
            if (level == 0) {
                if (!(d > 0.3f))
                    offer((int32_t)FoldKind::SpectralMerge, score, a, b);
                if (ca.eventIdx == cb.eventIdx)
                    offer((int32_t)FoldKind::EventComp, score, a, b);
                offer((int32_t)FoldKind::CrossEvent, score, a, b);
            }
            // A pair enters the search of its own level and the looser ones: level 2 goes to the
            // hero search and the final one. This relies on these three kinds following each other
            // in FoldKind.
            for (int32_t l = std::max(level, 1); l <= 3; l++)
                offer((int32_t)FoldKind::TransientTail + l - 1, score, a, b);
        }
    }
    // The order of the kinds outranks the score: a spectral merge at 0.5 is taken before a
    // cross-event merge at 0.1. Last resorts come into play only when the first three searches
    // found nothing.
    for (int32_t s = 0; s < kSearches; s++) {
        if (bestP[s] < 0)
            continue;
        FoldStepMerge(w, pending, bestP[s], bestQ[s], (FoldKind)s, lane);
        return true;
    }
    return false;
}

} // namespace DeliveryFit
