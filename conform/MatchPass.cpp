/*
 * Finds which old frame a new frame shows by looking for stretches of constant offset, the new
 * frame number minus the old. MatchPass measures both movies, picks candidates by hash and then
 * correlation, and grows these seeds into runs along one offset. Runs open near a frame supply its
 * offsets; BestPath chooses among them over the whole movie, and ConfirmStretches keeps stretches
 * with enough strong frames. The offsets lie in one array that offStart divides by frame,
 * ascending within a frame, an order BestPath relies on. A raised cancel flag ends the pass early
 * with an incomplete result.
 */
#include "conform/MatchPass.h"

#include "platform/FloatOrder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

namespace PictureConform::detail {

// Pearson's correlation from the stored means and deviations, so differences in brightness and
// contrast cancel out. Both movies must be measured under the same mask: the thumbnails are 0
// outside it, and fa.maskCount stands for both.
float Correlation(const Features& fa, int32_t a, const Features& fb, int32_t b)
{
    const uint8_t* x = fa.Thumb(a);
    const uint8_t* y = fb.Thumb(b);
    int32_t dot = 0; // 576 x 255 x 255 fits
    for (int p = 0; p < kThumbBytes; ++p)
        dot += (int32_t)x[p] * (int32_t)y[p];
    const double n = (double)fa.maskCount;
    const double den = n * (double)fa.stdDev[a] * (double)fb.stdDev[b];
    // Written as a negation so that NaN ends here too; an even picture or an empty mask gives 0
    // instead of a division by zero.
    if (!(den > 1e-9))
        return 0.0f;
    return (float)(((double)dot - n * (double)fa.mean[a] * (double)fb.mean[b]) / den);
}

// New frame 100 at offset 30 is compared with old frame 70. A filled frame on either side scores 0
// and so counts neither for nor against the offset, while a place outside the old movie gets a
// score no path can make up for. The clamp limits how far a single frame can pull the path.
double PictureScore(const Features& oldF, const Features& newF, int32_t f, int32_t offset, const Params& params)
{
    const int64_t o = (int64_t)f - offset;
    if (o < 0 || o >= oldF.Frames())
        return -1e30;
    const int32_t of = (int32_t)o;
    if (oldF.filled[of] || newF.filled[f])
        return 0.0;
    if (oldF.flat[of] || newF.flat[f]) {
        const bool still = oldF.flat[of] && newF.flat[f] &&
                           std::fabs((double)oldF.mean[of] - (double)newF.mean[f]) <= (double)params.flatMeanTolerance;
        return still ? (double)params.stillMatchScore : (double)params.mismatchScore;
    }
    const double c = Correlation(newF, f, oldF, of);
    return std::max((double)params.scoreFloor, std::min(c - (double)params.scoreCentre, (double)params.scoreCeiling));
}

// Only the old frame is checked against its range; f must be a valid new frame.
bool CutPair(const Features& oldF, const Features& newF, int32_t f, int32_t offset)
{
    const int64_t o = (int64_t)f - offset;
    return o >= 0 && o < oldF.Frames() && oldF.cut[(size_t)o] && newF.cut[(size_t)f];
}

// The bonus comes after the clamp, so the result may exceed scoreCeiling.
double FrameScore(const Features& oldF, const Features& newF, int32_t f, int32_t offset, const Params& params)
{
    const double s = PictureScore(oldF, newF, f, offset, params);
    return CutPair(oldF, newF, f, offset) ? s + (double)params.cutPairBonus : s;
}

namespace {

struct HashHit {
    int32_t distance;
    int32_t old;
};

struct NccHit {
    float c;
    int32_t old;
};

// The old frame breaks ties, because std::sort is not stable and the lists are cut off after
// sorting.
bool HashHitLess(const HashHit& a, const HashHit& b)
{
    return a.distance != b.distance ? a.distance < b.distance : a.old < b.old;
}

// Highest correlation first (NaN last), then the lowest old frame.
bool NccHitBefore(const NccHit& a, const NccHit& b)
{
    if (Num::LessNanLast(b.c, a.c)) return true;
    if (Num::LessNanLast(a.c, b.c)) return false;
    return a.old < b.old;
}

// The cheap hash distances choose at most keepHash old frames, and only those get the costlier
// correlation. The row must arrive filled with -1, as slots beyond the hits found are not written.
// The vectors dist, hits and nccHits are scratch space passed in so that their memory is reused
// from frame to frame.
void FrameCandidates(const Features& oldF, const Features& newF, int32_t f, const uint64_t* poolHash,
                     const int32_t* poolFrame, int poolSize, const Params& params, std::vector<uint8_t>& dist,
                     std::vector<HashHit>& hits, std::vector<NccHit>& nccHits, int32_t* row)
{
    const size_t keepHash = (size_t)std::max(1, params.signatureCandidates);
    const int perFrame = std::max(1, params.candidatesPerFrame);
    dist.resize((size_t)poolSize);
    HashDistances(newF.hash[f], poolHash, poolSize, dist.data());
    int limit = params.maxSignatureDistance;
    hits.clear();
    for (int k = 0; k < poolSize; ++k) {
        if (dist[k] > limit)
            continue;
        hits.push_back(HashHit{dist[k], poolFrame[k]});
        // Keeps the list short while scanning. With keepHash 8, the 33rd hit sorts the list and
        // cuts it to 8, and the worst distance kept becomes the new limit. Nothing needed is lost,
        // since a later entry above that limit could not get among the best 8.
        if (hits.size() > 4 * keepHash) {
            std::sort(hits.begin(), hits.end(), HashHitLess);
            hits.resize(keepHash);
            limit = hits.back().distance;
        }
    }
    std::sort(hits.begin(), hits.end(), HashHitLess);
    if (hits.size() > keepHash)
        hits.resize(keepHash);
    nccHits.clear();
    for (const HashHit& h : hits) {
        const float c = Correlation(newF, f, oldF, h.old);
        if (c >= params.candidateNcc)
            nccHits.push_back(NccHit{c, h.old});
    }
    std::sort(nccHits.begin(), nccHits.end(), NccHitBefore);
    for (int k = 0; k < perFrame && k < (int)nccHits.size(); ++k)
        row[k] = nccHits[k].old;
}

bool Cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// The growth step of a run at new frame g: 1 extends (strong adds to the
// count), 0 passes over, -1 is weak.
int GrowStep(const Features& oldF, const Features& newF, int32_t g, int32_t o, const Params& params, bool& strong,
             float& c)
{
    // The correlation c is set only when both frames have detail, so read it only after strong has
    // come back true. A matching flat pair extends a run without adding to its evidence.
    strong = false;
    if (newF.filled[g] || oldF.filled[o])
        return 0;
    if (newF.flat[g] || oldF.flat[o]) {
        if (newF.flat[g] && oldF.flat[o] &&
            std::fabs((double)newF.mean[g] - (double)oldF.mean[o]) <= (double)params.flatMeanTolerance)
            return 1;
        return -1;
    }
    c = Correlation(newF, g, oldF, o);
    if (c >= params.strongNcc) {
        strong = true;
        return 1;
    }
    return -1;
}

// The score here only ranks a frame's offsets when there are too many; BestPath works with picture
// scores instead.
struct OffsetScore {
    int32_t offset;
    double score;
};

} // namespace

// Does MatchPass's candidate search for one frame, gathering the pool of old frames anew on each
// call. The result runs from the highest correlation down, without the unused slots, and is empty
// for a flat frame, which has no usable hash.
std::vector<int32_t> Candidates(const Features& oldF, const Features& newF, int32_t f, const Params& params)
{
    std::vector<int32_t> row((size_t)std::max(1, params.candidatesPerFrame), -1);
    if (newF.flat[f])
        return {};
    std::vector<uint64_t> poolHash;
    std::vector<int32_t> poolFrame;
    for (int32_t i = 0; i < oldF.Frames(); ++i)
        if (!oldF.flat[i]) {
            poolHash.push_back(oldF.hash[i]);
            poolFrame.push_back(i);
        }
    std::vector<uint8_t> dist;
    std::vector<HashHit> hits;
    std::vector<NccHit> nccHits;
    FrameCandidates(oldF, newF, f, poolHash.data(), poolFrame.data(), (int)poolHash.size(), params, dist, hits,
                    nccHits, row.data());
    row.erase(std::remove(row.begin(), row.end(), -1), row.end());
    return row;
}

// A state either keeps its offset from the frame before for free, or comes from that frame's
// single best state at the cost of switchPenalty, so a few better frames don't make the path jump.
// With a penalty of 3 and a score of 0.5 a frame, leaving unmatched brings a gain only from the
// seventh frame: 7 x 0.5 - 3 = 0.5. The offsets of a frame must be ascending and unique for the
// binary searches.
std::vector<int32_t> BestPath(const std::vector<size_t>& offStart, const std::vector<int32_t>& offsets,
                              const std::vector<double>& scores, const Params& params,
                              const std::atomic<bool>* cancel)
{
    // Best path: states of frame f are its offsets then unmatched, stored at
    // offStart[f] + f .. offStart[f + 1] + f inclusive.
    const int32_t nNew = (int32_t)offStart.size() - 1;
    std::vector<int32_t> path((size_t)std::max(0, nNew), kU);
    if (nNew > 0) {
        // The extra slot per frame holds its unmatched state. With offStart 0, 2, 3, frame 0 uses
        // slots 0 to 2 and frame 1 slots 3 and 4: five for 3 offsets and 2 frames.
        std::vector<double> value(offsets.size() + (size_t)nNew);
        std::vector<uint8_t> stayed(value.size(), 0);
        std::vector<int32_t> best((size_t)nNew, 0);
        auto stateBase = [&](int32_t f) { return offStart[f] + (size_t)f; };
        for (int32_t f = 0; f < nNew; ++f) {
            // Stop is noticed within a second even on the longest movies.
            if ((f & 4095) == 0 && cancel && cancel->load(std::memory_order_relaxed))
                return path;
            const size_t base = stateBase(f);
            const size_t count = offStart[f + 1] - offStart[f];
            if (f == 0) {
                for (size_t k = 0; k < count; ++k)
                    value[base + k] = scores[offStart[f] + k];
                // The first frame has nothing to switch from, so its states start without a
                // penalty.
                value[base + count] = 0.0;
            } else {
                const size_t pBase = stateBase(f - 1);
                const size_t pCount = offStart[f] - offStart[f - 1];
                const int32_t pBest = best[f - 1];
                const double vB = value[pBase + pBest];
                const bool bIsOffset = (size_t)pBest < pCount;
                const int32_t* pOff = offsets.data() + offStart[f - 1];
                for (size_t k = 0; k < count; ++k) {
                    const int32_t off = offsets[offStart[f] + k];
                    const int32_t* it = std::lower_bound(pOff, pOff + pCount, off);
                    // An offset the frame before did not have gets -1e300, which loses to any
                    // switch. So stayed is never set for it, and the walk back can count on
                    // finding the offset.
                    const double stay = it != pOff + pCount && *it == off ? value[pBase + (size_t)(it - pOff)] : -1e300;
                    double cost = (double)params.switchPenalty;
                    // Favours the nearer of two otherwise equal offsets: a jump of 500 frames
                    // costs 0.0005 more.
                    if (bIsOffset)
                        cost += 1e-6 * std::fabs((double)off - (double)pOff[pBest]);
                    const double sw = vB - cost;
                    stayed[base + k] = stay >= sw;
                    value[base + k] = scores[offStart[f] + k] + std::max(stay, sw);
                }
                const double stay = value[pBase + pCount];
                const double sw = vB - (double)params.switchPenalty;
                stayed[base + count] = stay >= sw;
                value[base + count] = std::max(stay, sw);
            }
            // Strictly greater, so a tie goes to the lowest offset, and to an offset before
            // unmatched, whose slot is last.
            int32_t b = 0;
            for (size_t k = 1; k <= count; ++k)
                if (value[base + k] > value[base + b])
                    b = (int32_t)k;
            best[f] = b;
        }
        // Walks back from the best final state. Where the state stayed, its offset is looked up
        // again, as the same offset can have another index in the frame before; otherwise the path
        // came from that frame's best state.
        int32_t state = best[nNew - 1];
        for (int32_t f = nNew - 1; f >= 0; --f) {
            const size_t count = offStart[f + 1] - offStart[f];
            const bool isOffset = (size_t)state < count;
            path[f] = isOffset ? offsets[offStart[f] + state] : kU;
            if (f == 0)
                break;
            const size_t pCount = offStart[f] - offStart[f - 1];
            if (stayed[stateBase(f) + state]) {
                if (isOffset) {
                    const int32_t* pOff = offsets.data() + offStart[f - 1];
                    state = (int32_t)(std::lower_bound(pOff, pOff + pCount, path[f]) - pOff);
                } else {
                    state = (int32_t)pCount;
                }
            } else {
                state = best[f - 1];
            }
        }
    }
    return path;
}

// The path's offsets must keep f - o inside the old movie, as frames are indexed here without a
// check. A stretch with too few strong frames is set back to unmatched in the path itself, so path
// and returned regions agree.
std::vector<Region> ConfirmStretches(const Features& oldF, const Features& newF, std::vector<int32_t>& path,
                                     const Params& params)
{
    std::vector<Region> regions;
    const int32_t nNew = (int32_t)path.size();
    // Stretches of one offset, confirmed by their strong frames.
    for (int32_t a = 0; a < nNew;) {
        const int32_t o = path[a];
        int32_t b = a + 1;
        while (b < nNew && path[b] == o)
            ++b;
        if (o != kU) {
            int32_t strong = 0;
            double sum = 0.0;
            for (int32_t f = a; f < b; ++f) {
                const int32_t old = f - o;
                // Flat frames can lengthen a stretch but can't confirm it.
                if (newF.flat[f] || oldF.flat[old])
                    continue;
                const float c = Correlation(newF, f, oldF, old);
                if (c >= params.strongNcc) {
                    ++strong;
                    sum += c;
                }
            }
            if (strong < params.minStrongFrames) {
                std::fill(path.begin() + a, path.begin() + b, kU);
            } else {
                Region r;
                r.type = Region::Matched;
                // Ends are exclusive: new frames 10 to 20 at offset 4 are old frames 6 to 16.
                r.newStart = a, r.newEnd = b;
                r.oldStart = a - o, r.oldEnd = b - o;
                r.offset = o;
                r.strongFrames = strong;
                // The mean is over strong frames alone, so weak frames inside the region don't
                // lower it.
                r.meanNcc = sum / strong;
                regions.push_back(r);
            }
        }
        a = b;
    }
    return regions;
}

PassResult MatchPass(const Fingerprint& oldFp, const Fingerprint& newFp, const std::vector<uint8_t>& mask,
                     const Params& params, const std::atomic<bool>* cancel, const std::function<void(float)>& progress,
                     float progressFrom, float progressTo)
{
    PassResult res;
    // Maps this pass's share onto the caller's span: from 0.2 to 0.6, an x of 0.5 reports 0.4.
    // Workers call it during the candidate search, so progress must bear calls from several
    // threads.
    auto report = [&](double x) {
        if (progress)
            progress((float)(progressFrom + (progressTo - progressFrom) * x));
    };

    res.oldFeatures = ComputeFeatures(oldFp, mask, params, cancel);
    if (Cancelled(cancel))
        return res;
    res.newFeatures = ComputeFeatures(newFp, mask, params, cancel);
    const Features& oldF = res.oldFeatures;
    const Features& newF = res.newFeatures;
    const int32_t nOld = oldF.Frames();
    const int32_t nNew = newF.Frames();
    report(0.15);
    if (Cancelled(cancel))
        return res;

    // Candidate search.
    std::vector<uint64_t> poolHash;
    std::vector<int32_t> poolFrame;
    // A flat frame's hash is a plain 0 that says nothing about its picture, so it stays out of the
    // pool.
    for (int32_t i = 0; i < nOld; ++i)
        if (!oldF.flat[i]) {
            poolHash.push_back(oldF.hash[i]);
            poolFrame.push_back(i);
        }
    const int32_t perFrame = std::max(1, params.candidatesPerFrame);
    // A fixed number of slots per new frame lets workers write their own rows without a lock; -1
    // marks a free slot.
    std::vector<int32_t> table((size_t)nNew * perFrame, -1);
    std::atomic<int64_t> usableDone{0};
    ParallelFor(nNew, params.threads, [&](int begin, int end) {
        const int poolSize = (int)poolHash.size();
        std::vector<uint8_t> dist((size_t)poolSize);
        std::vector<HashHit> hits;
        std::vector<NccHit> nccHits;
        for (int f = begin; f < end; ++f) {
            if (Cancelled(cancel))
                return;
            if (newF.flat[f])
                continue;
            FrameCandidates(oldF, newF, f, poolHash.data(), poolFrame.data(), poolSize, params, dist, hits, nccHits,
                            &table[(size_t)f * perFrame]);
            const int64_t done = usableDone.fetch_add(1, std::memory_order_relaxed) + 1;
            // Only frames with detail are counted: 5120 of 10240 report 0.325. The count can end
            // short of nNew, which the report after the loop makes up for.
            if (done % 1024 == 0)
                report(0.15 + 0.35 * (double)done / (double)std::max(1, nNew));
        }
    });
    report(0.5);
    if (Cancelled(cancel))
        return res;

    // Seeds, in new order then offset order.
    std::vector<std::pair<int32_t, int32_t>> seeds;
    for (int32_t f = 0; f < nNew; ++f)
        for (int k = 0; k < perFrame; ++k) {
            const int32_t old = table[(size_t)f * perFrame + k];
            if (old >= 0)
                seeds.push_back({f, f - old});
        }
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());

