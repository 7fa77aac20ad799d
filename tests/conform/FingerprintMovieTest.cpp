/*
 * Has ffmpeg make small movies, reads each back into a fingerprint and checks the frame count,
 * rate, start timecode, filled frames and thumbnail bytes. A test first gets a path, skips when it
 * is empty, then reads through one helper that reports the reader's own error text. The expected
 * values follow from the ffmpeg arguments, from descriptions of cuts or from stored hashes, so
 * changing an argument means changing the numbers checked below it.
 */
#include "conform/FingerprintCache.h"
#include "conform/PictureFingerprint.h"
#include "tests/conform/support/CutDescription.h"
#include "tests/support/MovieFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using PictureConform::Fingerprint;

namespace {

// Callers wrap this in ASSERT_TRUE: the failed EXPECT in here prints the reader's error, and the
// returned false then ends the test before it looks at a fingerprint that was not read.
bool MovieFingerprint(const std::string& path, Fingerprint& fp)
{
    std::string error;
    const bool ok = PictureFingerprint::FingerprintVideo(path, fp, nullptr, {}, error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

int32_t MovieFilledCount(const Fingerprint& fp)
{
    // Adding the marks counts the filled frames as long as each mark is 0 or 1.
    int32_t n = 0;
    for (uint8_t f : fp.filled)
        n += f;
    return n;
}

} // namespace

TEST(FingerprintMovie, TenSecondsAt24WithTimecode)
{
    const std::string path = MovieFixture::Custom(
        "conform_fp_24.mov",
        "-f lavfi -i testsrc2=s=256x144:r=24:d=10 -c:v libx264 -preset veryfast -pix_fmt yuv420p -timecode 01:00:00:00 ");
    if (path.empty())
        GTEST_SKIP() << "ffmpeg could not make the movie";
    Fingerprint fp;
    ASSERT_TRUE(MovieFingerprint(path, fp));
    EXPECT_EQ(fp.Frames(), 240);
    EXPECT_EQ(fp.thumbs.size(), 240u * PictureConform::kThumbBytes);
    EXPECT_EQ(fp.fps.num, 24);
    EXPECT_EQ(fp.fps.den, 1);
    EXPECT_EQ(fp.startTimecode, "01:00:00:00");
    EXPECT_EQ(fp.stream, "FFmpeg h264 256x144");
    EXPECT_EQ(fp.file, "conform_fp_24.mov");
    EXPECT_EQ(fp.irregularFrames, 0);
    EXPECT_EQ(MovieFilledCount(fp), 0);
    // The id stored by the reader must equal the one computed again from the finished fingerprint,
    // so nothing the id depends on may change after it is set.
    EXPECT_EQ(fp.contentId, PictureConform::ContentId(fp));
    PictureFingerprint::FileKey key;
    ASSERT_TRUE(PictureFingerprint::KeyOf(path, key));
    EXPECT_EQ(fp.fileSize, key.size);
    EXPECT_EQ(fp.fileTime, key.mtime);

    // The cached copy is the same fingerprint.
    Fingerprint again;
    ASSERT_TRUE(PictureFingerprint::Cached(path, again));
    EXPECT_TRUE(again.thumbs == fp.thumbs);
}

TEST(FingerprintMovie, DropFrame2997)
{
    // The doubled backslash leaves one in the argument text, which keeps a shell from ending the
    // command at the semicolon; in ffmpeg's timecode the semicolon before the frames asks for drop
    // frame.
    const std::string path = MovieFixture::Custom(
        "conform_fp_2997.mov", "-f lavfi -i testsrc2=s=256x144:r=30000/1001:d=10 -c:v libx264 -preset veryfast "
                               "-pix_fmt yuv420p -timecode 01:00:00\\;00 ");
    if (path.empty())
        GTEST_SKIP() << "ffmpeg could not make the movie";
    Fingerprint fp;
    ASSERT_TRUE(MovieFingerprint(path, fp));
    EXPECT_EQ(fp.fps.num, 30000);
    EXPECT_EQ(fp.fps.den, 1001);
    EXPECT_EQ(fp.startTimecode, "01:00:00;00");
    // 10 s at 30000/1001 fps is 299.7 frames, so 299, 300 and 301 all pass.
    EXPECT_NEAR(fp.Frames(), 300, 1);
    EXPECT_EQ(fp.irregularFrames, 0);
}

TEST(FingerprintMovie, MissingFrameIsFilled)
{
    // The filter drops frame 50, counted from 0, and passthrough keeps the other frames' times, so
    // the movie holds 239 pictures and a hole one frame long. With a constant output rate ffmpeg
    // would repeat a picture there and leave no hole to find.
    const std::string path = MovieFixture::Custom(
        "conform_fp_gap.mov", "-f lavfi -i testsrc2=s=256x144:r=24:d=10 -vf \"select='not(eq(n\\,50))'\" "
                              "-fps_mode passthrough -c:v libx264 -preset veryfast -pix_fmt yuv420p ");
    if (path.empty())
        GTEST_SKIP() << "ffmpeg could not make the movie";
    Fingerprint fp;
    ASSERT_TRUE(MovieFingerprint(path, fp));
    // 239 pictures and one filled frame make 240. This is an ASSERT because the lines below index
    // up to frame 51.
    ASSERT_EQ(fp.Frames(), 240);
    EXPECT_EQ(fp.filled[50], 1);
    EXPECT_EQ(fp.filled[49], 0);
    EXPECT_EQ(fp.filled[51], 0);
    EXPECT_EQ(MovieFilledCount(fp), 1);
    EXPECT_EQ(fp.irregularFrames, 1);
    // The filled frame holds a copy of the thumbnail before it, not a blank.
    EXPECT_EQ(0, std::memcmp(fp.Thumb(50), fp.Thumb(49), PictureConform::kThumbBytes));
}

TEST(FingerprintMovie, TransportStreamStartsAtFrameZero)
{
    const std::string path = MovieFixture::Path(MovieFixture::Kind::MpegTs);
    if (path.empty())
        GTEST_SKIP() << "ffmpeg could not make the movie";
    Fingerprint fp;
    ASSERT_TRUE(MovieFingerprint(path, fp));
    // Two seconds at 24 fps from about 1.48 s: 48 frames, none made up in front.
    EXPECT_EQ(fp.Frames(), 48);
    // Were the start time taken for a gap, about 35 filled frames (1.48 x 24) would stand in front
    // and this mark would be 1.
    EXPECT_EQ(fp.filled[0], 0);
    EXPECT_EQ(fp.irregularFrames, 0);
}

// A real movie of a cut, losslessly coded: frames of one shot's source frame
// are equal wherever they appear, so exact matching of two real cuts gives
// the map the descriptions promise.
TEST(FingerprintMovie, LosslessCutsMatchTheirDescriptions)
{
    CutFixture::Cut old;
    old.segments = {CutFixture::Seg(0, 0, 30), CutFixture::Seg(1, 0, 30), CutFixture::Seg(2, 0, 30),
                    CutFixture::Seg(3, 0, 30)};
    CutFixture::Cut next;
    // Against the old cut, shot 1 moves behind shot 2 and loses its first 10 frames, shot 5 is
    // new, and shot 3 now comes in through a dissolve.
    next.segments = {CutFixture::Seg(0, 0, 30), CutFixture::Seg(2, 0, 30), CutFixture::Seg(5, 0, 20),
                     CutFixture::Seg(1, 10, 30), CutFixture::Dissolve(3, 0, 30, 6)};
    CutFixture::MovieOptions lossless;
    lossless.ext = ".mkv";
    lossless.codecArgs = "-c:v ffv1 -pix_fmt yuv420p";
    const std::string oldPath = CutFixture::Movie(old, lossless);
    const std::string newPath = CutFixture::Movie(next, lossless);
    if (oldPath.empty() || newPath.empty())
        GTEST_SKIP() << "ffmpeg could not make the movies";
    Fingerprint oldFp, newFp;
    ASSERT_TRUE(MovieFingerprint(oldPath, oldFp));
    ASSERT_TRUE(MovieFingerprint(newPath, newFp));
    EXPECT_EQ(oldFp.Frames(), CutFixture::CutFrames(old));
    EXPECT_EQ(newFp.Frames(), CutFixture::CutFrames(next));
    EXPECT_EQ(newFp.stream, "FFmpeg ffv1 256x144");
    // One map comes from the descriptions alone, the other from the thumbnails read out of the two
    // movies, so agreement checks the reader and the descriptions against each other.
    const PictureConform::ConformMap expected = CutFixture::ExpectedMap(old, next);
    const PictureConform::ConformMap exact = CutFixture::ExactMatch(oldFp, newFp);
    std::string why;
    EXPECT_TRUE(CutFixture::SameLayout(expected, exact, &why)) << why;
}

TEST(FingerprintMovie, EncodedCutHasItsFramesAndTimecode)
{
    CutFixture::Cut cut;
    cut.segments = {CutFixture::Seg(4, 0, 24), CutFixture::Retime(6, 0, 48, 24), CutFixture::Seg(3, 5, 29)};
    const std::string path = CutFixture::Movie(cut);
    if (path.empty())
        GTEST_SKIP() << "ffmpeg could not make the movie";
    Fingerprint fp;
    ASSERT_TRUE(MovieFingerprint(path, fp));
    // The end of a segment is exclusive: 24 frames, then source frames 0 to 47 squeezed into 24,
    // then 5 to 28, which is 24 again, make 72.
    EXPECT_EQ(fp.Frames(), 72);
    EXPECT_EQ(fp.startTimecode, "01:00:00:00");
    EXPECT_EQ(fp.irregularFrames, 0);
}

namespace {

// FNV-1a over a fingerprint's thumbnails and fill marks: one number that
// changes with any byte of either.
uint64_t MovieThumbsHash(const Fingerprint& fp)
{
    // The first hash is the starting value of the second, so both buffers end up in one number.
    uint64_t h = PictureConform::Fnv1a(fp.thumbs.data(), fp.thumbs.size());
    return PictureConform::Fnv1a(fp.filled.data(), fp.filled.size(), h);
}

} // namespace

// The thumbnails of generated movies, by every road a frame takes to its
// thumbnail (8-bit luma in video and in full range, semi-planar luma, the
// scaler for 10-bit, gray and RGB pictures, a frame-threaded H.264 and an
// intra DNxHD) and sizes that divide unevenly, smaller than the thumbnail
// included: each hash was taken from the thumbnails the one-thread reader
// made, so a faster reader must give the same bytes.
TEST(FingerprintMovie, ThumbnailsStayTheBytesTheyWere)
{
    struct Case {
        const char* file;
        const char* args;
        // The rate times the duration in the arguments: 24 x 2 gives 48, 24 x 0.5 gives 12.
        int32_t frames;
        uint64_t hash;
    } cases[] = {
        {"fp_same_420.mkv", "-f lavfi -i testsrc2=s=317x179:r=24:d=2 -c:v ffv1 -pix_fmt yuv420p ", 48, 0x8b5c143956142fd1ull},
        {"fp_same_j420.mkv", "-f lavfi -i testsrc2=s=320x180:r=24:d=1 -c:v ffv1 -pix_fmt yuvj420p ", 24, 0xb8fb6e7e305acbf7ull},
        {"fp_same_nv12.nut", "-f lavfi -i testsrc2=s=250x141:r=24:d=1 -c:v rawvideo -pix_fmt nv12 ", 24, 0x6205a5a9f8731c1bull},
        {"fp_same_422p10.mkv", "-f lavfi -i testsrc2=s=200x113:r=24:d=1 -c:v ffv1 -pix_fmt yuv422p10le ", 24, 0x2493ac97f030d5d5ull},
        {"fp_same_gray.mkv", "-f lavfi -i testsrc2=s=97x55:r=24:d=1 -c:v ffv1 -pix_fmt gray ", 24, 0xbdd725b5acc0df0dull},
        {"fp_same_rgb.mkv", "-f lavfi -i testsrc2=s=160x90:r=24:d=1 -c:v ffv1 -pix_fmt bgr0 ", 24, 0xce382acff5e72977ull},
        {"fp_same_tiny.mkv", "-f lavfi -i testsrc2=s=20x12:r=24:d=1 -c:v ffv1 -pix_fmt yuv420p ", 24, 0x1cbfb19009475083ull},
        {"fp_same_tall.mkv", "-f lavfi -i testsrc2=s=36x640:r=24:d=1 -c:v ffv1 -pix_fmt yuv444p ", 24, 0xf82f783ceb3486bcull},
        {"fp_same_h264.mp4",
         "-f lavfi -i testsrc2=s=640x360:r=24:d=3 -c:v libx264 -preset veryfast -g 24 -bf 2 -threads 1 -pix_fmt yuv420p ",
         72, 0xecc43542499c378eull},
        {"fp_same_dnxhd.mov", "-f lavfi -i testsrc2=s=1280x720:r=24:d=0.5 -c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p ",
         12, 0x5f96877657ee5791ull},
    };
    for (const Case& c : cases) {
        const std::string path = MovieFixture::Custom(c.file, c.args);
        if (path.empty())
            GTEST_SKIP() << "ffmpeg could not make " << c.file;
        Fingerprint fp;
        ASSERT_TRUE(MovieFingerprint(path, fp)) << c.file;
        EXPECT_EQ(fp.Frames(), c.frames) << c.file;
        EXPECT_EQ(MovieThumbsHash(fp), c.hash) << c.file;
    }
}
