/*
 * Re-lays a background event and its results over the parts its scene becomes on the new picture.
 * ConformBgSegsOf turns the old sound's span into segments for one part; segments made this way
 * then steer both the curve resampling and, for fills, the new chunk map. ConformRelayBackground
 * ties this together and writes into the global eng, in place for the part that keeps the scene
 * and appended for the others. Curve work can be put off as jobs that name events by index. Those
 * events must still hold their old curves when the jobs run, so a job list must run once, after
 * the re-laying.
 */
#include "conform/ConformApply.h"
#include "conform/FrameFeatures.h"

#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "platform/NumConv.h"
#include "platform/Seams.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Adds one segment, splitting a direct one where it would play before the
// item's old sound (held at 0) or past its end (held at its last position).
void BgAddSeg(std::vector<ConformBgSeg>& out, double b, double d, bool direct, double e, double f, double L)
{
    // Empty and reversed stretches are dropped here, so callers need not check for them.
    if (d <= b + 1e-9)
        return;
    // A held or retimed stretch goes in as given, even when its source lies outside the old sound;
    // BgPlanResample clamps the position when it reads.
    if (!direct) {
        out.push_back({b, d, false, e, f});
        return;
    }
    // The part of the source range that really has sound. With b 0, d 10, e -2 and L 5 the wanted
    // source is -2 to 8, clamped to 0 to 5. That gives 0 to 2 held at 0, 2 to 7 direct, and 7 to
    // 10 held at 5.
    const double c0 = std::clamp(e, 0.0, std::max(L, 0.0)), c1 = std::clamp(e + (d - b), 0.0, std::max(L, 0.0));
    // No overlap with the old sound at all: the whole stretch holds whichever end of it is nearer.
    if (c0 + 1e-9 >= c1) {
        const double held = std::clamp(e, 0.0, std::max(L, 0.0));
        out.push_back({b, d, false, held, held});
        return;
    }
    if (e < 0.0)
        out.push_back({b, b - e, false, 0.0, 0.0});
    out.push_back({b + (c0 - e), b + (c1 - e), true, c0, c1});
    if (L < e + (d - b))
        out.push_back({b + (c1 - e), d, false, L, L});
}

// The old walk of a fill's chunks: where each begins and ends in walk
// frames.
struct BgWalk {
    // One entry per chunk, in the same order. Neighbours overlap by the later chunk's x, so a
    // begin can lie before the previous end.
    std::vector<int64_t> begin, end;
    int64_t length = 0;
};

// Lays the chunks end to end, each starting x frames before the last one ended. Lengths 100 and
// 100 with x 0 and 20 give 0 to 100 and 80 to 180, a walk of 180 frames.
BgWalk BgWalkOf(const std::vector<ResultBlock::FillChunkInfo>& chunks)
{
    BgWalk w;
    int64_t at = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // The first chunk has nothing to overlap, so its x frames fall before frame 0 and the walk
        // proper still starts at 0.
        const int64_t b = i == 0 ? -(int64_t)chunks[0].x : at - chunks[i].x;
        w.begin.push_back(b);
        w.end.push_back(b + chunks[i].l);
        at = b + chunks[i].l;
    }
    w.length = at;
    return w;
}

// A stretch of the old walk to play, end exclusive. The fade is how many frames before start are
// read as well, to cross over from the stretch before.
struct BgRange {
    int64_t start = 0, end = 0, fade = 0;
};

// A walk made of more stretches than this is not a fill anyone made: the
// old map stays.
constexpr size_t kBgMaxRanges = 1u << 20;

// Frame counts are worked out in 64 bits but chunks store 32, so out-of-range values stick at the
// limit rather than wrap.
int32_t BgChunkInt(int64_t v)
{
    return (int32_t)std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
}

} // namespace