    // Runs.
    std::unordered_map<int32_t, std::vector<std::pair<int32_t, int32_t>>> covered;
    // With gapFrames 2 the limit is 3: two weak frames are bridged and the third ends the growth.
    // A frame that extends the run resets the count, while a filled one leaves it as it is.
    const int gapLimit = params.gapFrames + 1;
    size_t seedsGrown = 0;
    for (const auto& [f, o] : seeds) {
        if ((++seedsGrown & 1023) == 0 && Cancelled(cancel))
            return res;
        std::vector<std::pair<int32_t, int32_t>>& spans = covered[o];
        bool inside = false;
        for (const auto& s : spans)
            if (f >= s.first && f < s.second) {
                inside = true;
                break;
            }
        if (inside)
            continue;
        Run run;
        run.offset = o;
        run.start = f;
        int32_t last = f;
        // The seed counts as strong even if it reached only candidateNcc.
        run.strong = 1;
        run.corrSum = Correlation(newF, f, oldF, f - o);
        bool strong;
        float c = 0.0f;
        int weak = 0;
        for (int32_t g = f + 1; g < nNew && (int64_t)g - o >= 0 && (int64_t)g - o < nOld; ++g) {
            const int step = GrowStep(oldF, newF, g, g - o, params, strong, c);
            if (step == 0)
                continue;
            if (step < 0) {
                if (++weak >= gapLimit)
                    break;
                continue;
            }
            weak = 0;
            last = g;
            if (strong) {
                ++run.strong;
                run.corrSum += c;
            }
        }
        weak = 0;
        for (int32_t g = f - 1; g >= 0 && (int64_t)g - o >= 0 && (int64_t)g - o < nOld; --g) {
            const int step = GrowStep(oldF, newF, g, g - o, params, strong, c);
            if (step == 0)
                continue;
            if (step < 0) {
                if (++weak >= gapLimit)
                    break;
                continue;
            }
            weak = 0;
            run.start = g;
            if (strong) {
                ++run.strong;
                run.corrSum += c;
            }
        }
        // Growth may have gone on over weak frames after last; they stay out of the run, while
        // bridged ones inside it remain.
        run.end = last + 1;
        spans.push_back({run.start, run.end});
        if (run.strong >= params.minStrongFrames)
            res.runs.push_back(run);
    }
    report(0.6);
    if (Cancelled(cancel))
        return res;

