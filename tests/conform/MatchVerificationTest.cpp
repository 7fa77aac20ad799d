#include "conform/MatchVerification.h"

#include "conform/MatchPass.h"
#include "support/CutDescription.h"

#include <gtest/gtest.h>

using namespace PictureConform;
using namespace PictureConform::detail;
using CutFixture::Seg;

namespace {

std::vector<uint8_t> FullMask() { return std::vector<uint8_t>(kThumbBytes, 1); }

struct Pair {
    Fingerprint oldFp, newFp;
    Features oldF, newF;
};

Pair MakePair(const CutFixture::Cut& oldCut, const CutFixture::Cut& newCut)
{
    Pair p;
    p.oldFp = CutFixture::SyntheticFingerprint(oldCut, "old.mov");
    p.newFp = CutFixture::SyntheticFingerprint(newCut, "new.mov");
    return p;
}

void Measure(Pair& p)
{
    p.oldF = ComputeFeatures(p.oldFp, FullMask(), Params{});
    p.newF = ComputeFeatures(p.newFp, FullMask(), Params{});
}

Region Matched(int32_t newStart, int32_t newEnd, int32_t offset)
{
    Region r;
    r.newStart = newStart;
    r.newEnd = newEnd;
    r.offset = offset;
    r.oldStart = newStart - offset;
    r.oldEnd = newEnd - offset;
    return r;
}

Verdict VerifyPair(const Pair& p, const std::vector<Region>& regions)
{
    return Verify(p.oldFp, p.newFp, FullMask(), p.oldF, p.newF, regions, Params{}, nullptr);
}

int Count(const Verdict& v, int32_t a, int32_t b, uint8_t bit)
{
    int n = 0;
    for (int32_t f = a; f < b; ++f)
        n += (v.reasons[(size_t)f] & bit) ? 1 : 0;
    return n;
}

// Every frame's picture held still over [a, b): the frame at a repeated.
void Freeze(Fingerprint& fp, int32_t a, int32_t b)
{
    for (int32_t f = a + 1; f < b; ++f)
        std::copy(fp.Thumb(a), fp.Thumb(a) + kThumbBytes, fp.thumbs.begin() + (ptrdiff_t)f * kThumbBytes);
}

} // namespace

TEST(MatchVerification, ShortUnpinnedSegmentsAreAmbiguousUntestedAndLongerOnesAreTested)
{
    const CutFixture::Cut cut{{Seg(1, 0, 200)}};
    Pair p = MakePair(cut, cut);
    Measure(p);
    struct Row {
        int32_t length;
        bool ambiguous;
    };
    for (const Row& row : {Row{11, true}, Row{12, false}, Row{40, false}}) {
        const Verdict v = VerifyPair(p, {Matched(60, 60 + row.length, 0)});
        EXPECT_EQ(Count(v, 60, 60 + row.length, OffsetAmbiguous), row.ambiguous ? row.length : 0) << row.length;
        EXPECT_EQ(Count(v, 0, 200, 0xFF & ~OffsetAmbiguous), 0) << row.length;
    }
}

TEST(MatchVerification, AShotPinnedByCutsInBothMoviesIsNeverOffsetAmbiguous)
{
    // The 6-frame shot is far too short to test, but its cuts fall on the
    // same frames in both movies; moved elsewhere between two other shots it
    // is pinned as well. (Moved to the new movie's end it would not be: its
    // old end is not the old movie's end.)
    const CutFixture::Cut oldCut{{Seg(1, 0, 80), Seg(2, 0, 6), Seg(3, 0, 80)}};
    const CutFixture::Cut newCut{{Seg(3, 0, 40), Seg(2, 0, 6), Seg(1, 0, 80)}};
    Pair same = MakePair(oldCut, oldCut);
    Measure(same);
    const Verdict v = VerifyPair(same, {Matched(0, 166, 0)});
    EXPECT_EQ(Count(v, 0, 166, 0xFF), 0);

    Pair moved = MakePair(oldCut, newCut);
    Measure(moved);
    const Verdict w = VerifyPair(moved, {Matched(0, 40, -86), Matched(40, 46, -40), Matched(46, 126, 46)});
    EXPECT_EQ(Count(w, 0, 126, OffsetAmbiguous), 0);
    EXPECT_EQ(Count(w, 0, 126, MotionMismatch | ResidualHigh | Flicker | CoherentDifference), 0);
}

TEST(MatchVerification, ANearStillStretchIsAmbiguousWhenNeighbouringOffsetsFitAsWell)
{
    const CutFixture::Cut cut{{Seg(1, 0, 200)}};
    Pair p = MakePair(cut, cut);
    // Frames 40..120 hold still in both movies: every offset inside the
    // still stretch scores alike.
    Freeze(p.oldFp, 40, 120);
    Freeze(p.newFp, 40, 120);
    Measure(p);
    const Verdict v = VerifyPair(p, {Matched(50, 110, 0), Matched(140, 190, 0)});
    EXPECT_EQ(Count(v, 50, 110, OffsetAmbiguous), 60);
    EXPECT_EQ(Count(v, 140, 190, OffsetAmbiguous), 0);
}

