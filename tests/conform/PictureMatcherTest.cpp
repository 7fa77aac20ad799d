#include "conform/PictureMatcher.h"

#include "support/CutDescription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

using namespace PictureConform;
using CutFixture::Seg;

namespace {

ConformMap MatchCuts(const CutFixture::Cut& oldCut, const CutFixture::Cut& newCut)
{
    const Fingerprint oldFp = CutFixture::SyntheticFingerprint(oldCut, "old.mov");
    const Fingerprint newFp = CutFixture::SyntheticFingerprint(newCut, "new.mov");
    return Match(oldFp, newFp, Params{}, nullptr, {}, nullptr);
}

Fingerprint WithRate(Fingerprint fp, int64_t num, int64_t den)
{
    fp.fps = Rational{num, den};
    return fp;
}

// The matcher's regions with the pieces its flags split off joined back to
// their neighbours: a plain cut between two touching regions leaves a frame
// either side flagged as near the edit. Returns the frames that were flagged.
std::vector<int32_t> JoinFlaggedPieces(ConformMap& m)
{
    std::vector<int32_t> flagged;
    std::vector<Region> out;
    for (const Region& r : m.regions) {
        if (r.ambiguous || r.suspect)
            for (int32_t f = r.newStart; f < r.newEnd; ++f)
                flagged.push_back(f);
        if (!out.empty() && r.type == Region::Matched && out.back().type == Region::Matched &&
            out.back().offset == r.offset && out.back().newEnd == r.newStart) {
            out.back().newEnd = r.newEnd;
            out.back().oldEnd = r.oldEnd;
            out.back().ambiguous = out.back().suspect = false;
            out.back().reasons = 0;
            continue;
        }
        out.push_back(r);
        out.back().ambiguous = out.back().suspect = false;
        out.back().reasons = 0;
    }
    for (int32_t& x : m.oldFrameRegion)
        if (x >= 0) {
            const int32_t newStart = m.regions[(size_t)x].newStart;
            for (size_t i = 0; i < out.size(); ++i)
                if (out[i].newStart <= newStart && newStart < out[i].newEnd)
                    x = (int32_t)i;
        }
    m.regions = out;
    return flagged;
}

bool HasWarning(const ConformMap& m, const std::string& w)
{
    for (const std::string& x : m.stats.warnings)
        if (x == w)
            return true;
    return false;
}

} // namespace

TEST(PictureMatcher, RefusesPairsItCannotCompare)
{
    const Fingerprint fp = CutFixture::SyntheticFingerprint(CutFixture::Cut{{Seg(1, 0, 120)}});
    {
        const ConformMap m = Match(WithRate(fp, 25, 1), WithRate(fp, 25 * 100000 + 4, 100000), Params{}, nullptr, {}, nullptr);
        EXPECT_EQ(m.status, ConformMap::Ok) << m.message;
    }
    {
        const ConformMap m = Match(WithRate(fp, 25, 1), WithRate(fp, 24, 1), Params{}, nullptr, {}, nullptr);
        EXPECT_EQ(m.status, ConformMap::FrameRateMismatch);
        EXPECT_EQ(m.message, "The new picture is 24.000 fps and the current one 25.000 fps");
        EXPECT_TRUE(m.regions.empty());
    }
    {
        const ConformMap m = Match(WithRate(fp, 25, 0), WithRate(fp, 25, 1), Params{}, nullptr, {}, nullptr);
        EXPECT_EQ(m.status, ConformMap::FrameRateMismatch);
    }
    struct Row {
        int32_t frames;
        bool tooShort;
    };
    for (const Row& row : {Row{47, true}, Row{48, false}}) {
        // Filled frames don't count as picture.
        Fingerprint shortFp = CutFixture::SyntheticFingerprint(CutFixture::Cut{{Seg(1, 0, row.frames + 5)}});
        for (int32_t f = 10; f < 15; ++f)
            shortFp.filled[(size_t)f] = 1;
        const ConformMap m = Match(fp, shortFp, Params{}, nullptr, {}, nullptr);
        EXPECT_EQ(m.status == ConformMap::TooShort, row.tooShort) << row.frames;
        if (row.tooShort)
            EXPECT_EQ(m.message, "The picture is too short to match");
    }
}

TEST(PictureMatcher, WarnsOfIrregularTimingPastOneFrameInAThousand)
{
    const Fingerprint fp = CutFixture::SyntheticFingerprint(CutFixture::Cut{{Seg(1, 0, 400)}});
    struct Row {
        int32_t irregular;
        bool warned;
    };
    for (const Row& row : {Row{0, false}, Row{1, true}}) {
        // 400 frames allow none; one irregular frame is too many.
        Fingerprint n = fp;
        n.irregularFrames = row.irregular;
        const ConformMap m = Match(fp, n, Params{}, nullptr, {}, nullptr);
        EXPECT_EQ(HasWarning(m, "irregular frame timing (variable frame rate?)"), row.warned) << row.irregular;
        EXPECT_EQ(m.stats.irregularFrames, row.irregular);
    }
}

