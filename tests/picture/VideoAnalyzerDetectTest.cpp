// The detection's first half over rows built directly: too few rows, a still
// picture, cuts and the shots they make, the shot-bounded threshold windows,
// the composite with and without a trained model (also one read from a
// preferences file), and the rows being the same on every run.
#include "picture/VideoAnalyzer.h"

#include "app/Preferences.h"
#include "model/UIState.h"
#include "tests/picture/TraceFixture.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using FA = FrameAnalysis;

// n rows at 10 a second, every measure 0, all of them fed.
void Still(TraceFixture& t, int32_t n)
{
    t.trace.frames.assign((size_t)n, FrameAnalysis());
    for (int32_t i = 0; i < n; i++)
        t.trace.frames[(size_t)i].features[FA::kTime] = 0.1f * (float)i;
    t.trace.duration = 0.1f * (float)n;
    t.fed = n;
}

float& At(TraceFixture& t, int32_t row, int field) { return t.trace.frames[(size_t)row].features[field]; }

TEST(VideoAnalyzerDetect, FewerThanFiveRowsGiveNoEvents)
{
    TraceFixture t(10);
    Still(t, 10);
    At(t, 2, FA::kHistogramDiff) = 0.9f;
    t.fed = 4;
    t.trace.events.resize(3);
    DetectEvents(t.a, VideoAnalysisParams());
    EXPECT_TRUE(t.analysed.load());
    EXPECT_EQ(t.trace.numFrames, 4);
    EXPECT_EQ(t.trace.frames.size(), 4u) << "rows no frame reached are dropped";
    EXPECT_TRUE(t.trace.events.empty());
    EXPECT_EQ(t.trace.maxCompositeEnergy, 0.0f);
    for (const FrameAnalysis& r : t.trace.frames)
        for (int k = FA::kImpact; k <= FA::kAccentThr; k++)
            EXPECT_EQ(r.features[k], 0.0f);
}

TEST(VideoAnalyzerDetect, StillPictureSitsOnTheFloors)
{
    TraceFixture t(60);
    Still(t, 50); // ten rows beyond the fed ones are dropped
    DetectEvents(t.a, VideoAnalysisParams());
    ASSERT_EQ(t.trace.frames.size(), 50u);
    EXPECT_EQ(t.trace.numFrames, 50);
    EXPECT_TRUE(t.trace.events.empty());
    EXPECT_EQ(t.trace.motionNorm, 1.0f);
    EXPECT_EQ(t.trace.maxCompositeEnergy, 1.0f);
    for (const FrameAnalysis& r : t.trace.frames) {
        EXPECT_EQ(r.features[FA::kImpact], 0.0f);
        EXPECT_EQ(r.features[FA::kFlow], 0.0f);
        EXPECT_EQ(r.features[FA::kComposite], 0.0f);
        EXPECT_FLOAT_EQ(r.features[FA::kAdaptiveThr], 0.006f);
        EXPECT_FLOAT_EQ(r.features[FA::kAccentThr], 0.012f);
    }
}

TEST(VideoAnalyzerDetect, HardCutIsAnImpactAndAShotBoundary)
{
    // Still before the cut, a moving picture after it.
    TraceFixture t(40);
    Still(t, 40);
    At(t, 20, FA::kHistogramDiff) = 0.6f;
    for (int32_t i = 21; i < 40; i++)
        At(t, i, FA::kMotion) = 0.05f + 0.04f * (float)(i % 3);
    EXPECT_EQ(TraceDetect::ShotBoundaries(t.trace.frames), (std::vector<int32_t>{0, 20, 40}));
    DetectEvents(t.a, VideoAnalysisParams());
    EXPECT_FLOAT_EQ(At(t, 20, FA::kImpact), 1.0f);
    // The windows stop at the cut: the still shot's thresholds stay on the
    // floor however busy the shot after it is.
    EXPECT_FLOAT_EQ(At(t, 17, FA::kAdaptiveThr), 0.006f);
    EXPECT_GT(At(t, 25, FA::kAdaptiveThr), 0.05f);
    ASSERT_FALSE(t.trace.events.empty());
    EXPECT_EQ(t.trace.events[0].shotIndex, 1) << "the cut's event opens the second shot";
}

