/*
 * Checks loading a movie into a VideoPlayer, closing it and cancelling a load, against generated
 * fixture movies and files that must be refused. Many tests go through LoadCapturing, which runs
 * VideoLoad and keeps its log text, then compare the player's fields or use ExpectEmpty. DecodeAll
 * goes round the player and drives the decoder directly, to compare pixels and frame times. The
 * cancel request, the guessed-rate seam, the global player and the dialog hook outlive a single
 * test, so each has to be put back before the next one runs.
 */
#include "model/UIState.h"
#include "picture/MovieFile.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

using MovieFixture::Kind;

namespace {

// A device the loads can name: the GL context only matters once the player
// reaches the UI thread.
void* const kFakeDevice = (void*)0x1;

// VideoLoad returns only a bool, so the reason for a refusal or a cancel has to be read from the
// log text kept beside it.
struct LoadOutcome {
    bool ok = false;
    std::string out;
};

// The load runs on the calling thread, wholly inside the capture, so out holds what this one load
// printed. Googletest allows one stdout capture at a time, so calls must not be nested.
LoadOutcome LoadCapturing(VideoPlayer& v, const std::string& path)
{
    testing::internal::CaptureStdout();
    LoadOutcome r;
    r.ok = VideoLoad(v, path.c_str());
    // Text still in the stdio buffer has to reach the captured stream before the capture ends, or
    // the searches for log lines would miss it.
    std::fflush(stdout);
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// An empty player has position -1, which sets it apart from a loaded movie standing at its first
// frame, position 0. The checks are EXPECTs, so one call reports every field that is off, with
// what naming the case.
void ExpectEmpty(const VideoPlayer& v, const char* what)
{
    EXPECT_FALSE(v.loaded) << what;
    EXPECT_EQ(v.impl, nullptr) << what;
    EXPECT_EQ(v.texture, nullptr) << what;
    EXPECT_EQ(v.position, -1.0f) << what;
    EXPECT_EQ(v.width, 0) << what;
    EXPECT_EQ(v.device, kFakeDevice) << what << ": the device survives every close";
}

struct VideoLoadTest : testing::Test {
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and the test body does not run, but TearDown still does,
        // so it must cope with a player that was never loaded.
        if (MovieFixture::Path(Kind::FrameIndex24).empty())
            GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
        // A cancel request stays raised until it is reset. One left over from an earlier test
        // would make the first load here fail.
        VideoResetLoadCancel();
        v.device = kFakeDevice;
    }
    void TearDown() override
    {
        // Runs even after a failed ASSERT has left a test early, so a movie still loaded at that
        // point is closed here.
        VideoClose(v);
        VideoResetLoadCancel();
        // The seam is a global. Left installed, its fake rate or its cancel would act on loads in
        // later tests.
        g_videoGuessedRateSeam = nullptr;
    }
    VideoPlayer v;
};

// Every frame of a decoder opened with `threads`, as BGRA at the stream's size.
std::vector<std::vector<uint8_t>> DecodeAll(const std::string& path, int threads, std::vector<double>* times = nullptr)
{
    std::vector<std::vector<uint8_t>> frames;
    VideoImplLinux impl;
    // A failed open gives an empty list and no test failure here, so callers must check the size
    // before they index the frames.
    if (Movie::OpenVideo(impl.movie, path, threads) != Movie::OpenError::None)
        return frames;
    // No VideoLoad runs here, so the stream index, the frame and the packet are set up by hand
    // before the first decode.
    impl.streamIndex = impl.movie.videoStream;
    impl.frame = av_frame_alloc();
    impl.packet = av_packet_alloc();
    const AVCodecParameters* par = impl.movie.fmt->streams[impl.streamIndex]->codecpar;
    double t = 0.0;
    // The cap stops a decoder that never reports its end from looping for ever. Below it, the loop
    // ends when VideoDecodeNext returns false, and drained must then be set.
    while (frames.size() < 2000 && VideoDecodeNext(impl, par->width, par->height, &t)) {
        // push_back copies the buffer, so the stored frame does not change when the next decode
        // writes to impl.pixels.
        frames.push_back(impl.pixels);
        if (times)
            times->push_back(t);
    }
    EXPECT_TRUE(impl.drained) << path;
    return frames;
}

} // namespace

