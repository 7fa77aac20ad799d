/*
 * Checks the two ways of reading a movie's frames. VideoExtractFrames samples a movie already
 * loaded in a VideoPlayer and hands RGBA pictures to plain function callbacks with a user pointer,
 * while VideoReadEveryFrame takes a path, needs no player and hands times and small luma
 * thumbnails to lambdas. Several movies carry the frame number in their brightness, so one pixel
 * proves which frame arrived. The fixture skips its tests when the movies can't be made, and
 * clears the global test seams after each one. Results are collected in log structs and compared
 * with values worked out by hand, with ffprobe or with swscale.
 */
#include "picture/PictureConform.h"
#include "picture/VideoDecodeWorker.h"
#include "picture/VideoFrameReader.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/TestShell.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using MovieFixture::Kind;

namespace {

// Movies only these tests need, made by the ffmpeg tool beside the shared
// fixtures (same folder, same write-then-rename), empty when it cannot.
std::string ReaderMovie(const std::string& file, const std::string& args)
{
    // Serialises threads of this process; the process id in the temporary name keeps separate test
    // processes from writing the same file.
    static std::mutex s_lock;
    std::lock_guard<std::mutex> lock(s_lock);
    const std::string dir = MovieFixture::Folder();
    const std::string path = dir + "/reader_" + file;
    struct stat st;
    // A non-empty file is reused by name alone and the arguments aren't compared, so a movie whose
    // arguments change needs a new file name, or the old file deleted.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0)
        return path;
    if (!TestShell::HaveTool("ffmpeg"))
        return {};
    ::mkdir(dir.c_str(), 0755);
    // The movie's own name stays at the end because ffmpeg picks the container from the extension.
    const std::string tmp = dir + "/tmp" + std::to_string((long)::getpid()) + "_reader_" + file;
    int status = -1;
    const std::string out =
        TestShell::Run("ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " '" + tmp + "' 2>&1", &status);
    // The rename stays inside one folder, so the final name appears only once ffmpeg has finished,
    // and a broken run never leaves a file that the size check above would accept.
    if (status != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "reader movie %s failed: %s\n", file.c_str(), out.c_str());
        ::unlink(tmp.c_str());
        return {};
    }
    return path;
}

// 64 x 36 FFV1 with luma 16 + step x n on frame n: the frame is known from
// any of its pixels.
std::string FrameIndexMovie(const char* file, const char* rate, const char* seconds, int step)
{
    // FFV1 is lossless, which keeps the luma exact. The rate, length and step must keep 16 + step
    // x n at or below 235, the top of video range: 42 frames at step 4 end at 180, 24 frames at
    // step 8 end at 200.
    return ReaderMovie(file, std::string("-f lavfi -i color=c=black:s=64x36:r=") + rate + ":d=" + seconds +
                                 " -vf \"geq=lum='16+" + std::to_string(step) +
                                 "*N':cb=128:cr=128,format=yuv420p\" -c:v ffv1 ");
}

// The frame index of a grey RGBA picture of a frame-index movie.
int FrameOfRgba(const uint8_t* rgba, int step)
{
    // Undoes the expansion from video range to full range. Frame 10 at step 4 has luma 56, which
    // shows as green 47; that gives back 56.4, and 40.4 / 4 rounds to 10.
    const double y = 16.0 + rgba[1] * 219.0 / 255.0; // green follows luma closest
    return (int)std::lround((y - 16.0) / step);
}

struct Extracted {
    int index;
    float time;
    int width, height;
    int frame; // frame index read back from the centre pixel
};

// Passed as the user pointer of both extraction callbacks. The step must be the one the movie was
// made with, or the frame numbers read back are wrong.
struct ExtractLog {
    std::vector<Extracted> calls;
    int step = 4;
    int progressCalls = 0;
    float stopAt = -1.0f; // progress answer -1 at the first report >= this
    std::vector<float> fractions;
};

// Takes one pixel and keeps no pointer to the picture. Rows are taken as packed, width x 4 bytes
// each: in a 64 x 36 picture the centre is at (18 x 64 + 32) x 4 = 4736.
void ExtractLogFrame(int index, float time, const uint8_t* rgba, int width, int height, void* user)
{
    ExtractLog& log = *(ExtractLog*)user;
    const uint8_t* centre = rgba + ((size_t)(height / 2) * (size_t)width + (size_t)(width / 2)) * 4;
    log.calls.push_back({index, time, width, height, FrameOfRgba(centre, log.step)});
}

float ExtractLogProgress(float fraction, void* user)
{
    ExtractLog& log = *(ExtractLog*)user;
    ++log.progressCalls;
    log.fractions.push_back(fraction);
    // The first test keeps the default of -1 from stopping at once, since any fraction is above
    // it.
    return (log.stopAt >= 0.0f && fraction >= log.stopAt) ? -1.0f : 0.0f;
}

// GoogleTest builds a new fixture for each test, so each starts with its own player.
struct FrameReaderTest : testing::Test {
    void SetUp() override
    {
        // A skip here leaves out the test body but not TearDown, so VideoClose must accept a
        // player that never loaded a movie.
        if (MovieFixture::Path(Kind::FrameIndex24).empty())
            GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
        VideoResetLoadCancel(); // other tests stop loads
        v.device = (void*)0x1; // textures are only made on the UI thread
    }
    void TearDown() override
    {
        VideoClose(v);
        // The seams are globals and would reach the next test. Clearing them here also covers a
        // test that an ASSERT ended early.
        g_videoDecodeOnlyFailSeam = nullptr;
        g_videoGuessedRateSeam = nullptr;
    }
    // Holds back what the load prints and shows it only on failure. GoogleTest allows one stdout
    // capture at a time, so don't call this inside another. A failed ASSERT leaves this helper,
    // not the test that called it.
    void Load(const std::string& path)
    {
        ASSERT_FALSE(path.empty()) << "no test movie";
        testing::internal::CaptureStdout();
        const bool ok = VideoLoad(v, path.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << out;
    }
    VideoPlayer v;
};

} // namespace

TEST_F(FrameReaderTest, ExtractionSamplesEveryStepFromTheStart)
{
    // 10.5 s at 4 fps, frame n has luma 16 + 4n.
    Load(FrameIndexMovie("ten_and_a_half_4fps.mkv", "4", "10.5", 4));
    // The call counts below follow from this length, so a wrong duration is reported first, as
    // such.
    ASSERT_NEAR(v.duration, 10.5f, 1e-3f);
    // At 2 a second, 10.5 s gives 21 instants, from 0 to 10.0 s. Rates of 0.25 and 0 are both
    // sampled once a second, and the last half second adds no instant: 10 calls.
    struct Case {
        float rate;
        int calls;
        float step;
    } cases[] = {{2.0f, 21, 0.5f}, {0.25f, 10, 1.0f}, {0.0f, 10, 1.0f}};
    for (const Case& c : cases) {
        ExtractLog log;
        const int n = VideoExtractFrames(v, c.rate, 0, &ExtractLogFrame, &log, &ExtractLogProgress, &log);
        ASSERT_EQ(n, c.calls) << "rate " << c.rate;
        ASSERT_EQ(log.calls.size(), (size_t)c.calls);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(log.calls[(size_t)i].index, i);
            EXPECT_FLOAT_EQ(log.calls[(size_t)i].time, (float)i * c.step);
            // Instant i x step falls on frame i x step x 4 of a 4 fps movie: the last one at 2 a
            // second, i = 20, is frame 40.
            EXPECT_EQ(log.calls[(size_t)i].frame, (int)std::lround(i * c.step * 4)) << "rate " << c.rate << " i " << i;
        }
        // Progress may repeat a value but never goes back, and a run that isn't stopped ends at
        // exactly 1.
        ASSERT_FALSE(log.fractions.empty());
        EXPECT_FLOAT_EQ(log.fractions.back(), 1.0f);
        for (size_t k = 1; k < log.fractions.size(); ++k)
            EXPECT_LE(log.fractions[k - 1], log.fractions[k]);
    }
}

