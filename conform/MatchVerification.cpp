/*
 * Checks matched regions frame by frame and records doubts about them as marks on the new movie's
 * frames. Each region is split at the cuts of either movie, and every segment is tested for rival
 * offsets, for motion that disagrees and for residuals above the movie's own typical level. The
 * segments are kept in a list, because the coherent residual needs figures from the whole movie
 * before it can judge one of them. Flicker is looked for over whole regions, and a last step walks
 * outward from each edit where two regions meet. Tests add their reason bits independently, so one
 * frame can carry several.
 */
#include "conform/MatchVerification.h"

#include "conform/CoherentResidual.h"
#include "conform/MatchPass.h"
#include "platform/FloatOrder.h"

#include <algorithm>
#include <cmath>

namespace PictureConform::detail {

namespace {

// A relaxed load is enough, since the flag alone is read and no other data is published through
// it.
bool VerifyCancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// The element at n/2 of the ascending order; 0 for an empty list. Reorders v.
template <typename T>
T VerifyMedian(std::vector<T>& v)
{
    // Zero for an empty list lets callers apply their own floor with std::max and need no separate
    // case.
    if (v.empty())
        return T(0);
    // An even count takes the upper of the two middle elements: of four values, index 2, the third
    // smallest.
    const size_t k = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + (ptrdiff_t)k, v.end(), [](T a, T b) { return SortLess(a, b); });
    return v[k];
}

// One segment of a region between neighbouring cuts, with the figures the later tests compare
// across segments. A negative residual or temporal value means that there is no measurement, and
// it is left out of the medians.
struct Coh {
    int32_t start = 0, end = 0, offset = 0;
    float residual = -1.0f;
    int32_t partsSize = 6;
    bool motionTested = false;
    float motionCorr = 0.0f;
    float temporal = -1.0f;
};

// Sets marks over half-open frame ranges of the verdict it refers to. The indices aren't checked,
// so callers must clip a and b to the new movie first. Reasons are combined with OR, so a later
// test never erases an earlier one.
struct Marker {
    Verdict& v;
    void Ambiguous(int32_t a, int32_t b, uint8_t bit)
    {
        for (int32_t f = a; f < b; ++f) {
            v.ambiguous[(size_t)f] = 1;
            v.reasons[(size_t)f] |= bit;
        }
    }
    void Suspect(int32_t a, int32_t b, uint8_t bit)
    {
        for (int32_t f = a; f < b; ++f) {
            v.suspect[(size_t)f] = 1;
            v.reasons[(size_t)f] |= bit;
        }
    }
};

// The lead's z value: mean lead over its standard error.
double LeadZ(double D, double Q, int32_t n)
{
    // n must be above zero. For leads of 1, 2 and 3, D is 6 and Q is 14: the mean is 2, the
    // variance 14/3 - 4 = 0.67, the standard error sqrt(0.67 / 3) = 0.47, and z about 4.2.
    const double m = D / n;
    // Rounding can push the variance of nearly equal leads slightly below zero, which sqrt would
    // turn into NaN.
    const double sd = std::sqrt(std::max(0.0, Q / n - m * m) / n);
    // A perfectly constant lead has no spread; the floor keeps the division finite.
    return m / std::max(0.001, sd);
}

// Frame 0 and the end position are both excluded, so a movie's outer boundaries never count as a
// cut here; the pin tests handle them separately.
bool Inside(int64_t x, int32_t frames) { return x > 0 && x < frames; }

} // namespace

double VerifyScore(const Features& oldF, const Features& newF, int32_t f, int32_t offset, const Params& params)
{
    // Widened before subtracting, so that an extreme offset can't overflow ahead of the range
    // check.
    const int64_t o = (int64_t)f - offset;
    if (o < 0 || o >= oldF.Frames())
        return (double)params.mismatchScore;
    return FrameScore(oldF, newF, f, offset, params);
}

