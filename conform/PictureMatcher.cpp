/*
 * Turns two fingerprints into a conform map, building its tables in a fixed order. A pixel mask
 * feeds a first match pass, whose best regions refine the mask for a second pass, and the verdict
 * on that pass splits its regions into pieces. The pieces claim old frames in order of strength,
 * and those claims decide how gaps are classed, which region each old frame belongs to, what was
 * removed and where change points fall. An offset is new frame minus old frame throughout. Failed
 * comparability checks and cancellation return early with the status set.
 */
#include "conform/PictureMatcher.h"

#include "conform/CoherentResidual.h"
#include "conform/MatchPass.h"
#include "conform/MatchVerification.h"
#include "platform/FloatOrder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace PictureConform {

namespace {

// A null flag means the run can't be cancelled. Relaxed order is enough because no other data is
// read on the strength of the flag.
bool MatcherCancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// A zero denominator gives 0.0 instead of a division by zero, and Match then reports an old rate
// of 0.0 as a frame rate mismatch.
double RateOf(const Rational& r) { return r.den == 0 ? 0.0 : (double)r.num / (double)r.den; }

// Frames that repeat the one before them are left out, so a short movie stretched by fills can't
// pass Match's minimum of 48 frames.
int32_t RealFrames(const Fingerprint& fp)
{
    int32_t n = 0;
    for (uint8_t f : fp.filled)
        n += f ? 0 : 1;
    return n;
}

int32_t MaskPixels(const std::vector<uint8_t>& m)
{
    int32_t n = 0;
    for (uint8_t b : m)
        n += b ? 1 : 0;
    return n;
}

// Border rows and columns of one movie switched off in mask, its band rows
// marked in band.
void MarkBorders(const Fingerprint& fp, const Params& params, std::vector<uint8_t>& mask, std::vector<uint8_t>& band)
{
    // Dark rows and columns are counted only over frames that aren't fills and have a mean luma
    // above 30. In a fade or a night scene the whole picture is dark and would pass for border.
    int32_t rowDark[kThumbHeight] = {}, colDark[kThumbWidth] = {};
    int32_t bright = 0;
    for (int32_t f = 0; f < fp.Frames(); ++f) {
        if (fp.filled[(size_t)f])
            continue;
        const uint8_t* t = fp.Thumb(f);
        int64_t sum = 0;
        for (int p = 0; p < kThumbBytes; ++p)
            sum += t[p];
        if (!((double)sum / kThumbBytes > 30.0))
            continue;
        ++bright;
        for (int y = 0; y < kThumbHeight; ++y) {
            int32_t s = 0;
            for (int x = 0; x < kThumbWidth; ++x)
                s += t[y * kThumbWidth + x];
            if ((double)s / kThumbWidth < params.darkLuma)
                ++rowDark[y];
        }
        for (int x = 0; x < kThumbWidth; ++x) {
            int32_t s = 0;
            for (int y = 0; y < kThumbHeight; ++y)
                s += t[y * kThumbWidth + x];
            if ((double)s / kThumbHeight < params.darkLuma)
                ++colDark[x];
        }
    }
    // Without a bright frame the limit below would be 0 and every row and column would reach it,
    // so mask and band stay as they came.
    if (bright == 0)
        return;
    // With 1000 bright frames and a fraction of 0.9, a row has to be dark in 900 of them to count
    // as border.
    const double need = (double)bright * params.borderFraction;
    bool borderRow[kThumbHeight] = {};
    for (int y = 0; y < kThumbHeight; ++y)
        if ((double)rowDark[y] >= need) {
            borderRow[y] = true;
            for (int x = 0; x < kThumbWidth; ++x)
                mask[(size_t)(y * kThumbWidth + x)] = 0;
        }
    for (int x = 0; x < kThumbWidth; ++x)
        if ((double)colDark[x] >= need)
            for (int y = 0; y < kThumbHeight; ++y)
                mask[(size_t)(y * kThumbWidth + x)] = 0;
    // Counting skips border rows, so the band lands on picture and not on black bars. With
    // bandRows at 2 and rows 0 to 2 dark, rows 3 and 4 are marked. Marks are only added, so the
    // bands of both movies collect in one vector.
    int32_t marked = 0;
    for (int y = 0; y < kThumbHeight && marked < params.bandRows; ++y)
        if (!borderRow[y]) {
            band[(size_t)y] = 1;
            ++marked;
        }
    marked = 0;
    for (int y = kThumbHeight - 1; y >= 0 && marked < params.bandRows; --y)
        if (!borderRow[y]) {
            band[(size_t)y] = 1;
            ++marked;
        }
}

float PairCorrelation(const Features& oldF, const Features& newF, int32_t f, int32_t offset)
{
    // New frame 120 at an offset of 20 is compared with old frame 100. The range isn't checked
    // here, so callers ask PairUsable first.
    return detail::Correlation(newF, f, oldF, f - offset);
}

bool PairUsable(const Features& oldF, const Features& newF, int32_t f, int32_t offset)
{
    // Taken in 64 bits so that the subtraction can't overflow. The range tests come before the
    // flat lookups because those index by the same frames.
    const int64_t o = (int64_t)f - offset;
    return f >= 0 && f < newF.Frames() && o >= 0 && o < oldF.Frames() && !newF.flat[(size_t)f] &&
           !oldF.flat[(size_t)o];
}

} // namespace

