// The analyser's per-frame measures: colour and light of single frames, the
// changes between two frames, the camera shift search and its use, the grid
// of the change, and frames the analyser must skip or cannot compare.
#include "picture/VideoAnalyzer.h"

#include "tests/picture/TraceFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using FA = FrameAnalysis;

void Feed(TraceFixture& t, int32_t index, const std::vector<uint8_t>& px, int32_t w, int32_t h)
{
    FeedFrame(t.a, index, 0.1f * (float)index, px.data(), w, h);
}

// Every measure of change against the previous frame.
const int kChangeFields[] = {FA::kBrightnessDelta, FA::kMotion,         FA::kHistogramDiff, FA::kCameraMotion,
                             FA::kFrameDiff,       FA::kForegroundMass, FA::kPanX,          FA::kPanY,
                             FA::kSpatialSpread,   FA::kLocalMotionPeak};

TEST(VideoAnalyzerFeatures, UniformFramesGiveLightAndColour)
{
    struct Case {
        const char* name;
        uint8_t r, g, b;
        float brightness, saturation, colorTemp;
    } cases[] = {
        {"red", 255, 0, 0, 0.2126f, 1.0f, 1.0f},    // 3.33 clamped
        {"blue", 0, 0, 255, 0.0722f, 1.0f, -1.0f},  // -3.33 clamped
        {"black", 0, 0, 0, 0.0f, 0.0f, 0.0f},
        {"white", 255, 255, 255, 1.0f, 0.0f, 0.0f},
        {"warm grey", 153, 102, 51, 0.2126f * 0.6f + 0.7152f * 0.4f + 0.0722f * 0.2f, 2.0f / 3.0f, 0.4f / 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceFixture t(4);
        Feed(t, 0, SolidFrame(8, 6, c.r, c.g, c.b), 8, 6);
        const float* f = t.Row(0);
        EXPECT_NEAR(f[FA::kBrightness], c.brightness, 1e-5f);
        EXPECT_NEAR(f[FA::kSaturation], c.saturation, 1e-5f);
        EXPECT_NEAR(f[FA::kColorTemp], c.colorTemp, 1e-5f);
        EXPECT_FLOAT_EQ(f[FA::kTime], 0.0f);
        // The first frame of a run measures no change.
        for (int k : kChangeFields)
            EXPECT_EQ(f[k], 0.0f) << "field " << k;
        EXPECT_EQ(t.fed.load(), 1);
    }
}

TEST(VideoAnalyzerFeatures, BlackAfterWhiteIsAFullDropAndAFullHistogramChange)
{
    TraceFixture t(4);
    Feed(t, 0, SolidFrame(8, 6, 255, 255, 255), 8, 6);
    Feed(t, 1, SolidFrame(8, 6, 0, 0, 0), 8, 6);
    EXPECT_FLOAT_EQ(t.Row(1)[FA::kBrightnessDelta], -1.0f);
    EXPECT_FLOAT_EQ(t.Row(1)[FA::kHistogramDiff], 1.0f);
    EXPECT_FLOAT_EQ(t.Row(1)[FA::kTime], 0.1f);
}

TEST(VideoAnalyzerFeatures, IdenticalFramesChangeNothing)
{
    TraceFixture t(4);
    const std::vector<uint8_t> px = TextureFrame(40, 30);
    Feed(t, 0, px, 40, 30);
    Feed(t, 1, px, 40, 30);
    for (int k : kChangeFields)
        EXPECT_EQ(t.Row(1)[k], 0.0f) << "field " << k;
    EXPECT_GT(t.Row(1)[FA::kBrightness], 0.2f);
}

TEST(VideoAnalyzerFeatures, ChangeInOneCellIsConcentratedThere)
{
    // A grey picture whose top-left cell (x, y < 8 of 32) brightens: the
    // grey before has flat projections, so no camera shift is found.
    TraceFixture t(4);
    const std::vector<uint8_t> before = SolidFrame(32, 32, 128, 128, 128);
    std::vector<uint8_t> after = before;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            std::memset(&after[((size_t)y * 32 + (size_t)x) * 4], 230, 3);
    Feed(t, 0, before, 32, 32);
    Feed(t, 1, after, 32, 32);
    const float* f = t.Row(1);
    EXPECT_FLOAT_EQ(f[FA::kForegroundMass], 1.0f);
    EXPECT_FLOAT_EQ(f[FA::kSpatialSpread], 0.0f);
    EXPECT_FLOAT_EQ(f[FA::kPanX], -0.75f);
    EXPECT_FLOAT_EQ(f[FA::kPanY], -0.75f);
    EXPECT_EQ(f[FA::kCameraMotion], 0.0f);
    // The cell's change, over all 16 cells' worth of samples for motion.
    const float cell = std::fabs(std::log(0.2126f * 230 / 255 + 0.7152f * 230 / 255 + 0.0722f * 230 / 255 + 0.01f) -
                                 std::log(0.2126f * 128 / 255 + 0.7152f * 128 / 255 + 0.0722f * 128 / 255 + 0.01f));
    EXPECT_NEAR(f[FA::kLocalMotionPeak], cell / 3.0f, 1e-5f);
    EXPECT_NEAR(f[FA::kMotion], cell / 3.0f / 16.0f, 1e-5f);
    EXPECT_NEAR(f[FA::kFrameDiff], f[FA::kMotion], 1e-6f);
}

TEST(VideoAnalyzerFeatures, ChangeSpreadOverTheGridIsNotForeground)
{
    TraceFixture t(4);
    Feed(t, 0, SolidFrame(32, 32, 100, 100, 100), 32, 32);
    Feed(t, 1, SolidFrame(32, 32, 140, 140, 140), 32, 32);
    const float* f = t.Row(1);
    EXPECT_GT(f[FA::kMotion], 0.0f);
    EXPECT_NEAR(f[FA::kForegroundMass], 0.0f, 1e-6f);
    EXPECT_NEAR(f[FA::kPanX], 0.0f, 1e-6f);
    EXPECT_NEAR(f[FA::kPanY], 0.0f, 1e-6f);
    // Even change: the cell centres' mean squared distance from the middle.
    EXPECT_NEAR(f[FA::kSpatialSpread], std::sqrt(0.15625f) / 0.4f, 1e-5f);
}

TEST(VideoAnalyzerFeatures, CameraShiftIsFoundAndCompensated)
{
    // The content moves right by 3 and down by 2: what is at x now was at
    // x - 3 before, so the shift is (-3, -2).
    const int32_t w = 64, h = 48;
    const std::vector<uint8_t> before = TextureFrame(w, h), after = TextureFrame(w, h, 3, 2);
    TraceFixture t(4);
    Feed(t, 0, before, w, h);
    Feed(t, 1, after, w, h);
    const VideoAnalyzerPrevFrame& pv = t.prev;
    std::vector<float> col(w, 0.0f), row(h, 0.0f);
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            const uint8_t* p = &before[((size_t)y * w + (size_t)x) * 4];
            const float luma = 0.2126f * p[0] / 255.0f + 0.7152f * p[1] / 255.0f + 0.0722f * p[2] / 255.0f;
            col[(size_t)x] += luma;
            row[(size_t)y] += luma;
        }
    EXPECT_EQ(EstimateShift1D(pv.prevColumnLuma.data(), (size_t)w, col.data(), col.size(), 6), -3);
    EXPECT_EQ(EstimateShift1D(pv.prevRowLuma.data(), (size_t)h, row.data(), row.size(), 4), -2);
    const float* f = t.Row(1);
    EXPECT_NEAR(f[FA::kCameraMotion], std::sqrt(13.0f) / (0.08f * std::sqrt((float)(w * w + h * h))), 1e-5f);
    // Compensated, every sample whose content stayed in the picture matches.
    EXPECT_EQ(f[FA::kMotion], 0.0f);
    EXPECT_GT(f[FA::kFrameDiff], 0.05f);
}