TEST_F(VideoLoadTest, EveryAcceptedMovieLoadsAtItsDisplayedSize)
{
    struct Case {
        Kind kind;
        int32_t width, height;
        const char* codec;
    } cases[] = {
        {Kind::Uhd, 1280, 720, "h264"},        // scaled to 1280 on the longer side
        {Kind::Hd720, 1280, 720, "h264"},      // not scaled
        {Kind::FrameIndex24, 64, 36, "ffv1"},  // MKV
        {Kind::DNxHD, 320, 180, "dnxhd"},      // MOV
        {Kind::ProRes422HQ, 320, 180, "prores"},
        {Kind::H264Gop12, 320, 180, "h264"},   // MP4
        {Kind::Hevc10, 320, 180, "hevc"},
        {Kind::Mjpeg, 320, 180, "mjpeg"},      // AVI
        {Kind::TimecodeMxf, 160, 90, "mpeg2video"},
        {Kind::MpegTs, 160, 90, "h264"},
        {Kind::Sar43, 160, 90, "h264"},        // pixel aspect ignored on this path
        {Kind::PngMov, 160, 90, "png"},
        {Kind::Nv12Nut, 160, 90, "rawvideo"},
        {Kind::Webm, 160, 90, "vp9"},
    };
    for (const Case& c : cases) {
        const std::string path = MovieFixture::Path(c.kind);
        // A fixture that could not be made fails the test but does not end it, so the other
        // formats are still checked.
        if (path.empty()) {
            ADD_FAILURE() << "no fixture " << MovieFixture::Name(c.kind);
            continue;
        }
        // The same player is used for every case, so each round also shows that a closed player
        // can be loaded again.
        const LoadOutcome r = LoadCapturing(v, path);
        ASSERT_TRUE(r.ok) << MovieFixture::Name(c.kind) << ": " << r.out;
        EXPECT_TRUE(v.loaded);
        EXPECT_NE(v.impl, nullptr);
        EXPECT_EQ(v.width, c.width) << MovieFixture::Name(c.kind);
        EXPECT_EQ(v.height, c.height) << MovieFixture::Name(c.kind);
        EXPECT_GT(v.duration, 0.0f);
        EXPECT_GT(v.fps, 0.0f);
        EXPECT_EQ(v.position, 0.0f) << MovieFixture::Name(c.kind) << ": movie time starts at the first frame";
        EXPECT_EQ(v.texture, nullptr) << "textures are made on the UI thread";
        EXPECT_EQ(VideoLoadProgress(), 1.0f);
        // For the first case this is "[Video] loaded via FFmpeg (h264) 1280x720 ". The closing
        // space ends the height, so a longer number that starts with the same digits does not
        // match.
        const std::string line = std::string("[Video] loaded via FFmpeg (") + c.codec + ") " + std::to_string(c.width) +
                                 "x" + std::to_string(c.height) + " ";
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        // Four bytes per pixel at the displayed size, not the stream's: 1280 x 720 x 4 = 3686400
        // bytes for the scaled Uhd movie.
        EXPECT_EQ(v.impl->pixels.size(), (size_t)c.width * c.height * 4);
        VideoClose(v);
        ExpectEmpty(v, MovieFixture::Name(c.kind));
    }
    // An .m4v is an MP4 by another name.
    const std::string m4v = TestEnv::MakeScratchDir("m4v") + "/clip.m4v";
    ASSERT_TRUE(TestEnv::WriteBytes(m4v, TestEnv::ReadBytes(MovieFixture::Path(Kind::H264Gop12))));
    EXPECT_TRUE(LoadCapturing(v, m4v).ok);
}

TEST_F(VideoLoadTest, FilesWithoutADecodablePictureLeaveAnEmptyPlayer)
{
    const std::string dir = TestEnv::MakeScratchDir("video_load");
    const std::string fifo = dir + "/pipe.mov";
    // Opening a FIFO for reading waits until a writer comes, and none does here. A load that
    // opened it would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* says;
    } cases[] = {
        {MovieFixture::Path(Kind::RandomBytes), "(FFmpeg cannot decode it)"},
        {MovieFixture::Path(Kind::AudioOnly), "(no video track)"},
        {dir + "/missing.mov", "(FFmpeg cannot decode it)"},
        {fifo, "(FFmpeg cannot decode it)"}, // never opened: it would block
        {dir, "(FFmpeg cannot decode it)"},
    };
    for (const Case& c : cases) {
        const LoadOutcome r = LoadCapturing(v, c.path);
        EXPECT_FALSE(r.ok) << c.path;
        // The log must name both the path and the reason, which is how a movie without a video
        // track is told from a file FFmpeg cannot read.
        const std::string line = "[Video] no decode path for " + c.path + " " + c.says;
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        ExpectEmpty(v, c.path.c_str());
    }
    // Called directly because LoadCapturing takes a std::string, which cannot be made from a null
    // pointer.
    EXPECT_FALSE(VideoLoad(v, nullptr));
    // A player without a device is refused even for a movie that loads elsewhere in these tests.
    VideoPlayer noDevice;
    EXPECT_FALSE(VideoLoad(noDevice, MovieFixture::Path(Kind::FrameIndex24).c_str()));
    EXPECT_FALSE(noDevice.loaded);
}

