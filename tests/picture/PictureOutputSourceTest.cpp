// The output's FFmpeg reader on movies made by the ffmpeg tool: what it
// describes for each kind of movie, what it refuses, Draft, and frame times.
#include "picture/PictureOutputSource.h"

#include "tests/support/MovieFixture.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <sys/stat.h>

#include <cmath>
#include <string>

namespace {

using MovieFixture::Kind;

// A movie made for these tests only (the shared fixtures have no 23.976 DNx).
std::string SourceTestMovie(const char* file, const char* args)
{
    // An empty path stands for "no movie could be made"; the test that asked for it skips on it
    // instead of failing.
    if (!TestShell::HaveTool("ffmpeg"))
        return {};
    const std::string path = MovieFixture::Folder() + "/" + file;
    struct stat st;
    // A non-empty file under this name is reused without looking at `args`, so changed arguments
    // need a new file name to take effect.
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0)
        return path;
    ::mkdir(MovieFixture::Folder().c_str(), 0755);
    // The process id keeps two test processes from writing the same temporary file, and the name
    // still ends in .mov because ffmpeg picks the container from the extension.
    const std::string tmp = path + ".tmp" + std::to_string((long)::getpid()) + ".mov";
    int status = -1;
    // `args` goes in unquoted so that the shell splits it into options. -y lets ffmpeg overwrite a
    // temporary file left from an earlier run, and -nostdin keeps it from waiting on a terminal.
    TestShell::Run(std::string("ffmpeg -hide_banner -loglevel error -nostdin -y ") + args + " '" + tmp + "' 2>&1", &status);
    // The movie gets its final name by a rename inside one folder, and after ffmpeg has succeeded,
    // so a half-written movie is not picked up by the size check above.
    if (status != 0 || ::rename(tmp.c_str(), path.c_str()) != 0)
        return {};
    return path;
}

} // namespace

// A colour space that names its matrix wins over the height. The others fall back on the height,
// with the border at 720 lines: unspecified at 720 gives 709, at 719 it gives 601.
TEST(PictureOutputSourceTest, MatrixFromColourSpaceOrHeight)
{
    struct Case {
        int space, height, matrix;
    };
    // The named spaces mostly stand at a height that would point to another matrix, such as BT.709
    // at 480 lines, so a lookup by height alone would fail here. FCC and SMPTE 240M stand on both
    // sides of the border because they take the height rule.
    const Case cases[] = {
        {AVCOL_SPC_BT709, 480, 709},        {AVCOL_SPC_BT470BG, 1080, 601}, {AVCOL_SPC_SMPTE170M, 1080, 601},
        {AVCOL_SPC_BT2020_NCL, 480, 2020},  {AVCOL_SPC_BT2020_CL, 2160, 2020},
        {AVCOL_SPC_UNSPECIFIED, 1080, 709}, {AVCOL_SPC_UNSPECIFIED, 720, 709}, {AVCOL_SPC_UNSPECIFIED, 719, 601},
        {AVCOL_SPC_UNSPECIFIED, 576, 601},  {AVCOL_SPC_FCC, 1080, 709},        {AVCOL_SPC_FCC, 480, 601},
        {AVCOL_SPC_SMPTE240M, 1080, 709},   {AVCOL_SPC_SMPTE240M, 576, 601},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pe::MatrixFromAv(c.space, c.height), c.matrix) << c.space << " at " << c.height;
}

