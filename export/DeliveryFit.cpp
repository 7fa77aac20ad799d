/*
 * Decides which delivery track each layer ships on when buses declare a limited number of tracks.
 * FitForDelivery works on a copy of the layers: it repairs timing and mutes, groups each bus's
 * declared tracks into classes by format, sends each layer to the class nearest its width, and
 * then alternates first-fit assignment with folding steps until the layers fit or no fold is left.
 * Leftovers move on to the bus's next class and are marked as not placed after the last. Folding
 * can append layers to plan.results, so the tables indexed by layer grow with it, and track
 * numbers are final only after the last placement pass.
 */
#include "export/DeliveryFit.h"

#include "export/FoldComp.h"
#include "model/SyncEvent.h"
#include "platform/FloatOrder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace DeliveryFit {

// A format outside 0 to 3 counts as stereo, so width comparisons still work for a layer with an
// unknown format; FormatName shows such a format as "?".
int32_t FormatWidth(int32_t fmt)
{
    static const int32_t widths[4] = {1, 2, 6, 8};
    return fmt >= 0 && fmt < 4 ? widths[fmt] : 2;
}

const char* FormatName(int32_t fmt)
{
    static const char* const names[4] = {"mono", "stereo", "5.1", "7.1"};
    return fmt >= 0 && fmt < 4 ? names[fmt] : "?";
}

void NormalisedBands(const ResultBlock& r, float out[5])
{
    double b[5];
    double sum = 0.0;
    for (int k = 0; k < 5; k++) {
        b[k] = r.bandWeights[k];
        sum += b[k];
    }
    // Shares are taken only from a usable sum, so 1,1,1,1,1 gives 0.2 each. An all-zero or NaN sum
    // fails this test and falls through to the estimate, which avoids a division by nothing.
    if (sum > 1e-6) {
        for (int k = 0; k < 5; k++)
            out[k] = (float)(b[k] / sum);
        return;
    }
    // Unknown balance: a bump centred where the layer's weight puts it.
    const double e = 0.1 + 0.8 * (double)r.weight;
    sum = 0.0;
    for (int k = 0; k < 5; k++) {
        const double c = 0.1 + 0.2 * k;
        b[k] = 0.97 * std::exp(-16.0 * (c - e) * (c - e)) + 0.03;
        sum += b[k];
    }
    for (int k = 0; k < 5; k++)
        out[k] = (float)(sum > 0.0 ? b[k] / sum : b[k]);
}

// Euclidean distance between the two normalised balances, so overall level plays no part: 0 for
// equal shares, about 1.41 when each layer has all its energy in a different single band.
float SpectralDistance(const ResultBlock& a, const ResultBlock& b)
{
    float x[5], y[5];
    NormalisedBands(a, x);
    NormalisedBands(b, y);
    float s = 0.0f;
    for (int k = 0; k < 5; k++)
        s += (x[k] - y[k]) * (x[k] - y[k]);
    return std::sqrt(s);
}

static bool DeliveryFitSubBands(const float b[5])
{
    float top = b[0];
    for (int k = 1; k < 5; k++)
        top = std::max(top, b[k]);
    // The first band must hold over 0.3 and be the largest, with ties allowed within 0.0001.
    // Shares of 0.35, 0.35, 0.1, 0.1, 0.1 pass; a flat 0.2 each does not.
    return b[0] > 0.3f && b[0] >= top - 0.0001f;
}

// An index outside the list, such as -1 for a layer without an event, gives null, so callers test
// the pointer before using it.
static const SyncEvent* DeliveryFitEvent(const std::vector<SyncEvent>& events, int32_t i)
{
    return i >= 0 && (size_t)i < events.size() ? &events[(size_t)i] : nullptr;
}

static bool DeliveryFitTransient(const ResultBlock& r)
{
    return r.procMode != ProcMode::Fill && (r.syncTransient || r.duration <= 0.75f);
}

