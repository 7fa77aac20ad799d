// The docked movie in motion: seeks land on the right frame (read back from
// the texture), play follows the clock and stops at the end, and the rules
// for which seeks are issued hold.
#include "picture/FFDecode.h"
#include "picture/VideoDecodeWorker.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPacer.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"
#include "platform/ThreadPriority.h"
#include "platform/Window.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/SeamPins.h"
#include "tests/support/XvfbDisplay.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// The frame-index movie's frame shown by the texture: its luma is 16 + 4n.
int TextureFrame(void* texture, int w, int h)
{
    std::vector<uint8_t> px;
    if (!Window::ReadTextureBGRA(texture, w, h, px) || px.size() < 4)
        return -1;
    const double grey = px[(px.size() / 8) * 4 + 1];
    return (int)std::lround(grey * 219.0 / 255.0 / 4.0);
}

// MKV keeps milliseconds: frame n of the 24 fps movie sits at these seconds.
double FrameTime24(int n) { return std::round(n * 1000.0 / 24.0) / 1000.0; }

// The frame a seek to movie time m must show: the first at or after m less
// half a frame.
int ExpectedFrame24(float m)
{
    const double h = 0.5 / 24.0;
    for (int n = 0; n < 48; ++n)
        if (FrameTime24(n) >= (double)m - h)
            return n;
    return 47;
}

// Loads a fixture into `video` on an Xvfb window, as the main window does.
struct LoadedMovie {
    XvfbDisplay xvfb;
    bool ok = false;
    std::string error;

    explicit LoadedMovie(MovieFixture::Kind kind) : LoadedMovie(MovieFixture::Path(kind)) {}
    explicit LoadedMovie(const std::string& path)
    {
        if (path.empty() || !xvfb.ok || !xvfb.OpenWindow("picture", error))
            return;
        video.device = Window::GraphicsContext();
        if (!VideoStartLoad(path))
            return;
        int32_t state = 1;
        for (int i = 0; i < 4000 && state == 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            state = VideoPollLoad();
        }
        ok = state == 2 && VideoTakePending(video, VideoPendingPlayer());
        VideoPaceTestDrive(true); // no pacer thread under the pinned clocks
    }
    ~LoadedMovie()
    {
        VideoPaceTestDrive(false);
        VideoClose(video);
        video.device = nullptr;
        xvfb.CloseWindow();
    }
    // Lets the decoder thread finish, then shows what it made.
    void Settle()
    {
        if (video.impl && video.impl->decode)
            ASSERT_TRUE(VideoDecodeWaitIdle(video.impl->decode, 10.0));
        VideoUpdate(video);
    }
    int Shown() { return TextureFrame(video.texture, video.width, video.height); }
};

} // namespace