TEST(MatchVerification, OpposedMotionIsAMismatchOnlyOverEnoughCountingFrames)
{
    // The new picture runs the old shot's motion backwards around the same
    // frames: each frame looks alike but the motion correlates negatively.
    const CutFixture::Cut oldCut{{Seg(1, 0, 200)}};
    Pair p = MakePair(oldCut, oldCut);
    for (int32_t f = 0; f < 200; ++f) {
        const int32_t g = 199 - f;
        std::copy(p.oldFp.Thumb(g), p.oldFp.Thumb(g) + kThumbBytes, p.newFp.thumbs.begin() + (ptrdiff_t)f * kThumbBytes);
    }
    Measure(p);
    // New f shows old 199 - f: around frame 100 that is close to the old
    // frame at offset 0.
    struct Row {
        int32_t length; // counting frames: length - 4
        bool mismatch;
    };
    for (const Row& row : {Row{12, true}, Row{11, false}}) {
        const int32_t a = 94;
        const Verdict v = VerifyPair(p, {Matched(a, a + row.length, 0)});
        EXPECT_EQ(Count(v, a, a + row.length, MotionMismatch), row.mismatch ? row.length : 0) << row.length;
    }
}

TEST(MatchVerification, FlickerNeedsFourFramesInARow)
{
    const CutFixture::Cut cut{{Seg(1, 0, 200)}};
    Pair p = MakePair(cut, cut);
    Measure(p);
    struct Row {
        int32_t frames;
        bool flagged;
    };
    for (const Row& row : {Row{3, false}, Row{4, true}, Row{9, true}}) {
        Features newF = p.newF;
        for (int32_t f = 100; f < 100 + row.frames; ++f)
            newF.diff[(size_t)f] = p.oldF.diff[(size_t)f] + std::max(2.5f, 3.0f * p.oldF.diff[(size_t)f]) + 1.5f;
        const Verdict v = Verify(p.oldFp, p.newFp, FullMask(), p.oldF, newF, {Matched(0, 200, 0)}, Params{}, nullptr);
        EXPECT_EQ(Count(v, 0, 200, Flicker), row.flagged ? row.frames : 0) << row.frames;
        EXPECT_EQ(Count(v, 0, 200, Flicker), Count(v, 100, 100 + row.frames, Flicker)) << row.frames;
    }
}

TEST(MatchVerification, EditEdgesAreAmbiguousUntilTheOwnOffsetLeadsByTheMargin)
{
    // New: shot 1 to frame 100, then shot 1 again from its frame 103. The
    // last ten frames before the edit hold still in both movies, so both
    // offsets fit them equally; moving frames before them build the lead.
    const CutFixture::Cut oldCut{{Seg(1, 0, 220)}};
    const CutFixture::Cut newCut{{Seg(1, 0, 100), Seg(1, 103, 220)}};
    Pair p = MakePair(oldCut, newCut);
    Freeze(p.oldFp, 88, 106);
    Freeze(p.newFp, 88, 100);
    std::copy(p.oldFp.Thumb(88), p.oldFp.Thumb(88) + kThumbBytes, p.newFp.thumbs.begin() + (ptrdiff_t)100 * kThumbBytes);
    Measure(p);
    const Params params;
    const Verdict v = VerifyPair(p, {Matched(0, 100, 0), Matched(100, 217, -3)});
    // The expected stretch: walking back from the edit, frames until the sum
    // of the own offset's lead reaches the margin.
    double D = 0.0;
    int32_t expectFirst = 0;
    for (int32_t f = 99; f >= 0; --f) {
        D += VerifyScore(p.oldF, p.newF, f, 0, params) - VerifyScore(p.oldF, p.newF, f, -3, params);
        if (D >= params.offsetLeadMargin) {
            expectFirst = f + 1;
            break;
        }
    }
    ASSERT_GT(expectFirst, 50);
    ASSERT_LE(expectFirst, 90);
    EXPECT_EQ(Count(v, 0, 100, EdgeAmbiguous), 100 - expectFirst);
    EXPECT_EQ(Count(v, expectFirst, 100, EdgeAmbiguous), 100 - expectFirst);
}