// Works for an index past the end of the tables too, growing traits and groupOfComp together so
// they stay parallel to plan.results. It leaves guarded alone, so recomputing a layer's traits
// doesn't drop its protection.
void UpdateTraits(FitWork& w, int32_t i)
{
    if ((size_t)i >= w.traits.size()) {
        w.traits.resize((size_t)i + 1);
        w.groupOfComp.resize((size_t)i + 1, -1);
    }
    const ResultBlock& r = w.plan->results[(size_t)i];
    LayerTraits& t = w.traits[(size_t)i];
    NormalisedBands(r, t.bands);
    t.transient = DeliveryFitTransient(r);
    t.sub = DeliveryFitSubBands(t.bands);
    const SyncEvent* ev = DeliveryFitEvent(*w.events, r.eventIdx);
    t.hero = ev && ev->hero;
}

// Orders whole event groups by earliest start, then inside a group by class, finite gains first,
// louder first, and start. The layer index settles the remaining ties, so the result doesn't
// depend on how std::sort treats equals. Gains are compared as integers because a tolerance on
// floats would not give a consistent order.
static bool AssignKeyLess(const AssignKey& a, const AssignKey& b)
{
    if (Num::LessNanLast(a.groupStart, b.groupStart)) return true;
    if (Num::LessNanLast(b.groupStart, a.groupStart)) return false;
    if (a.eventIdx != b.eventIdx) return a.eventIdx < b.eventIdx;
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.gainRank != b.gainRank) return a.gainRank < b.gainRank;
    if (a.gain != b.gain) return a.gain > b.gain;
    if (Num::LessNanLast(a.start, b.start)) return true;
    if (Num::LessNanLast(b.start, a.start)) return false;
    return a.index < b.index;
}

// pending holds indices into plan.results, and assigned comes back parallel to it with a track
// number within the class, or -1. Returns true only if each pending layer got a track. The traits
// of the pending layers must be up to date.
bool AssignTracks(FitWork& w, const std::vector<int32_t>& pending, int32_t trackCount, std::vector<int32_t>& assigned)
{
    const LayerList& res = w.plan->results;
    const size_t n = pending.size();
    assigned.assign(n, -1);
    if (trackCount < 1)
        return n == 0;

    std::vector<AssignKey>& keys = w.keys;
    keys.resize(n);
    for (size_t k = 0; k < n; k++) {
        const int32_t i = pending[k];
        const ResultBlock& r = res[(size_t)i];
        const LayerTraits& t = w.traits[(size_t)i];
        AssignKey& key = keys[k];
        key.eventIdx = r.eventIdx;
        // Lower classes choose tracks first: hero transients, other transients, sustained layers,
        // then sub layers. Sub is tested first, so a short sub layer still goes last.
        key.cls = t.sub ? 3 : (t.transient ? (t.hero ? 0 : 1) : 2);
        const double g = r.layerGain;
        key.gainRank = std::isfinite(g) ? 0 : 1;
        // Gain in thousandths: 0.5012 and 0.5008 both become 501 and tie. The clamp keeps llround
        // inside 64 bits, and a non-finite gain never reaches it.
        key.gain = key.gainRank == 0 ? std::llround(std::clamp(g * 1000.0, -9.0e18, 9.0e18)) : 0;
        key.start = r.startTime;
        key.index = i;
        key.pos = (int32_t)k;
    }
    // The groups: one per event, ordered by their earliest start.
    std::sort(keys.begin(), keys.end(), [](const AssignKey& a, const AssignKey& b) {
        // Sorting by event and start puts each group's earliest layer at the head of its run,
        // which is where groupStart is read from below.
        if (a.eventIdx != b.eventIdx) return a.eventIdx < b.eventIdx;
        return Num::LessNanLast(a.start, b.start);
    });
    for (size_t k = 0; k < n;) {
        size_t e = k;
        while (e < n && keys[e].eventIdx == keys[k].eventIdx)
            e++;
        for (size_t q = k; q < e; q++)
            keys[q].groupStart = keys[k].start;
        k = e;
    }
    std::sort(keys.begin(), keys.end(), AssignKeyLess);

    std::vector<double>& busy = w.busyUntil;
    // Each track starts free from far before any real start. Layers take the lowest free track: 0
    // to 1 s, 0.5 to 1.5 s and 1 to 2 s, taken in that order, land on tracks 0, 1 and 0. Only the
    // latest end is kept per track, so a gap before it is not reused.
    busy.assign((size_t)trackCount, -1e30);
    bool ok = true;
    for (const AssignKey& key : keys) {
        const ResultBlock& r = res[(size_t)key.index];
        const double start = r.startTime;
        const double end = start + (double)r.duration;
        int32_t got = -1;
        for (int32_t t = 0; t < trackCount; t++) {
            if (busy[(size_t)t] <= start + 0.001) { // a butt join within 1 ms shares the track
                got = t;
                break;
            }
        }
        if (got < 0) {
            // The rest are still assigned after a failure, because the caller uses a partial
            // result when folding can go no further.
            ok = false;
            continue;
        }
        // The maximum matters for a very short layer let in by the 1 ms tolerance: its end may lie
        // before the track's present one.
        busy[(size_t)got] = std::max(busy[(size_t)got], end);
        assigned[(size_t)key.pos] = got;
    }
    return ok;
}

} // namespace DeliveryFit

