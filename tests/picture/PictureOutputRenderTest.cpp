// The output's shader drawn by llvmpipe into a 64 x 36 image: 75 % bars come
// out as BT.709 RGB, bars around the picture are exactly black, the black
// flag draws black and a 1:1 point-filtered picture reads back as its source.
#include "picture/PictureOutputUniforms.h"

#include "platform/PictureOutputWindow.h"
#include "platform/Window.h"
#include "tests/support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The eight 75 % bars (white, yellow, cyan, green, magenta, red, blue, black).
const double kBars[8][3] = {{0.75, 0.75, 0.75}, {0.75, 0.75, 0}, {0, 0.75, 0.75}, {0, 0.75, 0},
                            {0.75, 0, 0.75},    {0.75, 0, 0},    {0, 0, 0.75},    {0, 0, 0}};

// BT.709 video-range code values of an RGB colour at a bit depth.
void Encode709(const double rgb[3], int depth, double code[3])
{
    const double kr = 0.2126, kb = 0.0722;
    // The three weights sum to 1, so a grey keeps its own level as luma: 75 % white gives y = 0.75
    // and the 8-bit code 16 + 164.25, rounded to 180.
    const double y = kr * rgb[0] + (1 - kr - kb) * rgb[1] + kb * rgb[2];
    // Codes grow by a factor of two per extra bit: 1 at 8 bits, 4 at 10 bits, where the same white
    // becomes 721.
    const double s = std::ldexp(1.0, depth - 8);
    code[0] = std::round((16 + 219 * y) * s);
    // Dividing by 2 * (1 - kb) brings the blue difference into -0.5..0.5, so chroma stays within
    // 128 ± 112. The 75 % blue bar has y = 0.054, a scaled difference of 0.375 and the code 212.
    // The red line below works the same way with kr.
    code[1] = std::round((128 + 224 * (rgb[2] - y) / (2 * (1 - kb))) * s);
    code[2] = std::round((128 + 224 * (rgb[0] - y) / (2 * (1 - kr))) * s);
}

// Planes of vertical bars, `w` wide, chroma subsampled by cw x ch.
struct BarPlanes {
    std::vector<uint8_t> plane[3];
    pe::SourceFormat format;
};

BarPlanes MakeBars(int w, int h, int depth, int shiftX, int shiftY)
{
    BarPlanes b;
    pe::SourceFormat& f = b.format;
    f.layout = 2;
    f.lumaWidth = f.cropWidth = w;
    f.lumaHeight = f.cropHeight = h;
    f.chromaWidth = w >> shiftX;
    f.chromaHeight = h >> shiftY;
    f.bitDepth = depth;
    // Codes deeper than 8 bits sit in the low bits of a 16-bit sample, so their largest value is
    // far below 65535. The factor stretches it back to full scale: 65535 / 1023 is about 64.06 at
    // 10 bits.
    f.sampleScale = depth > 8 ? 65535.0 / (double)((1 << depth) - 1) : 1.0;
    f.matrix = 709;
    const int bytes = depth > 8 ? 2 : 1;
    for (int p = 0; p < 3; p++) {
        const int pw = p == 0 ? w : f.chromaWidth, ph = p == 0 ? h : f.chromaHeight;
        b.plane[p].resize((size_t)pw * ph * bytes);
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++) {
                // A chroma column takes the colour of the first luma column it covers. At width 64
                // with shiftX 1, chroma column 4 maps to luma column 8, the start of bar 1, so the
                // bar edges of all planes coincide.
                const int lx = p == 0 ? x : x << shiftX;
                double code[3];
                // lx stays below w, so the integer division gives a bar index from 0 to 7.
                Encode709(kBars[lx * 8 / w], depth, code);
                const size_t i = (size_t)y * pw + x;
                if (bytes == 1) {
                    b.plane[p][i] = (uint8_t)code[p];
                } else {
                    const uint16_t v = (uint16_t)code[p];
                    // memcpy writes the sample in host byte order without needing the byte vector
                    // to be aligned for uint16_t.
                    memcpy(&b.plane[p][i * 2], &v, 2);
                }
            }
    }
    return b;
}

