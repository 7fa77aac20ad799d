/*
 * Checks a conform map made from the picture against an old and a new edit list and returns a map
 * refined by them. The lists become a table from new frames to old frames, tried at many pairs of
 * start frames, and the pair that agrees best with the firmly matched frames is kept. If too few
 * frames can be compared or too few agree, the map comes back as it was. Otherwise each new frame
 * gets one decision, and the regions, removals and change points are rebuilt from these.
 * ConfirmChangeList sends a change list down the same path by first making two edit lists of it.
 */
#include "conform/EdlConform.h"

#include "picture/PictureConform.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>

using PictureConform::ConformMap;
using PictureConform::Region;

namespace EdlConform {

namespace {

// An event of edlA under one key, kept by source in so the events whose
// source overlaps a given range are found without walking all of them: an
// EDL with one key for everything (one reel, no clip names) costs what
// distinct keys cost.
struct ConfirmKeyEvents {
    std::vector<int32_t> bySourceIn;  // event indices, by sourceIn then EDL order
    std::vector<int64_t> sourceIns;   // sourceIn of each, same order
    std::vector<int64_t> maxSourceOut; // the largest sourceOut up to each
};

// The frame map steps source and record one frame at a time, which does not hold across a speed
// change.
bool ConfirmUsable(const Event& e) { return !e.Black() && !e.speedChanged; }

// How a new frame's picture was placed by the match.
enum ConfirmClass : uint8_t { kClassFirm, kClassSoft, kClassReplaced, kClassUnplaced };

// One per new frame; region indexes map.regions and stays -1 where no region covers the frame.
struct ConfirmFrame {
    uint8_t cls = kClassUnplaced;
    int32_t answer = -1; // old frame, -1 when unplaced
    int32_t region = -1;
};

// Spreads the regions over the new frames, clipped to the movie. Only a primary match that is
// neither ambiguous nor suspect is firm; with either flag it is soft. Non-primary matches, retimed
// replacements and new picture count as unplaced, so they carry no old frame.
std::vector<ConfirmFrame> ConfirmFrames(const ConformMap& map)
{
    const int32_t frames = std::max(map.newMovie.frames, 0);
    std::vector<ConfirmFrame> out((size_t)frames);
    for (size_t i = 0; i < map.regions.size(); ++i) {
        const Region& r = map.regions[i];
        uint8_t cls = kClassUnplaced;
        if (r.type == Region::Matched && r.primary)
            cls = (r.ambiguous || r.suspect) ? kClassSoft : kClassFirm;
        else if (r.type == Region::ReplacedSameTiming)
            cls = kClassReplaced;
        const int32_t lo = std::max(r.newStart, 0), hi = std::min(r.newEnd, frames);
        for (int32_t f = lo; f < hi; ++f) {
            ConfirmFrame& c = out[(size_t)f];
            c.cls = cls;
            // The offset is new minus old: with offset 20, new frame 105 answers old frame 85.
            c.answer = cls == kClassUnplaced ? -1 : (int32_t)((int64_t)f - r.offset);
            c.region = (int32_t)i;
        }
    }
    return out;
}

// The movie's own start timecode wins when it parses at this rate; otherwise the list's record
// start stands in.
int64_t ConfirmStart(const std::string& timecode, int fps, const Edl& edl)
{
    int64_t frames = 0;
    if (!timecode.empty() && PictureConform::TimecodeToFrames(timecode, fps, frames))
        return frames;
    return edl.recordStart;
}

// Both ends of each event in list order, unsorted and with repeats, black included.
std::vector<int64_t> ConfirmEdits(const Edl& edl)
{
    std::vector<int64_t> edits;
    edits.reserve(edl.events.size() * 2);
    for (const Event& e : edl.events) {
        edits.push_back(e.recordIn);
        edits.push_back(e.recordOut);
    }
    return edits;
}

// The start frames worth trying for one movie: the stated one and a few
// frames around every shift that lines the EDL's edits up with the cuts.
std::vector<int64_t> ConfirmCandidates(const std::vector<int64_t>& edits, int64_t start,
                                       const std::vector<int32_t>& cuts, int32_t radius)
{
    // The stated start is in the list from the outset, so the result is never empty.
    std::vector<int64_t> out{start};
    // A shift moves edits later, which equals an earlier start, hence the subtraction: start 1000
    // with shift 5 gives 993 to 997.
    const int64_t best = AlignEdits(edits, start, cuts, radius);
    if (best != 0)
        for (int64_t k = -2; k <= 2; ++k)
            out.push_back(start - best + k);
    for (int64_t s : AlignEditsAll(edits, start, cuts, radius))
        for (int64_t k = -2; k <= 2; ++k)
            out.push_back(start - s + k);
    // Repeats are dropped because each extra start costs a full round of frame maps in Confirm.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Cuts (sorted, repeats kept) that one of the sorted edits, moved by start,
// falls on exactly.
int32_t ConfirmHits(const std::vector<int64_t>& sortedEdits, int64_t start, const std::vector<int32_t>& cuts)
{
    int32_t hits = 0;
    // Under start 1000, cut 48 needs an edit at record frame 1048 exactly, without the one-frame
    // slack of the alignment score.
    for (int32_t c : cuts)
        if (std::binary_search(sortedEdits.begin(), sortedEdits.end(), (int64_t)c + start))
            ++hits;
    return hits;
}

enum ConfirmKind : uint8_t { kKindMatched, kKindReplaced, kKindNew };

// The defaults mean new picture; old matters only for the other two kinds.
struct ConfirmDecision {
    int32_t old = -1;
    uint8_t kind = kKindNew;
    bool ambiguous = false, suspect = false;
};

// The map's regions and old-frame tables made anew from one decision per
// new frame; everything else of map stays.
void ConfirmRebuild(ConformMap& map, const std::vector<ConfirmDecision>& d)
{
    map.regions.clear();
    map.removed.clear();
    map.changePoints.clear();
    const int32_t frames = (int32_t)d.size();
    // Grows a run while kind and flags stay the same and the old frame advances by one. Old frames
    // 10, 11, 12, 40 make two regions; new picture has no old frames to follow, so it runs on kind
    // alone.
    for (int32_t f = 0; f < frames;) {
        const ConfirmDecision& a = d[(size_t)f];
        int32_t g = f + 1;
        while (g < frames) {
            const ConfirmDecision& b = d[(size_t)g];
            if (b.kind != a.kind || b.ambiguous != a.ambiguous || b.suspect != a.suspect)
                break;
            if (a.kind != kKindNew && (int64_t)b.old != (int64_t)d[(size_t)g - 1].old + 1)
                break;
            ++g;
        }
        Region r;
        r.newStart = f;
        r.newEnd = g;
        // A placed kind with a negative old frame still ends up as new picture.
        if (a.kind != kKindNew && a.old >= 0) {
            r.type = a.kind == kKindMatched ? Region::Matched : Region::ReplacedSameTiming;
            r.oldStart = a.old;
            r.oldEnd = a.old + (g - f);
            // New minus old, the same sign ConfirmFrames relies on when it reads a region.
            r.offset = f - a.old;
            r.ambiguous = a.ambiguous;
            r.suspect = a.suspect;
            r.reasons = a.suspect ? PictureConform::kReasonEdlFlagged : 0;
            r.strongFrames = g - f;
        } else {
            r.type = Region::New;
        }
        map.regions.push_back(r);
        f = g;
    }

    const int32_t oldFrames = std::max(map.oldMovie.frames, 0);
    // Each old frame belongs to at most one region, and -1 means to none.
    map.oldFrameRegion.assign((size_t)oldFrames, -1);
    map.oldFrameReused.assign((size_t)oldFrames, 0);
    std::vector<uint8_t> uses((size_t)oldFrames, 0);
    std::vector<int32_t> order;
    for (size_t i = 0; i < map.regions.size(); ++i)
        if (map.regions[i].type != Region::New)
            order.push_back((int32_t)i);
    // Longer runs claim their old frames first, so a short repeat cannot take them from the main
    // use. Equal lengths keep timeline order.
    std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) {
        return map.regions[(size_t)x].strongFrames > map.regions[(size_t)y].strongFrames;
    });
    for (int32_t i : order) {
        Region& r = map.regions[(size_t)i];
        const int32_t lo = std::max(r.oldStart, 0), hi = std::min(r.oldEnd, oldFrames);
        int64_t claimed = 0;
        for (int32_t o = lo; o < hi; ++o) {
            // Counts the frames that stronger regions already own. The use count stops at 2, which
            // is enough to tell reuse and cannot wrap.
            claimed += map.oldFrameRegion[(size_t)o] >= 0;
            uses[(size_t)o] = (uint8_t)std::min(uses[(size_t)o] + 1, 2);
        }
        // A match with more than half its old frames taken is a repeat: it loses primary and owns
        // nothing. Of 100 frames, 51 taken makes it one and 50 does not. Replacements are exempt.
        if (r.type == Region::Matched && 2 * claimed > (int64_t)r.oldEnd - r.oldStart) {
            r.primary = false;
            continue;
        }
        for (int32_t o = lo; o < hi; ++o)
            if (map.oldFrameRegion[(size_t)o] < 0)
                map.oldFrameRegion[(size_t)o] = i;
    }
    // Repeats that own nothing were still counted, so the frames they show again are marked as
    // reused.
    for (int32_t o = 0; o < oldFrames; ++o)
        map.oldFrameReused[(size_t)o] = uses[(size_t)o] >= 2 ? 1 : 0;