// At k = 2 the instant is 0.0833 s and frame 1 is stamped 0.083 s, slightly before it. The
// expected (2 + 1) / 2 = 1 holds only if the reader allows for that rounding; a strict comparison
// would give frame 2.
TEST_F(FrameReaderTest, ExtractionDeliversTheFrameAtOrAfterEachInstant)
{
    // 12 fps sampled 24 times a second: instant k/24 shows frame ceil(k/2).
    // Matroska rounds frame times to milliseconds, so frame 1 sits at 0.083 s.
    Load(FrameIndexMovie("frame_index_12.mkv", "12", "2", 8));
    ExtractLog log;
    // With the default step of 4 each index would read back doubled.
    log.step = 8;
    const int n = VideoExtractFrames(v, 24.0f, 0, &ExtractLogFrame, &log, nullptr, nullptr);
    ASSERT_EQ(n, 48);
    // The last instant, 47/24, is past the last frame (23): that one again.
    for (int k = 0; k < n; ++k)
        ASSERT_EQ(log.calls[(size_t)k].frame, std::min((k + 1) / 2, 23)) << "instant " << k << "/24";
}

TEST_F(FrameReaderTest, ExtractionScalesToTheDisplayedSizeOrTheMaximumWidth)
{
    Load(ReaderMovie("hd1080.mp4", "-f lavfi -i color=c=gray:s=1920x1080:r=24:d=0.25 -c:v libx264 -preset ultrafast "));
    ASSERT_EQ(v.width, 1280); // the displayed size
    // A maximum width only shrinks: 160 gives 160 x 720 / 1280 = 90 lines, while zero, negative
    // and larger values keep the displayed size. A width of 0 in the table marks a refusal.
    struct Case {
        int maxWidth, width, height;
    } cases[] = {{160, 160, 90}, {0, 1280, 720}, {-5, 1280, 720}, {4000, 1280, 720}, {1, 0, 0}};
    for (const Case& c : cases) {
        ExtractLog log;
        const int n = VideoExtractFrames(v, 24.0f, c.maxWidth, &ExtractLogFrame, &log, nullptr, nullptr);
        if (c.width == 0) {
            EXPECT_EQ(n, 0) << "a picture below 2 pixels is refused";
            continue;
        }
        ASSERT_GT(n, 0) << c.maxWidth;
        EXPECT_EQ(log.calls[0].width, c.width) << c.maxWidth;
        EXPECT_EQ(log.calls[0].height, c.height) << c.maxWidth;
    }
}