TEST(PictureOutputSourceTest, DescribesEachKindOfMovie)
{
    // The one movie here with a fractional rate and with 720 lines. 0.2 s at 24000/1001 is about
    // five frames, enough since the test reads just the first.
    const std::string dnx = SourceTestMovie(
        "pe_dnxhr_2398.mov", "-f lavfi -i testsrc=s=1280x720:r=24000/1001:d=0.2 -c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p");
    struct Case {
        const char* name;
        std::string path;
        int depth, lumaW, lumaH, chromaW, chromaH, matrix;
        bool full;
        double aspect;
        int64_t rateNum, rateDen;
    };
    // Chroma sizes follow the subsampling: 320x180 gives 160x90 in 4:2:0, 160x180 in 4:2:2 where
    // just the width halves, and a 4:4:4 movie keeps its luma size. The matrix column agrees with
    // the height rule: 709 for the 720-line movie, 601 for the small ones.
    const Case cases[] = {
        {"h264 4:2:0", MovieFixture::Path(Kind::H264Gop12), 8, 320, 180, 160, 90, 601, false, 1.0, 24, 1},
        {"prores 422 hq", MovieFixture::Path(Kind::ProRes422HQ), 10, 320, 180, 160, 180, 601, false, 1.0, 24, 1},
        {"dnxhr 23.976", dnx, 8, 1280, 720, 640, 720, 709, false, 1.0, 24000, 1001},
        {"hevc main 10", MovieFixture::Path(Kind::Hevc10), 10, 320, 180, 160, 90, 601, false, 1.0, 24, 1},
        {"mjpeg", MovieFixture::Path(Kind::Mjpeg), 8, 320, 180, 160, 90, 601, true, 1.0, 24, 1},
        {"sar 4:3 (4:4:4)", MovieFixture::Path(Kind::Sar43), 8, 160, 90, 160, 90, 601, false, 4.0 / 3.0, 24, 1},
    };
    for (const Case& c : cases) {
        if (c.path.empty())
            GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
        pe::FfDecoder dec;
        pe::SourceFormat f;
        std::string error;
        // Stops the test on failure, since the checks below would read a format that was not
        // filled in. The last argument asks for Draft; false means full size.
        ASSERT_TRUE(dec.Open(c.path, f, error, false)) << c.name << ": " << error;
        // 2 is the layout of the planar YCbCr formats, one plane each for luma, Cb and Cr.
        EXPECT_EQ(f.layout, 2) << c.name;
        EXPECT_EQ(f.bitDepth, c.depth) << c.name;
        // A 10-bit code sits in the low bits of a 16-bit sample, which a texture reads as code /
        // 65535. Multiplying by 65535 / 1023, about 64.06, turns that into code / 1023, so code
        // 1023 reads as 1.0. 8-bit samples need no scaling.
        EXPECT_DOUBLE_EQ(f.sampleScale, c.depth > 8 ? 65535.0 / 1023.0 : 1.0) << c.name;
        EXPECT_EQ(f.lumaWidth, c.lumaW) << c.name;
        EXPECT_EQ(f.lumaHeight, c.lumaH) << c.name;
        EXPECT_EQ(f.cropWidth, c.lumaW) << c.name;
        // H.264 codes in blocks of 16 lines, so 180 lines are stored as 192; that padding must
        // show in neither the plane size nor the crop.
        EXPECT_EQ(f.cropHeight, c.lumaH) << c.name;
        EXPECT_EQ(f.chromaWidth, c.chromaW) << c.name;
        EXPECT_EQ(f.chromaHeight, c.chromaH) << c.name;
        EXPECT_EQ(f.matrix, c.matrix) << c.name;
        EXPECT_EQ(f.fullRange, c.full) << c.name;
        EXPECT_NEAR(f.pixelAspect, c.aspect, 1e-9) << c.name;
        // The rate is compared as an exact fraction: 24000/1001 rounded to 23.976 would drift over
        // a long movie.
        EXPECT_EQ(f.frameRate.num, c.rateNum) << c.name;
        EXPECT_EQ(f.frameRate.den, c.rateDen) << c.name;
        EXPECT_GT(f.frameCount, 0) << c.name;
        EXPECT_FALSE(dec.halfRes) << c.name;
        EXPECT_EQ(dec.lowres, 0) << c.name;
        // Starts off the expected value, so a Read that leaves the time unset fails the check
        // below.
        double t = -1.0;
        EXPECT_EQ(dec.Read(t), 1) << c.name;
        EXPECT_NEAR(t, 0.0, 1e-9) << c.name << ": the first frame is movie time 0";
    }
}

TEST(PictureOutputSourceTest, RefusesWhatTheOutputCannotShow)
{
    struct Case {
        Kind kind;
        const char* error;
    };
    // The refusals come from three stages: the file does not open, it opens without a video
    // stream, or its video has a pixel format the output lacks. The texts are compared whole, so
    // rewording a message means changing it here too.
    const Case cases[] = {
        {Kind::PngMov, "pixel format not supported by the output: rgb24"},
        {Kind::Nv12Nut, "pixel format not supported by the output: nv12"},
        {Kind::AudioOnly, "no video stream"},
        {Kind::RandomBytes, "FFmpeg cannot open it"},
    };
    for (const Case& c : cases) {
        const std::string path = MovieFixture::Path(c.kind);
        if (path.empty())
            GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
        pe::FfDecoder dec;
        pe::SourceFormat f;
        std::string error;
        EXPECT_FALSE(dec.Open(path, f, error, false)) << MovieFixture::Name(c.kind);
        EXPECT_EQ(error, c.error) << MovieFixture::Name(c.kind);
    }
    pe::FfDecoder dec;
    pe::SourceFormat f;
    std::string error;
    // A missing file gives the same message as a file of random bytes.
    EXPECT_FALSE(dec.Open("/nonexistent/movie.mov", f, error, false));
    EXPECT_EQ(error, "FFmpeg cannot open it");
    double t;
    EXPECT_EQ(dec.Read(t), -1); // a failed open reads nothing
}