TEST(MatchVerification, BothSidesOfAOneFrameSlipAreEdgeAmbiguousWhileBothOffsetsFit)
{
    // New: shot 4 (fast, so one frame of slip shows) to frame 100, then the
    // same shot one frame further on: offsets 0 and -1 touch at the edit.
    // Around the edit the picture holds still for `before` frames of the
    // earlier region and `after` frames of the later one, where both offsets
    // fit exactly; the walks must cross those and stop soon after, once the
    // own offset has led by the margin.
    // Without held frames on a side, its walk either trusts the steady lead
    // after the fewest frames it tests (7 passed), or stops at once where
    // the other side's hold ends in a jump that only the own offset fits.
    struct Row {
        int32_t before, after;
        int32_t plainBack, plainFwd; // frames marked on a side without held frames
    };
    const Params params;
    for (const Row& row : {Row{0, 0, 7, 7}, Row{10, 0, -1, 0}, Row{0, 10, 7, -1}, Row{12, 9, -1, -1}}) {
        const CutFixture::Cut oldCut{{Seg(4, 0, 220)}};
        const CutFixture::Cut newCut{{Seg(4, 0, 100), Seg(4, 101, 220)}};
        Pair p = MakePair(oldCut, newCut);
        const int32_t a = 100 - row.before;
        std::vector<uint8_t> held(p.oldFp.Thumb(a), p.oldFp.Thumb(a) + kThumbBytes);
        for (int32_t f = a; f <= 100 + row.after; ++f)
            std::copy(held.begin(), held.end(), p.oldFp.thumbs.begin() + (ptrdiff_t)f * kThumbBytes);
        for (int32_t f = a; f < 100 + row.after; ++f)
            std::copy(held.begin(), held.end(), p.newFp.thumbs.begin() + (ptrdiff_t)f * kThumbBytes);
        Measure(p);
        const Verdict v = VerifyPair(p, {Matched(0, 100, 0), Matched(100, 219, -1)});
        const std::string what = std::to_string(row.before) + "/" + std::to_string(row.after);

        // Before the edit: a stretch ending at 99, covering the held frames.
        int32_t first = 100;
        while (first > 0 && (v.reasons[(size_t)first - 1] & EdgeAmbiguous))
            --first;
        EXPECT_LE(first, 100 - row.before) << what;
        // After it: a stretch starting at 100.
        int32_t last = 100;
        while (last < 219 && (v.reasons[(size_t)last] & EdgeAmbiguous))
            ++last;
        EXPECT_GE(last, 100 + row.after) << what;
        EXPECT_EQ(Count(v, 0, 219, EdgeAmbiguous), (100 - first) + (last - 100)) << what;

        // The own offset's lead over the marked frames stays under the
        // margin; past held frames the frame that stops the walk brings it
        // there.
        const auto lead = [&](int32_t f, int32_t own, int32_t other) {
            return VerifyScore(p.oldF, p.newF, f, own, params) - VerifyScore(p.oldF, p.newF, f, other, params);
        };
        double back = 0.0, fwd = 0.0;
        for (int32_t f = first; f < 100; ++f)
            back += lead(f, 0, -1);
        for (int32_t f = 100; f < last; ++f)
            fwd += lead(f, -1, 0);
        EXPECT_LT(back, params.offsetLeadMargin) << what;
        EXPECT_LT(fwd, params.offsetLeadMargin) << what;
        if (row.before > 0)
            EXPECT_GE(back + lead(first - 1, 0, -1), params.offsetLeadMargin) << what;
        else
            EXPECT_EQ(100 - first, row.plainBack) << what;
        if (row.after > 0)
            EXPECT_GE(fwd + lead(last, -1, 0), params.offsetLeadMargin) << what;
        else
            EXPECT_EQ(last - 100, row.plainFwd) << what;
        EXPECT_GT(first, 0) << what;
        EXPECT_LT(last, 219) << what;
    }
}

TEST(MatchVerification, AStillStretchIsACoherentDifferenceWhenItsChangeOverTimeStandsOutFromTheOthers)
{
    // Five still stretches (too little motion for the motion test). In each,
    // a 6x6 patch of the new picture changes by d halfway through, so the
    // difference varies over time with an energy that grows as d squared.
    // Four stretches use d = 10; the fifth stands out 6.25 times (d = 25)
    // against the limit of 5 times their median, or 4 times (d = 20).
    const CutFixture::Cut cut{{Seg(1, 0, 200)}};
    struct Row {
        uint8_t d;
        bool flagged;
    };
    for (const Row& row : {Row{25, true}, Row{20, false}}) {
        Pair p = MakePair(cut, cut);
        const int32_t starts[5] = {10, 40, 70, 100, 130};
        std::vector<Region> regions;
        for (int s = 0; s < 5; ++s) {
            const int32_t a = starts[s];
            Freeze(p.oldFp, a, a + 24);
            Freeze(p.newFp, a, a + 24);
            const int d = s == 4 ? row.d : 10;
            for (int32_t f = a; f < a + 24; ++f)
                for (int y = 8; y < 14; ++y)
                    for (int x = 8; x < 14; ++x) {
                        const ptrdiff_t at = (ptrdiff_t)f * kThumbBytes + y * kThumbWidth + x;
                        p.oldFp.thumbs[(size_t)at] = 100;
                        p.newFp.thumbs[(size_t)at] = (uint8_t)(f >= a + 12 ? 100 + d : 100);
                    }
            regions.push_back(Matched(a, a + 24, 0));
        }
        Measure(p);
        const Verdict v = VerifyPair(p, regions);
        EXPECT_EQ(Count(v, 130, 154, CoherentDifference), row.flagged ? 24 : 0) << (int)row.d;
        EXPECT_EQ(Count(v, 0, 130, CoherentDifference), 0) << (int)row.d;
        EXPECT_EQ(Count(v, 0, 200, MotionMismatch | ResidualHigh), 0) << (int)row.d;
    }
}