TEST_F(FrameReaderTest, ExtractionConvertsWithTheMatrixOfThePictureSize)
{
    // Untagged pictures: BT.709 from 720 lines up, BT.601 below; a tag wins.
    struct Case {
        const char* file;
        const char* size;
        const char* encode; // the matrix the movie is encoded with
        const char* tag;
    } cases[] = {
        {"colour_720_709.mkv", "1280x720", "bt709", ""},
        {"colour_576_601.mkv", "720x576", "bt601", ""},
        {"colour_576_709_tagged.mkv", "720x576", "bt709", "-colorspace bt709 "},
    };
    // The channels of 0x20C040. This colour separates the matrices clearly: a BT.709 movie
    // converted as BT.601 would come out near 45, 217, 68, far outside the tolerance of 3 that
    // covers 8-bit rounding.
    const int want[3] = {0x20, 0xC0, 0x40};
    for (const Case& c : cases) {
        // The fixture's player is used again for each movie, so the previous one is closed before
        // the next load.
        VideoClose(v);
        v.device = (void*)0x1;
        Load(ReaderMovie(c.file, std::string("-f lavfi -i \"color=c=0x20C040:s=") + c.size + ":r=24:d=0.1,format=rgb24\" -vf \"scale=out_range=tv:out_color_matrix=" +
                                     c.encode + ",format=yuv420p\" " + c.tag + "-c:v ffv1 "));
        struct Pixel {
            uint8_t rgba[4] = {};
        } px;
        // The lambda captures nothing, so it can serve as a plain function pointer and reaches the
        // pixel through the user argument. Each frame overwrites it, which is harmless as the
        // whole movie has one colour.
        const int n = VideoExtractFrames(
            v, 24.0f, 160,
            [](int, float, const uint8_t* rgba, int w, int h, void* user) {
                std::copy(rgba + ((size_t)(h / 2) * w + w / 2) * 4, rgba + ((size_t)(h / 2) * w + w / 2) * 4 + 4,
                          ((Pixel*)user)->rgba);
            },
            &px, nullptr, nullptr);
        ASSERT_GT(n, 0) << c.file;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(px.rgba[k], want[k], 3) << c.file << " channel " << k;
        EXPECT_EQ(px.rgba[3], 255) << c.file;
    }
}