namespace detail {

std::vector<uint8_t> MatchMask(const Fingerprint& oldFp, const Fingerprint& newFp, const Params& params,
                               std::vector<uint8_t>* borderFree)
{
    std::vector<uint8_t> m0((size_t)kThumbBytes, 1);
    std::vector<uint8_t> band((size_t)kThumbHeight, 0);
    // The outermost rows count as band before any border is known, so a movie without bright
    // frames still gets one.
    for (int y = 0; y < params.bandRows && y < kThumbHeight; ++y) {
        band[(size_t)y] = 1;
        band[(size_t)(kThumbHeight - 1 - y)] = 1;
    }
    MarkBorders(oldFp, params, m0, band);
    MarkBorders(newFp, params, m0, band);
    std::vector<uint8_t> m = m0;
    for (int y = 0; y < kThumbHeight; ++y)
        if (band[(size_t)y])
            for (int x = 0; x < kThumbWidth; ++x)
                m[(size_t)(y * kThumbWidth + x)] = 0;
    // Half of the 32 x 18 = 576 pixels is 288. With bars of four rows at top and bottom and
    // bandRows at 2, rows 6 to 11 remain, 192 pixels. That is too few, so the band is let back in
    // and the 320 pixels of rows 4 to 13 are compared.
    if (MaskPixels(m) <= 287)
        m = m0;
    if (borderFree)
        *borderFree = m0;
    return m;
}

} // namespace detail

