#include "conform/PictureMatcher.h"

#include "conform/MatchVerification.h"


#include "support/CutDescription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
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
// either side flagged as near the edit. A flagged piece that is not the
// primary use of its old picture is taken as the new picture it stands in:
// the path may carry an offset a frame past a cut that meets an old cut, or
// onto new frames that look like some old ones, and the flags are how the
// map says so. Returns the frames that were flagged.
std::vector<int32_t> JoinFlaggedPieces(ConformMap& m)
{
    std::vector<int32_t> flagged;
    std::vector<Region> joined;
    std::vector<int32_t> flaggedIn; // per joined region
    for (Region r : m.regions) {
        const int32_t n = (r.ambiguous || r.suspect) ? r.newEnd - r.newStart : 0;
        for (int32_t f = r.newStart; f < r.newStart + n; ++f)
            flagged.push_back(f);
        r.ambiguous = r.suspect = false;
        r.reasons = 0;
        if (!joined.empty() && joined.back().newEnd == r.newStart && joined.back().type == Region::Matched &&
            r.type == Region::Matched && joined.back().offset == r.offset && joined.back().primary == r.primary) {
            joined.back().newEnd = r.newEnd;
            joined.back().oldEnd = r.oldEnd;
            flaggedIn.back() += n;
            continue;
        }
        joined.push_back(r);
        flaggedIn.push_back(n);
    }
    std::vector<Region> out;
    bool dropped = false;
    for (size_t i = 0; i < joined.size(); ++i) {
        Region r = joined[i];
        if (r.type == Region::Matched && !r.primary && flaggedIn[i] == r.newEnd - r.newStart) {
            r.type = Region::New;
            r.oldStart = r.oldEnd = r.offset = 0;
            r.primary = true;
            dropped = true;
        }
        if (!out.empty() && out.back().newEnd == r.newStart && out.back().type == Region::New && r.type == Region::New) {
            out.back().newEnd = r.newEnd;
            continue;
        }
        out.push_back(r);
    }
    for (int32_t& x : m.oldFrameRegion)
        if (x >= 0) {
            const int32_t newStart = m.regions[(size_t)x].newStart;
            for (size_t i = 0; i < out.size(); ++i)
                if (out[i].newStart <= newStart && newStart < out[i].newEnd)
                    x = (int32_t)i;
        }
    m.regions = out;
    if (dropped) {
        std::vector<int32_t> uses(m.oldFrameReused.size(), 0);
        for (const Region& r : m.regions)
            if (r.type == Region::Matched)
                for (int32_t o = std::max(0, r.oldStart); o < std::min(r.oldEnd, (int32_t)uses.size()); ++o)
                    ++uses[(size_t)o];
        for (size_t o = 0; o < uses.size(); ++o)
            m.oldFrameReused[o] = uses[o] >= 2;
        std::vector<ChangePoint> points;
        for (size_t i = 1; i < m.regions.size(); ++i) {
            const Region& a = m.regions[i - 1];
            const Region& b = m.regions[i];
            if (a.type == Region::New || b.type == Region::New || a.type == Region::ReplacedRetimed ||
                b.type == Region::ReplacedRetimed || b.oldStart != a.oldEnd)
                points.push_back({b.newStart, false, 0, 0});
        }
        for (const ChangePoint& c : m.changePoints)
            if (c.removed)
                points.push_back(c);
        std::stable_sort(points.begin(), points.end(), [](const ChangePoint& a, const ChangePoint& b) {
            return a.newFrame != b.newFrame ? a.newFrame < b.newFrame : (!a.removed && b.removed);
        });
        m.changePoints = points;
    }
    return flagged;
}

// The cut table: pairs of cut descriptions whose expected maps come from the
// descriptions alone. Shots are 100 frames unless a row needs otherwise.
struct CutRow {
    std::string what;
    CutFixture::Cut oldCut, newCut;
    // Where the descriptions' exact frame identity cannot say what the
    // picture shows (a retimed shot repeats or skips frames), the row states
    // its regions itself; nothing removed then.
    std::vector<Region> regions = {};
};

Region Want(int32_t type, int32_t newStart, int32_t newEnd, int32_t oldStart, int32_t oldEnd)
{
    Region r;
    r.type = type;
    r.newStart = newStart, r.newEnd = newEnd;
    r.oldStart = oldStart, r.oldEnd = oldEnd;
    r.offset = type == Region::Matched ? newStart - oldStart : 0;
    return r;
}

