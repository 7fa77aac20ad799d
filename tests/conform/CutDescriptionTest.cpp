/*
 * Tests the fixture that describes a cut as a list of shot segments and turns it into synthetic
 * fingerprints, an expected conform map, EDL text, ffmpeg arguments or a movie. One old cut and a
 * table of edited ones serve the map tests: the map worked out from the descriptions is compared
 * with the one found from the fingerprints, then with regions worked out by hand. The text forms
 * are compared with literal strings. The last test makes movies and fingerprints them, and is
 * skipped when no movie comes out.
 */
#include "tests/conform/support/CutDescription.h"

#include "conform/PictureFingerprint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace CutFixture;
using PictureConform::ConformMap;
using PictureConform::Region;

namespace {

// Old picture: five shots, 500 frames.
Cut CutOld()
{
    Cut c;
    // Seg takes a shot and a half-open source range. Shots 0 to 4, called A to E below, start at
    // old frames 0, 100, 200, 300 and 380, and the frame numbers in the map tests rest on these
    // starts.
    c.segments = {Seg(0, 0, 100), Seg(1, 0, 100), Seg(2, 0, 100), Seg(3, 0, 80), Seg(4, 0, 120)};
    return c;
}

struct CutCase {
    const char* what;
    Cut next;
};

// ExpectedMapsLayOutEachEdit picks these cases by index, so their order matters and a new one
// belongs at the end.
std::vector<CutCase> CutCases()
{
    std::vector<CutCase> cases;
    cases.push_back({"unchanged", CutOld()});
    Cut moved;
    moved.segments = {Seg(0, 0, 100), Seg(2, 0, 100), Seg(1, 0, 100), Seg(3, 0, 80), Seg(4, 0, 120)};
    cases.push_back({"B and C swapped", moved});
    Cut trimmed;
    trimmed.segments = {Seg(0, 0, 100), Seg(1, 20, 100), Seg(3, 0, 80), Seg(4, 0, 100)};
    cases.push_back({"head of B trimmed, C deleted, tail of E trimmed", trimmed});
    Cut inserted;
    // Shot 8 has C's length and stands between C's old neighbours, which makes it a replacement.
    // Shot 7 stands between A and B, where the old cut had nothing, which makes it an insert.
    inserted.segments = {Seg(0, 0, 100), Seg(7, 0, 40), Seg(1, 0, 100), Seg(8, 0, 100), Seg(3, 0, 80),
                         Seg(4, 0, 120)};
    cases.push_back({"new shot inserted, C replaced by another take", inserted});
    Cut retimed;
    // 98 source frames in 49 is double speed. The dissolve adds no frames, so the cut runs 100 +
    // 49 + 100 + 50 + 80 + 120 = 499.
    retimed.segments = {Seg(0, 0, 100), Retime(1, 2, 100, 49), Seg(2, 0, 100), Seg(0, 0, 50), Seg(3, 0, 80),
                        Dissolve(4, 0, 120, 12)};
    cases.push_back({"B twice as fast, A reused, dissolve into E", retimed});
    return cases;
}

} // namespace

TEST(CutDescription, SyntheticFramesAreDistinctAndDetailed)
{
    std::vector<std::vector<uint8_t>> seen;
    uint8_t t[PictureConform::kThumbBytes];
    // The nine shots cover the numbers used in the cases above. Each thumbnail is compared with
    // all earlier ones, because two equal ones would leave it open which old frame a new frame
    // came from.
    for (int shot = 0; shot < 9; ++shot)
        for (int f = 0; f < 40; f += 3) {
            ShotThumb(shot, f, t);
            double mean = 0, var = 0;
            for (uint8_t v : t)
                mean += v;
            mean /= PictureConform::kThumbBytes;
            for (uint8_t v : t)
                var += (v - mean) * (v - mean);
            EXPECT_GT(var / PictureConform::kThumbBytes, 9.0 * 9.0) << shot << " " << f;
            for (const std::vector<uint8_t>& s : seen)
                ASSERT_NE(std::memcmp(s.data(), t, sizeof t), 0) << shot << " " << f;
            seen.emplace_back(t, t + sizeof t);
        }
    // Neighbouring frames of one shot differ, but only a little (motion, not cuts).
    uint8_t a[PictureConform::kThumbBytes], b[PictureConform::kThumbBytes];
    ShotThumb(3, 10, a);
    ShotThumb(3, 11, b);
    double diff = 0;
    for (int i = 0; i < PictureConform::kThumbBytes; ++i)
        diff += std::abs(a[i] - b[i]);
    EXPECT_GT(diff, 0.0);
    EXPECT_LT(diff / PictureConform::kThumbBytes, 12.0);
}