TEST(VideoAnalyzerDetect, CutsNeedSpacing)
{
    struct Case {
        const char* name;
        std::vector<int32_t> spikes;
        std::vector<int32_t> shots;
    } cases[] = {
        {"two rows apart count once", {10, 12}, {0, 10, 30}},
        {"three rows apart count twice", {10, 13}, {0, 10, 13, 30}},
        {"row 0 counts as the first cut", {2}, {0, 30}},
        {"three rows after row 0", {3}, {0, 3, 30}},
        {"the last row is never a cut", {29}, {0, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceFixture t(30);
        Still(t, 30);
        for (int32_t i : c.spikes)
            At(t, i, FA::kHistogramDiff) = 0.7f;
        EXPECT_EQ(TraceDetect::ShotBoundaries(t.trace.frames), c.shots);
    }
    // Against a busy picture the threshold rises above its floor of 0.25:
    // changes of 0.28 every other row do not cut, a 0.9 one does.
    TraceFixture t(30);
    Still(t, 30);
    for (int32_t i = 0; i < 30; i++)
        At(t, i, FA::kHistogramDiff) = i % 2 ? 0.28f : 0.26f;
    At(t, 15, FA::kHistogramDiff) = 0.9f;
    EXPECT_EQ(TraceDetect::ShotBoundaries(t.trace.frames), (std::vector<int32_t>{0, 15, 30}));
}

TEST(VideoAnalyzerDetect, ShortShotsGetTheFixedThreshold)
{
    TraceFixture t(20);
    Still(t, 20);
    for (int32_t i = 0; i < 20; i++)
        At(t, i, FA::kComposite) = 0.01f * (float)(i % 4);
    // Shots 0-9, 10 (one row), 11-12 (two rows), 13-19.
    TraceDetect::Thresholds(t.trace.frames, {0, 10, 11, 13, 20}, 10.0f, 4.0f);
    for (int32_t i : {10, 11, 12}) {
        EXPECT_FLOAT_EQ(At(t, i, FA::kAdaptiveThr), 0.05f) << i;
        EXPECT_FLOAT_EQ(At(t, i, FA::kAccentThr), 0.05f) << i;
    }
    // Rows 13-19: median 0.02 (upper), MAD 0.01.
    EXPECT_NEAR(At(t, 16, FA::kAdaptiveThr), 0.02f + 1.2f * 1.4826f * 0.01f, 1e-6f);
    EXPECT_NEAR(At(t, 16, FA::kAccentThr), 0.02f + 1.6f * 1.4826f * 0.01f, 1e-6f);
}

TEST(VideoAnalyzerDetect, ThresholdHalfWidth)
{
    struct Case {
        float windowSec, fps;
        int32_t half;
    } cases[] = {{4.0f, 10.0f, 20}, {0.5f, 10.0f, 2}, {0.6f, 10.0f, 3}, {0.0f, 10.0f, 2},
                 {NAN, 10.0f, 2},    {1e30f, 10.0f, 1 << 19}};
    for (const Case& c : cases)
        EXPECT_EQ(TraceDetect::ThresholdHalfWidth(c.fps, c.windowSec), c.half) << c.windowSec;
}

TEST(VideoAnalyzerDetect, RobustStatistics)
{
    struct Case {
        std::vector<float> values;
        float median, mad;
    } cases[] = {
        {{}, 0.0f, 0.0f},
        {{5.0f}, 5.0f, 0.0f},
        {{1.0f, 2.0f}, 2.0f, 1.0f}, // the upper median
        {{9.0f, 1.0f, 2.0f, 3.0f, 100.0f}, 3.0f, 2.0f},
        {{NAN, 1.0f, 2.0f}, 2.0f, 1.0f}, // NaN sorts last
    };
    for (Case& c : cases) {
        std::vector<float> v = c.values;
        float median, mad;
        TraceDetect::MedianMad(v.data(), v.size(), median, mad);
        EXPECT_FLOAT_EQ(median, c.median);
        EXPECT_FLOAT_EQ(mad, c.mad);
    }
}

// A flash in the middle of still rows, with some motion around it.
void Flash(TraceFixture& t, int32_t n, int32_t at)
{
    Still(t, n);
    At(t, at, FA::kBrightnessDelta) = 0.3f;
    At(t, at + 1, FA::kBrightnessDelta) = -0.3f;
    for (int32_t i = at - 3; i <= at + 3; i++)
        At(t, i, FA::kMotion) = 0.02f;
}

TEST(VideoAnalyzerDetect, TrainedModelWeighsTheMeasures)
{
    TraceFixture t(40);
    Flash(t, 40, 20);
    DetectEvents(t.a, VideoAnalysisParams());
    ASSERT_FALSE(t.trace.events.empty()) << "the default weighting sees the flash";

    // Every weight 0: nothing is left to pick events from.
    t.model.tm_valid = true;
    for (float& w : t.model.tm_w)
        w = 0.0f;
    t.fed = 40;
    DetectEvents(t.a, VideoAnalysisParams());
    for (const FrameAnalysis& r : t.trace.frames)
        EXPECT_EQ(r.features[FA::kComposite], 0.0f);
    EXPECT_TRUE(t.trace.events.empty());

    // Only the brightness step, scaled to a target mean.
    t.model.tm_w[2] = 1.0f;
    t.model.tm_defaultCompositeMean = 0.5f;
    DetectEvents(t.a, VideoAnalysisParams());
    double mean = 0.0;
    for (const FrameAnalysis& r : t.trace.frames)
        mean += r.features[FA::kComposite];
    EXPECT_NEAR(mean / 40.0, 0.5, 1e-5);
    EXPECT_NEAR(At(t, 20, FA::kComposite), At(t, 21, FA::kComposite), 1e-6f);
    EXPECT_EQ(At(t, 17, FA::kComposite), 0.0f);
}

TEST(VideoAnalyzerDetect, TrainedModelFromThePreferencesFile)
{
    ResetSessionForTest();
    Prefs::LoadText("tm_valid=1\ntm_w0=0\ntm_w1=0\ntm_w2=0\ntm_w3=2.5\ntm_w4=0\ntm_minGap=1.5\n");
    ASSERT_TRUE(ui.trainedModel.tm_valid);
    VideoAnalyzer a = TraceAnalyzer();
    ResetAnalysis(a, 4.0f, 10.0f);
    const std::vector<uint8_t> white = SolidFrame(8, 8, 255, 255, 255), black = SolidFrame(8, 8, 0, 0, 0);
    for (int32_t i = 0; i < 40; i++) {
        const std::vector<uint8_t>& px = (i == 10 || i == 30) ? black : white;
        FeedFrame(a, i, 0.1f * (float)i, px.data(), 8, 8);
    }
    DetectEvents(a, VideoAnalysisParams());
    // Composite = 2.5 x histogram change, smoothed over three rows: the two
    // changes around row 10 (into black and back) give 2.5 x (1 + 1) / 3.
    EXPECT_NEAR(ui.optical.frames[10].features[FA::kComposite], 2.5f * 2.0f / 3.0f, 1e-5f);
    EXPECT_NEAR(ui.optical.frames[12].features[FA::kComposite], 2.5f / 3.0f, 1e-5f);
    EXPECT_EQ(ui.optical.frames[20].features[FA::kComposite], 0.0f);
    EXPECT_TRUE(ui.opticalValid.load());
    EXPECT_EQ(ui.optical.numFrames, 40);
    ui.trainedModel = VideoTrainedModel();
    ResetSessionForTest();
}

// Rows from a generated sequence of frames: moving textures, a cut, a flash.
std::vector<FrameAnalysis> GeneratedRows()
{
    TraceFixture t(80);
    t.trace.duration = 8.0f;
    for (int32_t i = 0; i < 80; i++) {
        std::vector<uint8_t> px = TextureFrame(48, 27, i / 2, i % 5, i < 40 ? 1u : 2u);
        if (i >= 40) // the second shot is darker and bluer
            for (size_t k = 0; k < px.size(); k += 4)
                px[k] /= 3, px[k + 1] /= 3;
        if (i == 55)
            px = SolidFrame(48, 27, 250, 250, 240);
        FeedFrame(t.a, i, 0.1f * (float)i, px.data(), 48, 27);
    }
    DetectEvents(t.a, VideoAnalysisParams());
    return t.trace.frames;
}

TEST(VideoAnalyzerDetect, SameRowsOnEveryRun)
{
    const std::vector<FrameAnalysis> a = GeneratedRows(), b = GeneratedRows();
    ASSERT_EQ(a.size(), 80u);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(FrameAnalysis)), 0);
    // The cut and the flash are there, so the rows are not trivially equal.
    const std::vector<int32_t> shots = TraceDetect::ShotBoundaries(a);
    ASSERT_EQ(shots.size(), 4u);
    EXPECT_EQ(shots[1], 40);
    EXPECT_TRUE(shots[2] == 55 || shots[2] == 56) << shots[2];
    EXPECT_GT(a[31].features[FA::kCameraMotion], 0.0f);
}

} // namespace