TEST_F(VideoLoadTest, MissingFrameRateFallsBackTo24)
{
    // Replaces the guessed rate with 0/1. The fixture is a 25 fps movie, so a result of 24 can
    // only come from the fallback.
    g_videoGuessedRateSeam = [](int* num, int* den) {
        *num = 0;
        *den = 1;
    };
    ASSERT_TRUE(LoadCapturing(v, MovieFixture::Path(Kind::FrameIndex25)).ok);
    EXPECT_EQ(v.fps, 24.0f);
    EXPECT_EQ(v.impl->ffFps, 24.0f);
    // With the seam gone the same file gives its own 25 fps, which shows that the 24 above did not
    // come from the movie.
    g_videoGuessedRateSeam = nullptr;
    ASSERT_TRUE(LoadCapturing(v, MovieFixture::Path(Kind::FrameIndex25)).ok);
    EXPECT_EQ(v.fps, 25.0f);
}

TEST_F(VideoLoadTest, CancelLeavesAnEmptyPlayer)
{
    const std::string path = MovieFixture::Path(Kind::H264Gop12);
    // Raised before the load: the open itself is interrupted.
    VideoCancelLoad();
    LoadOutcome r = LoadCapturing(v, path);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.out.find("[Video] load cancelled (" + path + ")"), std::string::npos) << r.out;
    ExpectEmpty(v, "cancel before");

    // Raised while the decoder was being set up: the load finishes, then drops it.
    VideoResetLoadCancel();
    // VideoLoad calls the seam while it works out the frame rate, so the request is raised at a
    // fixed point inside the load, with no second thread and no timing. It leaves both numbers
    // untouched.
    g_videoGuessedRateSeam = [](int*, int*) { VideoCancelLoad(); };
    r = LoadCapturing(v, path);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.out.find("[Video] load cancelled (" + path + ")"), std::string::npos) << r.out;
    ExpectEmpty(v, "cancel during");
}

TEST_F(VideoLoadTest, CloseEmptiesThePlayerAndKeepsTheDevice)
{
    VideoClose(v); // empty: only clears
    ExpectEmpty(v, "empty close");
    ASSERT_TRUE(LoadCapturing(v, MovieFixture::Path(Kind::FrameIndex24)).ok);
    // These two are set by hand to values an empty player does not have, so the checks after the
    // close show that it clears them.
    v.offset = 3.0f;
    v.hasAudio = true;
    VideoClose(v);
    ExpectEmpty(v, "close");
    EXPECT_EQ(v.offset, 0.0f);
    EXPECT_EQ(v.duration, 0.0f);
    EXPECT_FALSE(v.hasAudio);
    // A second load replaces the first without leaking it (checked under ASan).
    ASSERT_TRUE(LoadCapturing(v, MovieFixture::Path(Kind::FrameIndex24)).ok);
    // No VideoClose comes between the two loads, so VideoLoad itself has to let go of the first
    // movie. The rate of 25 shows that the second one is in place.
    ASSERT_TRUE(LoadCapturing(v, MovieFixture::Path(Kind::FrameIndex25)).ok);
    EXPECT_EQ(v.fps, 25.0f);
}