TEST(CutDescription, SyntheticFingerprintsMatchTheExpectedMap)
{
    const Cut old = CutOld();
    const PictureConform::Fingerprint oldFp = SyntheticFingerprint(old, "old.mov");
    ASSERT_EQ(oldFp.Frames(), 500);
    EXPECT_EQ(oldFp.startTimecode, "01:00:00:00");
    for (const CutCase& c : CutCases()) {
        SCOPED_TRACE(c.what);
        const PictureConform::Fingerprint newFp = SyntheticFingerprint(c.next, "new.mov");
        ASSERT_EQ(newFp.Frames(), CutFrames(c.next));
        // ExpectedMap is given only the descriptions and ExactMatch only the fingerprints, so a
        // slip in just one of them shows up as a different layout.
        const ConformMap expected = ExpectedMap(old, c.next);
        const ConformMap exact = ExactMatch(oldFp, newFp);
        std::string why;
        EXPECT_TRUE(SameLayout(expected, exact, &why)) << why;
        EXPECT_EQ(expected.status, ConformMap::Ok);
        EXPECT_EQ(exact.newMovie.file, "new.mov");
    }
}

TEST(CutDescription, ExpectedMapsLayOutEachEdit)
{
    const Cut old = CutOld();
    const std::vector<CutCase> cases = CutCases();

    ConformMap m = ExpectedMap(old, cases[0].next);
    ASSERT_EQ(m.regions.size(), 1u);
    EXPECT_TRUE(m.Identity());
    EXPECT_TRUE(m.changePoints.empty());
    EXPECT_DOUBLE_EQ(m.stats.coverage, 1.0);

    // Swapped: A, C (-100), B (+100), then D and E as one run; nothing removed.
    m = ExpectedMap(old, cases[1].next);
    ASSERT_EQ(m.regions.size(), 4u) << Describe(m);
    // An offset is new frame minus old frame: C moved from 200 to 100, B from 100 to 200. A and
    // the run of D and E share offset 0 but stay separate regions because they don't touch.
    EXPECT_EQ(m.regions[1].offset, -100);
    EXPECT_EQ(m.regions[2].offset, 100);
    EXPECT_EQ(m.regions[3].newStart, 300);
    EXPECT_EQ(m.regions[3].newEnd, 500);
    EXPECT_TRUE(m.removed.empty());
    ASSERT_EQ(m.changePoints.size(), 3u);
    EXPECT_EQ(m.changePoints[0].newFrame, 100);
    EXPECT_EQ(m.changePoints[2].newFrame, 300);
    EXPECT_FALSE(m.Identity());

    // Trimmed and deleted: three removed ranges, each a removal where it was.
    m = ExpectedMap(old, cases[2].next);
    ASSERT_EQ(m.removed.size(), 3u) << Describe(m);
    EXPECT_EQ(m.removed[0].oldStart, 100);
    EXPECT_EQ(m.removed[0].oldEnd, 120);
    EXPECT_EQ(m.removed[1].oldStart, 200);
    EXPECT_EQ(m.removed[1].oldEnd, 300);
    EXPECT_EQ(m.removed[2].oldStart, 480);
    EXPECT_EQ(m.removed[2].oldEnd, 500);
    int removals = 0;
    for (const PictureConform::ChangePoint& c : m.changePoints)
        removals += c.removed;
    EXPECT_EQ(removals, 3);
    // Old frame 110 lies in the trimmed head of B, 100 to 120, so it belongs to no region, and an
    // event there is reported against removed[0].
    EXPECT_EQ(m.oldFrameRegion[110], -1);
    EXPECT_EQ(PictureConform::MapEvent(m, 110, 105, 115, PictureConform::Params()).removedIndex, 0);

    // Inserted and replaced: a new region, and C's place replaced with the same timing.
    m = ExpectedMap(old, cases[3].next);
    ASSERT_EQ(m.regions.size(), 5u) << Describe(m);
    EXPECT_EQ(m.regions[1].type, Region::New);
    EXPECT_EQ(m.regions[1].newStart, 100);
    EXPECT_EQ(m.regions[1].newEnd, 140);
    EXPECT_EQ(m.regions[3].type, Region::ReplacedSameTiming);
    EXPECT_EQ(m.regions[3].oldStart, 200);
    EXPECT_EQ(m.regions[3].offset, 40);
    EXPECT_FALSE(m.regions[3].large) << "100 frames is not over ten seconds";
    EXPECT_TRUE(m.removed.empty());

    // Retimed B, A used twice, a dissolve.
    m = ExpectedMap(old, cases[4].next);
    // The regions start at new frames 0, 100, 149, 249, 299, 379 and 391. D and the rest of E
    // share offset -1, but the dissolve between them keeps them apart.
    ASSERT_EQ(m.regions.size(), 7u) << Describe(m);
    EXPECT_EQ(m.regions[1].type, Region::ReplacedRetimed);
    EXPECT_EQ(m.regions[1].oldStart, 100);
    EXPECT_EQ(m.regions[1].oldEnd, 200);
    EXPECT_EQ(m.regions[3].type, Region::Matched);
    EXPECT_FALSE(m.regions[3].primary) << "the second use of A";
    // The second use takes only A's first 50 frames, so frame 10 is used twice and frame 60 once.
    EXPECT_EQ(m.oldFrameReused[10], 1);
    EXPECT_EQ(m.oldFrameReused[60], 0);
    EXPECT_EQ(m.regions[5].type, Region::ReplacedSameTiming) << "the dissolve hides E's first frames";
    EXPECT_EQ(m.regions[5].newEnd - m.regions[5].newStart, 12);
}