TEST(VideoAnalyzerFeatures, EstimateShift1DTable)
{
    const std::vector<float> ramp = {0, 1, 3, 2, 5, 4, 6, 8, 7, 9, 3, 1};
    std::vector<float> later(ramp.size());
    for (size_t i = 0; i < ramp.size(); i++)
        later[i] = ramp[(i + 2) % ramp.size()]; // later[i] = ramp[i + 2]
    const std::vector<float> flat(ramp.size(), 0.5f), shorter(ramp.begin(), ramp.end() - 1);
    struct Case {
        const char* name;
        const std::vector<float>& cur;
        const std::vector<float>& prev;
        int32_t maxShift;
        int32_t expect;
    } cases[] = {
        {"same", ramp, ramp, 4, 0},
        {"content moved left by 2", later, ramp, 4, 2},
        {"content moved right by 2", ramp, later, 4, -2},
        {"flat current", flat, ramp, 4, 0},
        {"flat previous", ramp, flat, 4, 0},
        {"unequal lengths", shorter, ramp, 4, 0},
        {"negative maximum", later, ramp, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EstimateShift1D(c.cur.data(), c.cur.size(), c.prev.data(), c.prev.size(), c.maxShift), c.expect);
    }
    EXPECT_EQ(EstimateShift1D(nullptr, 0, nullptr, 0, 4), 0);
}