TEST_F(VideoLoadTest, MovieTimeStartsAtTheFirstVideoFrame)
{
    struct Case {
        Kind kind;
        double videoStart; // of the container's clock
    } cases[] = {
        {Kind::Timecode24, 0.0},
        {Kind::Mp4NoEditList, 2.0 / 24.0},
        {Kind::MpegTs, 1.4},
    };
    for (const Case& c : cases) {
        const std::string path = MovieFixture::Path(c.kind);
        MovieFile m;
        // Opens only the container, to read where the picture starts on the file's own clock
        // before the player's time, which starts at 0, is checked.
        ASSERT_EQ(Movie::OpenContainer(m, path), Movie::OpenError::None);
        EXPECT_NEAR(m.videoStart, c.videoStart, 0.09) << MovieFixture::Name(c.kind);

        ASSERT_TRUE(LoadCapturing(v, path).ok);
        EXPECT_EQ(v.position, 0.0f) << MovieFixture::Name(c.kind);

        // Every frame is reached, the last one just before the end.
        std::vector<double> times;
        const auto frames = DecodeAll(path, 0, &times);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(times.front(), 0.0);
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_NEAR(times[i] - times[i - 1], 1.0 / v.fps, 1e-3);
        // Frame count and duration must agree: at 24 fps a 2 s movie has 48 frames, and the last
        // one starts at 47/24 = 1.958 s, one frame before the end.
        EXPECT_EQ((int)times.size(), (int)std::lround(v.duration * v.fps)) << MovieFixture::Name(c.kind);
        EXPECT_NEAR(times.back(), v.duration - 1.0 / v.fps, 0.01) << MovieFixture::Name(c.kind);
    }
}

TEST_F(VideoLoadTest, FrameAndSliceThreadingDecodeTheSamePictures)
{
    for (Kind k : {Kind::FrameIndex24, Kind::H264Gop12, Kind::Hevc10}) {
        const std::string path = MovieFixture::Path(k);
        const auto one = DecodeAll(path, 1);
        const auto many = DecodeAll(path, 4);
        // Reports the most recent decoder, so the check has to follow the four-thread run
        // directly.
        EXPECT_EQ(Movie::LastDecoderThreads(), 4);
        ASSERT_FALSE(one.empty());
        // The sizes must match before the loop, which indexes both lists by the length of the
        // first.
        ASSERT_EQ(one.size(), many.size()) << MovieFixture::Name(k);
        for (size_t i = 0; i < one.size(); ++i)
            ASSERT_TRUE(one[i] == many[i]) << MovieFixture::Name(k) << " frame " << i;
    }
    // The frame-index movie's luma tells the frame (BGRA, grey).
    const auto frames = DecodeAll(MovieFixture::Path(Kind::FrameIndex24), 0);
    ASSERT_EQ(frames.size(), 48u);
    for (size_t n = 0; n < frames.size(); n += 7) {
        // Luma is 16 + 4n in limited range, so taking off 16 and stretching 219 steps to 255 gives
        // the grey value: frame 7 is 28 x 255 / 219 = 32.6. The last frame, 47, would reach 218.9,
        // so nothing clips.
        const double expect = (4.0 * (double)n) * 255.0 / 219.0;
        EXPECT_NEAR(frames[n][0], expect, 1.5) << n;
        EXPECT_NEAR(frames[n][1], expect, 1.5) << n;
        EXPECT_EQ(frames[n][3], 255) << n;
    }
}