    // Runs of old frames that no region owns become the removed ranges, with the end exclusive.
    for (int32_t o = 0; o < oldFrames;) {
        if (map.oldFrameRegion[(size_t)o] >= 0) {
            ++o;
            continue;
        }
        int32_t e = o + 1;
        while (e < oldFrames && map.oldFrameRegion[(size_t)e] < 0)
            ++e;
        map.removed.push_back({o, e});
        o = e;
    }

    // A border is a change only where old picture does not run on. Regions split merely by kind or
    // flags, such as old 100-200 followed by 200-260, give none.
    for (size_t i = 1; i < map.regions.size(); ++i) {
        const Region& p = map.regions[i - 1];
        const Region& r = map.regions[i];
        if (p.type == Region::New || r.type == Region::New || p.oldEnd != r.oldStart)
            map.changePoints.push_back({r.newStart, false, 0, 0});
    }
    for (const PictureConform::Removed& rm : map.removed) {
        // A removal is placed where the region owning the old frame just before it ends in the new
        // cut, or at 0 when it opens the old movie.
        int32_t at = 0;
        if (rm.oldStart > 0) {
            const int32_t owner = map.oldFrameRegion[(size_t)rm.oldStart - 1];
            if (owner >= 0)
                at = map.regions[(size_t)owner].newEnd;
        }
        map.changePoints.push_back({at, true, rm.oldStart, rm.oldEnd});
    }
    // At the same new frame a plain change sorts ahead of a removal.
    std::stable_sort(map.changePoints.begin(), map.changePoints.end(),
                     [](const PictureConform::ChangePoint& a, const PictureConform::ChangePoint& b) {
                         if (a.newFrame != b.newFrame)
                             return a.newFrame < b.newFrame;
                         return !a.removed && b.removed;
                     });
}

// edlA's usable events by key, and for each event of edlB the key's events
// (null when it has none or is not usable). Built once per confirmation: the
// candidate search maps the same two EDLs many times.
struct ConfirmIndex {
    std::map<std::string, ConfirmKeyEvents> keys;
    // These point into keys, whose nodes stay put when the index is moved. A copied index would
    // still point into the one it was copied from.
    std::vector<const ConfirmKeyEvents*> ofB;
};

ConfirmIndex ConfirmIndexOf(const Edl& edlA, const Edl& edlB)
{
    ConfirmIndex index;
    for (size_t i = 0; i < edlA.events.size(); ++i)
        if (ConfirmUsable(edlA.events[i]))
            index.keys[edlA.events[i].Key()].bySourceIn.push_back((int32_t)i);
    for (auto& [key, k] : index.keys) {
        // Source order is what allows the binary search in ConfirmFrameMap; equal source ins keep
        // list order.
        std::stable_sort(k.bySourceIn.begin(), k.bySourceIn.end(), [&](int32_t x, int32_t y) {
            return edlA.events[(size_t)x].sourceIn < edlA.events[(size_t)y].sourceIn;
        });
        // A running maximum: source outs 50, 200, 120 are stored as 50, 200, 200.
        int64_t top = INT64_MIN;
        for (int32_t i : k.bySourceIn) {
            const Event& a = edlA.events[(size_t)i];
            top = std::max(top, a.sourceOut);
            k.sourceIns.push_back(a.sourceIn);
            k.maxSourceOut.push_back(top);
        }
    }
    index.ofB.assign(edlB.events.size(), nullptr);
    for (size_t i = 0; i < edlB.events.size(); ++i) {
        // Looked up by key alone; ConfirmFrameMap tests for itself whether an event of edlB is
        // usable.
        const auto found = index.keys.find(edlB.events[i].Key());
        if (found != index.keys.end())
            index.ofB[i] = &found->second;
    }
    return index;
}

// Fills out with one answer per frame of B: an old frame where both lists use the same source, -1
// where a usable event covers the frame but A has no such source, and -2 where no usable event
// covers it. Confirm depends on the difference, since -1 speaks for new picture and -2 says
// nothing. Both vectors are sized anew here, so callers can reuse them between calls.
void ConfirmFrameMap(const ConfirmIndex& index, const Edl& edlA, const Edl& edlB, int64_t startA, int64_t startB,
                     int32_t framesA, int32_t framesB, std::vector<int32_t>& out, std::vector<int32_t>* alternatives)
{
    framesA = std::max(framesA, 0);
    framesB = std::max(framesB, 0);
    out.assign((size_t)framesB, -2);
    if (alternatives)
        alternatives->assign((size_t)framesB, -1);

    std::vector<int32_t> hits;
    for (size_t ei = 0; ei < edlB.events.size(); ++ei) {
        const Event& e = edlB.events[ei];
        if (!ConfirmUsable(e))
            continue;
        // Record ranges far outside the movie would overflow on the way to
        // frames; an event that cannot reach the movie is skipped whole.
        int64_t lo64 = 0, hi64 = 0;
        if (__builtin_sub_overflow(e.recordIn, startB, &lo64) || __builtin_sub_overflow(e.recordOut, startB, &hi64))
            continue;
        const int64_t lo = std::max<int64_t>(lo64, 0), hi = std::min<int64_t>(hi64, framesB);
        if (lo >= hi)
            continue;
        // Done before the lookup, so a covered frame without a source reads -1. Where events of B
        // overlap, the later one replaces the earlier answer.
        std::fill(out.begin() + lo, out.begin() + hi, -1);
        if (!index.ofB[ei])
            continue;
        const ConfirmKeyEvents& k = *index.ofB[ei];

        // The events of A whose source overlaps E's, in EDL order.
        hits.clear();
        // n counts the events whose source starts before this one ends. Walking back, the running
        // maximum never rises, so the walk can stop once it no longer passes the source in. For
        // source 100-150 against 0-20, 90-200 and 110-120 it takes the last two and stops at the
        // first. The inner test drops short events that a longer earlier one keeps in reach.
        size_t n = (size_t)(std::lower_bound(k.sourceIns.begin(), k.sourceIns.end(), e.sourceOut) - k.sourceIns.begin());
        while (n > 0 && k.maxSourceOut[n - 1] > e.sourceIn) {
            --n;
            if (edlA.events[(size_t)k.bySourceIn[n]].sourceOut > e.sourceIn)
                hits.push_back(k.bySourceIn[n]);
        }
        // List order decides which event gives the main answer and which only an alternative.
        std::sort(hits.begin(), hits.end());

        for (int32_t ai : hits) {
            const Event& a = edlA.events[(size_t)ai];
            // Source frames s whose B frame f = lo64 + (s - e.sourceIn) lies in
            // [lo, hi) and whose A frame v = aBase + (s - a.sourceIn) lies in
            // [0, framesA): only the overlap is walked.
            int64_t aBase = 0;
            if (__builtin_sub_overflow(a.recordIn, startA, &aBase))
                continue;
            int64_t s0 = std::max(e.sourceIn, a.sourceIn), s1 = std::min(e.sourceOut, a.sourceOut);
            // Relative to E's source in, so the bounds stay small.
            const int64_t fromE0 = lo - lo64, fromE1 = hi - lo64;
            int64_t vLo = 0, vHi = 0; // s - a.sourceIn must lie in [-aBase, framesA - aBase)
            if (__builtin_sub_overflow((int64_t)0, aBase, &vLo) || __builtin_sub_overflow((int64_t)framesA, aBase, &vHi))
                continue;
            // Each of the four tests only narrows the range, so a source overlap outside either
            // movie leaves s0 at or past s1 and the loop does nothing.
            if (fromE0 > s0 - e.sourceIn)
                s0 = e.sourceIn + fromE0;
            if (fromE1 < s1 - e.sourceIn)
                s1 = e.sourceIn + fromE1;
            if (vLo > s0 - a.sourceIn)
                s0 = a.sourceIn + vLo;
            if (vHi < s1 - a.sourceIn)
                s1 = a.sourceIn + vHi;
            // With lo64 100 and source in 500 for B, and aBase 40 and source in 520 for A, source
            // frame 520 maps new frame 120 to old frame 40.
            for (int64_t s = s0; s < s1; ++s) {
                const int64_t f = lo64 + (s - e.sourceIn);
                const int32_t v = (int32_t)(aBase + (s - a.sourceIn));
                int32_t& slot = out[(size_t)f];
                // The first old frame found stays; the first different one goes to the
                // alternatives and further ones are dropped.
                if (slot < 0 || slot == v)
                    slot = v;
                else if (alternatives && (*alternatives)[(size_t)f] == -1)
                    (*alternatives)[(size_t)f] = v;
            }
        }
    }
}

// The frames of a movie whose frame 0 is record frame start that an event of
// the list covers, black and speed changes included.
std::vector<uint8_t> ConfirmCovered(const Edl& edl, int64_t start, int32_t frames)
{
    // Unlike the frame map, this asks only whether a list speaks for a frame, not whether its
    // source can be compared.
    std::vector<uint8_t> covered((size_t)std::max(frames, 0), 0);
    for (const Event& e : edl.events) {
        int64_t lo = 0, hi = 0;
        if (__builtin_sub_overflow(e.recordIn, start, &lo) || __builtin_sub_overflow(e.recordOut, start, &hi))
            continue;
        lo = std::max<int64_t>(lo, 0);
        hi = std::min<int64_t>(hi, frames);
        if (lo < hi)
            std::fill(covered.begin() + lo, covered.begin() + hi, 1);
    }
    return covered;
}

// Whole frames per second for timecode: 24000/1001 gives 24. A missing rate gives 0, so callers
// must guard divisions by it.
int ConfirmRate(const PictureConform::Rational& fps)
{
    if (fps.den == 0)
        return 0;
    return (int)std::llround((double)fps.num / (double)fps.den);
}

} // namespace

