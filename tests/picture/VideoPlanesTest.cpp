// The docked picture drawn from the decoded planes by the picture output's
// shader: colours as the CPU conversion gives them, the picture the right
// way up, the docked player showing its frames so, and the CPU conversion
// taking over for what the shader cannot show or the GL cannot hold.
#include "picture/FFDecode.h"
#include "picture/VideoDecodeWorker.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPacer.h"
#include "picture/VideoPlanes.h"
#include "picture/VideoPlayer.h"
#include "platform/Window.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/XvfbDisplay.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// 75 % colour bars: white, yellow, cyan, green, magenta, red, blue.
constexpr double kPlanesBars[7][3] = {{.75, .75, .75}, {.75, .75, 0}, {0, .75, .75}, {0, .75, 0},
                                {.75, 0, .75},   {.75, 0, 0},   {0, 0, .75}};

struct PlanesMatrix {
    double kr, kb;
};
constexpr PlanesMatrix kPlanes709{0.2126, 0.0722};
constexpr PlanesMatrix kPlanes601{0.299, 0.114};

// The bars over the top three quarters, black below, in any planar YCbCr
// format of 8 to 16 bits, limited or full range.
AVFrame* PlanesBars(int w, int h, PlanesMatrix mx, bool full, AVPixelFormat fmt, AVColorSpace tag)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    AVFrame* f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = fmt;
    f->colorspace = tag;
    f->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_UNSPECIFIED;
    if (!d || av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return nullptr;
    }
    const int depth = d->comp[0].depth;
    const double scale = std::ldexp(1.0, depth - 8), top = std::ldexp(1.0, depth) - 1.0;
    const double kg = 1.0 - mx.kr - mx.kb;
    auto put = [&](int plane, int x, int y, double v) {
        const long code = std::clamp(std::lround(v), 0L, (long)top);
        uint8_t* row = f->data[plane] + (size_t)y * f->linesize[plane];
        if (depth > 8)
            ((uint16_t*)row)[x] = (uint16_t)code;
        else
            row[x] = (uint8_t)code;
    };
    const int cw = 1 << d->log2_chroma_w, ch = 1 << d->log2_chroma_h;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            static const double kBlack[3] = {0, 0, 0};
            const double* c = y < h * 3 / 4 ? kPlanesBars[x * 7 / w] : kBlack;
            const double yy = mx.kr * c[0] + kg * c[1] + mx.kb * c[2];
            put(0, x, y, full ? top * yy : scale * (16.0 + 219.0 * yy));
            if (x % cw || y % ch)
                continue;
            const double cb = (c[2] - yy) / (2.0 * (1.0 - mx.kb)), cr = (c[0] - yy) / (2.0 * (1.0 - mx.kr));
            const double s = full ? top : 224.0 * scale, mid = full ? std::ldexp(1.0, depth - 1) : 128.0 * scale;
            put(1, x / cw, y / ch, mid + s * cb);
            put(2, x / cw, y / ch, mid + s * cr);
        }
    }
    return f;
}

// The docked player's size for a picture: the longer side at most 1280.
void DockedSize(int w, int h, int* ow, int* oh)
{
    *ow = w;
    *oh = h;
    if (w > 1280 || h > 1280) {
        const float s = 1280.0f / (float)std::max(w, h);
        *ow = std::max(1, (int)((float)w * s));
        *oh = std::max(1, (int)((float)h * s));
    }
}

struct PlanesModeScope {
    VideoPlanesMode saved = g_videoPlanesMode.load();
    explicit PlanesModeScope(VideoPlanesMode m) { g_videoPlanesMode.store(m); }
    ~PlanesModeScope() { g_videoPlanesMode.store(saved); }
};

// The frame-index movie's frame shown by the texture: its luma is 16 + 4n.
int PlanesTextureFrame(void* texture, int w, int h)
{
    std::vector<uint8_t> px;
    if (!Window::ReadTextureBGRA(texture, w, h, px) || px.size() < 4)
        return -1;
    const double grey = px[(px.size() / 8) * 4 + 1];
    return (int)std::lround(grey * 219.0 / 255.0 / 4.0);
}