TEST(CutDescription, EdlText)
{
    Cut c;
    c.segments = {Seg(0, 10, 58), Retime(1, 0, 48, 24), Dissolve(2, 5, 53, 12)};
    c.segments[0].clipName = "Opening.mov";
    const std::string edl = EdlText(c);
    // The retimed event lists a source range as long as its record range, 24 frames, and leaves
    // the speed to the M2 line: 48 source frames in one second give 048.0. The dissolve opens with
    // a zero-length cut on the outgoing reel at 11:00:02:00, where shot 1 stopped after those 48
    // frames.
    const std::string want =
        "TITLE: TARNWELL TEST CUT\n"
        "FCM: NON-DROP FRAME\n"
        "\n"
        "001  A001     V     C        10:00:00:10 10:00:02:10 01:00:00:00 01:00:02:00\n"
        "* FROM CLIP NAME: Opening.mov\n"
        "\n"
        "002  A002     V     C        11:00:00:00 11:00:01:00 01:00:02:00 01:00:03:00\n"
        "M2   A002       048.0                11:00:00:00\n"
        "* FROM CLIP NAME: Shot 2.mov\n"
        "\n"
        "003  A002     V     C        11:00:02:00 11:00:02:00 01:00:03:00 01:00:03:00\n"
        "003  A003     V     D    012 12:00:00:05 12:00:02:05 01:00:03:00 01:00:05:00\n"
        "* FROM CLIP NAME: Shot 2.mov\n"
        "* TO CLIP NAME: Shot 3.mov\n"
        "\n";
    EXPECT_EQ(edl, want);

    EdlOptions plain;
    plain.fcm = false;
    plain.transitions = false;
    plain.speedLines = false;
    plain.clipNames = false;
    plain.crlf = true;
    const std::string bare = EdlText(c, plain);
    EXPECT_EQ(bare.find("FCM"), std::string::npos);
    EXPECT_EQ(bare.find("M2"), std::string::npos);
    EXPECT_EQ(bare.find("*"), std::string::npos);
    EXPECT_EQ(bare.find(" D "), std::string::npos);
    // With transitions off, the first line numbered 003 has to be the incoming A003 as a plain
    // cut, so the zero-length A002 line must be gone too.
    EXPECT_EQ(bare.find("\r\n003  A003     V     C        12:00:00:05"), bare.find("\r\n003"));
    for (size_t i = 0; i < bare.size(); ++i) {
        if (bare[i] == '\n') {
            EXPECT_EQ(bare[i - 1], '\r');
        }
    }

    // Long reel names, at most 32 characters.
    EdlOptions longReels;
    longReels.reelLength = 40;
    EXPECT_EQ(ReelName(4, longReels).size(), 32u);
    longReels.reelLength = 20;
    EXPECT_EQ(ReelName(4, longReels), "SHOT_005_CAMERA_A_RO");
    EXPECT_NE(EdlText(c, longReels).find("001  SHOT_001_CAMERA_A_RO V     C"), std::string::npos);

    // 29.97 drop frame: drop labels from one hour.
    Cut df;
    df.fps = {30000, 1001};
    df.dropFrame = true;
    // 1800 frames reach the first minute mark, where drop-frame counting skips labels ;00 and ;01,
    // so the event ends at 10:01:00;02.
    df.segments = {Seg(0, 0, 1800)};
    const std::string dfEdl = EdlText(df);
    EXPECT_NE(dfEdl.find("FCM: DROP FRAME"), std::string::npos);
    EXPECT_NE(dfEdl.find("10:00:00;00 10:01:00;02 01:00:00;00 01:01:00;02"), std::string::npos) << dfEdl;
}

