// The uniforms the output's shader gets: the colour rows checked against the
// forward RGB-to-YCbCr transform of each standard, the picture rectangle and
// the filter choice.
#include "picture/PictureOutputUniforms.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Chroma is set to half of each side, as in 4:2:0, and the crop to the whole plane. The sample
// scale keeps its default even for depths above 8; a test that needs another value sets it
// afterwards.
pe::SourceFormat Format(int w, int h, int matrix = 709, int depth = 8, bool full = false, double aspect = 1.0)
{
    pe::SourceFormat f;
    f.layout = 2;
    f.lumaWidth = f.cropWidth = w;
    f.lumaHeight = f.cropHeight = h;
    f.chromaWidth = w / 2;
    f.chromaHeight = h / 2;
    f.matrix = matrix;
    f.bitDepth = depth;
    f.fullRange = full;
    f.pixelAspect = aspect;
    return f;
}

} // namespace

TEST(PictureOutputUniformsTest, Bt709VideoRangeRowsAreTheStandardOnes)
{
    const pe::Uniforms u = pe::ComputeUniforms(Format(1920, 1080), 1920, 1080, 0);
    // Each row holds the factors for Y, Cb and Cr and then a constant. 1.164384 is 255 / 219, and
    // red's 1.792741 is 2 * (1 - 0.2126) * 255 / 224. The constant takes out black and the chroma
    // centre: -(16 * 1.164384 + 128 * 1.792741) / 255 = -0.972945.
    const float r[4] = {1.164384f, 0.0f, 1.792741f, -0.972945f};
    const float g[4] = {1.164384f, -0.213249f, -0.532909f, 0.301483f};
    const float b[4] = {1.164384f, 2.112402f, 0.0f, -1.133402f};
    for (int i = 0; i < 4; i++) {
        EXPECT_NEAR(u.rowR[i], r[i], 1e-6) << i;
        EXPECT_NEAR(u.rowG[i], g[i], 1e-6) << i;
        EXPECT_NEAR(u.rowB[i], b[i], 1e-6) << i;
    }
}

// Encode RGB colours with each standard's forward transform into code
// values, sample them as a texture would (code / (2^n - 1), the 16-bit
// texture's value times the sample scale), and the rows must give the RGB back.
TEST(PictureOutputUniformsTest, RowsInvertEachStandardsEncoding)
{
    struct Case {
        int matrix;
        double kr, kb;
        int depth;
        bool full;
    };
    // `kr` and `kb` are the red and blue shares of luma; green gets the rest. Matrix 0 carries the
    // 709 shares because an unknown matrix must fall back to 709.
    const Case cases[] = {
        {709, 0.2126, 0.0722, 8, false},  {709, 0.2126, 0.0722, 10, false}, {709, 0.2126, 0.0722, 8, true},
        {601, 0.299, 0.114, 8, false},    {601, 0.299, 0.114, 10, true},    {2020, 0.2627, 0.0593, 10, false},
        {2020, 0.2627, 0.0593, 12, true}, {0, 0.2126, 0.0722, 8, false}, // anything else: 709
    };
    const double colours[][3] = {{0.75, 0.75, 0.0}, {0.0, 0.75, 0.75}, {0.75, 0.0, 0.75}, {1, 1, 1},
                                 {0, 0, 0},         {0.2, 0.5, 0.9}};
    for (const Case& c : cases) {
        pe::SourceFormat f = Format(64, 36, c.matrix, c.depth, c.full);
        // The largest code at this depth: 255 for 8 bits, 1023 for 10.
        const double m = std::ldexp(1.0, c.depth) - 1.0;
        // Video-range levels are defined for 8 bits and grow by this factor: at 10 bits it is 4,
        // so black is 64 and white 940.
        const double s = std::ldexp(1.0, c.depth - 8);
        const pe::Uniforms u = pe::ComputeUniforms(f, 64, 36, 0);
        for (const auto& rgb : colours) {
            const double y = c.kr * rgb[0] + (1 - c.kr - c.kb) * rgb[1] + c.kb * rgb[2];
            // The divisors bring both differences into -0.5 to 0.5: for pure blue, y is kb, and cb
            // = (1 - kb) / (2 * (1 - kb)) = 0.5.
            const double cb = (rgb[2] - y) / (2 * (1 - c.kb)), cr = (rgb[0] - y) / (2 * (1 - c.kr));
            double code[3];
            if (c.full) {
                code[0] = y * m;
                // Full-range chroma is centred on a whole code, 128 at 8 bits, not on 127.5. Rows
                // that subtracted 0.5 instead of 128 / 255 would tint greys and fail here.
                code[1] = cb * m + std::ldexp(1.0, c.depth - 1);
                code[2] = cr * m + std::ldexp(1.0, c.depth - 1);
            } else {
                code[0] = (16 + 219 * y) * s;
                code[1] = (128 + 224 * cb) * s;
                code[2] = (128 + 224 * cr) * s;
            }
            // These are samples after scaling, so the rows do not depend on the sample scale and
            // `f` can leave it unset.
            const double yuv[3] = {code[0] / m, code[1] / m, code[2] / m};
            const float* rows[3] = {u.rowR, u.rowG, u.rowB};
            for (int k = 0; k < 3; k++) {
                const double out = rows[k][0] * yuv[0] + rows[k][1] * yuv[1] + rows[k][2] * yuv[2] + rows[k][3];
                EXPECT_NEAR(out, rgb[k], 1e-5) << "matrix " << c.matrix << " depth " << c.depth << " full " << c.full;
            }
        }
    }
}