// The map a row's stated regions make: every old frame used once, edits
// where the picture jumps.
ConformMap StatedMap(const CutRow& row)
{
    ConformMap m = CutFixture::ExpectedMap(row.oldCut, row.newCut);
    m.regions = row.regions;
    m.removed.clear();
    m.changePoints.clear();
    m.oldFrameRegion.assign((size_t)m.oldMovie.frames, -1);
    m.oldFrameReused.assign((size_t)m.oldMovie.frames, 0);
    for (size_t i = 0; i < m.regions.size(); ++i) {
        const Region& r = m.regions[i];
        for (int32_t o = r.oldStart; o < r.oldEnd; ++o)
            m.oldFrameRegion[(size_t)o] = (int32_t)i;
        if (i > 0 && (r.type != Region::Matched || m.regions[i - 1].type != Region::Matched ||
                      r.oldStart != m.regions[i - 1].oldEnd))
            m.changePoints.push_back({r.newStart, false, 0, 0});
    }
    return m;
}

std::vector<CutRow> CutTable()
{
    using CutFixture::Retime;
    const CutFixture::Cut abc{{Seg(1, 0, 100), Seg(2, 0, 100), Seg(3, 0, 100)}};
    std::vector<CutRow> rows = {
        {"identical", abc, abc},
        {"reordered", abc, {{Seg(1, 0, 100), Seg(3, 0, 100), Seg(2, 0, 100)}}},
        {"middle removed", abc, {{Seg(1, 0, 100), Seg(3, 0, 100)}}},
        {"shot inserted", abc, {{Seg(1, 0, 100), Seg(9, 0, 60), Seg(2, 0, 100), Seg(3, 0, 100)}}},
    };
    for (int32_t k : {1, 2, 7, 24})
        rows.push_back({"head trimmed, tail extended by " + std::to_string(k), {{Seg(1, 0, 100), Seg(2, 0, 100)}},
                        {{Seg(1, k, 100), Seg(2, 0, 100 + k)}}});
    rows.push_back({"5 s replaced", {{Seg(1, 0, 400)}}, {{Seg(1, 0, 100), Seg(8, 0, 120), Seg(1, 220, 400)}}});
    rows.push_back({"12 s replaced", {{Seg(1, 0, 600)}}, {{Seg(1, 0, 100), Seg(8, 0, 288), Seg(1, 388, 600)}}});
    // The slowed shot moves fast enough that frames two apart differ
    // (the old cut plays every other frame of its source); a slow one would
    // match in steps of a few frames at a time, each flagged.
    // New frames 100 and 101 still show old 100 and 101 (the same source
    // frame, then the next one), as 299 shows old 199.
    rows.push_back({"middle shot at half speed",
                    {{Seg(1, 0, 100), Retime(4, 0, 200, 100), Seg(3, 0, 100)}},
                    {{Seg(1, 0, 100), Seg(4, 0, 200), Seg(3, 0, 100)}},
                    {Want(Region::Matched, 0, 102, 0, 102), Want(Region::ReplacedRetimed, 102, 299, 102, 199),
                     Want(Region::Matched, 299, 400, 199, 300)}});
    rows.push_back({"one shot used twice", {{Seg(1, 0, 100), Seg(2, 0, 100)}},
                    {{Seg(2, 0, 100), Seg(1, 0, 100), Seg(1, 20, 80)}}});
    return rows;
}