TEST(VideoAnalyzerFeatures, FlatGreyFramesHaveNoCameraMotion)
{
    TraceFixture t(4);
    Feed(t, 0, SolidFrame(32, 24, 90, 90, 90), 32, 24);
    Feed(t, 1, SolidFrame(32, 24, 90, 90, 90), 32, 24);
    EXPECT_EQ(t.Row(1)[FA::kCameraMotion], 0.0f);
    EXPECT_EQ(EstimateShift1D(t.prev.prevColumnLuma.data(), 32, t.prev.prevColumnLuma.data(), 32, 4), 0);
}

TEST(VideoAnalyzerFeatures, NewSizeMeasuresColourButNoMotion)
{
    TraceFixture t(4);
    Feed(t, 0, TextureFrame(32, 24), 32, 24);
    Feed(t, 1, SolidFrame(16, 12, 0, 0, 0), 16, 12);
    const float* f = t.Row(1);
    EXPECT_GT(f[FA::kHistogramDiff], 0.5f);
    for (int k : {FA::kMotion, FA::kCameraMotion, FA::kFrameDiff, FA::kForegroundMass, FA::kPanX, FA::kPanY,
                  FA::kSpatialSpread, FA::kLocalMotionPeak})
        EXPECT_EQ(f[k], 0.0f) << "field " << k;
    // The new size is the one compared from now on.
    Feed(t, 2, SolidFrame(16, 12, 255, 255, 255), 16, 12);
    EXPECT_GT(t.Row(2)[FA::kMotion], 0.0f);
}

TEST(VideoAnalyzerFeatures, EmptyFrameKeepsThePreviousOne)
{
    TraceFixture t(6);
    Feed(t, 0, SolidFrame(8, 8, 255, 255, 255), 8, 8);
    FeedFrame(t.a, 1, 0.1f, nullptr, 0, 8);
    EXPECT_EQ(t.fed.load(), 2);
    EXPECT_FLOAT_EQ(t.Row(1)[FA::kTime], 0.1f);
    for (int k = 1; k < FA::kFeatures; k++)
        EXPECT_EQ(t.Row(1)[k], 0.0f) << "field " << k;
    // Two negative sides are no frame either (their product is positive).
    const std::vector<uint8_t> grey = SolidFrame(8, 8, 128, 128, 128);
    FeedFrame(t.a, 2, 0.2f, grey.data(), -8, -8);
    EXPECT_EQ(t.fed.load(), 3);
    EXPECT_EQ(t.Row(2)[FA::kBrightness], 0.0f);
    // The next frame is measured against the white one, its brightness step
    // against the empty row before it.
    Feed(t, 3, grey, 8, 8);
    EXPECT_FLOAT_EQ(t.Row(3)[FA::kHistogramDiff], 1.0f);
    EXPECT_GT(t.Row(3)[FA::kMotion], 0.0f);
    EXPECT_FLOAT_EQ(t.Row(3)[FA::kBrightnessDelta], t.Row(3)[FA::kBrightness]);
}

TEST(VideoAnalyzerFeatures, IndexOutsideTheRowsChangesNothing)
{
    TraceFixture t(3);
    const std::vector<uint8_t> px = SolidFrame(4, 4, 200, 10, 10);
    Feed(t, 0, px, 4, 4);
    const std::vector<FrameAnalysis> rows = t.trace.frames;
    const std::vector<uint8_t> prevPixels = t.prev.prevPixels;
    for (int32_t index : {-1, 3, 1000}) {
        Feed(t, index, SolidFrame(4, 4, 0, 0, 255), 4, 4);
        EXPECT_EQ(t.fed.load(), 1);
    }
    EXPECT_EQ(std::memcmp(rows.data(), t.trace.frames.data(), rows.size() * sizeof(FrameAnalysis)), 0);
    EXPECT_EQ(t.prev.prevPixels, prevPixels);
}

TEST(VideoAnalyzerFeatures, ResetEmptiesThePreviousFrame)
{
    TraceFixture t(3);
    Feed(t, 0, SolidFrame(4, 4, 255, 255, 255), 4, 4);
    ResetAnalysis(t.a, 1.0f, 10.0f);
    EXPECT_EQ(t.trace.frames.size(), 12u);
    EXPECT_EQ(t.fed.load(), 0);
    EXPECT_TRUE(t.prev.prevPixels.empty());
    EXPECT_TRUE(t.prev.prevHistogram.empty());
    EXPECT_EQ(t.prev.prevWidth, 0);
    // So the next run's first frame measures no change.
    Feed(t, 0, SolidFrame(4, 4, 0, 0, 0), 4, 4);
    EXPECT_EQ(t.Row(0)[FA::kHistogramDiff], 0.0f);
}

} // namespace