// Gives each test its own window, current output context and built program. Planes whose handles
// are in `tex` are released by TearDown, so a test that creates planes itself has to store them
// there.
struct PictureRenderTest : ::testing::Test {
    void SetUp() override
    {
        if (!xvfb.ok)
            GTEST_SKIP() << "Xvfb is not available";
        std::string error;
        ASSERT_TRUE(xvfb.OpenWindow("render", error)) << error;
        OutputWindow::Placement where;
        where.windowed = true;
        where.width = 64;
        where.height = 36;
        ASSERT_TRUE(OutputWindow::Open(where, error)) << error;
        ASSERT_TRUE(OutputWindow::MakeOutputCurrent(true));
        std::string log;
        ASSERT_TRUE(OutputWindow::BuildProgram(pe::kOutputVertexShader, pe::kOutputFragmentShader, log)) << log;
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when SetUp skipped or failed, so `tex` may still hold its
        // initial zeros here. The planes go while the output context is still current; the live
        // counts are read only after Close.
        for (uint32_t& t : tex)
            OutputWindow::DeletePlane(t);
        OutputWindow::MakeOutputCurrent(false);
        OutputWindow::Close();
        EXPECT_EQ(OutputWindow::Live().textures, 0);
        EXPECT_EQ(OutputWindow::Live().programs, 0);
        EXPECT_EQ(OutputWindow::Live().buffers, 0);
        xvfb.CloseWindow();
    }

    // Uploads the planes and draws them into a width x height image.
    std::vector<uint8_t> Render(const BarPlanes& b, int width, int height, const pe::Uniforms& u)
    {
        // Each call replaces the planes of the previous one, so a test can render several pictures
        // of different sizes without raising the texture count. Rows are tightly packed, hence the
        // stride of pw * bytes.
        const pe::SourceFormat& f = b.format;
        const int bytes = f.bitDepth > 8 ? 2 : 1;
        for (int p = 0; p < 3; p++) {
            const int pw = p == 0 ? f.lumaWidth : f.chromaWidth, ph = p == 0 ? f.lumaHeight : f.chromaHeight;
            OutputWindow::DeletePlane(tex[p]);
            tex[p] = OutputWindow::CreatePlane(pw, ph, 1, bytes);
            EXPECT_TRUE(OutputWindow::UploadPlane(tex[p], pw, ph, 1, bytes, b.plane[p].data(), pw * bytes));
        }
        std::vector<uint8_t> rgba;
        // The uniforms are handed over as rows of four floats, so pe::Uniforms must keep a layout
        // that can be read that way.
        EXPECT_TRUE(OutputWindow::DrawToImage((const float(*)[4])&u, tex, width, height, rgba));
        return rgba;
    }

    XvfbDisplay xvfb;
    uint32_t tex[3] = {};
};

} // namespace

TEST_F(PictureRenderTest, BarsComeOutAsBt709Rgb)
{
    struct Case {
        const char* name;
        int depth, shiftX, shiftY;
    };
    const Case cases[] = {{"8-bit 4:2:0", 8, 1, 1}, {"10-bit 4:2:2", 10, 1, 0}};
    for (const Case& c : cases) {
        const BarPlanes b = MakeBars(64, 36, c.depth, c.shiftX, c.shiftY);
        const pe::Uniforms u = pe::ComputeUniforms(b.format, 64, 36, 0);
        // Pins the filter first, so that a change in how it is chosen fails here and not as a
        // puzzling colour difference.
        ASSERT_EQ(u.params[2], (float)(int)pe::PictureFilter::Point);
        const std::vector<uint8_t> px = Render(b, 64, 36, u);
        ASSERT_EQ(px.size(), 64u * 36 * 4);
        for (int bar = 0; bar < 8; bar++) {
            // Bars are 8 pixels wide, so this is column 4 of each, clear of the edges where
            // neighbouring chroma could mix in.
            const int x = bar * 8 + 4, y = 18;
            const uint8_t* p = &px[((size_t)y * 64 + x) * 4];
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(p[k], kBars[bar][k] * 255.0, 2.0) << c.name << " bar " << bar << " channel " << k;
            EXPECT_EQ(p[3], 255);
        }
    }
}

