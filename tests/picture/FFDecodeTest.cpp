// Frames become BGRA with the colours their stream says they have: swscale
// left alone decodes everything as BT.601 limited range, which shifts HD
// colours and washes out full-range pictures.
#include "picture/FFDecode.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <vector>

namespace {

// 75 % colour bars: white, yellow, cyan, green, magenta, red, blue.
constexpr double kBars[7][3] = {{.75, .75, .75}, {.75, .75, 0}, {0, .75, .75}, {0, .75, 0},
                                {.75, 0, .75},   {.75, 0, 0},   {0, 0, .75}};

// The luma weights of red and blue. Green takes the rest, 1 - kr - kb, so these two define the
// whole matrix.
struct Matrix {
    double kr, kb;
};
constexpr Matrix kBt709{0.2126, 0.0722};
constexpr Matrix kBt601{0.299, 0.114};

// A 4:2:0 frame of the bars encoded with matrix mx, limited or full range.
AVFrame* MakeBars(int w, int h, Matrix mx, bool full, AVPixelFormat fmt, AVColorSpace tag)
{
    // The caller frees the frame.
    AVFrame* f = av_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = fmt;
    // The tag is only a label; mx decides the pixel values. Passing them separately lets a case
    // leave the frame untagged and test which matrix the converter picks.
    f->colorspace = tag;
    f->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_UNSPECIFIED;
    if (av_frame_get_buffer(f, 0) < 0)
        return nullptr;
    const double kg = 1.0 - mx.kr - mx.kb;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Integer division gives seven bars of nearly equal width: with w = 1920, x = 0 falls
            // in bar 0 and x = 1919 in bar 6.
            const double* c = kBars[x * 7 / w];
            const double yy = mx.kr * c[0] + kg * c[1] + mx.kb * c[2];
            // The white bar at 0.75 becomes 180 in limited range and 191 in full range.
            f->data[0][y * f->linesize[0] + x] = (uint8_t)std::lround(full ? 255.0 * yy : 16.0 + 219.0 * yy);
            // In 4:2:0 a block of two by two pixels shares one chroma sample, so only pixels with
            // even x and y write one.
            if ((x & 1) || (y & 1))
                continue;
            // The divisors scale both differences to the range -0.5 to 0.5. The blue bar gives cb
            // = 0.375, stored as 128 + 224 * 0.375 = 212.
            const double cb = (c[2] - yy) / (2.0 * (1.0 - mx.kb));
            const double cr = (c[0] - yy) / (2.0 * (1.0 - mx.kr));
            const double s = full ? 255.0 : 224.0;
            // The clamp matters at full range, where a difference of 0.5 would give 255.5 and
            // round to 256, which wraps to 0 in a byte.
            f->data[1][(y / 2) * f->linesize[1] + x / 2] = (uint8_t)std::clamp(std::lround(128.0 + s * cb), 0L, 255L);
            f->data[2][(y / 2) * f->linesize[2] + x / 2] = (uint8_t)std::clamp(std::lround(128.0 + s * cr), 0L, 255L);
        }
    }
    return f;
}

} // namespace

TEST(FFDecodeTest, BarsConvertWithTheFramesMatrixAndRange)
{
    struct Case {
        const char* name;
        int w, h;
        Matrix mx;
        bool full;
        AVPixelFormat fmt;
        AVColorSpace tag;
    };
    const Case cases[] = {
        {"1080p untagged is BT.709", 1920, 1080, kBt709, false, AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED},
        {"1080p tagged BT.709", 1920, 1080, kBt709, false, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709},
        {"576 lines untagged is BT.601", 720, 576, kBt601, false, AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED},
        {"1080p tagged BT.601 stays BT.601", 1920, 1080, kBt601, false, AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M},
        {"full-range MJPEG keeps its range", 640, 480, kBt601, true, AV_PIX_FMT_YUVJ420P, AVCOL_SPC_BT470BG},
        {"full range flagged on a plain format", 640, 480, kBt601, true, AV_PIX_FMT_YUV420P, AVCOL_SPC_UNSPECIFIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AVFrame* f = MakeBars(c.w, c.h, c.mx, c.full, c.fmt, c.tag);
        ASSERT_NE(f, nullptr);
        // At the docked picture's size: the longer side at most 1280.
        const int ow = c.w > 1280 ? 1280 : c.w, oh = c.w > 1280 ? c.h * 1280 / c.w : c.h;
        // A 1920 x 1080 frame is converted to 1280 x 720, so these cases test scaling and colour
        // together. BGRA takes four bytes per pixel.
        std::vector<uint8_t> bgra((size_t)ow * oh * 4);
        SwsContext* sws = nullptr;
        ASSERT_TRUE(FFConvertBGRA(&sws, f, ow, oh, bgra.data()));
        for (int b = 0; b < 7; ++b) {
            // The sample is taken at the centre of the bar, away from edges where scaling and
            // shared chroma mix neighbours. At a width of 1280, bar 0 is read at x = 91.
            const int x = (2 * b + 1) * ow / 14, y = oh / 2;
            const uint8_t* px = &bgra[((size_t)y * ow + x) * 4];
            // The table is in red, green, blue order and the pixel in blue, green, red, hence 2 -
            // ch. The tolerance of 3 absorbs rounding to eight bits.
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(px[2 - ch], kBars[b][ch] * 255.0, 3.0) << "bar " << b << " channel " << ch;
            EXPECT_EQ(px[3], 255);
        }
        sws_freeContext(sws);
        av_frame_free(&f);
    }
}

// One scaler serves frames of different colours in turn: each conversion
// takes its own frame's matrix, not the previous one's.
TEST(FFDecodeTest, AReusedScalerFollowsEachFramesTags)
{
    // The scaler is kept across the loop and freed once after it.
    SwsContext* sws = nullptr;
    std::vector<uint8_t> bgra(1920 * 1080 * 4);
    // Size and pixel format stay the same, so only the tag tells the frames apart. Returning to
    // BT.709 checks the change in both directions.
    const AVColorSpace tags[] = {AVCOL_SPC_BT709, AVCOL_SPC_SMPTE170M, AVCOL_SPC_BT709};
    for (AVColorSpace tag : tags) {
        // Pixels and tag agree, so each frame must give the same cyan. Reading the BT.709 frame
        // with the BT.601 matrix would put red near 17 instead of 0, well outside the tolerance.
        const Matrix mx = tag == AVCOL_SPC_BT709 ? kBt709 : kBt601;
        AVFrame* f = MakeBars(1920, 1080, mx, false, AV_PIX_FMT_YUV420P, tag);
        ASSERT_TRUE(FFConvertBGRA(&sws, f, 1920, 1080, bgra.data()));
        const uint8_t* px = &bgra[((size_t)540 * 1920 + 5 * 1920 / 14) * 4]; // cyan
        EXPECT_NEAR(px[2], 0.0, 3.0) << tag;
        EXPECT_NEAR(px[1], 191.25, 3.0) << tag;
        EXPECT_NEAR(px[0], 191.25, 3.0) << tag;
        av_frame_free(&f);
    }
    sws_freeContext(sws);
}