TEST_F(VideoLoadTest, PlaylistsNamingOtherFilesOrAddressesNeverOpenThem)
{
    const std::string dir = TestEnv::MakeScratchDir("video_playlist");
    const std::string fifo = dir + "/feed";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A loopback port that must see no connection.
    const int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(srv, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one. getsockname then writes it back into
    // addr for the URL.
    ASSERT_EQ(::bind(srv, (sockaddr*)&addr, sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(srv, (sockaddr*)&addr, &len), 0);
    // Once the socket listens, the kernel completes connections by itself and queues them, so
    // accept at the end can find one made during any of the loads.
    ASSERT_EQ(::listen(srv, 4), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/clip.ts";

    // The movie it names, copied beside it, must not be opened either.
    const std::string real = MovieFixture::Path(Kind::MpegTs);
    const std::string playlists[][2] = {
        {"hls_fifo.mov", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + fifo + "\n#EXT-X-ENDLIST\n"},
        {"hls_url.mov", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + url + "\n#EXT-X-ENDLIST\n"},
        {"hls_file.mov", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + real + "\n#EXT-X-ENDLIST\n"},
        {"concat.mov", "ffconcat version 1.0\nfile '" + fifo + "'\nfile '" + url + "'\n"},
        {"concat_file.mov", "ffconcat version 1.0\nfile '" + real + "'\n"},
    };
    // Each file holds playlist text under a .mov name, so its content and its extension disagree.
    // Both the player's load and the plain container open must refuse it.
    for (const auto& p : playlists) {
        const std::string path = dir + "/" + p[0];
        ASSERT_TRUE(TestEnv::WriteBytes(path, p[1]));
        const LoadOutcome r = LoadCapturing(v, path);
        EXPECT_FALSE(r.ok) << p[0] << ": " << r.out;
        ExpectEmpty(v, p[0].c_str());
        MovieFile m;
        EXPECT_NE(Movie::OpenContainer(m, path), Movie::OpenError::None) << p[0];
    }
    // No reader ever opened the FIFO (a writer would find one), and no
    // connection reached the port.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails with ENXIO while nobody holds the FIFO's read end.
    // Without O_NONBLOCK the open would wait for a reader.
    EXPECT_LT(w, 0);
    if (w >= 0)
        ::close(w);
    // The socket was made non-blocking, so with no connection queued accept returns -1 at once
    // instead of waiting.
    EXPECT_LT(::accept(srv, nullptr, nullptr), 0);
    ::close(srv);
}

TEST_F(VideoLoadTest, LoaderWorkerLoadsAndStopsPromptly)
{
    const std::string path = MovieFixture::Path(Kind::H264Gop250);
    video.device = kFakeDevice; // the loader copies it into the pending player
    ASSERT_TRUE(VideoStartLoad(path));
    // A quick worker may be done before this line runs, so a finished state is accepted as well as
    // a running one.
    EXPECT_TRUE(VideoLoading() || VideoPollLoad() >= 2);
    int32_t state = 1;
    // Waits up to 2000 x 5 ms = 10 s while the state is 1, so a stuck worker fails the ASSERT
    // below instead of hanging the test.
    for (int i = 0; i < 2000 && state == 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state = VideoPollLoad();
    }
    ASSERT_EQ(state, 2);
    EXPECT_FALSE(VideoLoading());
    EXPECT_TRUE(VideoPendingPlayer().loaded);
    // Stopping after the load has finished also drops its result: the pending player is emptied
    // and the state goes back to 0.
    VideoStopLoad();
    EXPECT_FALSE(VideoPendingPlayer().loaded);
    EXPECT_EQ(VideoPollLoad(), 0);

    // Loads stopped at random moments: each stop returns with the worker
    // joined and the pending player empty (leaks and races: ASan and TSan).
    std::mt19937 rng(7);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(VideoStartLoad(path));
        // Waits from 0 to just under 20 ms, to stop the worker at different stages of the load.
        // The fixed seed repeats the same delays on every run.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        const auto t0 = std::chrono::steady_clock::now();
        VideoStopLoad();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        EXPECT_FALSE(VideoLoading());
        EXPECT_FALSE(VideoPendingPlayer().loaded);
        EXPECT_EQ(VideoPendingPlayer().impl, nullptr);
    }
    // video is a global shared with other tests, so the fake device must not stay in it.
    video.device = nullptr;
}

TEST_F(VideoLoadTest, AudioTimesShareTheVideoOrigin)
{
    // The TS's sound starts about 11 ms before its picture; in movie time it
    // sits that far before 0, and a seek target maps back onto the stream.
    MovieFile m;
    ASSERT_EQ(Movie::OpenContainer(m, MovieFixture::Path(Kind::MpegTs)), Movie::OpenError::None);
    const int audio = av_find_best_stream(m.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // av_find_best_stream returns a negative error code when there is no such stream, and that
    // must not be used as an index.
    ASSERT_GE(audio, 0);
    const AVStream* as = m.fmt->streams[audio];
    const double audioStart = Movie::StreamSeconds(m, audio, as->start_time);
    EXPECT_LT(audioStart, 0.0);
    EXPECT_GT(audioStart, -0.05);
    EXPECT_EQ(Movie::VideoSeconds(m, m.fmt->streams[m.videoStream]->start_time), 0.0);
    const int64_t ts = Movie::StreamTimestamp(m, m.videoStream, 1.0);
    // The timestamp is a whole number of ticks, so the way there and back can lose a little.
    // MPEG-TS ticks are 1/90000 s, about 0.00001 s, well inside the tolerance.
    EXPECT_NEAR(Movie::VideoSeconds(m, ts), 1.0, 1e-4);
}

TEST(VideoOpenFileDialogTest, AsksForMovieTypesAndHandsBackAnOwnedPath)
{
    std::string title, types;
    std::string answer = "/movies/reel 1.mov";
    // The lambda refers to local variables, so the hook has to be cleared before the test returns.
    // It also lets the later answer.clear() change what the dialog gives back.
    ui.openFileDialog = [&](const char* t, const char* e) {
        title = t;
        types = e;
        return answer;
    };
    char* path = VideoOpenFileDialog();
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/movies/reel 1.mov");
    // The caller owns the returned string and releases it with free, not delete.
    free(path);
    EXPECT_EQ(title, "Select a video file for reference");
    EXPECT_EQ(types, "mov,mp4,m4v,mxf");
    answer.clear(); // cancelled
    EXPECT_EQ(VideoOpenFileDialog(), nullptr);
    ui.openFileDialog = nullptr;
    // With no dialog installed the result is the same null as for a cancelled one.
    EXPECT_EQ(VideoOpenFileDialog(), nullptr);
}

TEST_F(VideoLoadTest, EveryFixtureMovieIsMadeAndOpens)
{
    // Relies on the order of the enum: kinds from Bench1080H264 onwards are not visited, so a new
    // fixture has to stand before it to be checked here.
    for (int k = 0; k < (int)Kind::Bench1080H264; ++k) {
        const Kind kind = (Kind)k;
        const std::string path = MovieFixture::Path(kind);
        ASSERT_FALSE(path.empty()) << MovieFixture::Name(kind);
        MovieFile m;
        const Movie::OpenError e = Movie::OpenContainer(m, path);
        if (kind == Kind::RandomBytes) {
            EXPECT_EQ(e, Movie::OpenError::NoContainer);
            continue;
        }
        ASSERT_EQ(e, Movie::OpenError::None) << MovieFixture::Name(kind);
        // A movie with sound only still opens as a container. The missing picture shows as a
        // negative videoStream.
        EXPECT_EQ(m.videoStream < 0, kind == Kind::AudioOnly) << MovieFixture::Name(kind);
    }
    // The sync movie's white frame is frame 24, at exactly 1.000 s.
    std::vector<double> times;
    const auto frames = DecodeAll(MovieFixture::Path(Kind::Sync), 0, &times);
    // The checks below read up to frame 25, so at least 26 frames are needed.
    ASSERT_GT(frames.size(), 25u);
    EXPECT_EQ(frames[23][0], 0);
    EXPECT_EQ(frames[24][0], 255);
    EXPECT_EQ(frames[25][0], 0);
    EXPECT_DOUBLE_EQ(times[24], 1.0);
}

// A picture stream whose codec no decoder here takes (the sync movie with its
// sample entry's codec tag rewritten): the movie loads for its sound and
// timing, flagged for the main window's warning, with no frame to show.
TEST_F(VideoLoadTest, AnUndecodablePictureStreamLoadsFlagged)
{
    std::string bytes = TestEnv::ReadBytes(MovieFixture::Path(Kind::Sync));
    size_t at = 0;
    int rewritten = 0;
    // at is not moved on after a replacement, but the new text no longer matches, so the next
    // search goes past it.
    while ((at = bytes.find("avc1", at)) != std::string::npos) {
        // The new tag is four bytes long like the old one, so sizes and offsets stored in the file
        // stay right.
        bytes.replace(at, 4, "zq9x");
        rewritten++;
    }
    ASSERT_GT(rewritten, 0) << "the sync movie names its codec";
    const std::string path = TestEnv::MakeScratchDir("undecodable") + "/tag.mov";
    ASSERT_TRUE(TestEnv::WriteBytes(path, bytes));

    MovieFile m;
    ASSERT_EQ(Movie::OpenVideo(m, path), Movie::OpenError::NoDecoder) << "no decoder takes the rewritten tag";
    m.Close();

    const LoadOutcome r = LoadCapturing(v, path);
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_TRUE(v.loaded);
    EXPECT_TRUE(v.codecUndecodable);
    EXPECT_TRUE(v.hasAudio) << "its sound stays usable";
    EXPECT_NEAR(v.duration, 3.0f, 0.05f);
    EXPECT_NEAR(v.fps, 24.0f, 0.01f);
    // With no decoded frame to measure, the size has to come from what the file says about the
    // stream.
    EXPECT_EQ(v.width, 160);
    EXPECT_EQ(v.height, 90);
    EXPECT_EQ(v.position, 0.0f);
    ASSERT_NE(v.impl, nullptr);
    EXPECT_FALSE(v.impl->pixelsFresh) << "no frame was decoded";
    EXPECT_NE(r.out.find("without a picture decoder"), std::string::npos) << r.out;
    // Asking for a frame fails quietly.
    double t = 0.0;
    EXPECT_FALSE(VideoDecodeNext(*v.impl, v.width, v.height, &t));

    // A decodable movie loaded next clears the flag.
    ASSERT_TRUE(LoadCapturing(v, MovieFixture::Path(Kind::Sync)).ok);
    // The flag belongs to the movie, not the player. If it stayed set, a playable movie would be
    // reported as undecodable.
    EXPECT_FALSE(v.codecUndecodable);
}