TEST_F(PictureRenderTest, LetterboxBarsAreBlackAndTheBlackFlagDrawsBlack)
{
    // 64 x 18 on 64 x 36: nine black rows above and below, the picture 1:1.
    const BarPlanes b = MakeBars(64, 18, 8, 1, 1);
    const pe::Uniforms u = pe::ComputeUniforms(b.format, 64, 36, 0);
    // (36 - 18) / 2 = 9, so the picture covers rows 9 to 26.
    ASSERT_EQ(u.view[1], 9.0f);
    std::vector<uint8_t> px = Render(b, 64, 36, u);
    for (int y = 0; y < 36; y++) {
        const bool bar = y < 9 || y >= 27;
        for (int x = 0; x < 64; x++) {
            const uint8_t* p = &px[((size_t)y * 64 + x) * 4];
            if (bar)
                ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255) << "letterbox at " << x << "," << y;
        }
    }
    // The picture itself starts on row 9 (its first bar is 75 % white).
    EXPECT_NEAR(px[((size_t)9 * 64 + 4) * 4], 191, 2);

    // The bar planes are uploaded again, so black can only come from the uniforms and not from an
    // empty picture.
    px = Render(b, 64, 36, pe::BlackUniforms());
    for (size_t i = 0; i < px.size(); i += 4)
        ASSERT_TRUE(px[i] == 0 && px[i + 1] == 0 && px[i + 2] == 0) << "pixel " << i / 4;
}

TEST_F(PictureRenderTest, PointFilteredOneToOneReadsBackItsSource)
{
    // Full-range 4:4:4 grey with neutral chroma: every RGB value equals its luma.
    BarPlanes b;
    // Bit depth and sample scale keep their defaults. The planes hold one byte per sample, so the
    // depth must not exceed 8, or Render would read two bytes for each.
    pe::SourceFormat& f = b.format;
    f.layout = 2;
    f.lumaWidth = f.cropWidth = f.chromaWidth = 64;
    f.lumaHeight = f.cropHeight = f.chromaHeight = 36;
    f.fullRange = true;
    f.matrix = 709;
    for (int p = 0; p < 3; p++)
        b.plane[p].assign(64 * 36, 128);
    // Neighbours differ by 4 across and 7 down (modulo 256), so a shift by one pixel, a flip or
    // any blending changes the values and breaks the exact comparison below.
    for (int y = 0; y < 36; y++)
        for (int x = 0; x < 64; x++)
            b.plane[0][(size_t)y * 64 + x] = (uint8_t)((x * 4 + y * 7) & 0xff);
    const pe::Uniforms u = pe::ComputeUniforms(f, 64, 36, 0);
    ASSERT_EQ(u.params[2], (float)(int)pe::PictureFilter::Point);
    const std::vector<uint8_t> px = Render(b, 64, 36, u);
    for (int y = 0; y < 36; y++)
        for (int x = 0; x < 64; x++) {
            const uint8_t want = b.plane[0][(size_t)y * 64 + x];
            const uint8_t* p = &px[((size_t)y * 64 + x) * 4];
            ASSERT_TRUE(p[0] == want && p[1] == want && p[2] == want) << x << "," << y << ": " << (int)p[0]
                                                                      << " for " << (int)want;
        }
}