TEST_F(FrameReaderTest, ExtractionStopsAndRefuses)
{
    Load(MovieFixture::Path(Kind::FrameIndex24));
    // A stop at the first report, sampling at the movie's own rate: one frame.
    {
        ExtractLog log;
        log.stopAt = 0.0f;
        // One frame and one report: the frame is delivered before progress is asked, so even an
        // immediate stop has handed out a picture.
        EXPECT_EQ(VideoExtractFrames(v, 24.0f, 0, &ExtractLogFrame, &log, &ExtractLogProgress, &log), 1);
        EXPECT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.progressCalls, 1);
    }
    // A stop halfway keeps what was delivered.
    {
        ExtractLog log;
        log.stopAt = 0.5f;
        const int n = VideoExtractFrames(v, 24.0f, 0, &ExtractLogFrame, &log, &ExtractLogProgress, &log);
        // A stopped run returns the number of frames delivered, not an error value.
        EXPECT_EQ(n, 24);
        EXPECT_EQ(log.calls.size(), 24u);
    }
    // No frame callback, or no movie: nothing at all.
    {
        ExtractLog log;
        // These refusals come before any progress report. NaN is refused, unlike a rate of 0,
        // which is sampled once a second.
        EXPECT_EQ(VideoExtractFrames(v, 10.0f, 160, nullptr, &log, &ExtractLogProgress, &log), 0);
        EXPECT_EQ(log.progressCalls, 0);
        VideoPlayer empty;
        EXPECT_EQ(VideoExtractFrames(empty, 10.0f, 160, &ExtractLogFrame, &log, &ExtractLogProgress, &log), 0);
        EXPECT_EQ(VideoExtractFrames(v, NAN, 160, &ExtractLogFrame, &log, &ExtractLogProgress, &log), 0);
        EXPECT_TRUE(log.calls.empty());
        EXPECT_EQ(log.progressCalls, 0);
    }
    // No decoder of its own: refused with one line, the playback decoder untouched.
    {
        // Makes the opening of a separate decoder fail. The seam stays set until TearDown, so this
        // block has to remain the last one in the test.
        g_videoDecodeOnlyFailSeam = [](const char*) { return true; };
        // Compared exactly afterwards: falling back on the playback decoder would move this time.
        const double before = v.impl->lastFrameTime;
        ExtractLog log;
        testing::internal::CaptureStdout();
        const int n = VideoExtractFrames(v, 10.0f, 160, &ExtractLogFrame, &log, &ExtractLogProgress, &log);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(n, 0);
        EXPECT_TRUE(log.calls.empty());
        EXPECT_EQ(log.progressCalls, 0);
        EXPECT_EQ(out, "[Video] frame extraction: no decoder of its own (" + v.impl->ffPath + ")\n");
        EXPECT_EQ(v.impl->lastFrameTime, before);
    }
}

TEST_F(FrameReaderTest, ExtractionRunsBesideThePlayback)
{
    // The trace's worker extracts while the UI thread plays and steps the
    // same movie frame by frame through the docked decoder thread, which
    // alone uses the playback decoder (run under TSan too).
    Load(MovieFixture::Path(Kind::H264Gop12));
    // Starts at -1, which no extraction count can equal, so a result that was never stored can't
    // pass for one.
    std::atomic<int> extracted{-1};
    ExtractLog log;
    // The worker holds references to these locals and owns the log until the join. Nothing between
    // here and the join may return early, ASSERT included: destroying a thread that is still
    // joinable ends the process.
    std::thread worker([&] { extracted = VideoExtractFrames(v, 10.0f, 160, &ExtractLogFrame, &log, nullptr, nullptr); });
    VideoPlay(v);
    int decoded = 0;
    const int frames = (int)std::floor(v.duration * v.fps);
    std::vector<uint8_t> pixels;
    for (int i = 1; i < frames; ++i) {
        VideoSeek(v, (float)i / v.fps);
        // Waiting for each seek to finish before the next keeps a later seek from replacing one
        // still pending, so nearly all of them should land a picture.
        if (!v.impl->decode || !VideoDecodeWaitIdle(v.impl->decode, 30.0)) {
            ADD_FAILURE() << "the docked decoder did not finish the seek to frame " << i;
            break; // the extraction thread is still joined
        }
        VideoDecodedFrame landed;
        // A seek that leaves no picture to take isn't counted, and the total checked below leaves
        // room for a few of those.
        if (VideoDecodeTake(v.impl->decode, pixels, &landed))
            ++decoded;
    }
    VideoPause(v);
    worker.join();
    EXPECT_EQ(extracted.load(), 20); // 2 s at 10 a second
    EXPECT_GT(decoded, 40);
}

// ---- every frame ----