// Compares a map with the one the row's descriptions promise: the layout,
// flags only next to an edit (within `nearEdit` frames: on a slow shot the
// walk from an edit takes a few frames to build its lead), and every tenth
// old frame mapped where the descriptions say.
void CheckAgainstDescriptions(const CutRow& row, ConformMap got, int32_t nearEdit = 8)
{
    const ConformMap want = row.regions.empty() ? CutFixture::ExpectedMap(row.oldCut, row.newCut) : StatedMap(row);
    for (int32_t f : JoinFlaggedPieces(got)) {
        bool near = false;
        for (const ChangePoint& c : want.changePoints)
            near = near || (f >= c.newFrame - nearEdit && f < c.newFrame + nearEdit);
        EXPECT_TRUE(near) << row.what << ": frame " << f << " flagged away from the edits";
    }
    std::string why;
    EXPECT_TRUE(CutFixture::SameLayout(got, want, &why))
        << row.what << ": " << why << "\ngot:\n" << CutFixture::Describe(got) << "want:\n" << CutFixture::Describe(want);
    for (int32_t o = 0; o < got.oldMovie.frames; o += 10) {
        const EventMapping a = MapEvent(got, o, o, o, Params{});
        const EventMapping b = MapEvent(want, o, o, o, Params{});
        EXPECT_EQ(a.outside, b.outside) << row.what << " old frame " << o;
        if (!a.outside && !b.outside) {
            EXPECT_EQ(a.newFrame, b.newFrame) << row.what << " old frame " << o;
        }
    }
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
        if (row.tooShort) {
            EXPECT_EQ(m.message, "The picture is too short to match");
        }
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
    for (const CutRow& row : CutTable()) {
        ConformMap got = MatchCuts(row.oldCut, row.newCut);
        ASSERT_EQ(got.status, ConformMap::Ok) << row.what << ": " << got.message;
        EXPECT_EQ(got.stats.passes, 2) << row.what;
        CheckAgainstDescriptions(row, got);
    }
}