// A movie loaded into `video` on an Xvfb window, as the main window does.
struct DockedMovie {
    XvfbDisplay xvfb;
    bool ok = false;
    std::string error;

    explicit DockedMovie(const std::string& path)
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
        VideoPaceTestDrive(true);
    }
    ~DockedMovie()
    {
        VideoPaceTestDrive(false);
        VideoClose(video);
        video.device = nullptr;
        xvfb.CloseWindow();
    }
    // Shows the frame under movie time m once the decoder thread has it.
    void SeekShown(float m)
    {
        VideoSeek(video, m + video.offset);
        ASSERT_NE(video.impl->decode, nullptr);
        ASSERT_TRUE(VideoDecodeWaitIdle(video.impl->decode, 30.0));
        VideoUpdate(video);
        // A frame the GL would not take is asked for again, converted.
        ASSERT_TRUE(VideoDecodeWaitIdle(video.impl->decode, 30.0));
        VideoUpdate(video);
    }
    // The texture against what swscale makes of the same frame from a
    // decoder of its own: the share of bytes more than `levels` apart.
    double DifferFromCpu(float m, int levels)
    {
        VideoPlayer own;
        own.device = (void*)0x1;
        if (!VideoLoad(own, video.impl->ffPath.c_str()))
            return 1.0;
        double target = m;
        FFSeekDecode(own.impl, &target, FFSeekControl{});
        std::vector<uint8_t> want((size_t)video.width * video.height * 4), shown;
        const bool made = FFConvertBGRA(&own.impl->sws, own.impl->frame, video.width, video.height, want.data());
        VideoClose(own);
        if (!made || !Window::ReadTextureBGRA(video.texture, video.width, video.height, shown) ||
            shown.size() != want.size())
            return 1.0;
        size_t differ = 0;
        for (size_t i = 0; i < want.size(); ++i)
            differ += std::abs((int)want[i] - (int)shown[i]) > levels;
        return (double)differ / (double)want.size();
    }
};

} // namespace