// Builds the index for this one call; Confirm keeps its own because it maps the same lists at many
// starts.
std::vector<int32_t> FrameMap(const Edl& edlA, const Edl& edlB, int64_t startA, int64_t startB, int32_t framesA,
                              int32_t framesB, std::vector<int32_t>* alternatives)
{
    std::vector<int32_t> out;
    ConfirmFrameMap(ConfirmIndexOf(edlA, edlB), edlA, edlB, startA, startB, framesA, framesB, out, alternatives);
    return out;
}

// Returns map unchanged unless the lists pass the coverage and agreement checks; used is set only
// after them. confirmation is reset on entry, and its text says why the lists were turned down,
// except for a map whose status is not Ok, which returns at once.
ConformMap Confirm(const ConformMap& map, const Edl& oldEdl, const Edl& newEdl, Confirmation& confirmation)
{
    confirmation = Confirmation();
    if (map.status != ConformMap::Ok)
        return map;

    const int fps = ConfirmRate(map.fps);
    const int64_t oldStart = ConfirmStart(map.oldMovie.startTimecode, fps, oldEdl);
    const int64_t newStart = ConfirmStart(map.newMovie.startTimecode, fps, newEdl);
    const int32_t oldFrames = std::max(map.oldMovie.frames, 0);
    const int32_t newFrames = std::max(map.newMovie.frames, 0);

    // Candidate starts from the cuts each EDL's edits line up with.
    std::vector<int32_t> newCuts;
    // Starts at 1 because the first region's start is no cut.
    for (size_t i = 1; i < map.regions.size(); ++i)
        newCuts.push_back(map.regions[i].newStart);
    std::vector<int32_t> oldCuts;
    for (const Region& r : map.regions)
        if (r.type != Region::New && r.primary) {
            oldCuts.push_back(r.oldStart);
            oldCuts.push_back(r.oldEnd);
        }
    for (const PictureConform::Removed& r : map.removed) {
        oldCuts.push_back(r.oldStart);
        oldCuts.push_back(r.oldEnd);
    }
    std::sort(oldCuts.begin(), oldCuts.end());
    oldCuts.erase(std::unique(oldCuts.begin(), oldCuts.end()), oldCuts.end());
    // The two ends of the old movie are no cuts, so an edit meeting them proves nothing.
    oldCuts.erase(std::remove_if(oldCuts.begin(), oldCuts.end(), [&](int32_t c) { return c <= 0 || c >= oldFrames; }),
                  oldCuts.end());
    // Two minutes either way: 2880 frames at 24 fps.
    const int32_t radius =
        map.fps.den == 0 ? 0 : (int32_t)std::llround((double)map.fps.num / (double)map.fps.den * 120.0);
    std::vector<int64_t> oldEdits = ConfirmEdits(oldEdl), newEdits = ConfirmEdits(newEdl);
    const std::vector<int64_t> oldCandidates = ConfirmCandidates(oldEdits, oldStart, oldCuts, radius);
    const std::vector<int64_t> newCandidates = ConfirmCandidates(newEdits, newStart, newCuts, radius);
    // ConfirmHits searches these by bisection, so they must be sorted before the pair search.
    std::sort(oldEdits.begin(), oldEdits.end());
    std::sort(newEdits.begin(), newEdits.end());

    const std::vector<ConfirmFrame> frames = ConfirmFrames(map);
    // Only firm frames judge the lists; soft and replaced ones are what the lists are meant to
    // settle.
    std::vector<int32_t> firm;
    for (int32_t f = 0; f < newFrames; ++f)
        if (frames[(size_t)f].cls == kClassFirm)
            firm.push_back(f);

    // The pair of starts the EDLs agree with the picture best at.
    double best = -1.0;
    int32_t bestHits = -1;
    int64_t bestDistance = 0;
    int64_t a = oldStart, b = newStart;
    const ConfirmIndex index = ConfirmIndexOf(oldEdl, newEdl);
    std::vector<int32_t> answer, alternatives;
    // Tries each old start with each new one. A side has at most 46 candidates (the stated start,
    // 5 around the best shift, 5 around each of up to 8 others), so up to 2116 frame maps are made
    // here.
    for (int64_t ca : oldCandidates)
        for (int64_t cb : newCandidates) {
            ConfirmFrameMap(index, oldEdl, newEdl, ca, cb, oldFrames, newFrames, answer, &alternatives);
            int64_t counted = 0, agreeing = 0;
            for (int32_t f : firm) {
                const int32_t e = answer[(size_t)f];
                // Frames without an old frame from the lists are left out rather than counted as
                // disagreement.
                if (e < 0)
                    continue;
                ++counted;
                const int32_t p = frames[(size_t)f].answer;
                // A match with the second source counts too, since the lists may use one source
                // twice.
                agreeing += (e == p || alternatives[(size_t)f] == p);
            }
            const double score = counted > 0 ? (double)agreeing / (double)counted : 0.0;
            // Clearly worse pairs leave before the cuts are counted.
            if (score < best - 1e-9)
                continue;
            const int32_t hits = ConfirmHits(oldEdits, ca, oldCuts) + ConfirmHits(newEdits, cb, newCuts);
            const int64_t distance = std::llabs(newStart - cb) + std::llabs(oldStart - ca);
            // Scores within 1e-9 count as equal; then more cuts hit exactly wins, and after that
            // the smaller distance from the stated starts.
            if (score <= best + 1e-9 && !(hits > bestHits || (hits == bestHits && distance < bestDistance)))
                continue;
            // Keeps the higher of two near-equal scores, so a chain of ties cannot lower the bar.
            best = std::max(best, score);
            bestHits = hits;
            bestDistance = distance;
            a = ca;
            b = cb;
        }

    // An offset most firm frames share is the EDLs' start, not a disagreement.
    ConfirmFrameMap(index, oldEdl, newEdl, a, b, oldFrames, newFrames, answer, nullptr);
    std::vector<int64_t> diffs;
    for (int32_t f : firm)
        if (answer[(size_t)f] >= 0)
            diffs.push_back((int64_t)frames[(size_t)f].answer - answer[(size_t)f]);
    if (!diffs.empty()) {
        // Sorting puts equal differences side by side, so the longest run is the most common one;
        // on a tie the smaller difference stays.
        std::sort(diffs.begin(), diffs.end());
        int64_t top = diffs[0];
        size_t topCount = 0;
        for (size_t i = 0; i < diffs.size();) {
            size_t j = i;
            while (j < diffs.size() && diffs[j] == diffs[i])
                ++j;
            if (j - i > topCount) {
                topCount = j - i;
                top = diffs[i];
            }
            i = j;
        }
        // Needs at least 60% of the compared firm frames, 60 of 100. If the picture says 110 where
        // the lists say 100, the difference is 10, and lowering the old start by 10 raises the
        // lists' answers to 110.
        if (top != 0 && topCount * 10 >= diffs.size() * 6)
            a -= top;
    }
    // Mapped again because the old start may have moved, this time with the alternatives.
    ConfirmFrameMap(index, oldEdl, newEdl, a, b, oldFrames, newFrames, answer, &alternatives);

    // Has to return before the coverage below, which divides by newFrames.
    if (newFrames < 1) {
        confirmation.agreement = 0.0;
        confirmation.text = "the EDLs don't cover this picture - not used";
        return map;
    }
    for (int32_t f = 0; f < newFrames; ++f) {
        // When the second source is the one the picture shows, it becomes the answer, so the steps
        // below compare a single value.
        const int32_t alt = alternatives[(size_t)f];
        if (alt >= 0 && alt == frames[(size_t)f].answer)
            answer[(size_t)f] = alt;
    }
    int64_t counted = 0, agreeing = 0;
    for (int32_t f : firm)
        if (answer[(size_t)f] >= 0) {
            ++counted;
            agreeing += answer[(size_t)f] == frames[(size_t)f].answer;
        }
    confirmation.agreement = counted > 0 ? (double)agreeing / (double)counted : 0.0;
    // Fewer than 48 firm frames with an answer are too few to judge by, however well they agree.
    if (counted < 48) {
        confirmation.text = "the EDLs don't cover this picture - not used";
        return map;
    }
    if (confirmation.agreement < 0.9) {
        confirmation.text = "the EDLs don't line up with the picture - not used";
        return map;
    }

    // Where the picture shows old picture the old list does not reach (a
    // list that stops short), the lists say nothing about the frame: no
    // source found there is no contradiction.
    const std::vector<uint8_t> oldCovered = ConfirmCovered(oldEdl, a, oldFrames);
    for (int32_t f = 0; f < newFrames; ++f) {
        const int32_t p = frames[(size_t)f].answer;
        // Left at -1, a firm match here would be flagged below as contradicted; -2 leaves the
        // picture's answer alone.
        if (answer[(size_t)f] == -1 && p >= 0 && p < oldFrames && !oldCovered[(size_t)p])
            answer[(size_t)f] = -2;
    }

    // Frame by frame: where the EDLs settle what the picture left open, and
    // where they contradict a firm match (the picture wins, flagged).
    confirmation.used = true;
    // From 98% on, the lists may move or settle frames the picture was unsure of. Between 90% and
    // 98% a different old frame from them only raises a flag.
    const bool high = confirmation.agreement >= 0.98;
    std::vector<ConfirmDecision> decisions((size_t)newFrames);
    for (int32_t f = 0; f < newFrames; ++f) {
        const ConfirmFrame& c = frames[(size_t)f];
        const int32_t e = answer[(size_t)f], p = c.answer;
        ConfirmDecision& d = decisions[(size_t)f];
        const bool replaced = c.cls == kClassReplaced;
        // Only soft frames have flags to carry, and a soft frame has a valid region index by the
        // way it was classed.
        auto copyFlags = [&] {
            if (c.cls == kClassSoft) {
                const Region& r = map.regions[(size_t)c.region];
                d.ambiguous = r.ambiguous;
                d.suspect = r.suspect;
            }
        };
        // Keeps the picture's own answer and kind; an unplaced frame stays new picture.
        auto pictureKind = [&] {
            d.old = p;
            d.kind = replaced ? kKindReplaced : (p >= 0 ? kKindMatched : kKindNew);
        };
        if (e == -2) {
            pictureKind();
            copyFlags();
        } else if (e < 0) {
            // The new list covers the frame but the old one has no such source. Unplaced frames
            // are then new for both sides, while a firm match stands and is flagged.
            if (c.cls == kClassUnplaced) {
                d.kind = kKindNew;
            } else if (c.cls == kClassFirm) {
                d.old = p;
                d.kind = kKindMatched;
                d.suspect = true;
                ++confirmation.flagged;
            } else {
                // A soft or replaced frame is read as replaced in place: the timing holds, but the
                // source is another.
                d.old = p;
                d.kind = kKindReplaced;
            }
        } else if (e == p) {
            d.old = e;
            d.kind = replaced ? kKindReplaced : kKindMatched;
            // When both sides name the same old frame, high agreement drops the soft flags and
            // counts the frame as pinned; lower agreement keeps the flags.
            if (!high)
                copyFlags();
            else if (c.cls == kClassSoft)
                ++confirmation.pinned;
        } else if (c.cls == kClassFirm) {
            // Both sides name an old frame, but not the same one: the firm match stays and is
            // flagged.
            d.old = p;
            d.kind = kKindMatched;
            d.suspect = true;
            ++confirmation.flagged;
        } else if (!high) {
            // With only partial agreement the picture's answer stays, marked suspect if it had
            // one.
            pictureKind();
            copyFlags();
            if (p >= 0)
                d.suspect = true;
        } else if (c.cls != kClassUnplaced) {
            // At high agreement the lists' frame replaces a soft or replaced answer and becomes a
            // plain match.
            d.old = e;
            d.kind = kKindMatched;
            ++confirmation.pinned;
        } else {
            // The lists know a source the picture could not place, so their frame is used but
            // marked for checking. It counts as neither pinned nor flagged.
            d.old = e;
            d.kind = kKindMatched;
            d.suspect = true;
        }
    }

    // Copied first because ConfirmRebuild fills only the regions and what derives from them; the
    // movies, rate and status come from the input.
    ConformMap out = map;
    ConfirmRebuild(out, decisions);

    char text[160];
    const double percent = confirmation.agreement * 100.0;
    if (high)
        std::snprintf(text, sizeof text, "confirmed by the EDLs (%.0f%% agree; %d frames pinned%s)", percent,
                      confirmation.pinned, confirmation.flagged > 0 ? ", some disagree - flagged" : "");
    else
        std::snprintf(text, sizeof text, "the EDLs only partly agree (%.0f%%) - where they differ it is flagged",
                      percent);
    confirmation.text = text;

    // How much of the new cut the lists speak for: a new frame counts when
    // the new list covers it and, where the picture places it on old
    // picture, the old list covers that frame too. Lists that stop short or
    // leave holes confirm only what they cover, and say so; a leader of up to
    // ten seconds before their first event (a countdown) is no news.
    const std::vector<uint8_t> newCovered = ConfirmCovered(newEdl, b, newFrames);
    int32_t coveredFrames = 0, first = -1, last = -1;
    for (int32_t f = 0; f < newFrames; ++f) {
        const int32_t p = frames[(size_t)f].answer;
        if (!newCovered[(size_t)f] || (p >= 0 && p < oldFrames && !oldCovered[(size_t)p]))
            continue;
        ++coveredFrames;
        if (first < 0)
            first = f;
        last = f;
    }
    confirmation.covered = (double)coveredFrames / (double)newFrames;
    // At 24 fps a first covered frame of up to 240 is a leader and is not held against the lists;
    // from 241 on the whole gap counts as uncovered.
    const int32_t leader = first >= 0 && first <= 10 * fps ? first : 0;
    // Less than a second of uncovered picture goes unmentioned; the lower limit of 1 keeps a rate
    // of 0 from reporting full coverage.
    if (first >= 0 && newFrames - leader - coveredFrames >= std::max(fps, 1)) {
        const std::string startTc = map.newMovie.startTimecode;
        // Drop-frame labels only at 30 or 60, when the list says so or the movie's start timecode
        // has a drop-style separator.
        const bool drop = (fps == 30 || fps == 60) &&
                          (newEdl.dropFrame || startTc.find_first_of(";.,") != std::string::npos);
        // b is the record frame of new frame 0, so the labels read in the new list's own timecode.
        const auto label = [&](int32_t f) { return PictureConform::FramesToTimecode(b + f, fps, drop); };
        // Rounded down, so 99.7% reads 99 and not full coverage.
        const int percent = (int)std::floor(confirmation.covered * 100.0);
        std::string where;
        if (first > 0)
            where = ", from " + label(first);
        // last + 1 is the first frame past the coverage. With a late start this reads "from ... to
        // ...", otherwise "and stop at ...".
        if (last + 1 < newFrames)
            where += (first > 0 ? " to " : " and stop at ") + label(last + 1);
        confirmation.text += " - the lists cover " + std::to_string(percent) + "% of the new cut" + where;
    }
    return out;
}