TEST(PictureMatcher, CutTableHoldsOnRealMovies)
{
    // The table's first eight rows encoded separately, so their compression
    // noise differs, the new cut letterboxed with a burnt-in timecode band.
    const std::vector<CutRow> rows = CutTable();
    CutFixture::MovieOptions plain;
    CutFixture::MovieOptions framed;
    framed.letterbox = 16;
    framed.band = CutFixture::MovieOptions::TimecodeText;
    for (size_t i = 0; i < 8 && i < rows.size(); ++i) {
        const CutRow& row = rows[i];
        const std::string oldPath = CutFixture::Movie(row.oldCut, plain);
        std::string newPath = CutFixture::Movie(row.newCut, framed);
        if (newPath.empty() && framed.band == CutFixture::MovieOptions::TimecodeText) {
            // No font for drawtext: the band shows testsrc2's counter instead.
            framed.band = CutFixture::MovieOptions::CounterStrip;
            newPath = CutFixture::Movie(row.newCut, framed);
        }
        if (oldPath.empty() || newPath.empty())
            GTEST_SKIP() << "ffmpeg could not make the movies";
        Fingerprint oldFp, newFp;
        std::string error;
        ASSERT_TRUE(PictureFingerprint::FingerprintVideo(oldPath, oldFp, nullptr, {}, error)) << error;
        ASSERT_TRUE(PictureFingerprint::FingerprintVideo(newPath, newFp, nullptr, {}, error)) << error;
        ASSERT_EQ(oldFp.Frames(), CutFixture::CutFrames(row.oldCut)) << row.what;
        ASSERT_EQ(newFp.Frames(), CutFixture::CutFrames(row.newCut)) << row.what;
        const ConformMap m = Match(oldFp, newFp, Params{}, nullptr, {}, nullptr);
        ASSERT_EQ(m.status, ConformMap::Ok) << row.what << ": " << m.message;
        EXPECT_LT(m.stats.maskPixels, kThumbBytes) << row.what;
        CheckAgainstDescriptions(row, m);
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

TEST(PictureMatcher, CoverageDecidesRefusalAndWarning)
{
    // Of 200 new frames, the first k show the old shot and the rest a shot
    // the old movie never had.
    struct Row {
        int32_t kept;
        bool refused, warned;
    };
    for (const Row& row : {Row{48, true, false}, Row{50, false, true}, Row{118, false, true}, Row{120, false, false}}) {
        const ConformMap m =
            MatchCuts(CutFixture::Cut{{Seg(1, 0, 300)}}, CutFixture::Cut{{Seg(1, 0, row.kept), Seg(9, 0, 200 - row.kept)}});
        EXPECT_NEAR(m.stats.coverage, row.kept / 200.0, 1e-9) << row.kept;
        EXPECT_EQ(m.status == ConformMap::NotANewVersion, row.refused) << row.kept;
        EXPECT_EQ(HasWarning(m, "Large changes - check carefully"), row.warned) << row.kept;
    }
}

TEST(PictureMatcher, AShotUsedTwiceHasOnePrimaryUse)
{
    const CutFixture::Cut oldCut{{Seg(1, 0, 100), Seg(2, 0, 100)}};
    const CutFixture::Cut newCut{{Seg(2, 0, 100), Seg(1, 0, 100), Seg(1, 20, 80)}};
    ConformMap m = MatchCuts(oldCut, newCut);
    ASSERT_EQ(m.status, ConformMap::Ok) << m.message;
    JoinFlaggedPieces(m);
    ASSERT_EQ(m.regions.size(), 3u) << CutFixture::Describe(m);
    EXPECT_EQ(m.regions[1].offset, 100);
    EXPECT_TRUE(m.regions[1].primary);
    EXPECT_EQ(m.regions[2].offset, 180);
    EXPECT_FALSE(m.regions[2].primary);
    for (int32_t o = 0; o < 200; ++o)
        EXPECT_EQ(m.oldFrameReused[(size_t)o], (o >= 20 && o < 80) ? 1 : 0) << o;
    EXPECT_TRUE(m.removed.empty());
}

TEST(PictureMatcher, LetterboxBarsLeaveTheMaskAndBandRowsMoveIn)
{
    struct Row {
        int32_t barRows;
        int32_t pixels;
    };
    // No bars: the outer two rows each side are bands. Two-row bars: the
    // bands move in to rows 2-3 and 14-15. Three-row bars: bands would leave
    // 256 pixels, so they stay in.
    for (const Row& row : {Row{0, 448}, Row{2, 320}, Row{3, 384}}) {
        Fingerprint fp = CutFixture::SyntheticFingerprint(CutFixture::Cut{{Seg(1, 0, 60)}});
        for (int32_t f = 0; f < fp.Frames(); ++f)
            for (int y = 0; y < row.barRows; ++y)
                for (int x = 0; x < kThumbWidth; ++x) {
                    fp.thumbs[(size_t)f * kThumbBytes + (size_t)(y * kThumbWidth + x)] = 0;
                    fp.thumbs[(size_t)f * kThumbBytes + (size_t)((kThumbHeight - 1 - y) * kThumbWidth + x)] = 0;
                }
        const Fingerprint plain = CutFixture::SyntheticFingerprint(CutFixture::Cut{{Seg(1, 0, 60)}});
        const std::vector<uint8_t> mask = detail::MatchMask(plain, fp, Params{}, nullptr);
        int32_t on = 0;
        for (uint8_t b : mask)
            on += b;
        EXPECT_EQ(on, row.pixels) << row.barRows;
        for (int x = 0; x < kThumbWidth; ++x)
            EXPECT_EQ(mask[(size_t)x], 0) << row.barRows;
    }
}

TEST(PictureMatcher, MapsAreTheSameAtAnyThreadCount)
{
    const CutFixture::Cut oldCut{{Seg(1, 0, 100), Seg(2, 0, 100), Seg(3, 0, 100)}};
    const CutFixture::Cut newCut{{Seg(1, 0, 100), Seg(3, 0, 100), Seg(4, 0, 40), Seg(2, 0, 100)}};
    const Fingerprint oldFp = CutFixture::SyntheticFingerprint(oldCut, "old.mov");
    const Fingerprint newFp = CutFixture::SyntheticFingerprint(newCut, "new.mov");
    Params one;
    one.threads = 1;
    const ConformMap a = Match(oldFp, newFp, one, nullptr, {}, nullptr);
    for (int threads : {2, 8}) {
        Params p;
        p.threads = threads;
        const ConformMap b = Match(oldFp, newFp, p, nullptr, {}, nullptr);
        std::string why;
        EXPECT_TRUE(CutFixture::SameLayout(a, b, &why)) << threads << ": " << why;
        ASSERT_EQ(a.regions.size(), b.regions.size());
        for (size_t i = 0; i < a.regions.size(); ++i) {
            EXPECT_EQ(a.regions[i].reasons, b.regions[i].reasons);
            EXPECT_EQ(a.regions[i].strongFrames, b.regions[i].strongFrames);
            EXPECT_EQ(a.regions[i].meanNcc, b.regions[i].meanNcc);
        }
        EXPECT_EQ(a.stats.coverage, b.stats.coverage);
        EXPECT_EQ(a.stats.maskPixels, b.stats.maskPixels);
    }
}

TEST(PictureMatcher, ReplacedPictureOfTheSameTimingIsLargeOnlyPastTenSeconds)
{
    struct Row {
        const char* what;
        CutFixture::Cut oldCut, newCut;
        int32_t type;
        int32_t newStart, newEnd, oldStart, oldEnd;
        bool large;
    };
    const std::vector<Row> rows = {
        {"5 s replaced", {{Seg(1, 0, 400)}}, {{Seg(1, 0, 100), Seg(8, 0, 120), Seg(1, 220, 400)}},
         Region::ReplacedSameTiming, 100, 220, 100, 220, false},
        {"12 s replaced", {{Seg(1, 0, 600)}}, {{Seg(1, 0, 100), Seg(8, 0, 288), Seg(1, 388, 600)}},
         Region::ReplacedSameTiming, 100, 388, 100, 388, true},
    };
    for (const Row& row : rows) {
        ConformMap m = MatchCuts(row.oldCut, row.newCut);
        ASSERT_EQ(m.status, ConformMap::Ok) << row.what << ": " << m.message;
        JoinFlaggedPieces(m);
        ASSERT_EQ(m.regions.size(), 3u) << row.what << "\n" << CutFixture::Describe(m);
        const Region& g = m.regions[1];
        EXPECT_EQ(g.type, row.type) << row.what;
        EXPECT_EQ(g.newStart, row.newStart) << row.what;
        EXPECT_EQ(g.newEnd, row.newEnd) << row.what;
        EXPECT_EQ(g.oldStart, row.oldStart) << row.what;
        EXPECT_EQ(g.oldEnd, row.oldEnd) << row.what;
        EXPECT_EQ(g.large, row.large) << row.what;
        EXPECT_TRUE(m.removed.empty()) << row.what;
        for (int32_t o = row.oldStart; o < row.oldEnd; ++o)
            EXPECT_EQ(m.oldFrameRegion[(size_t)o], 1) << row.what << " old " << o;
    }
}

TEST(PictureMatcher, ARegradeInGainAndGammaStaysOneCleanMatch)
{
    const CutFixture::Cut cut{{Seg(1, 0, 100), Seg(2, 0, 100), Seg(3, 0, 100), Seg(4, 0, 100), Seg(5, 0, 100)}};
    const Fingerprint oldFp = CutFixture::SyntheticFingerprint(cut, "old.mov");
    {
        Fingerprint graded = oldFp;
        for (uint8_t& v : graded.thumbs)
            v = (uint8_t)std::min(255.0, 1.1 * 255.0 * std::pow(v / 255.0, 0.8));
        const ConformMap m = Match(oldFp, graded, Params{}, nullptr, {}, nullptr);
        ASSERT_EQ(m.status, ConformMap::Ok) << m.message;
        ASSERT_EQ(m.regions.size(), 1u) << CutFixture::Describe(m);
        EXPECT_EQ(m.regions[0].offset, 0);
        EXPECT_FALSE(m.regions[0].suspect);
        EXPECT_FALSE(m.regions[0].ambiguous);
    }
}

TEST(PictureMatcher, ALogoOverOneShotMakesThatShotAloneSuspect)
{
    // The logo's shot moves in the new cut, so its stretch is a region of
    // its own that the mask refinement does not learn the logo from; a flat
    // patch of the shot's mean luma over a sixth of the picture keeps it
    // matched while its motion no longer quite correlates.
    const CutFixture::Cut oldCut{{Seg(1, 0, 100), Seg(2, 0, 100), Seg(3, 0, 100), Seg(4, 0, 100), Seg(5, 0, 100)}};
    const CutFixture::Cut newCut{{Seg(1, 0, 100), Seg(3, 0, 100), Seg(2, 0, 100), Seg(4, 0, 100), Seg(5, 0, 100)}};
    const Fingerprint oldFp = CutFixture::SyntheticFingerprint(oldCut, "old.mov");
    struct Row {
        int w, h;
    };
    for (const Row& row : {Row{14, 10}, Row{16, 10}}) {
        Fingerprint newFp = CutFixture::SyntheticFingerprint(newCut, "new.mov");
        double mean = 0.0;
        for (int32_t f = 100; f < 200; ++f)
            for (int p = 0; p < kThumbBytes; ++p)
                mean += newFp.thumbs[(size_t)f * kThumbBytes + (size_t)p];
        mean /= 100.0 * kThumbBytes;
        for (int32_t f = 100; f < 200; ++f)
            for (int y = 3; y < 3 + row.h; ++y)
                for (int x = 30 - row.w; x < 30; ++x)
                    newFp.thumbs[(size_t)f * kThumbBytes + (size_t)(y * kThumbWidth + x)] = (uint8_t)mean;
        const ConformMap m = Match(oldFp, newFp, Params{}, nullptr, {}, nullptr);
        ASSERT_EQ(m.status, ConformMap::Ok) << m.message;
        std::vector<uint8_t> suspect((size_t)m.newMovie.frames, 0), reasons((size_t)m.newMovie.frames, 0);
        for (const Region& r : m.regions)
            for (int32_t f = r.newStart; f < r.newEnd; ++f) {
                suspect[(size_t)f] = r.suspect;
                reasons[(size_t)f] = r.reasons;
            }
        for (int32_t f = 0; f < m.newMovie.frames; ++f) {
            const bool logo = f >= 100 && f < 200;
            EXPECT_EQ(suspect[(size_t)f] != 0, logo) << row.w << "x" << row.h << " frame " << f;
            if (logo) {
                EXPECT_NE(reasons[(size_t)f] & (CoherentDifference | ResidualHigh), 0) << row.w << "x" << row.h << " frame " << f;
            }
        }
        // The shot still lands where it was moved to.
        const EventMapping e = MapEvent(m, 150, 150, 150, Params{});
        EXPECT_FALSE(e.outside);
        EXPECT_EQ(e.newFrame, 250.0) << row.w << "x" << row.h;
    }
}

TEST(PictureMatcher, ANearStillShotTrimmedAtItsEdgesIsOffsetAmbiguous)
{
    // Shot 6 hardly changes: every frame is its first with a grain of noise
    // of its own. Trimmed at both ends, its cuts no longer meet old cuts, so
    // nothing pins its offset.
    const CutFixture::Cut oldCut{{Seg(1, 0, 100), Seg(6, 0, 100), Seg(3, 0, 100)}};
    const CutFixture::Cut newCut{{Seg(1, 0, 100), Seg(6, 10, 90), Seg(3, 0, 100)}};
    const auto still = [](const CutFixture::Cut& cut, const char* file) {
        Fingerprint fp = CutFixture::SyntheticFingerprint(cut, file);
        const std::vector<CutFixture::FrameSource> sources = CutFixture::CutSources(cut);
        uint8_t first[kThumbBytes];
        CutFixture::ShotThumb(6, 0, first);
        for (size_t i = 0; i < sources.size(); ++i) {
            if (sources[i].shot != 6)
                continue;
            uint8_t* t = fp.thumbs.data() + i * kThumbBytes;
            for (int p = 0; p < kThumbBytes; ++p)
                t[p] = (uint8_t)(first[p] + ((sources[i].frame * 7 + p * 13) % 3) - 1);
        }
        fp.contentId = ContentId(fp);
        return fp;
    };
    const ConformMap m = Match(still(oldCut, "old.mov"), still(newCut, "new.mov"), Params{}, nullptr, {}, nullptr);
    ASSERT_EQ(m.status, ConformMap::Ok) << m.message;
    int32_t stillAmbiguous = 0;
    for (const Region& r : m.regions) {
        if (r.newEnd <= 100 - 8 || r.newStart >= 180 + 8) {
            EXPECT_FALSE(r.ambiguous || r.suspect) << CutFixture::Describe(m);
            continue;
        }
        for (int32_t f = std::max(r.newStart, 100); f < std::min(r.newEnd, 180); ++f)
            stillAmbiguous += r.ambiguous && (r.reasons & OffsetAmbiguous) ? 1 : 0;
    }
    EXPECT_EQ(stillAmbiguous, 80) << CutFixture::Describe(m);
    // The shots either side still map exactly.
    for (int32_t o : {0, 50, 90, 200, 250, 299}) {
        const EventMapping e = MapEvent(m, o, o, o, Params{});
        EXPECT_FALSE(e.outside) << o;
        EXPECT_EQ(e.newFrame, o < 100 ? o : o - 20) << o;
    }
}