TEST(CutDescription, MovieArgsCutWithTrimAndConcat)
{
    Cut c;
    c.segments = {Seg(0, 10, 58), Retime(1, 0, 48, 24), Dissolve(2, 5, 53, 12), Seg(7, 0, 30)};
    const std::string args = MovieArgs(c);
    EXPECT_NE(args.find("mandelbrot=s=256x144:r=24"), std::string::npos);
    EXPECT_NE(args.find("life=s=256x144:r=24:seed=1001"), std::string::npos);
    EXPECT_NE(args.find("cellauto=s=256x144:r=24:rule=110:random_seed=2002"), std::string::npos);
    EXPECT_NE(args.find("testsrc2=s=256x144:r=24,hue=h=100"), std::string::npos);
    EXPECT_NE(args.find("trim=start_frame=10:end_frame=58"), std::string::npos);
    EXPECT_NE(args.find("blend=all_expr="), std::string::npos);
    // Four segments give five pieces to join: the dissolve needs a blended stretch as well as a
    // plain one.
    EXPECT_NE(args.find("concat=n=5"), std::string::npos);
    EXPECT_NE(args.find("-timecode 01:00:00:00"), std::string::npos);
}

TEST(CutDescription, FramedMoviesKeepTheirFramesUnderBarsAndBand)
{
    Cut c;
    c.segments = {Seg(1, 0, 30), Seg(3, 0, 20)};
    for (int32_t band : {MovieOptions::TimecodeText, MovieOptions::CounterStrip}) {
        MovieOptions o;
        o.letterbox = 16;
        o.band = band;
        const std::string path = Movie(c, o);
        if (path.empty())
            GTEST_SKIP() << "ffmpeg could not make the movie";
        PictureConform::Fingerprint fp;
        std::string error;
        ASSERT_TRUE(PictureFingerprint::FingerprintVideo(path, fp, nullptr, {}, error)) << error;
        // 30 + 20 frames. The loop below reads thumbnails by frame number, so a wrong count ends
        // the test here.
        ASSERT_EQ(fp.Frames(), 50) << band;
        // 144 rows in 18: the 16-row bars are the outer two thumbnail rows.
        for (int32_t f = 0; f < fp.Frames(); ++f)
            for (int y : {0, 1, 16, 17}) {
                // The whole row is averaged, so a few brighter pixels pass as long as the bar
                // stays near black.
                int sum = 0;
                for (int x = 0; x < PictureConform::kThumbWidth; ++x)
                    sum += fp.Thumb(f)[y * PictureConform::kThumbWidth + x];
                EXPECT_LT(sum / PictureConform::kThumbWidth, 20) << band << " frame " << f << " row " << y;
            }
    }
}
