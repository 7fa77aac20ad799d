#include "model/Timecode.h"
#include "picture/PictureConform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using PictureConform::kThumbBytes;

namespace {

// The thumbnail's definition in doubles: each target cell is the mean of the
// source over its area.
std::vector<double> ThumbReference(const std::vector<uint8_t>& px, int w, int h, int stride)
{
    auto coverage = [](int i, int source, int target, int j) {
        const double scale = (double)source / target;
        const double lo = i * scale, hi = (i + 1) * scale;
        return std::max(0.0, std::min(j + 1.0, hi) - std::max((double)j, lo)) / scale;
    };
    std::vector<double> out(kThumbBytes, 0.0);
    for (int oy = 0; oy < 18; ++oy)
        for (int ox = 0; ox < 32; ++ox) {
            double s = 0.0;
            for (int y = 0; y < h; ++y) {
                const double wy = coverage(oy, h, 18, y);
                if (wy <= 0.0)
                    continue;
                for (int x = 0; x < w; ++x)
                    s += wy * coverage(ox, w, 32, x) * px[(size_t)y * stride + x];
            }
            out[(size_t)oy * 32 + ox] = s;
        }
    return out;
}

// The thumbnail as a pass over one row at a time in floats: each row's sum
// across, in pixel order, then each row's share added down, in row order.
// The lanes must give these bytes exactly.
std::vector<uint8_t> ThumbOneRowAtATime(const uint8_t* px, int w, int h, int stride, bool videoRange)
{
    const auto weight = [](int i, int source, int target, int j) {
        const double scale = (double)source / target;
        const double lo = i * scale, hi = (i + 1) * scale;
        const double overlap = std::min(j + 1.0, hi) - std::max((double)j, lo);
        return overlap > 1e-9 ? (float)(overlap / scale) : 0.0f;
    };
    const uint8_t* range = PictureConform::VideoToFullRangeTable();
    float acc[18][32] = {};
    for (int y = 0; y < h; ++y) {
        float rowSum[32];
        for (int i = 0; i < 32; ++i) {
            float s = 0.0f;
            for (int x = 0; x < w; ++x)
                if (const float wx = weight(i, w, 32, x); wx > 0.0f) {
                    const uint8_t v = px[(size_t)y * stride + x];
                    s += wx * (float)(videoRange ? range[v] : v);
                }
            rowSum[i] = s;
        }
        for (int o = 0; o < 18; ++o)
            if (const float wy = weight(o, h, 18, y); wy > 0.0f)
                for (int i = 0; i < 32; ++i)
                    acc[o][i] += wy * rowSum[i];
    }
    std::vector<uint8_t> out(kThumbBytes);
    for (int o = 0; o < 18; ++o)
        for (int i = 0; i < 32; ++i)
            out[(size_t)o * 32 + i] = (uint8_t)std::clamp(acc[o][i] + 0.5f, 0.0f, 255.0f);
    return out;
}

} // namespace