std::vector<ConformBgSeg> ConformBgSegsOf(const ConformScenePart& part, double itemStart, double itemDuration,
                                          double sceneIn, double sceneOut, double* leadOut, double* tailOut)
{
    std::vector<ConformBgSeg> out;
    const double a0 = itemStart, L = itemDuration;
    // Either may be negative, when the sound starts after the scene does or stops before it ends.
    // The caller gets the signed values, while the layout uses them cut at 0.
    const double lead = sceneIn - a0, tail = a0 + L - sceneOut;
    const double leadP = std::max(lead, 0.0), tailP = std::max(tail, 0.0);
    // The new length: the part plus the overhang on both sides. An item from 8 to 22 over a scene
    // from 10 to 20 has lead 2 and tail 2, so a part of 10 seconds gives 14.
    const double T = (part.out - part.in) + leadP + tailP;
    if (leadOut)
        *leadOut = lead;
    if (tailOut)
        *tailOut = tail;
    if (part.segs.empty())
        return out;
    const ConformSceneSeg& first = part.segs.front();
    // The overhang before the scene takes the sound just before this part's own first old
    // position. For a later piece of a split scene that is sound from inside the scene, not the
    // item's opening.
    if (lead > 0.0) {
        const double p = first.oldStart - a0;
        BgAddSeg(out, 0.0, lead, first.sameTiming, p - lead, p, L);
    }
    for (const ConformSceneSeg& s : part.segs) {
        // Negative when the item starts inside the scene; BgAddSeg then holds a direct segment at
        // position 0 until the sound begins.
        const double q = s.oldStart - a0;
        BgAddSeg(out, s.newStart + leadP - part.in, s.newEnd + leadP - part.in, s.sameTiming, q,
                 s.sameTiming ? q + (s.newEnd - s.newStart) : s.oldEnd - a0, L);
    }
    const ConformSceneSeg& last = part.segs.back();
    if (tail > 0.0) {
        if (last.sameTiming) {
            // The old position reached at the end of the part, counted by the new length as the
            // segment itself was, so the tail carries on without a jump.
            const double r = last.oldStart + (last.newEnd - last.newStart) - a0;
            BgAddSeg(out, T - tail, T, true, r, r + tail, L);
        } else {
            // After a held or retimed ending there is no running sound to carry on, so the tail
            // stays at the last old position.
            const double r = last.oldEnd - a0;
            BgAddSeg(out, T - tail, T, false, r, r, L);
        }
    }
    return out;
}

namespace {

// Where each of a curve's n new points reads the old curve: between old
// points at[k] and at[k] + 1, frac of the way. Curves of one item with as
// many points share it, so its divisions are made once for all of them.
struct BgResamplePlan {
    int n = 0; // 0: the curves stay as they are
    int at[256];
    double frac[256];
};

void BgPlanResample(BgResamplePlan& plan, int n, const std::vector<ConformBgSeg>& segs, double newLength,
                    double oldLength)
{
    plan.n = 0;
    // The plan's arrays hold 256 points, and fewer than 2 points would divide by zero below.
    // Leaving n at 0 makes BgApplyResample do nothing.
    if (segs.empty() || !(oldLength > 0.0) || n < 2 || n > 256)
        return;
    // A background whose part shows its whole old sound at the old timing
    // reads every point where it stands: the curves stay as they are. Most
    // backgrounds of a conform are such.
    if (segs.size() == 1 && segs[0].direct && segs[0].newStart == 0.0 && segs[0].sourceStart == 0.0 &&
        newLength == oldLength)
        return;
    plan.n = n;
    // t grows with k, so the first segment ending after t only moves on.
    size_t si = 0;
    for (int k = 0; k < n; ++k) {
        // Points are spread from 0 to newLength inclusive. The last one lies on the end of the
        // last segment, which is why the search below stops at that segment instead of running
        // past it.
        const double t = (double)k * newLength / (double)(n - 1);
        while (si + 1 < segs.size() && !(segs[si].newEnd > t))
            ++si;
        const ConformBgSeg& s = segs[si];
        double source = s.sourceStart + (t - s.newStart);
        // Spreads the source range evenly over the segment. With equal source ends the result is
        // that one position, which is how a hold works.
        if (!s.direct) {
            const double span = s.newEnd - s.newStart;
            const double u = span > 0.0 ? std::clamp((t - s.newStart) / span, 0.0, 1.0) : 0.0;
            source = s.sourceStart + u * (s.sourceEnd - s.sourceStart);
        }
        double x = source / oldLength;
        x = x >= 0.0 ? (x <= 1.0 ? x : 1.0) : 0.0; // NaN reads as 0
        const double g = x * (double)(n - 1);
        // Capped at n - 2 so that the point after it exists; the very end is read as point n - 2
        // with frac 1. With 5 points, an old length of 8 and a source of 3, g is 1.5: halfway
        // between points 1 and 2.
        const int i = std::min((int)g, n - 2);
        plan.at[k] = i;
        plan.frac[k] = g - i;
    }
}

void BgApplyResample(const BgResamplePlan& plan, float* curve)
{
    const int n = plan.n;
    if (n == 0)
        return;
    // The curve is rewritten in place, and a later point may read an old one that has already been
    // overwritten, so the old values are set aside first.
    float old[256];
    std::copy(curve, curve + n, old);
    for (int k = 0; k < n; ++k) {
        const int i = plan.at[k];
        const double frac = plan.frac[k];
        curve[k] = (float)(old[i] * (1.0 - frac) + old[i + 1] * frac);
    }
}

} // namespace

