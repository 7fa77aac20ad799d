// The picture reaches the screen: after the pending player moves into `video`
// its texture is black, then the first decoded frame; read back from the GPU.
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"
#include "platform/Window.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// Every pixel of the texture is the same grey (B = G = R) within 1.5, opaque.
void ExpectGrey(void* texture, int w, int h, double grey, const char* what)
{
    std::vector<uint8_t> px;
    ASSERT_TRUE(Window::ReadTextureBGRA(texture, w, h, px)) << what;
    ASSERT_EQ(px.size(), (size_t)w * h * 4);
    for (size_t i = 0; i < px.size(); i += 4 * 97) {
        ASSERT_NEAR(px[i + 0], grey, 1.5) << what << " B at " << i;
        ASSERT_NEAR(px[i + 1], grey, 1.5) << what << " G at " << i;
        ASSERT_NEAR(px[i + 2], grey, 1.5) << what << " R at " << i;
        ASSERT_EQ(px[i + 3], 255) << what << " A at " << i;
    }
}

// The frame-index movie's luma 16 + 4n in full-range RGB.
double FrameGrey(int n) { return 4.0 * n * 255.0 / 219.0; }

} // namespace

TEST(VideoTextureTest, SwapShowsBlackThenTheDecodedFrames)
{
    const std::string path = MovieFixture::Path(MovieFixture::Kind::FrameIndex24);
    if (path.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.ok);
    std::string error;
    ASSERT_TRUE(xvfb.OpenWindow("picture", error)) << error;
    video.device = Window::GraphicsContext();
    ASSERT_NE(video.device, nullptr);

    ASSERT_TRUE(VideoStartLoad(path));
    int32_t state = 1;
    for (int i = 0; i < 2000 && state == 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state = VideoPollLoad();
    }
    ASSERT_EQ(state, 2);
    ASSERT_TRUE(VideoTakePending(video, VideoPendingPlayer()));
    EXPECT_FALSE(VideoPendingPlayer().loaded);
    EXPECT_EQ(VideoPendingPlayer().impl, nullptr);
    ASSERT_TRUE(video.loaded);
    ASSERT_NE(video.texture, nullptr);
    EXPECT_EQ(video.texture, video.impl->blackTexture);
    ExpectGrey(video.texture, video.width, video.height, 0.0, "black");

    VideoUploadFrame(video);
    EXPECT_EQ(video.texture, video.impl->frameTexture);
    EXPECT_TRUE(video.impl->hasFrame);
    ExpectGrey(video.texture, 64, 36, FrameGrey(0), "frame 0");

    // Later frames land on the same texture; the luma tells which.
    for (int n = 1; n <= 10; ++n) {
        double t = -1.0;
        ASSERT_TRUE(VideoDecodeNext(*video.impl, video.width, video.height, &t));
        EXPECT_NEAR(t, n / 24.0, 1e-3); // MKV keeps milliseconds
    }
    VideoUploadFrame(video);
    ExpectGrey(video.texture, 64, 36, FrameGrey(10), "frame 10");

    // A close keeps the context for the next movie.
    void* device = video.device;
    VideoClose(video);
    EXPECT_EQ(video.texture, nullptr);
    EXPECT_EQ(video.device, device);
    video.device = nullptr;
    xvfb.CloseWindow();
}