TEST(PictureOutputSourceTest, DescribePixelsTable)
{
    struct Case {
        int format;
        bool ok;
        int depth, chromaW, chromaH;
        const char* error;
    };
    // 1921x1081 halves to 961x541 in 4:2:0, as (1921 + 1) / 2 = 961; rounding down would lose the
    // last chroma column and row. 4:2:2 keeps all 1081 rows. 10-bit is taken in little-endian
    // order and refused in big-endian.
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, true, 8, 961, 541, ""},
        {AV_PIX_FMT_YUV422P10LE, true, 10, 961, 1081, ""},
        {AV_PIX_FMT_YUV444P12LE, true, 12, 1921, 1081, ""},
        {AV_PIX_FMT_YUVA420P, true, 8, 961, 541, ""}, // the alpha plane is ignored
        {AV_PIX_FMT_YUV420P10BE, false, 0, 0, 0, "pixel format not supported by the output: yuv420p10be"},
        {AV_PIX_FMT_NV12, false, 0, 0, 0, "pixel format not supported by the output: nv12"},
        {AV_PIX_FMT_GBRP, false, 0, 0, 0, "pixel format not supported by the output: gbrp"},
        {AV_PIX_FMT_GRAY8, false, 0, 0, 0, "pixel format not supported by the output: gray"},
        {AV_PIX_FMT_NONE, false, 0, 0, 0, "unknown pixel format"},
    };
    for (const Case& c : cases) {
        pe::SourceFormat f;
        // DescribePixels derives the chroma size from the luma size already in `f`, so the luma
        // size has to be set before the call.
        f.lumaWidth = 1921; // odd sizes: chroma rounds up
        f.lumaHeight = 1081;
        std::string error;
        EXPECT_EQ(pe::FfDecoder::DescribePixels(c.format, f, error), c.ok) << c.format;
        if (c.ok) {
            EXPECT_EQ(f.layout, 2);
            EXPECT_EQ(f.bitDepth, c.depth) << c.format;
            // For 12 bits the divisor is 4095, which gives a scale of about 16.004.
            EXPECT_DOUBLE_EQ(f.sampleScale, c.depth > 8 ? 65535.0 / (double)((1 << c.depth) - 1) : 1.0);
            EXPECT_EQ(f.chromaWidth, c.chromaW) << c.format;
            EXPECT_EQ(f.chromaHeight, c.chromaH) << c.format;
        } else {
            // After a refusal just the message is checked; the zeros in those rows of the table
            // are not compared.
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(PictureOutputSourceTest, DraftHalvesByLowresOrLeavesItToTheCaller)
{
    const std::string mjpeg = MovieFixture::Path(Kind::Mjpeg), h264 = MovieFixture::Path(Kind::H264Gop12);
    if (mjpeg.empty() || h264.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    {
        pe::FfDecoder dec;
        pe::SourceFormat f;
        std::string error;
        ASSERT_TRUE(dec.Open(mjpeg, f, error, true)) << error;
        // FFmpeg's lowres 1 halves each side while decoding, so 320x180 comes out as 160x90.
        EXPECT_EQ(dec.lowres, 1);
        // The two ways to halve exclude each other: with both set the picture would be halved
        // twice.
        EXPECT_FALSE(dec.halfRes);
        EXPECT_EQ(f.lumaWidth, 160);
        EXPECT_EQ(f.lumaHeight, 90);
        double t;
        ASSERT_EQ(dec.Read(t), 1);
        EXPECT_EQ(dec.frame->width, 160); // decoded at half size
        EXPECT_EQ(dec.frame->height, 90);
    }
    {
        pe::FfDecoder dec;
        pe::SourceFormat f;
        std::string error;
        ASSERT_TRUE(dec.Open(h264, f, error, true)) << error;
        EXPECT_EQ(dec.lowres, 0);
        // FFmpeg's H.264 decoder has no lowres, so the frame stays at full size and `halfRes`
        // tells the caller to do the halving. The described size must stay 320, the size that is
        // really decoded.
        EXPECT_TRUE(dec.halfRes);
        EXPECT_EQ(f.lumaWidth, 320);
    }
}

TEST(PictureOutputSourceTest, ReadsEveryFrameAtItsMovieTime)
{
    struct Case {
        Kind kind;
        int frames;
        double fps;
    };
    // The no-edit-list MP4's video starts at 0.083 s of its clock: movie time
    // still starts at 0.
    const Case cases[] = {{Kind::FrameIndex24, 48, 24.0}, {Kind::Mp4NoEditList, 48, 24.0}, {Kind::MpegTs, 48, 24.0}};
    for (const Case& c : cases) {
        const std::string path = MovieFixture::Path(c.kind);
        if (path.empty())
            GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
        pe::FfDecoder dec;
        pe::SourceFormat f;
        std::string error;
        ASSERT_TRUE(dec.Open(path, f, error, false)) << error;
        int n = 0;
        double t = 0.0;
        int r;
        // Read gives 1 for a frame, 0 at the end and -1 on failure. The loop stops on either of
        // the last two, so the result is kept and checked after it.
        while ((r = dec.Read(t)) == 1) {
            // Frame 12 at 24 fps is due at 0.5 s. The millisecond of tolerance is far below a
            // frame's 41.7 ms, so a skipped or repeated frame shows.
            EXPECT_NEAR(t, n / c.fps, 1e-3) << MovieFixture::Name(c.kind) << " frame " << n;
            n++;
        }
        EXPECT_EQ(r, 0) << MovieFixture::Name(c.kind);
        EXPECT_EQ(n, c.frames) << MovieFixture::Name(c.kind);
        EXPECT_EQ(dec.Read(t), 0) << "end of stream stays the end";
    }
}