double VerifyLead(const Features& oldF, const Features& newF, int32_t f, int32_t own, int32_t other,
                  const Params& params, double& ownScore)
{
    const auto picture = [&](int32_t offset) {
        const int64_t o = (int64_t)f - offset;
        return o < 0 || o >= oldF.Frames() ? (double)params.mismatchScore : PictureScore(oldF, newF, f, offset, params);
    };
    const double a = picture(own), b = picture(other);
    const double bonus = (double)params.cutPairBonus;
    // The bonus depends on the bare picture scores, which is why both are computed first. With a =
    // 0.8, b = 0.5 and cut pairs under both offsets, only own gets the bonus. In a tie within 1e-9
    // both may get it, and it then cancels out of the lead.
    ownScore = a + (a >= b - 1e-9 && CutPair(oldF, newF, f, own) ? bonus : 0.0);
    const double otherScore = b + (b >= a - 1e-9 && CutPair(oldF, newF, f, other) ? bonus : 0.0);
    return ownScore - otherScore;
}

float NoiseThreshold(const Features& f, const std::vector<uint8_t>& mask)
{
    std::vector<int32_t> pix;
    // Bounded by the mask's size as well, so a short mask just leaves the remaining pixels out.
    for (int p = 0; p < kThumbBytes && p < (int)mask.size(); ++p)
        if (mask[(size_t)p])
            pix.push_back(p);
    std::vector<float> pairs;
    if (!pix.empty())
        for (int32_t i = 1; i < f.Frames(); ++i) {
            // A filled frame repeats the thumbnail before it. Its zero change would pull the
            // median down and make the threshold too low.
            if (f.filled[(size_t)i] || f.filled[(size_t)i - 1])
                continue;
            const uint8_t* a = f.Thumb(i - 1);
            const uint8_t* b = f.Thumb(i);
            std::vector<float> d(pix.size());
            for (size_t k = 0; k < pix.size(); ++k)
                d[k] = (float)std::abs((int)b[pix[k]] - (int)a[pix[k]]);
            pairs.push_back(VerifyMedian(d));
        }
    if (pairs.empty())
        return 2.0f;
    // Three times the typical change plus one grey level, and at least 2: a median of 2 gives 7, a
    // median of 0 gives 2.
    return std::max(2.0f, 3.0f * VerifyMedian(pairs) + 1.0f);
}