void ConformResampleCurve(float* curve, int n, const std::vector<ConformBgSeg>& segs, double newLength,
                          double oldLength)
{
    BgResamplePlan plan;
    BgPlanResample(plan, n, segs, newLength, oldLength);
    BgApplyResample(plan, curve);
}

bool ConformRemapFillMap(ResultBlock& result, const std::vector<ConformBgSeg>& segs, double newLength)
{
    const std::vector<ResultBlock::FillChunkInfo>& chunks = result.fillChunks;
    // Without chunks, a length or segments there is nothing to derive a map from. The result is
    // not touched before the very end, so each false return leaves it as it was.
    if (chunks.empty() || !(newLength > 0.0) || !(result.duration > 0.0f) || segs.empty())
        return false;
    const BgWalk walk = BgWalkOf(chunks);
    const int64_t T = walk.length;
    if (T < 1)
        return false;

    // Walk frames per second of the result, snapped to a standard rate.
    const double p = std::fabs(result.pitchShift) > 0.01f ? std::pow(2.0, result.pitchShift / 12.0) : 1.0;
    // A pitch shift makes the walk run p times as fast, so p is divided out before the rate is
    // compared. A walk of 960000 frames over 10 seconds at +12 semitones has p 2 and q 48000,
    // hence R 96000.
    double q = (double)T / (p * result.duration);
    static const double kRates[][2] = {{22050, 441},   {32000, 640},   {44100, 882},    {48000, 960},
                                       {88200, 1764},  {96000, 1920},  {176400, 3528},  {192000, 3840}};
    // The second number is 2 percent of the rate, the tolerance for snapping. A rate near none of
    // these is used as measured.
    for (const auto& rate : kRates)
        if (std::fabs(q - rate[0]) < rate[1]) {
            q = rate[0];
            break;
        }
    const double R = q * p;

    std::vector<int64_t> fades;
    for (const ResultBlock::FillChunkInfo& c : chunks)
        if (c.x > 0)
            fades.push_back(c.x);
    std::sort(fades.begin(), fades.end());
    // The middle one of the old fades sets the length for new joins; a map without fades gets 50
    // ms.
    const int64_t X = fades.empty() ? Num::ToInt<int64_t>(std::trunc(R * 0.05)) : fades[fades.size() / 2];
    const int64_t N = Num::RoundToInt<int64_t>(R * newLength);
    // The loop turns back once it stands at M or later, and starts again at W. With R 48000, T
    // 480000 and X 2400, M is 468000 and W 2400. Starting at W rather than 0 leaves material
    // before it for the fade.
    const int64_t M = T - std::min(T / 2, std::max(Num::ToInt<int64_t>(std::trunc(R * 0.25)), 3 * X));
    const int64_t W = std::min(T / 4, X);

    std::vector<BgRange> ranges;
    // A stretch that carries straight on from the last one extends it, so no join is made.
    // Otherwise the fade is cut to the frames that exist before start, and the first stretch gets
    // none.
    const auto add = [&](int64_t start, int64_t n) {
        if (!ranges.empty() && ranges.back().end == start)
            ranges.back().end = start + n;
        else
            ranges.push_back({start, start + n, ranges.empty() ? 0 : std::min(start, X)});
    };
    // The walk frame where looping would go on, just past what was laid last; -1 until something
    // has been laid.
    int64_t c = -1;
    for (size_t k = 0; k < segs.size(); ++k) {
        const ConformBgSeg& s = segs[k];
        const int64_t a = Num::RoundToInt<int64_t>(s.newStart * R);
        // The last segment ends at N itself, so rounding cannot leave the new walk short or long.
        const int64_t b = k + 1 == segs.size() ? N : Num::RoundToInt<int64_t>(s.newEnd * R);
        int64_t need = b - a;
        if (need <= 0)
            continue;
        // Only a direct stretch reads its own source position. Held and retimed ones ignore theirs
        // and are filled by the loop below, so a gap gets moving sound rather than a frozen spot.
        if (s.direct) {
            const int64_t m = std::clamp<int64_t>(Num::RoundToInt<int64_t>(s.sourceStart * R), 0, T - 1);
            const int64_t n = std::min(T - m, need);
            if (n >= 1) {
                add(m, n);
                c = m + n;
                // What the old walk was too short to cover is left in need and looped like a gap.
                need -= n;
            }
        }
        if (need <= 0)
            continue;
        // The rest loops the material: from where the next direct stretch
        // will start, so the loop lands on it.
        if (c < 0) {
            c = 0;
            for (size_t j = k + 1; j < segs.size(); ++j)
                if (segs[j].direct) {
                    // If the next direct stretch starts at frame 96000 and 24000 are needed, the
                    // loop starts at 72000 and runs straight into it. Without enough material
                    // before it, the loop starts at 0.
                    const int64_t from = Num::RoundToInt<int64_t>(segs[j].sourceStart * R) - need;
                    c = from < 1 ? 0 : from;
                    break;
                }
        }
        // Plays from c to the end of the walk, or as far as needed. Once the end is reached c
        // equals T, so the next turn starts at W.
        while (need > 0) {
            const int64_t start = c < M ? c : W;
            const int64_t n = std::min(T - start, need);
            if (n < 1)
                break;
            add(start, n);
            if (ranges.size() > kBgMaxRanges)
                return false;
            c = start + n;
            need -= n;
        }
    }

    // Each stretch of the new walk as chunks of the old source.
    std::vector<ResultBlock::FillChunkInfo> out;
    const size_t count = chunks.size();
    for (const BgRange& g : ranges) {
        const int64_t u = g.start, v = g.end;
        int64_t w = g.fade;
        // Finds the chunk in which the fade begins: the one before the first that begins after u -
        // w, or the last chunk when there is none.
        size_t i = count - 1;
        for (size_t j = 0; j + 1 < count; ++j)
            if (walk.begin[j + 1] > u - w) {
                i = j;
                break;
            }
        // The fade begins in chunk i but the stretch itself starts past its end, so the next chunk
        // is used and the fade shortened to what that has. With chunks 0 to 100 and 80 to 180, u
        // 100 and w 30, chunk 1 is taken with w 20.
        if (i + 1 < count && u >= std::min(v, walk.end[i]) && walk.begin[i + 1] < v) {
            ++i;
            w = std::max<int64_t>(0, u - walk.begin[i]);
        }
        const int64_t e = std::min(v, walk.end[i]);
        if (u >= e)
            w = 0;
        // The length counts the fade frames too, since BgWalkOf steps back by x before adding l.
        out.push_back({BgChunkInt(chunks[i].s + (u - w - walk.begin[i])), BgChunkInt(e - u + w), BgChunkInt(w)});
        while (walk.end[i] < v && i + 1 < count) {
            ++i;
            // Chunks further into the stretch keep their own start and fade, because the chunk
            // before them still plays to its end as in the old map. The last is cut at v.
            out.push_back({chunks[i].s, BgChunkInt(std::min(v, walk.end[i]) - walk.begin[i]), chunks[i].x});
        }
    }
    if (out.empty())
        return false;
    result.fillChunks = std::move(out);
    return true;
}