TEST(PictureConformTest, FramesToTimecodeTable)
{
    struct Case {
        int64_t frames;
        int fps;
        bool drop;
        const char* text;
    } cases[] = {
        {17982, 30, true, "00:10:00;00"}, // a tenth minute keeps its labels
        {1800, 30, true, "00:01:00;02"},  // the first label of minute 1 is ;02
        {1799, 30, true, "00:00:59;29"},
        {107892, 30, true, "01:00:00;00"},
        {3600, 60, true, "00:01:00;04"},  // 60 drops four
        {1800, 25, true, "00:01:12;00"},  // drop asked at 25: ';' but no renumbering
        {86400, 24, false, "01:00:00:00"},
        {24LL * 3600 * 30, 24, false, "30:00:00:00"}, // hours are not wrapped
        {0, 24, false, "00:00:00:00"},
        {-1, 24, false, ""},
        {10, 0, false, ""},
        {10, -24, true, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PictureConform::FramesToTimecode(c.frames, c.fps, c.drop), c.text)
            << c.frames << " at " << c.fps << (c.drop ? " DF" : "");
    // The largest count neither overflows nor loses its last frames.
    EXPECT_FALSE(PictureConform::FramesToTimecode(INT64_MAX, 30, true).empty());
}

TEST(PictureConformTest, FramesToTimecodeCountsDropFrameAsTheModelDoes)
{
    // Within a day the model's label of the same frame is the oracle.
    std::mt19937 rng(7);
    for (int fps : {30, 60}) {
        const Timecode::Rate rate = Timecode::RateFromFps(fps * 1000.0 / 1001.0, true);
        ASSERT_TRUE(rate.dropFrame);
        std::uniform_int_distribution<int64_t> any(0, (int64_t)fps * 86400 * 1000 / 1001 - 1);
        for (int k = 0; k < 2000; ++k) {
            const int64_t f = k < 200 ? k * 17 : any(rng);
            const Timecode::Label l = Timecode::LabelOfSeconds(Timecode::FramesToSeconds(f, rate), rate);
            char want[32];
            std::snprintf(want, sizeof want, "%02d:%02d:%02d;%02d", l.hours, l.minutes, l.seconds, l.frames);
            ASSERT_EQ(PictureConform::FramesToTimecode(f, fps, true), want) << f << " at " << fps;
            ASSERT_EQ(Timecode::FramesOfLabel(l, rate), f);
        }
    }
}

TEST(PictureConformTest, RationalFromFpsTable)
{
    struct Case {
        double fps;
        int64_t num, den;
    } cases[] = {
        {24000.0 / 1001.0 + 0.004, 24000, 1001}, // within 0.005
        {24000.0 / 1001.0 - 0.004, 24000, 1001},
        {23.976, 24000, 1001},
        {24.004, 24, 1}, // 24 is tested before 23.976
        {29.97, 30000, 1001},
        {59.94, 60000, 1001},
        {119.88, 120000, 1001},
        {25.0, 25, 1},
        {23.5, 23500, 1000},
        {59.9, 59900, 1000},
        {12.0, 12000, 1000},
        {0.0, 0, 1000},
        {NAN, 0, 1000},
    };
    for (const Case& c : cases) {
        const PictureConform::Rational r = PictureConform::RationalFromFps(c.fps);
        EXPECT_EQ(r.num, c.num) << c.fps;
        EXPECT_EQ(r.den, c.den) << c.fps;
    }
}

TEST(PictureConformTest, ThumbnailAveragesTheAreaEachCellCovers)
{
    uint8_t out[kThumbBytes];
    // Integer steps (64 x 36 is 2 x 2 per cell): exact box means. Each 2 x 2
    // block holds a, a+1, a+2, a+3 with the mean a + 1.5, rounded up.
    {
        const int w = 64, h = 36, stride = 70; // rows padded past the width
        std::vector<uint8_t> px((size_t)stride * h, 0xEE);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                px[(size_t)y * stride + x] = (uint8_t)(((y / 2) * 3 + (x / 2) * 5) % 200 + (x % 2) + 2 * (y % 2));
        PictureConform::ThumbFromPixels(px.data(), w, h, stride, out);
        for (int oy = 0; oy < 18; ++oy)
            for (int ox = 0; ox < 32; ++ox)
                ASSERT_EQ(out[oy * 32 + ox], (oy * 3 + ox * 5) % 200 + 2) << ox << "," << oy;
    }
    // Fractional steps: within one step of the double-precision mean.
    {
        const int w = 100, h = 50;
        std::mt19937 rng(3);
        std::vector<uint8_t> px((size_t)w * h);
        for (uint8_t& b : px)
            b = (uint8_t)(rng() & 0xff);
        PictureConform::ThumbFromPixels(px.data(), w, h, w, out);
        const std::vector<double> ref = ThumbReference(px, w, h, w);
        for (int i = 0; i < kThumbBytes; ++i)
            ASSERT_LE(std::fabs(out[i] - ref[(size_t)i]), 1.0) << i;
    }
    // Smaller than the thumbnail: every cell is the pixel.
    {
        const uint8_t one = 201;
        PictureConform::ThumbFromPixels(&one, 1, 1, 1, out);
        for (uint8_t b : out)
            ASSERT_EQ(b, 201);
    }
    // White stays 255 (no rounding past the top).
    {
        std::vector<uint8_t> px(1920 * 1080, 255);
        PictureConform::ThumbFromPixels(px.data(), 1920, 1080, 1920, out);
        for (uint8_t b : out)
            ASSERT_EQ(b, 255);
    }
}

// Video-range luma read through the range table gives the thumbnail of the
// full-range picture, for every byte value, in the lanes that take sixteen
// pixels at once and in the pixels and rows past them (sizes that leave
// both), with rows padded past the width.
TEST(PictureConformTest, VideoRangeThumbnailIsTheThumbnailOfFullRange)
{
    const uint8_t* table = PictureConform::VideoToFullRangeTable();
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[16], 0);
    EXPECT_EQ(table[126], 128);
    EXPECT_EQ(table[235], 255);
    EXPECT_EQ(table[255], 255);
    const int w = 53, h = 29, stride = 61;
    std::vector<uint8_t> video((size_t)stride * h, 0), full((size_t)w * h, 0);
    uint8_t a[kThumbBytes], b[kThumbBytes];
    for (int shift = 0; shift < 256; shift += 37)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t v = (uint8_t)((x * 7 + y * 13 + shift) & 0xff);
                video[(size_t)y * stride + x] = v;
                full[(size_t)y * w + x] = table[v];
            }
    // At the thumbnail's own size each cell is one pixel, and every byte
    // value passes through the lanes.
    {
        std::vector<uint8_t> px(kThumbBytes);
        for (int i = 0; i < kThumbBytes; ++i)
            px[(size_t)i] = (uint8_t)(i % 256);
        PictureConform::ThumbFromPixels(px.data(), 32, 18, 32, a, true);
        for (int i = 0; i < kThumbBytes; ++i)
            ASSERT_EQ(a[i], table[i % 256]) << i;
    }
    PictureConform::ThumbFromPixels(video.data(), w, h, stride, a, true);
    PictureConform::ThumbFromPixels(full.data(), w, h, w, b);
    EXPECT_EQ(0, std::memcmp(a, b, kThumbBytes));
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(table[v], (uint8_t)std::clamp((int)std::lround((v - 16) * 255.0 / 219.0), 0, 255)) << v;
}

