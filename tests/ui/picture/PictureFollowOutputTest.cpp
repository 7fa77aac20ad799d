// The picture output with the real engine on a virtual display: the Picture
// on External Display command puts the output window up on the engine's test
// display, the docked picture stops drawing while it is up, and withdrawing
// the test display takes the output down with its reason and brings the
// docked picture back at the playhead. Screenshots are kept in the shots
// folder.
#include "ui/picture/PictureFollow.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "picture/PictureOutput.h"
#include "picture/PictureOutputDisplays.h"
#include "picture/PictureOutputEngine.h"
#include "picture/VideoDecodeWorker.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPacer.h"
#include "picture/VideoPlayer.h"
#include "platform/PictureOutputWindow.h"
#include "platform/Window.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/TestSession.h"
#include "tests/support/XvfbDisplay.h"
#include "ui/window/Commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The frame-index movie's frame on a BGRA texture: its luma is 16 + 4n.
int FollowTextureFrame(void* texture, int w, int h)
{
    std::vector<uint8_t> px;
    if (!Window::ReadTextureBGRA(texture, w, h, px) || px.size() < 4)
        return -1;
    const double grey = px[(px.size() / 8) * 4 + 1];
    return (int)std::lround(grey * 219.0 / 255.0 / 4.0);
}

std::string ShotPath(const char* name)
{
#ifdef TW_SHOTS_DIR
    const std::string dir = TW_SHOTS_DIR;
#else
    const std::string dir = MovieFixture::Folder();
#endif
    mkdir(dir.c_str(), 0755);
    return dir + "/" + name;
}

struct Screen {
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    const uint8_t* At(int x, int y) const { return &rgba[((size_t)y * w + x) * 4]; }
};

Screen Grab()
{
    Screen s;
    if (!OutputWindow::ScreenImage(s.rgba, s.w, s.h))
        s.rgba.clear();
    return s;
}

Screen KeepScreen(const char* name)
{
    Screen s = Grab();
    if (!s.rgba.empty())
        Window::WritePng(ShotPath(name), s.rgba, s.w, s.h);
    return s;
}

// The main window's clear colour as it lands in the screenshot.
constexpr uint8_t kClearRgb[3] = {26, 51, 77};
bool IsClear(const uint8_t* p)
{
    for (int c = 0; c < 3; c++)
        if (std::abs((int)p[c] - (int)kClearRgb[c]) > 2)
            return false;
    return true;
}

struct PictureFollowOutputTest : ::testing::Test {
    void SetUp() override
    {
        movie = MovieFixture::Path(MovieFixture::Kind::FrameIndex24);
        if (movie.empty())
            GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
        if (!xvfb.ok)
            GTEST_SKIP() << "Xvfb is not available";
        ResetSessionForTest();
        PictureFollow::ResetForTests();
        setenv(pe::kTestDisplayEnv, "1", 1);
        std::string error;
        ASSERT_TRUE(xvfb.OpenWindow("main", error)) << error;
        opened = true;
        PE_SetMainWindow();
        video.device = Window::GraphicsContext();
        ASSERT_TRUE(VideoStartLoad(movie));
        int32_t state = 1;
        for (int i = 0; i < 4000 && state == 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            state = VideoPollLoad();
        }
        ASSERT_EQ(state, 2);
        ASSERT_TRUE(VideoTakePending(video, VideoPendingPlayer()));
        VideoPaceTestDrive(true); // no pacer thread under Xvfb
        ui.videoPath = movie;
        eng.totalDuration = 30.0f;
    }
    void TearDown() override
    {
        if (!opened)
            return;
        PE_Hide();
        PE_Open(nullptr);
        g_videoDockedSuspended = false;
        VideoPaceTestDrive(false);
        VideoClose(video);
        video.device = nullptr;
        unsetenv(pe::kTestDisplayEnv);
        xvfb.CloseWindow();
        PictureFollow::ResetForTests();
        ResetSessionForTest();
    }

    // Lets the docked decoder finish, then shows what it made.
    int DockedFrame()
    {
        if (video.impl && video.impl->decode) {
            EXPECT_TRUE(VideoDecodeWaitIdle(video.impl->decode, 10.0));
        }
        VideoUpdate(video);
        return FollowTextureFrame(video.texture, video.width, video.height);
    }

    void Frame(double now)
    {
        PictureFollow::Run(now, 1.0f / 60.0f);
        // What the main window draws after the step: a plain frame.
        const float clear[4] = {0.1f, 0.2f, 0.3f, 1.0f};
        Window::Render(clear);
        Window::Present();
    }

    XvfbDisplay xvfb;
    std::string movie;
    bool opened = false;
};

} // namespace