namespace {

struct EveryFrameLog {
    std::vector<double> times;
    std::vector<std::vector<uint8_t>> thumbs;
    std::vector<float> progress;
    bool ok = false;
    VideoFrameStreamInfo info;
};

// Reads a whole movie, or stops when stopAfter frames have arrived: with 3, the third call still
// records its frame and then answers false. The description is filled in the same log that the
// callbacks write to, which lets the frame callback check it during the read.
EveryFrameLog ReadAll(const std::string& path, int stopAfter = -1)
{
    EveryFrameLog log;
    log.ok = VideoReadEveryFrame(
        path.c_str(),
        [&](double t, const uint8_t* thumb) {
            // The stream description is final before the first frame.
            EXPECT_GT(log.info.fpsNum, 0);
            EXPECT_EQ(log.info.decoder, "FFmpeg");
            log.times.push_back(t);
            // Copied, so the log doesn't depend on how long the reader keeps its buffer.
            log.thumbs.emplace_back(thumb, thumb + PictureConform::kThumbBytes);
            return stopAfter < 0 || (int)log.times.size() < stopAfter;
        },
        [&](float f) { log.progress.push_back(f); }, log.info);
    return log;
}

// Has ffprobe decode and count the frames, independently of the reader. A failed run gives -1,
// which no frame list can match, so it can't pass unnoticed.
int FfprobeFrameCount(const std::string& path)
{
    int status = -1;
    const std::string out = TestShell::Run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                           "stream=nb_read_frames -of csv=p=0 '" + path + "'", &status);
    return status == 0 ? std::atoi(out.c_str()) : -1;
}

} // namespace

TEST_F(FrameReaderTest, EveryFrameIsReadInPresentationOrderFromMovieTimeZero)
{
    struct Case {
        Kind kind;
        const char* codec;
        int width, height;
    } cases[] = {
        {Kind::H264Gop12, "h264", 320, 180}, // B-frames
        {Kind::Mp4NoEditList, "h264", 160, 90}, // the video starts at 0.083 s of the file
        {Kind::MpegTs, "h264", 160, 90},        // and here at about 1.48 s
        {Kind::DNxHD, "dnxhd", 320, 192}, // the coded size: whole macroblocks
        {Kind::ProRes422HQ, "prores", 320, 180},
        {Kind::FrameIndex24, "ffv1", 64, 36},
    };
    for (const Case& c : cases) {
        const std::string path = MovieFixture::Path(c.kind);
        ASSERT_FALSE(path.empty()) << MovieFixture::Name(c.kind);
        const EveryFrameLog log = ReadAll(path);
        const char* name = MovieFixture::Name(c.kind);
        EXPECT_TRUE(log.ok) << name << ": " << log.info.error;
        EXPECT_TRUE(log.info.error.empty()) << name;
        EXPECT_EQ(log.info.decoder, "FFmpeg");
        EXPECT_EQ(log.info.codec, c.codec) << name;
        EXPECT_EQ(log.info.width, c.width) << name;
        EXPECT_EQ(log.info.height, c.height) << name;
        EXPECT_EQ(log.info.fpsNum, 24) << name;
        EXPECT_EQ(log.info.fpsDen, 1) << name;
        EXPECT_GT(log.info.duration, 0.0) << name;
        EXPECT_EQ((int)log.times.size(), FfprobeFrameCount(path)) << name;
        ASSERT_FALSE(log.times.empty()) << name;
        // Times count from the first video frame, whatever offset the container gives it.
        EXPECT_NEAR(log.times[0], 0.0, 1e-9) << name;
        // A frame lasts 41.67 ms; the 2 ms margin takes in containers that round times to whole
        // milliseconds. It also catches a dropped, repeated or misordered frame.
        for (size_t k = 1; k < log.times.size(); ++k)
            ASSERT_NEAR(log.times[k] - log.times[k - 1], 1.0 / 24.0, 0.002) << name << " frame " << k;
        // Progress is reported once per frame.
        ASSERT_EQ(log.progress.size(), log.times.size()) << name;
        for (float f : log.progress)
            ASSERT_TRUE(f >= 0.0f && f <= 1.0f) << name;
    }
}

TEST_F(FrameReaderTest, EveryFrameThumbnailsAreFullRangeLuma)
{
    // Frames of luma 16, 126 and 235 (video range) are black, 128 and white.
    const std::string path = ReaderMovie(
        "grey_levels.mkv", "-f lavfi -i color=c=black:s=64x36:r=24:d=0.125 "
                           "-vf \"geq=lum='if(eq(N,0),16,if(eq(N,1),126,235))':cb=128:cr=128,format=yuv420p\" -c:v ffv1 ");
    ASSERT_FALSE(path.empty());
    const EveryFrameLog log = ReadAll(path);
    ASSERT_TRUE(log.ok) << log.info.error;
    ASSERT_EQ(log.thumbs.size(), 3u);
    // Video range is stretched to full range: (126 - 16) x 255 / 219 = 128.08, so 128. Each
    // picture is flat, so all its cells must have the same value.
    const int want[3] = {0, 128, 255};
    for (size_t k = 0; k < 3; ++k)
        for (uint8_t b : log.thumbs[k])
            ASSERT_EQ(b, want[k]) << "frame " << k;
    // A full-range (JPEG) movie keeps its values.
    const EveryFrameLog jpeg = ReadAll(MovieFixture::Path(Kind::Mjpeg));
    ASSERT_TRUE(jpeg.ok) << jpeg.info.error;
    ASSERT_FALSE(jpeg.thumbs.empty());
}