ConformMap Match(const Fingerprint& oldFp, const Fingerprint& newFp, const Params& params,
                 const std::atomic<bool>* cancel, const std::function<void(float)>& progress, MatchDebug* debug)
{
    using namespace detail;
    ConformMap map;
    map.fps = oldFp.fps;
    map.oldMovie.frames = oldFp.Frames();
    map.newMovie.frames = newFp.Frames();
    map.oldMovie.contentId = oldFp.contentId;
    map.newMovie.contentId = newFp.contentId;
    map.oldMovie.file = oldFp.file;
    map.newMovie.file = newFp.file;
    map.oldMovie.startTimecode = oldFp.startTimecode;
    map.newMovie.startTimecode = newFp.startTimecode;
    map.stats.irregularFrames = oldFp.irregularFrames + newFp.irregularFrames;
    // Calling an empty std::function throws, hence the test.
    auto report = [&](float x) {
        if (progress)
            progress(x);
    };

    const double a = RateOf(oldFp.fps), b = RateOf(newFp.fps);
    // The difference is relative to the old rate: 24 against 25 fps gives 1/24, about 0.042.
    if (!(a > 0.0) || !(std::fabs(a - b) / a < params.fpsTolerance)) {
        char text[160];
        std::snprintf(text, sizeof(text), "The new picture is %.3f fps and the current one %.3f fps", b, a);
        map.status = ConformMap::FrameRateMismatch;
        map.message = text;
        return map;
    }
    if (RealFrames(oldFp) < 48 || RealFrames(newFp) < 48) {
        map.status = ConformMap::TooShort;
        map.message = "The picture is too short to match";
        return map;
    }
    // The division is in integers: a movie of 2500 frames may have 2 irregular ones without a
    // warning, and one under 1000 frames none.
    if (oldFp.irregularFrames > oldFp.Frames() / 1000 || newFp.irregularFrames > newFp.Frames() / 1000)
        map.stats.warnings.push_back("irregular frame timing (variable frame rate?)");

    // m0 keeps the band pixels that mask drops. The refinement below needs both to tell a band
    // pixel, which may come back, from a border pixel, which may not.
    std::vector<uint8_t> m0;
    std::vector<uint8_t> mask = MatchMask(oldFp, newFp, params, &m0);

    PassResult pass = MatchPass(oldFp, newFp, mask, params, cancel, progress, 0.0f, 0.45f);
    if (MatcherCancelled(cancel)) {
        map.status = ConformMap::Cancelled;
        return map;
    }
    map.stats.passes = 1;

    // Refine the mask from the most confident matches: pixels that differ
    // far more than typical (burnt-in text, changed graphics) leave it.
    {
        // These pointers lead into pass.regions, so they must be gone before the second pass is
        // assigned over the first.
        std::vector<const Region*> conf;
        for (const Region& r : pass.regions)
            if (r.strongFrames >= 24 && r.meanNcc >= 0.8)
                conf.push_back(&r);
        std::stable_sort(conf.begin(), conf.end(), [](const Region* x, const Region* y) { return x->meanNcc > y->meanNcc; });
        std::vector<const Region*> taken;
        int32_t frames = 0;
        for (const Region* r : conf) {
            // The list runs from the best mean down, so the first region refused ends the choice.
            // With refineMinFrames at 500, regions under 0.9 are taken only until 2000 frames are
            // in hand.
            if (!(r->meanNcc >= 0.9 || frames < 4 * params.refineMinFrames))
                break;
            taken.push_back(r);
            frames += r->newEnd - r->newStart;
        }
        if (frames >= params.refineMinFrames) {
            std::vector<double> res((size_t)kThumbBytes, 0.0);
            int32_t used = 0;
            const Features& oF = pass.oldFeatures;
            const Features& nF = pass.newFeatures;
            int32_t visited = 0;
            for (const Region* r : taken)
                for (int32_t f = r->newStart; f < r->newEnd; ++f) {
                    // Polled once in 4096 frames. Sums cut short here do no harm, as the check
                    // before the second pass returns while the flag is set.
                    if ((++visited & 4095) == 0 && MatcherCancelled(cancel))
                        break;
                    if (!PairUsable(oF, nF, f, r->offset))
                        continue;
                    const int32_t of = f - r->offset;
                    const uint8_t* ot = oldFp.Thumb(of);
                    const uint8_t* nt = newFp.Thumb(f);
                    // Each pixel is measured from its frame's mean in standard deviations, so a
                    // change of brightness or contrast alone adds nothing. An old pixel of 120 at
                    // mean 100 and deviation 20 gives 1.0, a new one of 70 at mean 50 and
                    // deviation 10 gives 2.0, and the residual grows by 1.0.
                    const double om = oF.mean[(size_t)of], os = oF.stdDev[(size_t)of];
                    const double nm = nF.mean[(size_t)f], ns = nF.stdDev[(size_t)f];
                    if (!(os > 0.0) || !(ns > 0.0))
                        continue;
                    for (int p = 0; p < kThumbBytes; ++p)
                        res[(size_t)p] += std::fabs((ot[p] - om) / os - (nt[p] - nm) / ns);
                    ++used;
                }
            if (used > 0) {
                for (double& x : res)
                    x /= used;
                // A copy is partitioned because res must stay in pixel order. Element 288 of 576
                // is the upper median, the typical residual that the limits below scale.
                std::vector<double> sorted = res;
                std::nth_element(sorted.begin(), sorted.begin() + 288, sorted.end(),
                                 [](double x, double y) { return SortLess(x, y); });
                const double m = sorted[288];
                std::vector<uint8_t> refined((size_t)kThumbBytes, 0);
                for (int p = 0; p < kThumbBytes; ++p) {
                    // With a median of 0.2 and residualKeep at 3 the limit is 0.6: a compared
                    // pixel at 0.7 leaves the mask and one at 0.5 stays. Band pixels are judged by
                    // residualReadmit instead, and border pixels stay off.
                    if (mask[(size_t)p])
                        refined[(size_t)p] = res[(size_t)p] <= params.residualKeep * m ? 1 : 0;
                    else if (m0[(size_t)p])
                        refined[(size_t)p] = res[(size_t)p] <= params.residualReadmit * m ? 1 : 0;
                }
                // Under a quarter of the thumbnail, 144 pixels, is too little to compare, so the
                // mask of the first pass stays.
                if (MaskPixels(refined) >= 144)
                    mask = refined;
            }
        }
    }

    if (MatcherCancelled(cancel)) {
        map.status = ConformMap::Cancelled;
        return map;
    }
    pass = MatchPass(oldFp, newFp, mask, params, cancel, progress, 0.45f, 0.95f);
    if (MatcherCancelled(cancel)) {
        map.status = ConformMap::Cancelled;
        return map;
    }
    map.stats.passes = 2;
    map.stats.maskPixels = MaskPixels(mask);
    if (debug)
        debug->mask = mask;
    // Both names refer into pass, so pass must not be assigned again below.
    const Features& oF = pass.oldFeatures;
    const Features& nF = pass.newFeatures;
    const int32_t newN = nF.Frames(), oldN = oF.Frames();

    const Verdict verdict = Verify(oldFp, newFp, mask, oF, nF, pass.regions, params, cancel);
    if (MatcherCancelled(cancel)) {
        map.status = ConformMap::Cancelled;
        return map;
    }

    // Split where the marks change, so every region carries one set of flags.
    std::vector<Region> matched;
    for (const Region& r : pass.regions) {
        // The clamp keeps the verdict lookups in range. A region from 100 to 200 that is ambiguous
        // from 150 to 170 becomes three pieces, each with its own strong frames and mean, since
        // the ranking below judges pieces and not whole regions.
        const int32_t s = std::max(0, r.newStart), e = std::min(r.newEnd, newN);
        int32_t p = s;
        while (p < e) {
            int32_t q = p + 1;
            while (q < e && verdict.ambiguous[(size_t)q] == verdict.ambiguous[(size_t)p] &&
                   verdict.suspect[(size_t)q] == verdict.suspect[(size_t)p] &&
                   verdict.reasons[(size_t)q] == verdict.reasons[(size_t)p])
                ++q;
            Region piece = r;
            piece.newStart = p;
            piece.newEnd = q;
            piece.oldStart = p - r.offset;
            piece.oldEnd = q - r.offset;
            piece.ambiguous = verdict.ambiguous[(size_t)p] != 0;
            piece.suspect = verdict.suspect[(size_t)p] != 0;
            piece.reasons = verdict.reasons[(size_t)p];
            piece.strongFrames = 0;
            double sum = 0.0;
            for (int32_t f = p; f < q; ++f) {
                if (!PairUsable(oF, nF, f, r.offset))
                    continue;
                const float c = PairCorrelation(oF, nF, f, r.offset);
                if (c >= params.strongNcc) {
                    ++piece.strongFrames;
                    sum += c;
                }
            }
            piece.meanNcc = piece.strongFrames > 0 ? sum / piece.strongFrames : 0.0;
            matched.push_back(piece);
            p = q;
        }
    }

    // Primary uses and claims of old picture.
    std::vector<int32_t> claim((size_t)oldN, -1);
    {
        std::vector<size_t> rank(matched.size());
        for (size_t i = 0; i < rank.size(); ++i)
            rank[i] = i;
        // The strongest piece claims first. Ties go to the smaller shift and then to the earlier
        // new frame, which makes the outcome repeatable.
        std::stable_sort(rank.begin(), rank.end(), [&](size_t x, size_t y) {
            const Region& p = matched[x];
            const Region& q = matched[y];
            if (p.strongFrames != q.strongFrames)
                return p.strongFrames > q.strongFrames;
            if (std::abs(p.offset) != std::abs(q.offset))
                return std::abs(p.offset) < std::abs(q.offset);
            return p.newStart < q.newStart;
        });
        for (size_t i : rank) {
            Region& r = matched[i];
            const int32_t s = std::max(0, r.oldStart), e = std::min(r.oldEnd, oldN);
            int32_t claimed = 0;
            for (int32_t o = s; o < e; ++o)
                claimed += claim[(size_t)o] >= 0 ? 1 : 0;
            // A piece is refused once more than half of its old range is taken: of 100 frames, 50
            // claimed still passes and 51 doesn't. A refused piece claims nothing, and an accepted
            // one takes only the frames still free.
            if (e <= s || r.oldEnd - r.oldStart < 2 * claimed) {
                r.primary = false;
                continue;
            }
            r.primary = true;
            for (int32_t o = s; o < e; ++o) {
                if (claim[(size_t)o] < 0)
                    claim[(size_t)o] = (int32_t)i;
            }
        }
    }
    map.oldFrameReused.assign((size_t)oldN, 0);
    {
        // Every matched region's old range counts, primary or not.
        std::vector<int32_t> uses((size_t)oldN, 0);
        for (const Region& r : matched)
            for (int32_t o = std::max(0, r.oldStart); o < std::min(r.oldEnd, oldN); ++o)
                ++uses[(size_t)o];
        for (int32_t o = 0; o < oldN; ++o)
            map.oldFrameReused[(size_t)o] = uses[(size_t)o] >= 2 ? 1 : 0;
    }

    // Gaps between matched regions.
    auto claimedIn = [&](int32_t s, int32_t e) {
        int32_t n = 0;
        for (int32_t o = std::max(0, s); o < std::min(e, oldN); ++o)
            n += claim[(size_t)o] >= 0 ? 1 : 0;
        return n;
    };
    const double rate = RateOf(map.fps);
    std::vector<Region> regions;
    std::vector<int32_t> finalIndexOfMatched(matched.size(), -1);
    // Classes the new frames between two matched pieces. A gap at the start or end of the movie
    // lacks a neighbour on one side and stays New.
    auto addGap = [&](int32_t g0, int32_t g1, const Region* P, const Region* N) {
        if (g1 <= g0)
            return;
        Region g;
        g.type = Region::New;
        g.newStart = g0;
        g.newEnd = g1;
        if (P && N) {
            if (P->offset == N->offset) {
                const int32_t o = P->offset;
                const int64_t os = (int64_t)g0 - o, oe = (int64_t)g1 - o;
                // With equal offsets on both sides the old picture under the gap has the same
                // length. It counts as replaced only if it lies inside the old movie and at most
                // half of it is claimed elsewhere.
                if (os >= 0 && oe <= oldN && 2 * claimedIn((int32_t)os, (int32_t)oe) <= (int32_t)(oe - os)) {
                    g.type = Region::ReplacedSameTiming;
                    g.oldStart = (int32_t)os;
                    g.oldEnd = (int32_t)oe;
                    g.offset = o;
                    g.meanNcc = LooseSimilarity(oF, g.oldStart, g.oldEnd, nF, g0, g1, params.looseSamples);
                    g.large = (double)(g1 - g0) > params.largeReplacementSeconds * rate && g.meanNcc < params.looseNcc;
                }
            } else {
                // With unequal offsets the candidate is the old picture between the neighbours. If
                // P ends at new and old 100 and N starts at new 150 and old 140, 50 new frames
                // stand for 40 old ones. When N doesn't start later than P ends, nothing was
                // replaced and the gap stays New.
                const int32_t os = P->oldEnd, oe = N->oldStart;
                if (oe > os) {
                    const int32_t inside = std::max(0, std::min(oe, oldN) - std::max(os, 0));
                    if (2 * claimedIn(os, oe) <= inside &&
                        LooseSimilarity(oF, os, oe, nF, g0, g1, params.looseSamples) >= params.looseNcc) {
                        g.type = Region::ReplacedRetimed;
                        g.oldStart = os;
                        g.oldEnd = oe;
                    }
                }
            }
        }
        regions.push_back(g);
    };
    int32_t at = 0;
    for (size_t i = 0; i < matched.size(); ++i) {
        addGap(at, matched[i].newStart, i > 0 ? &matched[i - 1] : nullptr, &matched[i]);
        // Gaps shift the numbering, so each piece's place in the final list is kept for
        // translating claims.
        finalIndexOfMatched[i] = (int32_t)regions.size();
        regions.push_back(matched[i]);
        at = matched[i].newEnd;
    }
    addGap(at, newN, nullptr, nullptr);

    // Old-frame tables.
    map.oldFrameRegion.assign((size_t)oldN, -1);
    // Replacements take only unclaimed old frames, and the earlier region keeps a frame that two
    // of them cover. Claims are written afterwards, and frames still at -1 become the removed
    // runs.
    for (size_t i = 0; i < regions.size(); ++i) {
        const Region& r = regions[i];
        if (r.type != Region::ReplacedSameTiming && r.type != Region::ReplacedRetimed)
            continue;
        for (int32_t o = std::max(0, r.oldStart); o < std::min(r.oldEnd, oldN); ++o)
            if (claim[(size_t)o] < 0 && map.oldFrameRegion[(size_t)o] < 0)
                map.oldFrameRegion[(size_t)o] = (int32_t)i;
    }
    for (int32_t o = 0; o < oldN; ++o)
        if (claim[(size_t)o] >= 0)
            map.oldFrameRegion[(size_t)o] = finalIndexOfMatched[(size_t)claim[(size_t)o]];
    for (int32_t o = 0; o < oldN;) {
        if (map.oldFrameRegion[(size_t)o] >= 0) {
            ++o;
            continue;
        }
        int32_t e = o;
        while (e < oldN && map.oldFrameRegion[(size_t)e] < 0)
            ++e;
        map.removed.push_back(Removed{o, e});
        o = e;
    }

    // Change points.
    for (size_t i = 1; i < regions.size(); ++i) {
        const Region& p = regions[i - 1];
        const Region& q = regions[i];
        // No change point is set where the old picture runs on across the joint, so a split made
        // only for differing marks doesn't show as an edit.
        if (p.type == Region::New || q.type == Region::New || p.type == Region::ReplacedRetimed ||
            q.type == Region::ReplacedRetimed || q.oldStart != p.oldEnd)
            map.changePoints.push_back(ChangePoint{q.newStart, false, 0, 0});
    }
    for (const Removed& rm : map.removed) {
        // A removed run is placed where the region holding the old frame just before it ends in
        // the new picture, or at 0 when the old movie's start was cut.
        int32_t at = 0;
        if (rm.oldStart > 0) {
            const int32_t holder = map.oldFrameRegion[(size_t)rm.oldStart - 1];
            if (holder >= 0)
                at = regions[(size_t)holder].newEnd;
        }
        map.changePoints.push_back(ChangePoint{at, true, rm.oldStart, rm.oldEnd});
    }
    std::stable_sort(map.changePoints.begin(), map.changePoints.end(), [](const ChangePoint& x, const ChangePoint& y) {
        // At the same new frame the joint comes before the removal.
        if (x.newFrame != y.newFrame)
            return x.newFrame < y.newFrame;
        return !x.removed && y.removed;
    });
    map.regions = std::move(regions);

    // Coverage.
    int32_t usable = 0, covered = 0;
    // Flat frames count on neither side of the share. New, retimed and non-primary regions lower
    // it, as they don't show that the picture is the same.
    for (int32_t f = 0; f < newN; ++f)
        usable += nF.flat[(size_t)f] ? 0 : 1;
    for (const Region& r : map.regions)
        if (r.type == Region::ReplacedSameTiming || (r.type == Region::Matched && r.primary))
            for (int32_t f = std::max(0, r.newStart); f < std::min(r.newEnd, newN); ++f)
                covered += nF.flat[(size_t)f] ? 0 : 1;
    map.stats.coverage = usable > 0 ? (double)covered / usable : 0.0;
    // The limits are floats: compare at their precision, so a coverage of
    // exactly 0.6 is not below a limit of 0.6.
    const float coverage = (float)map.stats.coverage;
    // The map keeps its regions even when it is rejected here.
    if (coverage < params.rejectCoverage) {
        map.status = ConformMap::NotANewVersion;
        map.message = "This doesn't look like a new version of the current picture";
    } else if (coverage < params.warnCoverage) {
        map.stats.warnings.push_back("Large changes - check carefully");
    }
    const size_t K = matched.size();
    // The average is taken over the pieces after splitting: 10 pieces in 15 seconds give 1.5
    // seconds each and a warning.
    if (K >= 5 && rate > 0.0 && ((double)newN / rate) / (double)K < 2.0)
        map.stats.warnings.push_back("unusually fragmented match - check input");
    report(1.0f);
    return map;
}

} // namespace PictureConform