TEST(PictureOutputUniformsTest, ViewRectangleAndFilter)
{
    struct Case {
        int w, h;
        double aspect;
        int dw, dh, quality;
        float view[4];
        pe::PictureFilter filter;
    };
    // `view` is left, top, width and height in output pixels. In the first case the width limits:
    // 2560 / 1920 makes the picture 1440 high, and the spare 160 lines split into 80 above and 80
    // below. Pixel aspect widens the picture before the fit: 1440 * 4 / 3 = 1920. In the last case
    // (37 - 18) / 2 = 9.5 becomes 10.
    const Case cases[] = {
        // Letterboxed on a 16:10 screen.
        {1920, 1080, 1.0, 2560, 1600, 0, {0, 80, 2560, 1440}, pe::PictureFilter::Bicubic},
        // A 1440-wide crop with 4:3 pixels fills a 16:9 screen.
        {1440, 1080, 4.0 / 3.0, 1920, 1080, 0, {0, 0, 1920, 1080}, pe::PictureFilter::Bicubic},
        // Square pixels of the same crop: pillarboxed, shown 1:1.
        {1440, 1080, 1.0, 1920, 1080, 0, {240, 0, 1440, 1080}, pe::PictureFilter::Point},
        {1920, 1080, 1.0, 1920, 1080, 0, {0, 0, 1920, 1080}, pe::PictureFilter::Point},
        // Below 75 % of its size: box-down.
        {3840, 2160, 1.0, 1920, 1080, 0, {0, 0, 1920, 1080}, pe::PictureFilter::BoxDown},
        {1920, 1080, 1.0, 1280, 720, 1, {0, 0, 1280, 720}, pe::PictureFilter::BoxDown},
        // Draft scales up bilinear.
        {1920, 1080, 1.0, 2560, 1600, 1, {0, 80, 2560, 1440}, pe::PictureFilter::Bilinear},
        // An odd leftover rounds half away from zero.
        {64, 18, 1.0, 64, 37, 0, {0, 10, 64, 18}, pe::PictureFilter::Point},
    };
    for (const Case& c : cases) {
        const pe::Uniforms u = pe::ComputeUniforms(Format(c.w, c.h, 709, 8, false, c.aspect), c.dw, c.dh, c.quality);
        // Compared exactly, since the rectangle must land on whole pixels; a fraction would blur a
        // picture meant to be shown 1:1.
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(u.view[i], c.view[i]) << c.w << "x" << c.h << " on " << c.dw << "x" << c.dh << " [" << i << "]";
        // The filter travels as its enum number in a float, so renumbering PictureFilter changes
        // what the shader receives.
        EXPECT_EQ(u.params[2], (float)(int)c.filter) << c.w << "x" << c.h << " on " << c.dw << "x" << c.dh;
        EXPECT_EQ(u.params[3], 0.0f);
    }
}

TEST(PictureOutputUniformsTest, CropPlaneSizesAndParams)
{
    pe::SourceFormat f = Format(1920, 1088, 709, 10);
    // A 1088-line plane that shows 1080 lines, with 4 cut off at the top and 4 at the bottom.
    f.cropHeight = 1080;
    f.cropY = 4;
    f.sampleScale = 65535.0 / 1023.0;
    // Replaces the 4:2:0 size from Format with a 4:2:2 one, so chroma height equals luma height.
    f.chromaWidth = 960;
    f.chromaHeight = 1088;
    const pe::Uniforms u = pe::ComputeUniforms(f, 1920, 1080, 0);
    // The crop is given as shares of the luma plane: first width and height, then left and top.
    // Here the picture covers 1080 / 1088 of the height and starts 4 / 1088 down.
    EXPECT_FLOAT_EQ(u.crop[0], 1.0f);
    EXPECT_FLOAT_EQ(u.crop[1], 1080.0f / 1088.0f);
    EXPECT_FLOAT_EQ(u.crop[2], 0.0f);
    EXPECT_FLOAT_EQ(u.crop[3], 4.0f / 1088.0f);
    EXPECT_FLOAT_EQ(u.lumaSize[0], 1920.0f);
    // The plane sizes hold width, height and then their reciprocals, the step from one texel to
    // the next.
    EXPECT_FLOAT_EQ(u.lumaSize[3], 1.0f / 1088.0f);
    EXPECT_FLOAT_EQ(u.chromaSize[0], 960.0f);
    EXPECT_FLOAT_EQ(u.chromaSize[2], 1.0f / 960.0f);
    EXPECT_FLOAT_EQ(u.params[0], (float)(65535.0 / 1023.0));
    EXPECT_EQ(u.params[1], 1.0f); // planar

    const pe::Uniforms black = pe::BlackUniforms();
    // `params[3]` is 1 for black and 0 for a picture, and the view has no width, so no picture
    // area is left.
    EXPECT_EQ(black.params[3], 1.0f);
    EXPECT_EQ(black.view[2], 0.0f);
}