Verdict Verify(const Fingerprint& oldFp, const Fingerprint& newFp, const std::vector<uint8_t>& mask,
               const Features& oldF, const Features& newF, const std::vector<Region>& regions, const Params& params,
               const std::atomic<bool>* cancel)
{
    const int32_t newN = newF.Frames();
    const int32_t oldN = oldF.Frames();
    Verdict v;
    v.ambiguous.assign((size_t)newN, 0);
    v.suspect.assign((size_t)newN, 0);
    v.reasons.assign((size_t)newN, 0);
    Marker mark{v};

    // Residuals of every usable matched frame, and their typical size.
    std::vector<float> r((size_t)newN, -1.0f), w((size_t)newN, -1.0f);
    std::vector<float> allR, allW;
    for (const Region& reg : regions)
        for (int32_t f = std::max(0, reg.newStart); f < std::min(reg.newEnd, newN); ++f) {
            // Frames that fail the checks below keep -1 in r and w, which the residual test reads
            // as no measurement.
            const int64_t o = (int64_t)f - reg.offset;
            if (o < 0 || o >= oldN)
                continue;
            const int32_t of = (int32_t)o;
            // A flat frame has no spread to correlate, so it would show up as a full residual of 1
            // whatever the picture.
            if (newF.filled[(size_t)f] || oldF.filled[(size_t)of] || newF.flat[(size_t)f] || oldF.flat[(size_t)of])
                continue;
            const double c = (double)Correlation(newF, f, oldF, of);
            const float rf = (float)std::max(0.0, 1.0 - c);
            // Scaled by the new frame's variance, so that a poor correlation weighs less in a
            // low-contrast picture. A correlation of 0.99 gives 0.01 in r, but in w it gives 1 at
            // a deviation of 10 and 16 at 40.
            const float wf = newF.stdDev[(size_t)f] * newF.stdDev[(size_t)f] * rf;
            r[(size_t)f] = rf;
            w[(size_t)f] = wf;
            allR.push_back(rf);
            allW.push_back(wf);
        }
    // R and W are later divisors. The floors stop tiny differences between nearly identical movies
    // from turning into huge ratios.
    const float R = std::max(0.002f, VerifyMedian(allR));
    const float W = std::max(0.5f, VerifyMedian(allW));
    const float tOld = NoiseThreshold(oldF, mask);
    const float tNew = NoiseThreshold(newF, mask);
    std::vector<int32_t> pix;
    for (int p = 0; p < kThumbBytes && p < (int)mask.size(); ++p)
        if (mask[(size_t)p])
            pix.push_back(p);
    // A frame counts as moving when at least 1/64 of the mask changes, and never on fewer than 8
    // pixels: a mask of 2304 pixels asks for 36.
    const int32_t countingPixels = std::max(8, newF.maskCount / 64);

    auto newCut = [&](int64_t f) { return f >= 0 && f < newN && newF.cut[(size_t)f]; };
    auto oldCut = [&](int64_t f) { return f >= 0 && f < oldN && oldF.cut[(size_t)f]; };

    std::vector<Coh> cohs;
    for (const Region& reg : regions) {
        if (VerifyCancelled(cancel))
            return v;
        const int32_t o = reg.offset;
        const int32_t s = std::max(0, reg.newStart), e = std::min(reg.newEnd, newN);
        if (e <= s)
            continue;
        // Boundaries of the segments, in new frames. For a region 100 to 200 with offset 10, a new
        // cut at 150 and an old cut at 120 give 100, 130, 150, 200, since old frame 120 is new
        // frame 130.
        std::vector<int32_t> points{s};
        for (int32_t f = s + 1; f < e; ++f) {
            const int64_t of = (int64_t)f - o;
            if (newCut(f) || (of >= 0 && of < oldN && oldCut(of)))
                points.push_back(f);
        }
        points.push_back(e);

        for (size_t k = 0; k + 1 < points.size(); ++k) {
            if (VerifyCancelled(cancel))
                return v;
            const int32_t a = points[k], b = points[k + 1];
            // An end is pinned when both movies cut there, or when both begin or both finish
            // there. With both ends pinned the segment is equally long in the two movies, which
            // settles the offset, so rivals aren't tried.
            const bool startPinned =
                (a == 0 && o == 0) || (Inside(a, newN) && Inside((int64_t)a - o, oldN) && newCut(a) && oldCut((int64_t)a - o));
            const bool endPinned = (b == newN && (int64_t)b - o == oldN) ||
                                   (Inside(b, newN) && Inside((int64_t)b - o, oldN) && newCut(b) && oldCut((int64_t)b - o));

            // Offset test.
            if (!(startPinned && endPinned)) {
                // Two frames at each end are left out of the test: a segment 100 to 120 is judged
                // on frames 102 to 117, 16 in all. If too few remain, the offset can't be shown to
                // be right and the segment is marked outright.
                if (b - a - 4 < params.minTestFrames) {
                    mark.Ambiguous(a, b, OffsetAmbiguous);
                } else {
                    const int32_t n = b - a - 4;
                    // Each nearby offset must be ruled out by itself. The first one that survives
                    // marks the whole segment and ends the search.
                    for (int32_t o2 = o - params.offsetTestRadius; o2 <= o + params.offsetTestRadius; ++o2) {
                        if (o2 == o)
                            continue;
                        double D = 0.0, Q = 0.0, S = 0.0;
                        for (int32_t f = a + 2; f <= b - 3; ++f) {
                            double s1 = 0.0;
                            const double d = VerifyLead(oldF, newF, f, o, o2, params, s1);
                            D += d;
                            Q += d * d;
                            S += s1;
                        }
                        // A rival falls to a large enough summed lead, or to a smaller one that is
                        // steady from frame to frame. The second way also asks that the own offset
                        // score within 0.05 of the ceiling on average, so a consistent lead
                        // between two poor fits isn't enough.
                        bool ruledOut = D >= (double)params.offsetLeadMargin;
                        if (!ruledOut)
                            ruledOut = D > 0.0 && S / n >= (double)params.scoreCeiling - 0.05 &&
                                       LeadZ(D, Q, n) >= (double)params.offsetLeadZ;
                        if (!ruledOut) {
                            mark.Ambiguous(a, b, OffsetAmbiguous);
                            break;
                        }
                    }
                }
            }

            // Motion test over four-frame differences.
            Coh coh;
            coh.start = a;
            coh.end = b;
            coh.offset = o;
            double sNO = 0.0, sNN = 0.0, sOO = 0.0;
            int32_t counted = 0;
            std::vector<float> dn(pix.size()), dO(pix.size());
            // Starting four frames in keeps both ends of each difference inside the segment, so no
            // difference spans a cut.
            for (int32_t f = std::max(a, 0) + 4; f <= b - 1; ++f) {
                const int64_t of = (int64_t)f - o;
                if (of < 4 || of >= oldN)
                    continue;
                if (newF.filled[(size_t)f] || newF.filled[(size_t)f - 4] || oldF.filled[(size_t)of] ||
                    oldF.filled[(size_t)of - 4])
                    continue;
                const uint8_t* n1 = newF.Thumb(f);
                const uint8_t* n0 = newF.Thumb(f - 4);
                const uint8_t* o1 = oldF.Thumb((int32_t)of);
                const uint8_t* o0 = oldF.Thumb((int32_t)of - 4);
                double fNO = 0.0, fNN = 0.0, fOO = 0.0;
                int32_t px = 0;
                for (int32_t p : pix) {
                    const double x = (double)n1[p] - (double)n0[p];
                    const double y = (double)o1[p] - (double)o0[p];
                    // Movement in either movie is enough to count the pixel. Something that moves
                    // in one movie only then adds to that movie's energy but hardly to the
                    // product, and lowers the correlation.
                    if (std::fabs(x) > tNew || std::fabs(y) > tOld) {
                        ++px;
                        fNO += x * y;
                        fNN += x * x;
                        fOO += y * y;
                    }
                }
                // Nearly still frames are dropped, as their differences are mostly noise. A static
                // shot therefore ends up untested rather than mismatched.
                if (px >= countingPixels) {
                    ++counted;
                    sNO += fNO;
                    sNN += fNN;
                    sOO += fOO;
                }
            }
            // Normalised by both energies, so a change of contrast alone does no harm: differences
            // of 5 against 10 give 50 / sqrt(25 * 100) = 1.
            coh.motionCorr = (sNN > 1e-9 && sOO > 1e-9) ? (float)(sNO / std::sqrt(sNN * sOO)) : 0.0f;
            coh.motionTested = counted >= params.minTestFrames;
            if (coh.motionTested && coh.motionCorr < params.motionCorrFloor)
                mark.Suspect(a, b, MotionMismatch);
            cohs.push_back(coh);

            // Residual test.
            std::vector<float> sr, sw;
            for (int32_t f = a; f < b; ++f)
                if (r[(size_t)f] >= 0.0f) {
                    sr.push_back(r[(size_t)f]);
                    sw.push_back(w[(size_t)f]);
                }
            // Motion that agrees at 0.9 or better overrides a high residual, which a regrade can
            // also cause. Below that, both residuals must stand out against the movie's typical
            // ones, or the weighted one alone when the motion agrees badly.
            if ((int32_t)sr.size() >= params.minTestFrames && coh.motionTested && coh.motionCorr < 0.9f) {
                const float mr = VerifyMedian(sr), mw = VerifyMedian(sw);
                if ((mw / W > params.residualRatio && mr / R > params.residualRatio) ||
                    (coh.motionCorr < params.lowMotionCorr && mw / W > params.lowMotionResidualRatio))
                    mark.Suspect(a, b, ResidualHigh);
            }
        }

        // Flicker: one movie changes from frame to frame much more than the other.
        int32_t runStart = -1;
        // Marks a run of at least four frames and forgets shorter ones. Calling it with no open
        // run does nothing.
        auto closeRun = [&](int32_t end) {
            if (runStart >= 0 && end - runStart >= 4)
                mark.Suspect(runStart, end, Flicker);
            runStart = -1;
        };
        for (int32_t f = std::max(s, 1); f < e; ++f) {
            const int64_t of = (int64_t)f - o;
            bool q = false;
            if (of >= 1 && of < oldN && !newF.filled[(size_t)f] && !oldF.filled[(size_t)of]) {
                const float dN = newF.diff[(size_t)f], dOl = oldF.diff[(size_t)of];
                const float mx = std::max(dN, dOl), mn = std::min(dN, dOl);
                // The gap must be 60% of the larger change and at least 2. Changes of 10 and 3
                // qualify if 10 reaches flickerMotion; 10 and 5 don't, nor do 3 and 1, as the
                // larger change must also reach flickerMotion.
                q = mx >= params.flickerMotion && mx - mn >= std::max(0.6f * mx, 2.0f);
            }
            if (q) {
                if (runStart < 0)
                    runStart = f;
            } else {
                closeRun(f);
            }
        }
        // A run still open at the region's end is closed here, so it can't carry over into the
        // next region.
        closeRun(e);
    }

    // Coherent residual: the softening that best absorbs the global change,
    // then each segment against the map of what typically differs.
    int chosenMode = 0;
    double best = 1e30;
    for (int mode = 0; mode <= 4; ++mode) {
        if (VerifyCancelled(cancel))
            return v;
        std::vector<float> res;
        for (const Coh& c : cohs) {
            const float x = CoherentResidual(oldFp, newFp, mask, oldF, newF, c.start, c.end, c.offset, mode, nullptr,
                                             nullptr, nullptr, nullptr, false);
            if (x >= 0.0f)
                res.push_back(x);
        }
        if (res.empty())
            continue;
        const float m = VerifyMedian(res);
        // A later mode must improve on the best so far by more than 10%, which favours the lower
        // modes. After 1.0, a 0.95 changes nothing, a 0.85 wins, and the next must then fall below
        // 0.765.
        if ((double)m < 0.9 * best) {
            chosenMode = mode;
            best = (double)m;
        }
    }
    // The mean difference per pixel over all segments. It has to be gathered under the chosen
    // mode, so it takes another pass once the mode is settled.
    std::vector<double> sums((size_t)kThumbBytes, 0.0);
    int32_t frameCount = 0;
    for (const Coh& c : cohs)
        CoherentResidual(oldFp, newFp, mask, oldF, newF, c.start, c.end, c.offset, chosenMode, nullptr, sums.data(),
                         &frameCount, nullptr, false);
    std::vector<float> typical((size_t)kThumbBytes, 0.0f);
    if (frameCount > 0)
        for (int p = 0; p < kThumbBytes; ++p)
            typical[(size_t)p] = (float)(sums[(size_t)p] / frameCount);
    for (Coh& c : cohs) {
        if (VerifyCancelled(cancel))
            return v;
        // The residual is measured against the typical map and also yields partsSize; the temporal
        // value is measured without the map.
        c.residual = CoherentResidual(oldFp, newFp, mask, oldF, newF, c.start, c.end, c.offset, chosenMode,
                                      typical.data(), nullptr, nullptr, &c.partsSize, false);
        c.temporal = CoherentResidual(oldFp, newFp, mask, oldF, newF, c.start, c.end, c.offset, chosenMode, nullptr,
                                      nullptr, nullptr, nullptr, true);
    }
    std::vector<float> resAll, tempAll;
    // Only segments with all 6 parts set the typical levels, so the values stay comparable.
    for (const Coh& c : cohs)
        if (c.partsSize == 6) {
            if (c.residual >= 0.0f)
                resAll.push_back(c.residual);
            if (c.temporal >= 0.0f)
                tempAll.push_back(c.temporal);
        }
    const float C = std::max(0.05f, VerifyMedian(resAll));
    const float CT = std::max(0.05f, VerifyMedian(tempAll));
    for (size_t i = 0; i < cohs.size(); ++i) {
        const Coh& c = cohs[i];
        if (c.residual < 0.0f)
            continue;
        if (c.motionTested && c.motionCorr >= 0.9f)
            continue;
        // Without a motion result, a segment with all 6 parts is judged by its temporal value
        // alone. One with fewer parts goes on to the comparison with its neighbours.
        if (!c.motionTested && c.partsSize == 6) {
            if (c.temporal > params.coherentRatio * CT)
                mark.Suspect(c.start, c.end, CoherentDifference);
            continue;
        }
        // Up to six segments on each side whose motion agrees well serve as the local reference,
        // so doubtful ones can't raise the limit. With fewer than two, N is 0 and the movie-wide C
        // decides.
        std::vector<float> nb;
        auto good = [](const Coh& x) {
            return x.residual >= 0.0f && x.partsSize == 6 && x.motionTested && x.motionCorr >= 0.9f;
        };
        int taken = 0;
        for (size_t j = i; j-- > 0 && taken < 6;)
            if (good(cohs[j])) {
                nb.push_back(cohs[j].residual);
                ++taken;
            }
        taken = 0;
        for (size_t j = i + 1; j < cohs.size() && taken < 6; ++j)
            if (good(cohs[j])) {
                nb.push_back(cohs[j].residual);
                ++taken;
            }
        const float N = nb.size() >= 2 ? VerifyMedian(nb) : 0.0f;
        // The limit grows as parts are missing: with N = 0.2, C = 0.1 and 3 parts it is 0.2 * 6 /
        // 3 = 0.4, times coherentRatio.
        if (c.residual > std::max(N, C) * 6.0f / (float)std::max(1, c.partsSize) * params.coherentRatio)
            mark.Suspect(c.start, c.end, CoherentDifference);
    }

    // Edit edges: frames beside an edit that the other side's offset fits
    // about as well.
    auto walk = [&](int32_t from, int32_t to, int32_t step, int32_t own, int32_t other) {
        double D = 0.0, S = 0.0, Q = 0.0;
        int32_t n = 0;
        // The end is exclusive in either direction, so a backward walk over frames 100 to 149 runs
        // from 149 with to = 99.
        for (int32_t f = from; f != to; f += step) {
            double s1 = 0.0;
            const double d = VerifyLead(oldF, newF, f, own, other, params, s1);
            D += d;
            S += s1;
            Q += d * d;
            ++n;
            // Checked before marking, so the frame that settles the lead stays unmarked. With a
            // margin of 3 and a lead of 1 per frame, two frames are marked and the third ends the
            // walk. If nothing settles it, the marks reach the region's far end.
            if (D >= (double)params.offsetLeadMargin)
                return;
            if (D > 0.0 && n >= params.minTestFrames && S / n >= (double)params.scoreCeiling - 0.05 &&
                LeadZ(D, Q, n) >= (double)params.offsetLeadZ)
                return;
            mark.Ambiguous(f, f + 1, EdgeAmbiguous);
        }
    };
    for (size_t i = 0; i + 1 < regions.size(); ++i) {
        if (VerifyCancelled(cancel))
            return v;
        const Region& x = regions[i];
        const Region& y = regions[i + 1];
        // Only regions that touch form an edit with two rival offsets; with unmatched frames
        // between them there is no shared edge to test.
        if (x.newEnd != y.newStart || x.newEnd <= 0 || x.newEnd > newN)
            continue;
        // Walks back from the edit into x and then forward into y, each time testing the region's
        // own offset against its neighbour's.
        walk(x.newEnd - 1, std::max(0, x.newStart) - 1, -1, x.offset, y.offset);
        walk(y.newStart, std::min(y.newEnd, newN), 1, y.offset, x.offset);
    }
    return v;
}

} // namespace PictureConform::detail