TEST_F(PictureFollowOutputTest, CommandPutsTheOutputUpAndTheDisplayGoingTakesItDown)
{
    // The docked picture at the playhead: 1 s is frame 24.
    ui.playhead = 1.0f;
    Commands::FollowPlayhead();
    ASSERT_EQ(DockedFrame(), 24);

    double now = 50.0;
    Commands::Run(Cmd::PictureOutput, now);
    ASSERT_TRUE(ui.pictureOnExternalDisplay);
    Frame(now);
    ASSERT_TRUE(ui.pictureOutputShown) << ui.statusText;
    EXPECT_TRUE(PE_IsShown());
    EXPECT_EQ(ui.shownDisplayId, pe::kTestDisplayId);
    EXPECT_TRUE(g_videoDockedSuspended.load());
    PictureStatus status;
    PE_GetStatus(status);
    EXPECT_TRUE(status.shown);
    EXPECT_EQ(status.width, pe::kTestDisplayWidth);
    EXPECT_EQ(status.height, pe::kTestDisplayHeight);
    // The engine took the transport and the movie.
    {
        std::lock_guard<std::mutex> lock(pe::S().transportLock);
        EXPECT_TRUE(pe::S().transportValid);
        EXPECT_DOUBLE_EQ(pe::S().transport.playhead, 1.0);
    }
    EXPECT_EQ(pe::S().moviePath, movie);
    const Screen up = KeepScreen("picture_output_up.png");

    // While it is up the docked picture draws no new frame.
    ui.playhead = 1.5f;
    Commands::FollowPlayhead();
    for (int i = 0; i < 5; i++)
        Frame(now += 0.1);
    EXPECT_EQ(DockedFrame(), 24);

    // The test display withdrawn, as a monitor unplugged.
    unsetenv(pe::kTestDisplayEnv);
    PE_NotifyDisplayChanged();
    Frame(now += 0.1);
    EXPECT_FALSE(ui.pictureOutputShown);
    EXPECT_FALSE(PE_IsShown());
    EXPECT_FALSE(OutputWindow::IsOpen());
    EXPECT_EQ(ui.statusText, "Picture display disconnected");
    EXPECT_FALSE(g_videoDockedSuspended.load());
    EXPECT_TRUE(ui.pictureOnExternalDisplay); // comes back by itself
    // The docked picture shows the playhead's frame again (1.5 s: frame 36).
    EXPECT_EQ(DockedFrame(), 36);
    const Screen down = KeepScreen("picture_output_down.png");

    // The output window (the test display's 640 x 360 at the screen's
    // origin) lay over the main window's corner while up, and is gone now.
    ASSERT_EQ(up.rgba.size(), down.rgba.size());
    ASSERT_GE(down.w, pe::kTestDisplayWidth);
    int covered = 0, clearDown = 0;
    for (int y = 0; y < pe::kTestDisplayHeight; y += 4)
        for (int x = 0; x < pe::kTestDisplayWidth; x += 4)
            if (IsClear(down.At(x, y))) {
                clearDown++;
                covered += IsClear(up.At(x, y)) ? 0 : 1;
            }
    EXPECT_GT(clearDown, 0) << "the main window does not reach the output's corner";
    EXPECT_EQ(covered, clearDown) << "the output window did not cover that corner";

    // The display returns: the output with it, announced.
    setenv(pe::kTestDisplayEnv, "1", 1);
    PE_NotifyDisplayChanged();
    Frame(now += 1.5);
    EXPECT_TRUE(ui.pictureOutputShown);
    EXPECT_EQ(ui.statusText, "Picture back on " + std::string(status.displayName));
}

TEST_F(PictureFollowOutputTest, OutputShowsThePlayheadFrame)
{
    ui.playhead = 1.0f; // frame 24: luma 112, grey 112 on a full-range screen
    Commands::FollowPlayhead();
    double now = 50.0;
    Commands::Run(Cmd::PictureOutput, now);
    Frame(now);
    ASSERT_TRUE(ui.pictureOutputShown) << ui.statusText;
    // The presenter draws on its own threads, its decoder fills the ring on
    // another: wait until a refresh has shown the playhead's frame and two
    // more have been committed since, then look at the screen. A software
    // renderer compiles its shader on the first draw, seconds on a loaded
    // machine; the bound only keeps a presenter that never draws from
    // hanging the suite.
    auto presented = [] { return pe::S().counters[(int)PictureCounter::FramesPresented].load(); };
    auto frameShown = [] {
        std::lock_guard<std::mutex> lock(pe::S().ringLock);
        return std::fabs(pe::S().shownTime - 1.0) < 1e-3;
    };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    uint64_t after = 0;
    Screen shot;
    bool drawn = false;
    while (!drawn && std::chrono::steady_clock::now() < giveUp) {
        Frame(now += 0.02);
        if (after == 0 && frameShown())
            after = presented() + 2;
        if (after == 0 || presented() < after) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        shot = Grab();
        ASSERT_FALSE(shot.rgba.empty());
        const uint8_t* p = shot.At(pe::kTestDisplayWidth / 2, pe::kTestDisplayHeight / 2);
        drawn = p[0] || p[1] || p[2];
        after = presented() + 1; // the next look after the next refresh
    }
    if (!shot.rgba.empty())
        Window::WritePng(ShotPath("picture_output_frame.png"), shot.rgba, shot.w, shot.h);
    ASSERT_TRUE(drawn) << "the output showed no frame: its window stayed black (the presenter "
                       << (frameShown() ? "had" : "never had") << " the playhead's frame, " << presented()
                       << " refreshes presented)";
    const uint8_t* p = shot.At(pe::kTestDisplayWidth / 2, pe::kTestDisplayHeight / 2);
    const int expected = (int)std::lround((16 + 4 * 24 - 16) * 255.0 / 219.0);
    for (int c = 0; c < 3; c++)
        EXPECT_NEAR(p[c], expected, 6) << "channel " << c;
}