TEST(VideoPlanesTest, BarsDrawAsTheCpuConversionGivesThem)
{
    XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.ok);
    std::string error;
    ASSERT_TRUE(xvfb.OpenWindow("planes", error)) << error;
    PlanesModeScope always(VideoPlanesMode::Always);
    ASSERT_TRUE(VideoPlanesAvailable());
    struct Case {
        const char* name;
        int w, h;
        PlanesMatrix mx;
        bool full;
        AVPixelFormat fmt;
        AVColorSpace tag;
    };
    const Case cases[] = {
        {"1080p untagged is BT.709, shown at 1280 x 720", 1920, 1080, kPlanes709, false, AV_PIX_FMT_YUV420P,
         AVCOL_SPC_UNSPECIFIED},
        {"1080p tagged BT.709", 1920, 1080, kPlanes709, false, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709},
        {"576 lines untagged is BT.601, shown 1:1", 720, 576, kPlanes601, false, AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED},
        {"1080p tagged BT.601 stays BT.601", 1920, 1080, kPlanes601, false, AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M},
        {"full-range MJPEG keeps its range", 640, 480, kPlanes601, true, AV_PIX_FMT_YUVJ420P, AVCOL_SPC_BT470BG},
        {"full range flagged on a plain format", 640, 480, kPlanes601, true, AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED},
        {"10-bit 4:2:2 at 1080p, as ProRes decodes", 1920, 1080, kPlanes709, false, AV_PIX_FMT_YUV422P10LE,
         AVCOL_SPC_BT709},
        {"8-bit 4:2:2 at 1080p, as DNxHD decodes", 1920, 1080, kPlanes709, false, AV_PIX_FMT_YUV422P, AVCOL_SPC_BT709},
        {"4:4:4 between 1:1 and a box (1600 x 900 to 1280 x 720)", 1600, 900, kPlanes709, false, AV_PIX_FMT_YUV444P,
         AVCOL_SPC_BT709},
        {"BT.2020 tagged", 1920, 1080, {0.2627, 0.0593}, false, AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AVFrame* f = PlanesBars(c.w, c.h, c.mx, c.full, c.fmt, c.tag);
        ASSERT_NE(f, nullptr);
        int ow = 0, oh = 0;
        DockedSize(c.w, c.h, &ow, &oh);
        std::vector<uint8_t> cpu((size_t)ow * oh * 4), gpu;
        SwsContext* sws = nullptr;
        ASSERT_TRUE(FFConvertBGRA(&sws, f, ow, oh, cpu.data()));
        sws_freeContext(sws);

        VideoImplLinux impl;
        impl.frameTexture = Window::CreateTextureBGRA(nullptr, ow, oh);
        impl.textureWidth = ow;
        impl.textureHeight = oh;
        ASSERT_NE(impl.frameTexture, nullptr);
        ASSERT_TRUE(VideoPlanesDraw(impl, f));
        ASSERT_TRUE(Window::ReadTextureBGRA(impl.frameTexture, ow, oh, gpu));
        for (int b = 0; b < 7; ++b) {
            const int x = (2 * b + 1) * ow / 14, y = oh * 3 / 8;
            const uint8_t* g = &gpu[((size_t)y * ow + x) * 4];
            const uint8_t* s = &cpu[((size_t)y * ow + x) * 4];
            for (int ch = 0; ch < 3; ++ch) {
                EXPECT_NEAR(g[2 - ch], kPlanesBars[b][ch] * 255.0, 3.0) << "bar " << b << " channel " << ch;
                EXPECT_NEAR(g[2 - ch], s[2 - ch], 2.0) << "bar " << b << " channel " << ch << " against swscale";
            }
            EXPECT_EQ(g[3], 255);
        }
        // The black band is at the bottom: the picture is the right way up.
        const uint8_t* low = &gpu[((size_t)(oh - 2) * ow + ow / 2) * 4];
        const uint8_t* high = &gpu[((size_t)1 * ow + ow / 2) * 4];
        EXPECT_LE(std::max({low[0], low[1], low[2]}), 2) << "black at the bottom";
        EXPECT_GT(std::max({high[0], high[1], high[2]}), 100) << "a bar at the top";
        // Drawn again into the same textures, the same picture.
        std::vector<uint8_t> again;
        ASSERT_TRUE(VideoPlanesDraw(impl, f));
        ASSERT_TRUE(Window::ReadTextureBGRA(impl.frameTexture, ow, oh, again));
        EXPECT_EQ(again, gpu);
        VideoPlanesRelease(impl);
        EXPECT_EQ(impl.planeTex[0], 0u);
        Window::ReleaseTexture(impl.frameTexture);
        impl.frameTexture = nullptr;
        av_frame_free(&f);
    }
    xvfb.CloseWindow();
}