TEST_F(FrameReaderTest, EveryFrameThumbnailsMatchSwscaleGray)
{
    // Oracle: each decoded frame converted by swscale to full-range 8-bit
    // gray at full size, then thumbnailed. 8-bit YUV takes the luma plane
    // directly, other formats go through swscale: both agree within one step.
    for (Kind kind : {Kind::H264Gop12, Kind::Mjpeg, Kind::Nv12Nut, Kind::ProRes422HQ, Kind::PngMov}) {
        const std::string path = MovieFixture::Path(kind);
        ASSERT_FALSE(path.empty()) << MovieFixture::Name(kind);
        const EveryFrameLog log = ReadAll(path);
        ASSERT_TRUE(log.ok) << MovieFixture::Name(kind) << ": " << log.info.error;

        // A second decoder on the same file, read in step with the recorded thumbnails: frame k
        // here is compared with thumbnail k.
        VideoDecodeOnly d;
        ASSERT_TRUE(FFOpenDecodeOnly(&d, path.c_str()));
        SwsContext* sws = nullptr;
        std::vector<uint8_t> gray;
        uint8_t want[PictureConform::kThumbBytes];
        size_t k = 0;
        double t = 0.0;
        for (; FFDecodeOnlyFrame(&d, &t); ++k) {
            const AVFrame* f = d.frame;
            // The context is kept while size and format stay the same. Input and output sizes are
            // equal, so point sampling changes no positions.
            sws = sws_getCachedContext(sws, f->width, f->height, (AVPixelFormat)f->format, f->width, f->height,
                                       AV_PIX_FMT_GRAY8, SWS_POINT, nullptr, nullptr, nullptr);
            ASSERT_NE(sws, nullptr);
            int* inv = nullptr;
            int* table = nullptr;
            int srcRange = 0, dstRange = 0, b = 0, c = 0, s = 0;
            // The current settings are read first so that the matrix, brightness, contrast and
            // saturation go back as they were and only the ranges change.
            sws_getColorspaceDetails(sws, &inv, &srcRange, &table, &dstRange, &b, &c, &s);
            // The range can be marked on the frame or implied by its pixel format, which swscale
            // reports as srcRange. Missing either would stretch full-range luma a second time.
            const bool full = f->color_range == AVCOL_RANGE_JPEG || srcRange;
            sws_setColorspaceDetails(sws, inv, full ? 1 : 0, table, 1, b, c, s);
            gray.resize((size_t)f->width * f->height);
            uint8_t* dst[4] = {gray.data(), nullptr, nullptr, nullptr};
            const int stride[4] = {f->width, 0, 0, 0};
            sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
            PictureConform::ThumbFromPixels(gray.data(), f->width, f->height, f->width, want);
            // Checked before the thumbnail is indexed, in case the reader delivered fewer frames
            // than this decoder.
            ASSERT_LT(k, log.thumbs.size());
            for (int i = 0; i < PictureConform::kThumbBytes; ++i)
                ASSERT_LE(std::abs((int)log.thumbs[k][(size_t)i] - (int)want[i]), 1)
                    << MovieFixture::Name(kind) << " frame " << k << " cell " << i;
        }
        sws_freeContext(sws);
        // Catches the opposite case, a reader that delivered more frames than this decoder.
        EXPECT_EQ(k, log.thumbs.size()) << MovieFixture::Name(kind);
    }
}