void ConformRelayBackground(int32_t eventIdx, int32_t sceneIdx, double sceneIn, double sceneOut,
                            const std::vector<ConformScenePart>& parts, const std::vector<int32_t>& slots,
                            const std::vector<int32_t>& partScenes, std::vector<ConformUidMove>& moves,
                            std::vector<ConformCurveJob>* jobs)
{
    const bool split = parts.size() >= 2;
    // A scene that stays whole re-makes its event and results in place; a
    // split one copies them first, since every part starts from them.
    LayerList olds;
    if (split)
        for (int32_t slot : slots)
            olds.push_back(eng.results.View()[(size_t)slot]);
    const auto oldResult = [&](size_t r) -> const ResultBlock& {
        return split ? olds[r] : eng.results.View()[(size_t)slots[r]];
    };
    std::unique_ptr<SyncEvent> original;
    if (split)
        original = std::make_unique<SyncEvent>(eng.events.View()[(size_t)eventIdx]);
    // This reference is good only until the first push_back below, which may move the list. The
    // curves, start and length are therefore copied out here, before the keeper is overwritten as
    // well.
    const SyncEvent& now = eng.events.View()[(size_t)eventIdx];
    const Curve weight = now.weight, intensity = now.intensity, traceGain = now.traceGain;
    const double a0 = (double)now.time - now.syncOffset, L = now.duration;

    // Where each result that is not a fill goes: the first part holding its
    // start at the same timing, else the part that keeps the scene.
    std::vector<int32_t> placedIn(slots.size(), -1);
    std::vector<double> placedAt(slots.size(), 0.0);
    for (size_t r = 0; r < slots.size(); ++r) {
        // Fills are not placed by their start: each part gets its own copy of them, laid anew.
        if (oldResult(r).procMode == ProcMode::Fill)
            continue;
        const double start = oldResult(r).startTime;
        for (size_t p = 0; p < parts.size() && placedIn[r] < 0; ++p)
            for (const ConformSceneSeg& s : parts[p].segs)
                if (s.sameTiming && s.oldStart - 1e-6 <= start && start < s.oldStart + (s.newEnd - s.newStart)) {
                    placedIn[r] = (int32_t)p;
                    // Keeps the distance from the segment's old start: with old 10 to 20 now at 50
                    // to 60, a result at 13 goes to 53.
                    placedAt[r] = s.newStart + (start - s.oldStart);
                    break;
                }
        if (placedIn[r] < 0)
            for (size_t p = 0; p < parts.size(); ++p)
                if (partScenes[p] == sceneIdx) {
                    placedIn[r] = (int32_t)p;
                    // Its picture was retimed or is gone, so it keeps its distance from the start
                    // of the scene instead.
                    placedAt[r] = start + (parts[p].in - sceneIn);
                    break;
                }
    }

    // Whether a result's own slot already holds its first copy; later copies of it must be
    // appended.
    std::vector<uint8_t> seated(slots.size(), 0);
    BgResamplePlan curvePlan;
    for (size_t p = 0; p < parts.size(); ++p) {
        const int32_t scene = partScenes[p];
        const bool keeper = scene == sceneIdx;
        int32_t target = eventIdx;
        if (!keeper) {
            // Taken before the push, so it is the index the copy will get.
            target = (int32_t)eng.events.size();
            eng.events.push_back(*original);
        }
        double lead = 0.0, tail = 0.0;
        const std::vector<ConformBgSeg> segs = ConformBgSegsOf(parts[p], a0, L, sceneIn, sceneOut, &lead, &tail);
        const double T = (parts[p].out - parts[p].in) + std::max(lead, 0.0) + std::max(tail, 0.0);
        // Fetched after the push_back above, which may have moved the events.
        SyncEvent& t = eng.events[(size_t)target];
        // The event is tied to the part's scene exactly, with no offset of its own. How far the
        // sound reached past the scene lives on in the fill results' start and duration.
        t.sceneLink = scene;
        t.time = eng.scenes[(size_t)scene].inTime;
        t.syncOffset = 0.0f;
        t.duration = eng.scenes[(size_t)scene].outTime - eng.scenes[(size_t)scene].inTime;
        t.conformFlags = split ? kConformSplitScene : 0;
        t.conformSig = 0;
        if (jobs) {
            // t holds the old curves until the job runs: the keeper is the
            // event itself, the copies are copies of it.
            if ((!segs.empty() && L > 0.0) || split)
                jobs->push_back({target, !segs.empty() && L > 0.0 ? segs : std::vector<ConformBgSeg>{}, T, L, split});
        } else {
            if (!segs.empty() && L > 0.0) {
                t.weight = weight;
                t.intensity = intensity;
                BgPlanResample(curvePlan, kCurvePoints, segs, T, L);
                BgApplyResample(curvePlan, t.weight.data());
                BgApplyResample(curvePlan, t.intensity.data());
                if (t.hasTraceGain) {
                    t.traceGain = traceGain;
                    BgApplyResample(curvePlan, t.traceGain.data());
                }
            }
            // Comes after the timing, flags and curves are set, since the signature covers timing
            // and curves and would otherwise differ at the next comparison.
            t.conformSig = split ? ConformSigOf(t) : 0;
        }

        for (size_t r = 0; r < slots.size(); ++r) {
            const bool fill = oldResult(r).procMode == ProcMode::Fill;
            if (!fill && placedIn[r] != (int32_t)p)
                continue;
            // A result needs a second copy only when there are several parts, and then olds has
            // been filled.
            const bool inPlace = !seated[r];
            ResultBlock appended;
            if (!inPlace)
                appended = olds[r];
            else if (split)
                eng.results[(size_t)slots[r]] = olds[r];
            ResultBlock& b = inPlace ? eng.results[(size_t)slots[r]] : appended;
            seated[r] = 1;
            const int32_t oldUid = b.uid;
            // Kept aside because the start and duration are overwritten below while the segments
            // and curves still need the old ones.
            const double oldStart = b.startTime, oldDuration = b.duration;
            // A fresh uid even for a result that stays in its slot. The old and new uid go into
            // moves, so references to the old one can be followed to the part they belong to.
            b.uid = g_nextResultUid.fetch_add(1, std::memory_order_relaxed);
            b.eventIdx = target;
            if (!fill) {
                b.startTime = (float)placedAt[r];
            } else {
                double rLead = 0.0, rTail = 0.0;
                // Worked out from the result's own span, not the event's: a fill may start or end
                // elsewhere, and then has another lead and tail.
                const std::vector<ConformBgSeg> rs =
                    ConformBgSegsOf(parts[p], oldStart, oldDuration, sceneIn, sceneOut, &rLead, &rTail);
                const double leadP = std::max(rLead, 0.0);
                const double Tr = (parts[p].out - parts[p].in) + leadP + std::max(rTail, 0.0);
                // The walk rate comes from the old length: remap first.
                ConformRemapFillMap(b, rs, Tr);
                // Starts early by the lead: a part at 50 with a lead of 2 puts the fill at 48.
                b.startTime = (float)(parts[p].in - leadP);
                b.duration = (float)Tr;
                if (!rs.empty() && oldDuration > 0.0) {
                    if (b.hasFillGain)
                        ConformResampleCurve(b.fillGain, 128, rs, Tr, oldDuration);
                    if (b.hasIntGain)
                        ConformResampleCurve(b.intGain, 256, rs, Tr, oldDuration);
                    if (b.hasDeconGain || b.hasDensityGain || b.hasHeroGain) {
                        // These three curves have 32 points and the same segments, so one plan
                        // serves them all.
                        BgPlanResample(curvePlan, 32, rs, Tr, oldDuration);
                        if (b.hasDeconGain)
                            BgApplyResample(curvePlan, b.deconGain);
                        if (b.hasDensityGain)
                            BgApplyResample(curvePlan, b.densityGain);
                        if (b.hasHeroGain)
                            BgApplyResample(curvePlan, b.heroGain);
                    }
                }
            }
            moves.push_back({oldUid, b.uid, scene, keeper});
            // Slots are indices, so growing the list does not disturb the ones still to be
            // visited.
            if (!inPlace)
                eng.results.push_back(std::move(appended));
        }
    }
}