// Returns false only for empty text, with map and note untouched. Any other text returns true,
// even when it cannot be read; map then stays as it was and note gives the parse error, if there
// is one.
bool ConfirmChangeList(const std::string& text, ConformMap& map, std::string& note)
{
    if (text.empty())
        return false;
    const int fps = ConfirmRate(map.fps);
    std::string error;
    bool haveBest = false, failed = false;
    ConformMap bestMap;
    Confirmation bestConfirmation;
    // Parses and confirms the list once with countEndFrame on and once with it off, and keeps the
    // reading that fits the picture better. If either parse fails or finds no changes, neither
    // reading is used.
    for (bool countEndFrame : {true, false}) {
        std::vector<ChangeEvent> changes;
        if (!ParseChangeList(text, fps, countEndFrame, changes, error) || changes.empty()) {
            failed = true;
            break;
        }
        int64_t base = 0;
        if (map.oldMovie.startTimecode.empty() || !PictureConform::TimecodeToFrames(map.oldMovie.startTimecode, fps, base)) {
            // At 24 fps an earliest change at frame 86640 gives base 86400, the whole hour below
            // it.
            base = changes.front().recordIn;
            for (const ChangeEvent& c : changes)
                base = std::min(base, c.recordIn);
            // A list without a picture start counts from the whole hour at
            // or below its earliest change.
            if (fps >= 1)
                base -= base % ((int64_t)fps * 3600);
        }
        Edl oldEdl, newEdl;
        // The length passed is the old movie plus ten minutes at this rate.
        ChangeListToEdls(changes, base, (int64_t)std::max(map.oldMovie.frames, 0) + 600 * (int64_t)fps, oldEdl, newEdl);

        // Works on a copy because both movies must start at base for the two made-up lists; the
        // real start timecodes go back in after Confirm.
        ConformMap probe = map;
        std::string start;
        // Writes base as timecode, so 86640 at 24 fps becomes "01:00:10:00". Without a rate, or
        // with a negative base, the text stays empty and Confirm falls back to the lists' own
        // record starts.
        if (fps >= 1 && base >= 0) {
            const int64_t hour = (int64_t)fps * 3600, minute = (int64_t)fps * 60;
            char tc[64];
            std::snprintf(tc, sizeof tc, "%02lld:%02lld:%02lld%c%02lld", (long long)(base / hour),
                          (long long)(base % hour / minute), (long long)(base % minute / fps), ':',
                          (long long)(base % fps));
            start = tc;
        }
        probe.oldMovie.startTimecode = start;
        probe.newMovie.startTimecode = start;
        Confirmation confirmation;
        ConformMap result = Confirm(probe, oldEdl, newEdl, confirmation);
        result.oldMovie.startTimecode = map.oldMovie.startTimecode;
        result.newMovie.startTimecode = map.newMovie.startTimecode;
        // A reading that was used beats one that was not, then the higher agreement wins; on a tie
        // the first reading stays.
        if (!haveBest || (confirmation.used && !bestConfirmation.used) ||
            (confirmation.used == bestConfirmation.used && confirmation.agreement > bestConfirmation.agreement)) {
            // A reading that was turned down keeps the caller's map and passes on only its text.
            bestMap = confirmation.used ? std::move(result) : map;
            bestConfirmation = confirmation;
            haveBest = true;
        }
    }

    std::string verdict;
    if (!failed && haveBest) {
        map = std::move(bestMap);
        verdict = bestConfirmation.text;
        // Confirm words its verdict for EDLs; swapping the first mention gives "confirmed by the
        // change list". The 4 is the length of the replaced word.
        const size_t at = verdict.find("EDLs");
        if (at != std::string::npos)
            verdict.replace(at, 4, "change list");
    }
    if (!verdict.empty())
        note = verdict;
    else if (!error.empty())
        note = "the change list can't be read (" + error + ")";
    return true;
}

} // namespace EdlConform