    // Candidate offsets per new frame, from the runs open around it.
    struct Edge {
        int32_t frame;
        int32_t close; // 0 closes, 1 opens: closings first at one frame
        int32_t run;
    };
    std::vector<Edge> edges;
    for (int32_t r = 0; r < (int32_t)res.runs.size(); ++r) {
        const Run& run = res.runs[r];
        // A run from 100 to 200 with a margin of 24 is open from 76 to 224. Neighbouring runs can
        // then overlap, and BestPath settles where one gives way to the other.
        const int32_t a = std::max(0, run.start - params.runMargin);
        const int32_t b = (int32_t)std::min<int64_t>((int64_t)run.end + params.runMargin, nNew);
        // With a < b a run's opening sorts before its closing, so the erase below finds the run in
        // the open list.
        if (a >= b)
            continue;
        edges.push_back({a, 1, r});
        edges.push_back({b, 0, r});
    }
    std::sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) {
        if (x.frame != y.frame) return x.frame < y.frame;
        if (x.close != y.close) return x.close < y.close;
        return x.run < y.run;
    });
    std::vector<int32_t> open; // run indices, ascending
    std::vector<size_t> offStart((size_t)nNew + 1, 0);
    std::vector<int32_t> offsets;
    std::vector<OffsetScore> frameOffsets;
    const size_t maxOffsets = (size_t)std::max(1, params.maxOffsetsPerFrame);
    size_t e = 0;
    for (int32_t f = 0; f < nNew; ++f) {
        if ((f & 4095) == 4095 && Cancelled(cancel))
            return res;
        for (; e < edges.size() && edges[e].frame <= f; ++e) {
            const Edge& ed = edges[e];
            if (ed.close == 0)
                open.erase(std::lower_bound(open.begin(), open.end(), ed.run));
            else
                open.insert(std::lower_bound(open.begin(), open.end(), ed.run), ed.run);
        }
        // Set even when no run is open: the frame then has an empty range, and unmatched is its
        // only state.
        offStart[f] = offsets.size();
        if (open.empty())
            continue;
        frameOffsets.clear();
        for (int32_t r : open) {
            const Run& run = res.runs[r];
            // A sum of correlations is at most about the run's length, so 1e9 ranks runs that
            // really contain the frame above those open only through their margin.
            const double inside = f >= run.start && f < run.end ? 1e9 : 0.0;
            // The offsets one frame to either side let the path follow a slip of one frame. They
            // rank just below the run's own: for a corrSum of 500 they get 499.5.
            for (int k = -1; k <= 1; ++k) {
                const int64_t off64 = (int64_t)run.offset + k;
                if (off64 <= INT32_MIN || off64 > INT32_MAX)
                    continue;
                const int32_t off = (int32_t)off64;
                frameOffsets.push_back({off, run.corrSum * (k == 0 ? 1.0 : 0.999) + inside});
            }
        }
        // One entry per offset, its highest score: sorted rather than looked
        // up, as a long still shot keeps thousands of runs open at once.
        std::sort(frameOffsets.begin(), frameOffsets.end(), [](const OffsetScore& x, const OffsetScore& y) {
            if (x.offset != y.offset) return x.offset < y.offset;
            return x.score > y.score;
        });
        frameOffsets.erase(std::unique(frameOffsets.begin(), frameOffsets.end(),
                                       [](const OffsetScore& x, const OffsetScore& y) { return x.offset == y.offset; }),
                           frameOffsets.end());
        // Margins and side offsets can point outside the old movie. They go before the limit is
        // applied, so they take no places from usable offsets, and ConfirmStretches can index old
        // frames directly.
        frameOffsets.erase(std::remove_if(frameOffsets.begin(), frameOffsets.end(),
                                          [&](const OffsetScore& s) {
                                              const int64_t old = (int64_t)f - s.offset;
                                              return old < 0 || old >= nOld;
                                          }),
                           frameOffsets.end());
        // Keeps the best ranked offsets; at equal scores the smaller shift wins, then the lower
        // offset.
        if (frameOffsets.size() > maxOffsets) {
            std::sort(frameOffsets.begin(), frameOffsets.end(), [](const OffsetScore& x, const OffsetScore& y) {
                if (x.score != y.score) return x.score > y.score;
                const int64_t ax = std::llabs((int64_t)x.offset), ay = std::llabs((int64_t)y.offset);
                if (ax != ay) return ax < ay;
                return x.offset < y.offset;
            });
            frameOffsets.resize(maxOffsets);
        }
        // Back to ascending order, which the ranking above may have changed and BestPath's binary
        // searches need.
        std::sort(frameOffsets.begin(), frameOffsets.end(),
                  [](const OffsetScore& x, const OffsetScore& y) { return x.offset < y.offset; });
        for (const OffsetScore& s : frameOffsets)
            offsets.push_back(s.offset);
    }
    // The closing entry lets offStart[f + 1] end the last frame's range too.
    offStart[nNew] = offsets.size();
    report(0.65);

    // Frame scores.
    std::vector<double> scores(offsets.size(), 0.0);
    ParallelFor(nNew, params.threads, [&](int begin, int end) {
        for (int f = begin; f < end; ++f) {
            if (((f - begin) & 1023) == 0 && Cancelled(cancel))
                return;
            const size_t k0 = offStart[f], k1 = offStart[f + 1];
            // The highest plain picture score, taken before a bonus is added, since the test below
            // compares against it.
            double best = -1e300;
            for (size_t k = k0; k < k1; ++k) {
                scores[k] = PictureScore(oldF, newF, f, offsets[k], params);
                best = std::max(best, scores[k]);
            }
            // The cut of a new frame lines up with an old cut under more than
            // one offset where a shot's head was trimmed: the old cut before
            // the trimmed frames, and none at the frame that really shows the
            // picture. Only an offset that shows it as well as any other
            // earns the bonus, so the trimmed shot keeps its first frame.
            if (newF.cut[(size_t)f])
                for (size_t k = k0; k < k1; ++k)
                    if (scores[k] >= best - 1e-9 && CutPair(oldF, newF, f, offsets[k]))
                        scores[k] += (double)params.cutPairBonus;
        }
    });
    report(0.8);
    if (Cancelled(cancel))
        return res;

    // After a cancel the path means nothing and the regions are still empty, so a caller must look
    // at the flag and not judge by the result.
    res.path = BestPath(offStart, offsets, scores, params, cancel);
    if (Cancelled(cancel))
        return res;
    report(0.9);

    res.regions = ConfirmStretches(oldF, newF, res.path, params);
    report(1.0);
    return res;
}

} // namespace PictureConform::detail