void ConformRunCurveJobs(std::vector<ConformCurveJob>& jobs)
{
    // A few threads are plenty: each job is a few microseconds, and this may
    // run under the cache mutex, where every millisecond is one the frame
    // waits (the landing runs the jobs after it, ConformRunCurveJobsUnlocked).
    const int threads = (int)std::min(4u, std::max(1u, Seams::HardwareThreads()));
    // Taken here, on the calling thread: writing through the list marks the
    // events changed for undo.
    std::vector<SyncEvent*> targets(jobs.size());
    for (size_t k = 0; k < jobs.size(); ++k)
        targets[k] = &eng.events[(size_t)jobs[k].target];
    PictureConform::ParallelFor((int)jobs.size(), threads, [&jobs, &targets](int begin, int end) {
        BgResamplePlan plan;
        for (int k = begin; k < end; ++k) {
            const ConformCurveJob& job = jobs[(size_t)k];
            SyncEvent& t = *targets[(size_t)k];
            // Empty segments mean the curves stay as they are; such a job exists just for its
            // signature.
            if (!job.segs.empty()) {
                BgPlanResample(plan, kCurvePoints, job.segs, job.newLength, job.oldLength);
                BgApplyResample(plan, t.weight.data());
                BgApplyResample(plan, t.intensity.data());
                if (t.hasTraceGain)
                    BgApplyResample(plan, t.traceGain.data());
            }
            // Must follow the resampling, as the signature covers the curves.
            if (job.sign)
                t.conformSig = ConformSigOf(t);
        }
    });
}