// Four- and eight-wide lanes, eight rows and sixteen pixels at a time with the
// rest one by one, give the bytes of the one-row pass: sizes with whole and
// fractional steps, widths and heights that leave pixels and rows past the
// lanes, padded rows, both ranges, and one size after another on a thread.
TEST(PictureConformTest, ThumbnailLanesGiveTheBytesOfTheOneRowPass)
{
    struct Size {
        int w, h;
    } sizes[] = {{1, 1}, {7, 9}, {16, 8}, {17, 18}, {33, 29}, {53, 29}, {64, 36}, {100, 50}, {333, 211},
                 {640, 360}, {719, 487}, {1918, 1081}};
    const bool wide = PictureConform::g_thumbWideLanes.load();
    std::mt19937 rng(11);
    for (const Size& z : sizes) {
        const int stride = z.w + 3;
        std::vector<uint8_t> px((size_t)stride * z.h);
        for (uint8_t& b : px)
            b = (uint8_t)(rng() & 0xff);
        for (int videoRange = 0; videoRange < 2; ++videoRange) {
            const std::vector<uint8_t> want = ThumbOneRowAtATime(px.data(), z.w, z.h, stride, videoRange != 0);
            for (int form = 0; form < 2; ++form) {
                PictureConform::g_thumbWideLanes = form == 1 && wide;
                uint8_t out[kThumbBytes];
                PictureConform::ThumbFromPixels(px.data(), z.w, z.h, stride, out, videoRange != 0);
                EXPECT_EQ(0, std::memcmp(out, want.data(), kThumbBytes))
                    << z.w << "x" << z.h << (videoRange ? " video range" : "") << (form ? " wide" : " narrow");
            }
        }
    }
    PictureConform::g_thumbWideLanes = wide;
}

TEST(PictureConformTest, ThumbnailOfNoPictureIsBlack)
{
    const std::vector<uint8_t> px(64, 90);
    struct Case {
        const uint8_t* p;
        int w, h, stride;
    } cases[] = {{px.data(), 0, 8, 8}, {px.data(), 8, 0, 8}, {px.data(), -8, 8, 8}, {nullptr, 8, 8, 8}, {px.data(), 8, 8, 4}};
    for (const Case& c : cases) {
        uint8_t out[kThumbBytes];
        std::fill(out, out + kThumbBytes, 7);
        PictureConform::ThumbFromPixels(c.p, c.w, c.h, c.stride, out);
        for (uint8_t b : out)
            ASSERT_EQ(b, 0) << c.w << "x" << c.h;
    }
}