// What the shader takes, and what goes through swscale instead.
TEST(VideoPlanesTest, WhatTheShaderCannotShowIsConvertedOnTheCpu)
{
    struct Case {
        const char* name;
        AVPixelFormat fmt;
        AVColorSpace tag;
        AVColorRange range;
        bool planes;
        int matrix;
        bool full;
        int depth;
    };
    const Case cases[] = {
        {"4:2:0 untagged HD", AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, true, 709, false, 8},
        {"4:2:0 tagged BT.601", AV_PIX_FMT_YUV420P, AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG, true, 601, false, 8},
        {"10-bit 4:2:2", AV_PIX_FMT_YUV422P10LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, true, 709, false, 10},
        {"JPEG 4:2:0 is full range", AV_PIX_FMT_YUVJ420P, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, true, 709, true,
         8},
        {"BT.2020", AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, true, 2020, false, 10},
        {"with alpha, the alpha left out", AV_PIX_FMT_YUVA420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, true, 709, false, 8},
        {"NV12 is bi-planar", AV_PIX_FMT_NV12, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, false, 0, false, 0},
        {"grey has one plane", AV_PIX_FMT_GRAY8, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, false, 0, false, 0},
        {"planar RGB is no YCbCr", AV_PIX_FMT_GBRP, AVCOL_SPC_RGB, AVCOL_RANGE_UNSPECIFIED, false, 0, false, 0},
        {"packed 4:2:2", AV_PIX_FMT_YUYV422, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, false, 0, false, 0},
        {"big-endian samples", AV_PIX_FMT_YUV420P10BE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, false, 0, false, 0},
        {"SMPTE 240M has no rows in the shader", AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE240M, AVCOL_RANGE_MPEG, false, 0,
         false, 0},
        {"FCC neither", AV_PIX_FMT_YUV420P, AVCOL_SPC_FCC, AVCOL_RANGE_MPEG, false, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AVFrame* f = av_frame_alloc();
        f->width = 1920;
        f->height = 1080;
        f->format = c.fmt;
        f->colorspace = c.tag;
        f->color_range = c.range;
        ASSERT_GE(av_frame_get_buffer(f, 0), 0);
        pe::SourceFormat fmt;
        EXPECT_EQ(VideoPlanesDescribe(f, fmt), c.planes);
        if (c.planes) {
            EXPECT_EQ(fmt.matrix, c.matrix);
            EXPECT_EQ(fmt.fullRange, c.full);
            EXPECT_EQ(fmt.bitDepth, c.depth);
            EXPECT_EQ(fmt.layout, 2);
        }
        av_frame_free(&f);
    }
    pe::SourceFormat none;
    EXPECT_FALSE(VideoPlanesDescribe(nullptr, none)) << "no frame";
}

// The docked player through the decoder thread with the planes drawn by the
// shader: seeks show the frame under the target, every frame came as planes.
TEST(VideoPlanesTest, TheDockedPlayerShowsItsFramesFromThePlanes)
{
    const std::string path = MovieFixture::Path(MovieFixture::Kind::FrameIndex24);
    if (path.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    PlanesModeScope always(VideoPlanesMode::Always);
    DockedMovie mv(path);
    ASSERT_TRUE(mv.ok) << mv.error;
    std::mt19937 rng(141);
    std::uniform_int_distribution<int> pick(0, 47);
    int last = -1;
    for (int i = 0; i < 40; ++i) {
        int n = pick(rng);
        if (n == last)
            n = (n + 1) % 48;
        last = n;
        mv.SeekShown((float)(n / 24.0));
        ASSERT_EQ(PlanesTextureFrame(video.texture, video.width, video.height), n) << "seek " << i;
    }
    EXPECT_GE(video.impl->planeFrames, 40);
}

// Where the planes cannot go the CPU conversion shows the picture: a pixel
// format the shader does not take, a picture wider than the GL's largest
// texture (the planes fail and the very frame is converted instead), and a
// software renderer left to choose (Auto), where the shader would run on the
// processors the decoder needs.
TEST(VideoPlanesTest, TheCpuConversionShowsWhatThePlanesCannot)
{
    struct Case {
        const char* name;
        std::string path;
        VideoPlanesMode mode;
        bool planesAtAll;
    };
    const Case cases[] = {
        {"NV12 movie", MovieFixture::Path(MovieFixture::Kind::Nv12Nut), VideoPlanesMode::Always, false},
        {"16512 pixels wide", MovieFixture::Custom("planes_too_wide.mkv",
                                                   "-f lavfi -i testsrc=s=16512x16:r=24:d=0.5 -c:v ffv1 -pix_fmt yuv420p "),
         VideoPlanesMode::Always, false},
        {"H.264 with Auto", MovieFixture::Path(MovieFixture::Kind::H264Gop12), VideoPlanesMode::Auto, true},
        {"H.264 with Never", MovieFixture::Path(MovieFixture::Kind::H264Gop12), VideoPlanesMode::Never, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path.empty())
            GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
        PlanesModeScope mode(c.mode);
        DockedMovie mv(c.path);
        ASSERT_TRUE(mv.ok) << mv.error;
        const bool software = Window::SoftwareRenderer();
        const float m = 0.25f;
        mv.SeekShown(m);
        EXPECT_NEAR(video.position, std::round(m * video.fps) / video.fps, 1e-3);
        if (c.planesAtAll && c.mode == VideoPlanesMode::Auto)
            EXPECT_EQ(video.impl->planeFrames > 0, !software) << "planes on a GPU only";
        else
            EXPECT_EQ(video.impl->planeFrames, 0);
        if (video.impl->planeFrames == 0)
            EXPECT_LT(mv.DifferFromCpu(video.position, 2), 0.001) << "the picture swscale makes";
        else // the shader's own filter differs at the test picture's sharp edges
            EXPECT_LT(mv.DifferFromCpu(video.position, 8), 0.1) << "near the picture swscale makes";
    }
}