TEST(PictureMatcher, AnIdenticalVersionIsOneCleanMatch)
{
    const CutFixture::Cut cut{{Seg(1, 0, 100), Seg(2, 0, 100), Seg(3, 0, 100)}};
    const ConformMap m = MatchCuts(cut, cut);
    ASSERT_EQ(m.status, ConformMap::Ok) << m.message;
    ASSERT_EQ(m.regions.size(), 1u) << CutFixture::Describe(m);
    const Region& r = m.regions[0];
    EXPECT_EQ(r.type, Region::Matched);
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(r.newStart, 0);
    EXPECT_EQ(r.newEnd, 300);
    EXPECT_FALSE(r.ambiguous);
    EXPECT_FALSE(r.suspect);
    EXPECT_EQ(r.reasons, 0);
    EXPECT_TRUE(m.removed.empty());
    EXPECT_TRUE(m.changePoints.empty());
    EXPECT_DOUBLE_EQ(m.stats.coverage, 1.0);
    EXPECT_EQ(m.stats.passes, 2);
    EXPECT_TRUE(m.Identity());
}

TEST(PictureMatcher, CutTableLaysOutTheExpectedMaps)
{
    struct Row {
        const char* what;
        CutFixture::Cut oldCut, newCut;
    };
    const std::vector<Row> rows = {
        {"reordered", {{Seg(1, 0, 100), Seg(2, 0, 100), Seg(3, 0, 100)}},
         {{Seg(1, 0, 100), Seg(3, 0, 100), Seg(2, 0, 100)}}},
        {"middle removed", {{Seg(1, 0, 100), Seg(2, 0, 100), Seg(3, 0, 100)}}, {{Seg(1, 0, 100), Seg(3, 0, 100)}}},
        {"head trimmed, tail extended", {{Seg(1, 0, 100), Seg(2, 0, 100)}}, {{Seg(1, 7, 100), Seg(2, 0, 107)}}},
    };
    for (const Row& row : rows) {
        ConformMap got = MatchCuts(row.oldCut, row.newCut);
        const ConformMap want = CutFixture::ExpectedMap(row.oldCut, row.newCut);
        ASSERT_EQ(got.status, ConformMap::Ok) << row.what << ": " << got.message;
        EXPECT_EQ(got.stats.passes, 2);
        for (int32_t f : JoinFlaggedPieces(got)) {
            bool nearEdit = false;
            for (const ChangePoint& c : want.changePoints)
                nearEdit = nearEdit || (f == c.newFrame - 1 || f == c.newFrame);
            EXPECT_TRUE(nearEdit) << row.what << ": frame " << f << " flagged away from the edits";
        }
        std::string why;
        EXPECT_TRUE(CutFixture::SameLayout(got, want, &why))
            << row.what << ": " << why << "\ngot:\n" << CutFixture::Describe(got) << "want:\n" << CutFixture::Describe(want);
        // Every tenth position maps where the descriptions say.
        for (int32_t o = 0; o < got.oldMovie.frames; o += 10) {
            const EventMapping a = MapEvent(got, o, o, o, Params{});
            const EventMapping b = MapEvent(want, o, o, o, Params{});
            EXPECT_EQ(a.outside, b.outside) << row.what << " old frame " << o;
            if (!a.outside && !b.outside)
                EXPECT_EQ(a.newFrame, b.newFrame) << row.what << " old frame " << o;
        }
    }
}

TEST(PictureMatcher, AnUnrelatedMovieIsNotANewVersion)
{
    const ConformMap m = MatchCuts(CutFixture::Cut{{Seg(1, 0, 200)}}, CutFixture::Cut{{Seg(7, 0, 200)}});
    EXPECT_EQ(m.status, ConformMap::NotANewVersion);
    EXPECT_EQ(m.message, "This doesn't look like a new version of the current picture");
}

TEST(PictureMatcher, CancelInTheSecondPassKeepsOnePass)
{
    const Fingerprint fp = CutFixture::SyntheticFingerprint(CutFixture::Cut{{Seg(1, 0, 300)}});
    std::atomic<bool> cancel{false};
    const ConformMap m = Match(fp, fp, Params{}, &cancel, [&](float x) {
        if (x > 0.5f)
            cancel.store(true);
    }, nullptr);
    EXPECT_EQ(m.status, ConformMap::Cancelled);
    EXPECT_EQ(m.stats.passes, 1);
}