TEST_F(PictureRenderTest, ScaledFiltersKeepFlatAreasFlat)
{
    // Bicubic up, box-down and bilinear all keep the middle of a bar its
    // colour (4:4:4 here: four samples a bar, as wide as the bicubic taps).
    const BarPlanes b = MakeBars(32, 18, 8, 0, 0);
    struct Case {
        int w, h, quality;
        pe::PictureFilter filter;
    };
    // Same sizes in both cases; only the quality argument switches between the two enlarging
    // filters.
    const Case cases[] = {{64, 36, 0, pe::PictureFilter::Bicubic}, {64, 36, 1, pe::PictureFilter::Bilinear}};
    for (const Case& c : cases) {
        const pe::Uniforms u = pe::ComputeUniforms(b.format, c.w, c.h, c.quality);
        ASSERT_EQ(u.params[2], (float)(int)c.filter);
        const std::vector<uint8_t> px = Render(b, c.w, c.h, u);
        for (int bar = 0; bar < 8; bar++) {
            // Output column 4 of a bar has its centre at 2.25 source samples, between sample
            // centres 1 and 2. Four taps then read samples 0 to 3, all inside the same bar.
            const uint8_t* p = &px[((size_t)18 * 64 + bar * 8 + 4) * 4];
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(p[k], kBars[bar][k] * 255.0, 3.0) << (int)c.filter << " bar " << bar << " ch " << k;
        }
    }
    // Four source pixels per output pixel in each direction; with quality 0 as in the bicubic
    // case, the reduction alone selects the box filter.
    const BarPlanes big = MakeBars(256, 144, 8, 1, 1);
    const pe::Uniforms u = pe::ComputeUniforms(big.format, 64, 36, 0);
    ASSERT_EQ(u.params[2], (float)(int)pe::PictureFilter::BoxDown);
    const std::vector<uint8_t> px = Render(big, 64, 36, u);
    for (int bar = 0; bar < 8; bar++) {
        const uint8_t* p = &px[((size_t)18 * 64 + bar * 8 + 4) * 4];
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(p[k], kBars[bar][k] * 255.0, 3.0) << "box-down bar " << bar << " ch " << k;
    }
}

TEST_F(PictureRenderTest, PlanesUploadedOnTheDecoderContextDrawOnTheOutput)
{
    // The decoder thread uploads on its own context and fences; the output
    // context then draws the planes (the two share their objects).
    const BarPlanes b = MakeBars(64, 36, 10, 1, 0);
    const pe::SourceFormat& f = b.format;
    OutputWindow::MakeOutputCurrent(false);
    uint32_t uploaded[3] = {};
    bool fenced = false;
    // A failed ASSERT inside the lambda only leaves the lambda, so `fenced` stays false and the
    // check after the join reports it too.
    std::thread decoder([&] {
        ASSERT_TRUE(OutputWindow::MakeDecoderCurrent(true));
        for (int p = 0; p < 3; p++) {
            const int pw = p == 0 ? f.lumaWidth : f.chromaWidth, ph = p == 0 ? f.lumaHeight : f.chromaHeight;
            uploaded[p] = OutputWindow::CreatePlane(pw, ph, 1, 2);
            OutputWindow::UploadPlane(uploaded[p], pw, ph, 1, 2, b.plane[p].data(), pw * 2);
        }
        void* fence = OutputWindow::InsertFence();
        // Waiting before the thread ends means the uploads have completed by the time join
        // returns, and join also makes `uploaded` and `fenced` visible to this thread.
        fenced = OutputWindow::WaitFence(fence, 1000000000ull);
        OutputWindow::DeleteFence(fence);
        OutputWindow::MakeDecoderCurrent(false);
    });
    decoder.join();
    EXPECT_TRUE(fenced);
    ASSERT_TRUE(OutputWindow::MakeOutputCurrent(true));
    for (int p = 0; p < 3; p++)
        tex[p] = uploaded[p]; // TearDown deletes them
    const pe::Uniforms u = pe::ComputeUniforms(f, 64, 36, 0);
    std::vector<uint8_t> px;
    // Drawn directly, because Render would delete these planes and upload new ones on the output
    // context.
    ASSERT_TRUE(OutputWindow::DrawToImage((const float(*)[4])&u, tex, 64, 36, px));
    for (int bar = 0; bar < 8; bar++) {
        const uint8_t* p = &px[((size_t)18 * 64 + bar * 8 + 4) * 4];
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(p[k], kBars[bar][k] * 255.0, 2.0) << "bar " << bar << " channel " << k;
    }
    EXPECT_EQ(OutputWindow::Live().fences, 0);
}