bool IsSubLayer(const ResultBlock& result)
{
    float b[5];
    DeliveryFit::NormalisedBands(result, b);
    return DeliveryFit::DeliveryFitSubBands(b);
}

WidthPlan PlanWidthConversion(const ResultBlock& result, int32_t formatIndex)
{
    WidthPlan p;
    const int32_t target = DeliveryFit::FormatWidth(formatIndex);
    const int32_t layer = DeliveryFit::FormatWidth(result.fmt);
    p.channels = target;
    p.upmix = layer < target;
    p.downmix = layer > target;
    p.subLayer = (formatIndex == 2 || formatIndex == 3) && IsSubLayer(result);
    return p;
}

// Tracks a layout gives the buses below busCount (0 for a bus without rows).
static int32_t DeliveryFitTrackSum(const TrackLayout& layout)
{
    const int32_t n = std::clamp(layout.busCount, 0, TrackLayout::kMaxBuses);
    int32_t sum = 0;
    for (int32_t j = 0; j < n; j++)
        sum += layout.BusTracks(j);
    return sum;
}

static int32_t DeliveryFitSlots(const TrackLayout::Bus& bus)
{
    return std::clamp(bus.slotCount, 0, TrackLayout::kMaxSlots);
}

FitPlan FitForDelivery(const LayerList& results, const std::vector<SyncEvent>& events,
                       const TrackLayout& layout, const AudioMixerState& mixer, int32_t sampleRate,
                       bool keepSourceChannels, bool renderComps, bool clipGain)
{
    FitPlan plan;
    // Room for the comps, so appending them rarely moves every layer.
    plan.results.reserve(results.size() + results.size() / 4 + 16);
    plan.results = results;
    plan.layerCount = (int32_t)results.size();
    // Marks from an earlier fit are cleared, since placement reads fitRole and the track writer
    // skips layers with role 3.
    for (ResultBlock& r : plan.results) {
        r.fitRole = 0;
        r.fitComp = -1;
    }

    // Bad timing never stops the fit: the layer is muted here and ships nowhere.
    for (ResultBlock& r : plan.results) {
        const bool badStart = !std::isfinite(r.startTime);
        const bool badDuration = !(std::isfinite(r.duration) && r.duration >= 0.0f);
        if (!badStart && !badDuration)
            continue;
        if (badStart)
            r.startTime = 0.0f;
        // A valid duration survives when only the start was bad. Zero with a good start never gets
        // here, so it isn't muted.
        if (!(std::isfinite(r.duration) && r.duration > 0.0f))
            r.duration = 0.0f;
        r.muted = true;
    }
    // Done before the early returns below, so unfitted deliveries carry event mutes too.
    for (ResultBlock& r : plan.results) {
        const SyncEvent* ev = DeliveryFit::DeliveryFitEvent(events, r.eventIdx);
        if (ev && ev->muted)
            r.muted = true;
    }

    const int32_t busCount = std::clamp(layout.busCount, 0, TrackLayout::kMaxBuses);
    plan.sessionTracks = DeliveryFitTrackSum(layout);
    // The plan's own copy gets new track counts further down; the caller's layout keeps the
    // session's.
    plan.layout = layout;
    for (int32_t j = 0; j < busCount; j++)
        plan.busNames.emplace_back(layout.buses[j].name, strnlen(layout.buses[j].name, sizeof layout.buses[j].name));
    plan.deliveryTracks = plan.sessionTracks;

    char line[512];
    if (keepSourceChannels) {
        snprintf(line, sizeof line,
                 "Delivery: Channels = \"Keep source channels\" - every layer ships with its own channels, at full "
                 "width (%d tracks). Nothing folded, nothing converted. Bus declarations apply to \"Conform to "
                 "layout\" deliveries and are not used by this export.\n",
                 plan.sessionTracks);
        plan.report = line;
        return plan;
    }
    bool anyDeclares = false;
    for (int32_t j = 0; j < busCount; j++)
        anyDeclares = anyDeclares || layout.buses[j].slotCount >= 1;
    if (!anyDeclares) {
        snprintf(line, sizeof line, "Delivery: no bus declares tracks - the session ships at full width (%d tracks).\n",
                 plan.sessionTracks);
        plan.report = line;
        return plan;
    }
    plan.fitted = true;

    // Lane classes: the declared groups of each bus, merged by format.
    std::vector<LaneClass> lanes;
    std::vector<int32_t> busLanes[TrackLayout::kMaxBuses];
    for (int32_t j = 0; j < busCount; j++) {
        const TrackLayout::Bus& bus = layout.buses[j];
        if (bus.slotCount < 1)
            continue;
        // Track numbers run on across the bus's groups, so a merged class may have gaps: two
        // stereo, one mono and one stereo give stereo tracks 0, 1, 3 and mono track 2.
        int32_t local = 0;
        for (int32_t k = 0; k < DeliveryFitSlots(bus); k++) {
            const TrackLayout::Slot& slot = bus.slots[k];
            if (slot.n < 1)
                continue;
            const int32_t fmt = std::clamp(slot.fmt, 0, 3);
            int32_t c = -1;
            for (int32_t l : busLanes[j])
                if (lanes[(size_t)l].fmt == fmt)
                    c = l;
            if (c < 0) {
                c = (int32_t)lanes.size();
                lanes.push_back(LaneClass{j, fmt, {}});
                busLanes[j].push_back(c);
            }
            for (int32_t t = 0; t < slot.n; t++)
                lanes[(size_t)c].tracks.push_back(local++);
        }
    }

    DeliveryFit::FitWork w;
    w.plan = &plan;
    w.events = &events;
    w.traits.resize(plan.results.size());
    w.groupOfComp.assign(plan.results.size(), -1);
    for (size_t i = 0; i < plan.results.size(); i++)
        DeliveryFit::UpdateTraits(w, (int32_t)i);

    // Which lane class each layer joins: the closest width, then the same format.
    auto placeable = [&](const ResultBlock& r) {
        if (r.muted || r.filepath.empty())
            return false;
        const SyncEvent* ev = DeliveryFit::DeliveryFitEvent(events, r.eventIdx);
        if (ev && ev->muted)
            return false;
        return r.group >= 0 && r.group < busCount && !busLanes[r.group].empty();
    };
    std::vector<std::vector<int32_t>> joined(lanes.size());
    for (int32_t i = 0; i < plan.layerCount; i++) {
        const ResultBlock& r = plan.results[(size_t)i];
        if (!placeable(r))
            continue;
        const int32_t width = DeliveryFit::FormatWidth(r.fmt);
        int32_t best = -1, bestScore = 0;
        for (int32_t c : busLanes[r.group]) {
            const LaneClass& lc = lanes[(size_t)c];
            // A 5.1 layer scores 9 against a stereo class (2 * 4 + 1) and 5 against 7.1 (2 * 2 +
            // 1), so it joins 7.1.
            const int32_t score = 2 * std::abs(DeliveryFit::FormatWidth(lc.fmt) - width) + (lc.fmt != r.fmt ? 1 : 0);
            if (best < 0 || score < bestScore) {
                best = c;
                bestScore = score;
            }
        }
        joined[(size_t)best].push_back(i);
    }

    // Protected layers: a hero's transients, and each hero's loudest layer.
    {
        std::vector<int32_t> loudest(events.size(), -1);
        for (int32_t i = 0; i < plan.layerCount; i++) {
            const ResultBlock& r = plan.results[(size_t)i];
            const SyncEvent* ev = DeliveryFit::DeliveryFitEvent(events, r.eventIdx);
            if (!ev || !ev->hero)
                continue;
            if (w.traits[(size_t)i].transient)
                w.traits[(size_t)i].guarded = true;
            int32_t& top = loudest[(size_t)r.eventIdx];
            if (top < 0 || Num::GreaterNanLast(r.layerGain, plan.results[(size_t)top].layerGain))
                top = i;
        }
        // Set before the lane loop, so the flags are in place when folding starts.
        for (int32_t i : loudest)
            if (i >= 0)
                w.traits[(size_t)i].guarded = true;
    }

    // Each bus's lane classes in order; what a class cannot take is carried to
    // the next class of the bus.
    std::vector<int32_t> laneUsed(lanes.size(), 0);
    std::vector<int32_t> assignedLane(plan.results.size(), -1), assignedTrack(plan.results.size(), -1);
    std::vector<int32_t> pending, carry, assigned;
    for (int32_t j = 0; j < busCount; j++) {
        carry.clear();
        for (size_t li = 0; li < busLanes[j].size(); li++) {
            const int32_t c = busLanes[j][li];
            pending = joined[(size_t)c];
            pending.insert(pending.end(), carry.begin(), carry.end());
            // A layer must appear once, or AssignTracks would give it two tracks.
            std::sort(pending.begin(), pending.end());
            pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
            carry.clear();
            if (pending.empty())
                continue;
            w.lane = c;
            const int32_t trackCount = (int32_t)lanes[(size_t)c].tracks.size();
            int32_t steps = 0;
            DeliveryFit::TrackPending(w, pending);
            for (;;) {
                // A run that must fail is skipped; its assignment only matters
                // when the loop stops, and then it is made below.
                const bool mustFail = DeliveryFit::MustFailAssign(w, trackCount);
                if (!mustFail && DeliveryFit::AssignTracks(w, pending, trackCount, assigned))
                    break;
                // Ends at the step limit or when nothing more can fold; assigned then holds the
                // partial result for the present pending list.
                if (steps >= DeliveryFit::kMaxFoldSteps || !DeliveryFit::FoldStep(w, pending, c)) {
                    if (mustFail)
                        DeliveryFit::AssignTracks(w, pending, trackCount, assigned);
                    break;
                }
                steps++;
            }
            w.edgesLive = false;
            int32_t used = 0;
            // First fit opens a track only when the lower ones are busy, so the highest number
            // plus one is the count in use.
            for (int32_t t : assigned)
                used = std::max(used, t + 1);
            laneUsed[(size_t)c] = used;
            const bool last = li + 1 == busLanes[j].size();
            // Folding may have lengthened plan.results, and pending may hold the new indices.
            if (assignedLane.size() < plan.results.size()) {
                assignedLane.resize(plan.results.size(), -1);
                assignedTrack.resize(plan.results.size(), -1);
            }
            for (size_t k = 0; k < pending.size(); k++) {
                if (assigned[k] >= 0) {
                    assignedLane[(size_t)pending[k]] = c;
                    assignedTrack[(size_t)pending[k]] = assigned[k];
                } else if (!last) {
                    carry.push_back(pending[k]);
                }
            }
        }
    }
    assignedLane.resize(plan.results.size(), -1);
    assignedTrack.resize(plan.results.size(), -1);

    // Final placement.
    for (size_t i = 0; i < plan.results.size(); i++) {
        ResultBlock& r = plan.results[i];
        // Role 1 layers are left out because they take their comp's track below. Muted or fileless
        // layers fail placeable and don't count as unplaced.
        if ((r.fitRole == 0 || r.fitRole == 2) && placeable(r) && assignedLane[i] < 0) {
            r.fitRole = 3;
            r.groupTrack = 0;
            r.track = -1;
            plan.notPlaced++;
        }
    }
    for (int32_t j = 0; j < busCount; j++) {
        TrackLayout::Bus& bus = plan.layout.buses[j];
        if (bus.slotCount < 1)
            continue;
        int32_t sum = 0;
        for (int32_t k = 0; k < DeliveryFitSlots(bus); k++)
            sum += bus.slots[k].n;
        bus.tracks = std::max(1, sum);
    }
    plan.deliveryTracks = DeliveryFitTrackSum(plan.layout);
    int base[TrackLayout::kMaxBuses];
    // Needs the bus counts set just above, since the first tracks follow from them.
    plan.layout.FirstTracks(base);
    for (size_t i = 0; i < plan.results.size(); i++) {
        if (assignedLane[i] < 0)
            continue;
        ResultBlock& r = plan.results[i];
        const LaneClass& lc = lanes[(size_t)assignedLane[i]];
        // Translates the class's track number to the bus's: with stereo tracks 0, 1, 3, assigned 2
        // becomes groupTrack 3.
        r.groupTrack = lc.tracks[(size_t)assignedTrack[i]];
        r.track = base[lc.bus] + r.groupTrack;
        if (r.fmt != lc.fmt) {
            // Keeps the layer's own format before the lane's replaces it.
            r.srcFmt = r.fmt;
            r.fmt = lc.fmt;
        }
    }
    const int32_t total = (int32_t)plan.results.size();
    for (int32_t i = 0; i < plan.layerCount; i++) {
        ResultBlock& r = plan.results[(size_t)i];
        if (r.fitRole != 1 || r.fitComp < 0)
            continue;
        int32_t c = r.fitComp;
        // Follows a comp that was itself folded to the last one: layer 4 in comp 20 in comp 23
        // ends with fitComp 23 and its track. The hop limit stops a circular chain. This runs
        // after placement because it copies final track numbers.
        for (int step = 0; step < 8 && c >= 0 && c < total && plan.results[(size_t)c].fitRole == 1 &&
                           plan.results[(size_t)c].fitComp >= 0;
             step++)
            c = plan.results[(size_t)c].fitComp;
        if (c < 0 || c >= total)
            continue;
        const ResultBlock& comp = plan.results[(size_t)c];
        r.fitComp = c;
        r.track = comp.track;
        r.group = comp.group;
        r.groupTrack = comp.groupTrack;
    }

    // Comes after placement, when each comp's track and format are settled.
    if (renderComps && !plan.foldGroups.empty())
        RenderFoldComps(plan, mixer, sampleRate, clipGain);

    plan.report = DeliveryFit::DeliveryReport(plan, layout, lanes, laneUsed);
    return plan;
}