TEST(VideoTransportTest, RandomSeeksShowTheFrameUnderTheTarget)
{
    if (MovieFixture::Path(MovieFixture::Kind::FrameIndex24).empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    LoadedMovie mv(MovieFixture::Kind::FrameIndex24);
    ASSERT_TRUE(mv.ok) << mv.error;
    video.offset = 10.0f;
    std::mt19937 rng(115);
    std::uniform_real_distribution<float> pick(-0.3f, 2.3f);
    int seeks = 0;
    while (seeks < 100) {
        const float target = pick(rng);
        const float m = std::clamp(target, 0.0f, video.duration);
        // Within half a frame of the last, a seek is rightly not issued.
        if (video.position >= 0.0f && video.fps * std::fabs(m - video.position) < 0.501f)
            continue;
        ++seeks;
        VideoSeek(video, target + video.offset);
        mv.Settle();
        ASSERT_EQ(mv.Shown(), ExpectedFrame24(m)) << "seek " << seeks << " to " << m;
        EXPECT_NEAR(video.position, FrameTime24(ExpectedFrame24(m)), 1e-4);
    }
}

TEST(VideoTransportTest, SeekRulesAtTwentyFiveFrames)
{
    if (MovieFixture::Path(MovieFixture::Kind::FrameIndex25).empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    LoadedMovie mv(MovieFixture::Kind::FrameIndex25);
    ASSERT_TRUE(mv.ok) << mv.error;
    ASSERT_FLOAT_EQ(video.fps, 25.0f);
    VideoImplLinux& impl = *video.impl;
    struct Case {
        const char* name;
        bool suspended;
        float from, to;
        bool issued;
        float position; // afterwards
    };
    // Timeline seconds; the movie starts at 1 s, so 2 s is movie time 1 s.
    video.offset = 1.0f;
    const Case cases[] = {
        {"a frame away is issued", false, 2.0f, 2.04f, true, 1.04f},
        {"a quarter frame away is not", false, 2.0f, 2.01f, false, 1.0f},
        {"below the start clamps to 0", false, 2.0f, -3.0f, true, 0.0f},
        {"past the end clamps to the duration", false, 1.6f, 99.0f, true, video.duration},
        {"suspended: only the snapped position", true, 1.6f, 2.013f, false, 1.0f},
        {"suspended within half a frame: nothing", true, 1.6f, 1.61f, false, 0.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_videoDockedSuspended.store(false);
        VideoSeek(video, c.from);
        mv.Settle();
        ASSERT_NEAR(video.position, c.from - video.offset, 1e-3);
        const int64_t before = impl.decodeGen;
        g_videoDockedSuspended.store(c.suspended);
        VideoSeek(video, c.to);
        EXPECT_EQ(impl.decodeGen != before, c.issued);
        EXPECT_NEAR(video.position, c.position, 1e-3);
    }
    // The first seek after the suspension is issued even within half a frame,
    // once; the picture catches up with it.
    g_videoDockedSuspended.store(true);
    VideoSeek(video, 1.4f);
    VideoUpdate(video); // a suspended frame: no pull
    g_videoDockedSuspended.store(false);
    int64_t before = impl.decodeGen;
    VideoSeek(video, 1.41f);
    EXPECT_NE(impl.decodeGen, before);
    mv.Settle();
    EXPECT_EQ(mv.Shown(), 10);
    before = impl.decodeGen;
    VideoSeek(video, 1.41f);
    EXPECT_EQ(impl.decodeGen, before);
}

TEST(VideoTransportTest, PlayFollowsTheClockAndStopsOnTheLastFrame)
{
    if (MovieFixture::Path(MovieFixture::Kind::FrameIndex24).empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    LoadedMovie mv(MovieFixture::Kind::FrameIndex24);
    ASSERT_TRUE(mv.ok) << mv.error;
    SeamPins::Clocks clocks;
    VideoSeek(video, 0.0f);
    mv.Settle();
    ASSERT_EQ(mv.Shown(), 0);
    VideoPlay(video);
    // 1.5 s of play in 60 Hz frames: the picture keeps within a frame of the clock.
    const double frame = 1.0 / 24.0;
    for (int i = 1; i <= 90; ++i) {
        clocks.Advance(1.0 / 60.0);
        VideoUpdate(video);
        mv.Settle();
        const double now = i / 60.0;
        ASSERT_NEAR(video.position, now, frame) << "at " << now;
        ASSERT_EQ(mv.Shown(), ExpectedFrame24((float)now)) << "at " << now;
    }
    EXPECT_TRUE(video.playing);
    // Past the end: play stops and the last frame stays.
    clocks.Advance(1.0);
    VideoUpdate(video);
    mv.Settle();
    EXPECT_FALSE(video.playing);
    EXPECT_FALSE(video.impl->ffPlaying);
    EXPECT_EQ(mv.Shown(), 47);
    EXPECT_NEAR(video.position, FrameTime24(47), 1e-4);
    clocks.Advance(1.0);
    VideoUpdate(video);
    EXPECT_EQ(mv.Shown(), 47);
}

TEST(VideoTransportTest, VolumeIsClampedAndReachesTheReferenceMix)
{
    VideoPlayer none;
    VideoSetVolume(none, 0.5f); // no movie: kept for the next one only
    EXPECT_FLOAT_EQ(none.volume, 0.5f);

    VideoPlayer p;
    VideoImplLinux impl;
    p.loaded = true;
    p.impl = &impl;
    const struct {
        float in, out;
    } cases[] = {{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.25f, 0.25f}, {NAN, 0.0f}};
    for (const auto& c : cases) {
        VideoSetVolume(p, c.in);
        EXPECT_FLOAT_EQ(p.volume, c.out) << c.in;
        EXPECT_FLOAT_EQ(g_videoRefVolume.load(), c.out) << c.in;
    }
    p.impl = nullptr;
}

// Scrubbing a long-GOP HD movie: every seek may mean decoding up to 250
// frames, yet the UI thread's VideoUpdate only swaps and uploads, and the
// picture ends on the last target.
TEST(VideoTransportTest, ScrubbingALongGopMovieNeverHoldsTheUiThread)
{
    const std::string path = MovieFixture::Custom(
        "scrub_1080_gop250.mp4", "-f lavfi -i testsrc2=s=1920x1080:r=24:d=12 -c:v libx264 -preset ultrafast "
                                 "-g 250 -keyint_min 250 -sc_threshold 0 -pix_fmt yuv420p ");
    if (path.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    LoadedMovie mv(path);
    ASSERT_TRUE(mv.ok) << mv.error;
    std::mt19937 rng(250);
    std::uniform_real_distribution<float> pick(0.0f, video.duration);
    std::vector<double> ms;
    float m = 0.0f;
    for (int i = 0; i < 200; ++i) {
        m = pick(rng);
        VideoSeek(video, m);
        const auto t0 = std::chrono::steady_clock::now();
        VideoUpdate(video);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(8)); // the rest of a drawn frame
    }
    std::sort(ms.begin(), ms.end());
    const double p99 = ms[ms.size() * 99 / 100];
    RecordProperty("VideoUpdateP99Ms", std::to_string(p99));
    RecordProperty("VideoUpdateMedianMs", std::to_string(ms[ms.size() / 2]));
    RecordProperty("VideoUpdateMaxMs", std::to_string(ms.back()));
    // Waiting for one decode on this movie costs hundreds of milliseconds; the
    // bound leaves room for a loaded test machine (about 2 ms when idle).
    EXPECT_LT(p99, 25.0) << "median " << ms[ms.size() / 2] << " ms, max " << ms.back() << " ms";

    // The picture catches up with the last target: the same frame as a
    // decoder of its own finds there.
    mv.Settle();
    const double h = 0.5 / 24.0;
    const double expected = std::ceil((m - h) * 24.0 - 1e-6) / 24.0;
    EXPECT_NEAR(video.position, expected, 1e-3);
    VideoPlayer own;
    own.device = (void*)0x1;
    ASSERT_TRUE(VideoLoad(own, path.c_str()));
    double target = m;
    ASSERT_EQ(FFSeekDecode(own.impl, &target, FFSeekControl{}), FFSeekResult::Reached);
    std::vector<uint8_t> want((size_t)video.width * video.height * 4), shown;
    ASSERT_TRUE(FFConvertBGRA(&own.impl->sws, own.impl->frame, video.width, video.height, want.data()));
    ASSERT_TRUE(Window::ReadTextureBGRA(video.texture, video.width, video.height, shown));
    ASSERT_EQ(shown.size(), want.size());
    size_t differ = 0;
    for (size_t i = 0; i < want.size(); ++i)
        differ += std::abs((int)want[i] - (int)shown[i]) > 2;
    EXPECT_LT(differ, want.size() / 1000);
    VideoClose(own);
    // Closing while a seek back to the key frame is being decoded stops the
    // decoder thread before the decoder is freed.
    VideoSeek(video, 0.3f);
    VideoSeek(video, video.duration - 0.5f);
}

// While the audio clock is followed the picture shows where the sound is
// heard (less the output latency and the sync offset), not where the
// monotonic clock says from the start of play.
TEST(VideoTransportTest, PlayShowsTheFrameTheAudioClockExpects)
{
    if (MovieFixture::Path(MovieFixture::Kind::FrameIndex24).empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    LoadedMovie mv(MovieFixture::Kind::FrameIndex24);
    ASSERT_TRUE(mv.ok) << mv.error;
    SeamPins::Clocks clocks;
    video.offset = 0.5f;
    VideoSeek(video, 0.5f);
    mv.Settle();
    VideoPlay(video);
    const double rate = 48000.0, latency = 0.040 + 0.020;
    double heard = 0.9; // timeline s: the sound is already 0.4 s into the movie
    for (int i = 0; i < 60; ++i) {
        VideoFollowClock(video, (int64_t)std::llround(heard * rate), rate, latency);
        VideoUpdate(video);
        mv.Settle();
        const double expected = heard - latency - video.offset;
        ASSERT_NEAR(video.position, expected, 0.5 / 24.0 + 1e-3) << "frame " << i;
        ASSERT_EQ(mv.Shown(), ExpectedFrame24((float)expected)) << "frame " << i;
        clocks.Advance(1.0 / 60.0);
        heard += 1.0 / 60.0;
    }
}

// Playing, the decoder keeps ahead of the time due: every drawn frame shows
// the frame due at once, without waiting for a decode, and a jump that the
// frames decoded ahead still cover shows the frame due, never an older one
// still waiting.
TEST(VideoTransportTest, PlayShowsTheFrameDueFromTheFramesDecodedAhead)
{
    if (MovieFixture::Path(MovieFixture::Kind::FrameIndex24).empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    LoadedMovie mv(MovieFixture::Kind::FrameIndex24);
    ASSERT_TRUE(mv.ok) << mv.error;
    SeamPins::Clocks clocks;
    VideoSeek(video, 0.0f);
    mv.Settle();
    ASSERT_EQ(mv.Shown(), 0);
    VideoPlay(video);
    VideoUpdate(video);
    ASSERT_TRUE(VideoDecodeWaitIdle(video.impl->decode, 10.0));
    EXPECT_GE(VideoDecodeReady(video.impl->decode), 8) << "a third of a second decoded ahead";
    double now = 0.0;
    for (int i = 1; i <= 45; ++i) {
        clocks.Advance(1.0 / 60.0);
        now = i / 60.0;
        VideoUpdate(video);
        ASSERT_EQ(mv.Shown(), ExpectedFrame24((float)now)) << "at " << now;
        ASSERT_NEAR(video.position, FrameTime24(ExpectedFrame24((float)now)), 1e-4);
        ASSERT_TRUE(VideoDecodeWaitIdle(video.impl->decode, 10.0)); // the worker tops the ring up
    }
    clocks.Advance(0.25);
    now += 0.25;
    VideoUpdate(video);
    EXPECT_EQ(mv.Shown(), ExpectedFrame24((float)now)) << "six frames on";
    // A jump past what was decoded ahead goes straight to the frame due.
    clocks.Advance(0.5);
    now += 0.5;
    VideoUpdate(video);
    ASSERT_TRUE(VideoDecodeWaitIdle(video.impl->decode, 10.0));
    VideoUpdate(video);
    EXPECT_EQ(mv.Shown(), ExpectedFrame24((float)now)) << "after the jump";
    // Paused, the frames decoded ahead stay unseen: a step back is a seek.
    VideoPause(video);
    VideoSeek(video, (float)now - 0.2f);
    mv.Settle();
    EXPECT_EQ(mv.Shown(), ExpectedFrame24((float)now - 0.2f));
}

namespace {

// The nice value of every thread of this process.
std::vector<int> ThreadNiceValues()
{
    std::vector<int> nice;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return nice;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // After the name: state, then fields 4 to 19; the nice value is 19.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 19 && (fields >> field); ++i)
            if (i == 19)
                nice.push_back(std::atoi(field.c_str()));
    }
    closedir(d);
    return nice;
}

} // namespace

// The picture is watched as it plays: the decode worker, and the codec's
// frame threads that the load made, run at interactive priority, above the
// background builds beside them; nothing else is raised.
TEST(VideoTransportTest, TheDecodeRunsAboveBackgroundBuilds)
{
    bool mayRaise = false;
    std::thread([&] { mayRaise = ThreadPriority::RaiseToInteractive(); }).join();
    if (!mayRaise)
        GTEST_SKIP() << "this system lets no thread raise its priority";
    if (MovieFixture::Path(MovieFixture::Kind::H264Gop12).empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    LoadedMovie mv(MovieFixture::Kind::H264Gop12);
    ASSERT_TRUE(mv.ok) << mv.error;
    const int frameThreads = Movie::LastDecoderThreads();
    if (frameThreads > 1)
        EXPECT_EQ(video.impl->movie.codec->active_thread_type, FF_THREAD_FRAME) << "the codec's frame threads";
    VideoSeek(video, 0.5f);
    mv.Settle();
    const int32_t worker = video.impl->decode->threadId.load();
    ASSERT_GT(worker, 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)worker), ThreadPriority::kInteractiveNice);
    const std::vector<int> nice = ThreadNiceValues();
    const int raised = (int)std::count(nice.begin(), nice.end(), ThreadPriority::kInteractiveNice);
    // One frame thread means no frame threads of its own.
    EXPECT_EQ(raised, 1 + (frameThreads > 1 ? frameThreads : 0)) << "the worker and the frame threads";
}