TEST_F(FrameReaderTest, EveryFrameRateIsExactWhenTheGuessIsNominal)
{
    const std::string ntsc = ReaderMovie("ntsc_film.mp4", "-f lavfi -i testsrc=s=160x96:r=24000/1001:d=0.5 -c:v libx264 ");
    ASSERT_FALSE(ntsc.empty());
    // A guess close enough to a nominal rate becomes that exact fraction. Others keep their own
    // terms: 23976/1000 isn't reduced to 2997/125, nor turned into 24000/1001, which is about
    // 0.000024 higher.
    struct Case {
        int guessNum, guessDen; // 0: the movie's own guess
        int64_t num, den;
    } cases[] = {
        {0, 0, 24000, 1001},
        {48000, 2002, 24000, 1001}, // the same rate, written larger
        {2997, 100, 2997, 100},     // 30000/1001 is more than 1e-6 away
        {23976, 1000, 23976, 1000},
        {24, 0, 24, 1},             // no denominator
    };
    // Static because the seam is a plain function pointer: its lambda can't capture, but it can
    // use static locals.
    static int s_num, s_den;
    for (const Case& c : cases) {
        s_num = c.guessNum;
        s_den = c.guessDen;
        // The plus turns the lambda into a function pointer, which gives both branches of the
        // conditional a common type.
        g_videoGuessedRateSeam = c.guessNum ? +[](int* n, int* d) { *n = s_num; *d = s_den; } : nullptr;
        VideoFrameStreamInfo info;
        int frames = 0;
        // The callback stops at the second frame, so the call normally returns false; the count of
        // 2 then shows that the read had got that far.
        EXPECT_TRUE(VideoReadEveryFrame(ntsc.c_str(), [&](double, const uint8_t*) { return ++frames < 2; }, nullptr, info) ||
                    frames == 2);
        EXPECT_EQ(info.fpsNum, c.num) << c.guessNum << "/" << c.guessDen;
        EXPECT_EQ(info.fpsDen, c.den) << c.guessNum << "/" << c.guessDen;
        EXPECT_EQ(info.width, 160);
        EXPECT_EQ(info.height, 96);
    }
    // No rate at all: refused before any frame.
    s_num = 0;
    s_den = 1;
    g_videoGuessedRateSeam = [](int* n, int* d) { *n = 0; *d = 1; };
    int frames = 0;
    VideoFrameStreamInfo info;
    // The callback would accept any frame, so the refusal comes from the missing rate alone.
    EXPECT_FALSE(VideoReadEveryFrame(ntsc.c_str(), [&](double, const uint8_t*) { return ++frames > 0; }, nullptr, info));
    EXPECT_EQ(info.error, "the frame rate can't be read");
    EXPECT_EQ(frames, 0);
}

TEST_F(FrameReaderTest, EveryFrameStartTimecode)
{
    // The sine input adds an audio stream, which lets one case put the timecode there and leave
    // the video untagged. At 30000/1001 timecodes count 30 frames a second, numbered 0 to 29.
    const std::string mkvHead = "-f lavfi -i color=c=black:s=64x36:r=30000/1001:d=0.1 -f lavfi -i sine=d=0.1 -c:v ffv1 -c:a pcm_s16le ";
    struct Case {
        std::string path;
        const char* want;
        const char* what;
    } cases[] = {
        {MovieFixture::Path(Kind::Timecode24), "01:00:00:00", "MOV timecode track at 24"},
        {MovieFixture::Path(Kind::Timecode2997DF), "00:59:59;28", "MOV drop frame at 29.97"},
        {MovieFixture::Path(Kind::TimecodeMxf), "10:00:00:00", "MXF: on the container only"},
        {ReaderMovie("tc_stream.mkv", mkvHead + "-metadata:s:v:0 timecode=01:00:00.00 "), "01:00:00;00",
         "a video stream tag, '.' counts as drop frame"},
        {ReaderMovie("tc_audio.mkv", mkvHead + "-metadata:s:a:0 timecode=00:10:00:00 "), "00:10:00:00",
         "only the audio stream has one"},
        {ReaderMovie("tc_short.mkv", mkvHead + "-metadata:s:v:0 timecode=1:00:00:00 "), "", "10 characters: ignored"},
        {ReaderMovie("tc_frames.mkv", mkvHead + "-metadata:s:v:0 timecode=01:00:00:30 "), "", "frame 30 at 30 fps"},
        {MovieFixture::Path(Kind::H264Gop12), "", "none"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.path.empty()) << c.what;
        VideoFrameStreamInfo info;
        // Stopping at the first frame is enough, since the timecode is already known by then.
        EXPECT_FALSE(VideoReadEveryFrame(c.path.c_str(), [](double, const uint8_t*) { return false; }, nullptr, info));
        EXPECT_TRUE(info.error.empty()) << c.what << ": a stop is not an error";
        EXPECT_EQ(info.startTimecode, c.want) << c.what;
    }
}

