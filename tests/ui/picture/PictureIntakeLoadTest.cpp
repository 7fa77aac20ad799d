// The picture intake with the real loader under Xvfb: generated movies are
// dropped and swapped in, the old picture staying drawable until the swap.
#include "model/Engine.h"
#include "model/UIState.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"
#include "platform/Window.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/TestSession.h"
#include "tests/support/XvfbDisplay.h"
#include "ui/picture/PictureIntake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

void RunUntilIdle()
{
    for (int i = 0; i < 2000; ++i) {
        PictureIntake::Run();
        if (ui.videoLoadState == 0 && ui.droppedVideoPath.empty() && ui.videoLoadRequest.path.empty())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the load did not end";
}

// The first pixel's blue, green and red.
std::vector<uint8_t> FirstPixel(void* texture, int w, int h)
{
    std::vector<uint8_t> px;
    if (!Window::ReadTextureBGRA(texture, w, h, px) || px.size() < 4)
        return {};
    return {px[0], px[1], px[2]};
}

} // namespace

TEST(PictureIntakeLoadTest, DropsSwapInTheNewMovieAndASecondDropDuringALoadWins)
{
    const std::string p24 = MovieFixture::Path(MovieFixture::Kind::FrameIndex24);
    const std::string p25 = MovieFixture::Path(MovieFixture::Kind::FrameIndex25);
    if (p24.empty() || p25.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    ResetSessionForTest();
    XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.ok);
    std::string error;
    ASSERT_TRUE(xvfb.OpenWindow("picture", error)) << error;
    video.device = Window::GraphicsContext();

    ui.droppedVideoPath = p24;
    RunUntilIdle();
    ASSERT_TRUE(video.loaded);
    EXPECT_EQ(ui.videoPath, p24);
    EXPECT_FLOAT_EQ(eng.fps, 24.0f);
    VideoUploadFrame(video);
    const std::vector<uint8_t> frame0 = FirstPixel(video.texture, video.width, video.height);
    ASSERT_EQ(frame0.size(), 3u);

    // While the next movie loads, the old one stays live and drawable.
    const VideoImplLinux* oldImpl = video.impl;
    ui.droppedVideoPath = p25;
    PictureIntake::Run();
    if (ui.videoLoadState == 1) {
        EXPECT_EQ(video.impl, oldImpl);
        EXPECT_EQ(FirstPixel(video.texture, video.width, video.height), frame0);
    }
    RunUntilIdle();
    EXPECT_EQ(ui.videoPath, p25);
    EXPECT_FLOAT_EQ(eng.fps, 25.0f);
    VideoUploadFrame(video);
    EXPECT_EQ(video.texture, video.impl->frameTexture);
    EXPECT_EQ(FirstPixel(video.texture, video.width, video.height), frame0); // frame 0 of the new movie

    // A second drop during a load: the first is cancelled, the second shown.
    ui.droppedVideoPath = p24;
    PictureIntake::Run();
    ui.droppedVideoPath = p25;
    RunUntilIdle();
    EXPECT_EQ(ui.videoPath, p25);
    EXPECT_FLOAT_EQ(video.fps, 25.0f);
    EXPECT_NE(ui.statusText.rfind("Couldn't", 0), 0u);

    VideoClose(video);
    video.device = nullptr;
    ResetSessionForTest();
    xvfb.CloseWindow();
}