void ConformRunCurveJobsUnlocked(std::vector<ConformCurveJob>& jobs, std::vector<int32_t>& toSign, bool guard)
{
    if (jobs.empty())
        return;
    const int threads = (int)std::min(4u, std::max(1u, Seams::HardwareThreads()));
    std::vector<SyncEvent*> targets(jobs.size());
    for (size_t k = 0; k < jobs.size(); ++k)
        targets[k] = &eng.events[(size_t)jobs[k].target];
    struct Resampled {
        Curve weight, intensity, traceGain;
    };
    std::vector<Resampled> made(jobs.size());
    // The slow part works on copies and only reads the events, so the guard below is needed just
    // for the short copying back.
    PictureConform::ParallelFor((int)jobs.size(), threads, [&](int begin, int end) {
        BgResamplePlan plan;
        for (int k = begin; k < end; ++k) {
            const ConformCurveJob& job = jobs[(size_t)k];
            if (job.segs.empty())
                continue;
            const SyncEvent& t = *targets[(size_t)k];
            Resampled& m = made[(size_t)k];
            m.weight = t.weight;
            m.intensity = t.intensity;
            BgPlanResample(plan, kCurvePoints, job.segs, job.newLength, job.oldLength);
            BgApplyResample(plan, m.weight.data());
            BgApplyResample(plan, m.intensity.data());
            if (t.hasTraceGain) {
                m.traceGain = t.traceGain;
                BgApplyResample(plan, m.traceGain.data());
            }
        }
    });
    {
        // Blocks read their event's intensity on the audio thread.
        std::optional<CurveWriteGuard> curves;
        if (guard)
            curves.emplace();
        // Jobs without segments made no copies; writing theirs back would wipe the event's curves.
        for (size_t k = 0; k < jobs.size(); ++k) {
            if (jobs[k].segs.empty())
                continue;
            SyncEvent& t = *targets[k];
            t.weight = made[k].weight;
            t.intensity = made[k].intensity;
            if (t.hasTraceGain)
                t.traceGain = made[k].traceGain;
        }
    }
    // Signing is left to the caller, after the new curves are in place. Jobs that changed no curve
    // are listed too if they ask for it.
    for (const ConformCurveJob& job : jobs)
        if (job.sign)
            toSign.push_back(job.target);
}