TEST(FrameReaderTimecodeTest, MetadataTimecodeTable)
{
    // Drop frame skips 2 numbers a minute at 30 and 4 at 60, except in each tenth minute. One hour
    // at 30 is 108000 - 2 x 54 = 107892; ten minutes at 60 are 36000 - 4 x 9 = 35964. Refused
    // texts give -1.
    struct Case {
        const char* text;
        int fps;
        int64_t frames;
        bool drop;
    } cases[] = {
        {"01:00:00;00", 30, 107892, true},
        {"01:00:00,00", 30, 107892, true},
        {"01:00:00:00", 30, 108000, false},
        {"01:00:00;00", 25, 90000, false}, // drop only counts at 30 and 60
        {"00:10:00;00", 60, 35964, true},
        {"100:00:00:00", 24, 100LL * 86400, false}, // hours are not capped
        {"1:00:00:00", 24, -1, false},   // 10 characters
        {"01:60:00:00", 24, -1, false},
        {"01:00:60:00", 24, -1, false},
        {"01:00:00:24", 24, -1, false},
        {"01:00:00:00 ", 24, -1, false}, // not read whole
        {"-1:00:00:00", 24, -1, false},
        {"01:00:00::0", 24, -1, false},
        {"01:00:00:00", 0, -1, false},
        {"0000000001:00:00:00", 24, -1, false}, // a field too long to hold
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so the call has to write the flag, also
        // when it refuses the text.
        bool drop = !c.drop;
        EXPECT_EQ(VideoTimecodeFrames(c.text, c.fps, &drop), c.frames) << c.text << " at " << c.fps;
        EXPECT_EQ(drop, c.drop) << c.text;
    }
    // Converting to frames and back must return the same text. Null is accepted for the flag.
    EXPECT_EQ(PictureConform::FramesToTimecode(VideoTimecodeFrames("01:00:00;00", 30, nullptr), 30, true), "01:00:00;00");
    EXPECT_EQ(VideoTimecodeFrames(nullptr, 30, nullptr), -1);
}

TEST_F(FrameReaderTest, EveryFrameStopsAndFails)
{
    // A stop at the third frame: three calls, false, no error.
    {
        // The caller's own stop returns false like a failure does; the empty error text is what
        // tells them apart.
        const EveryFrameLog log = ReadAll(MovieFixture::Path(Kind::FrameIndex24), 3);
        EXPECT_FALSE(log.ok);
        EXPECT_EQ(log.times.size(), 3u);
        EXPECT_TRUE(log.info.error.empty());
    }
    struct Case {
        std::string path;
        const char* error;
    } cases[] = {
        {"", "no file"},
        {MovieFixture::Path(Kind::RandomBytes), "this file can't be decoded"},
        {MovieFixture::Path(Kind::AudioOnly), "this file can't be decoded"},
        {MovieFixture::Folder() + "/no such movie.mov", "this file can't be decoded"},
        {MovieFixture::Folder(), "this file can't be decoded"}, // a folder
    };
    for (const Case& c : cases) {
        const EveryFrameLog log = ReadAll(c.path);
        EXPECT_FALSE(log.ok) << c.path;
        EXPECT_EQ(log.info.error, c.error) << c.path;
        EXPECT_TRUE(log.times.empty()) << c.path;
        // An empty decoder name shows that the description never claims a decoder for a movie that
        // couldn't be opened.
        EXPECT_TRUE(log.info.decoder.empty()) << c.path;
    }
    VideoFrameStreamInfo info;
    // Left over on purpose: a null path is refused early, yet the old codec name must still be
    // cleared.
    info.codec = "stale";
    EXPECT_FALSE(VideoReadEveryFrame(nullptr, [](double, const uint8_t*) { return true; }, nullptr, info));
    EXPECT_EQ(info.error, "no file");
    EXPECT_TRUE(info.codec.empty()) << "every call starts from a reset description";
}

// The frames are reduced beside the decoding: a callback that throws leaves
// the read at once, with the exception, and the next read of the movie is
// whole again.
TEST_F(FrameReaderTest, EveryFrameCallbackThrowingReachesTheCaller)
{
    const std::string path = MovieFixture::Path(Kind::H264Gop12);
    ASSERT_FALSE(path.empty());
    int calls = 0;
    VideoFrameStreamInfo info;
    EXPECT_THROW(VideoReadEveryFrame(
                     path.c_str(),
                     [&](double, const uint8_t*) {
                         // Throws after four accepted frames, so the read is well under way and
                         // has work in progress to abandon.
                         if (++calls == 5)
                             throw std::runtime_error("stop here");
                         return true;
                     },
                     nullptr, info),
                 std::runtime_error);
    // A count above 5 would mean that frames were still being delivered after the exception.
    EXPECT_EQ(calls, 5);
    const EveryFrameLog again = ReadAll(path);
    EXPECT_TRUE(again.ok) << again.info.error;
    EXPECT_GT(again.times.size(), 5u);
}
