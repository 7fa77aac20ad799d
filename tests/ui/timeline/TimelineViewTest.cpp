// The timeline's time-to-pixel mapping, frame snapping, the scrub's edge
// scrolling and the label column's width.
#include "ui/timeline/TimelineView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TimelineView View(float start, float span, float length, float fps = 24.0f)
{
    TimelineView v;
    v.viewStart = start;
    v.viewSpan = span;
    v.trackLeft = 100.0f;
    v.trackWidth = 600.0f; // 20 px per second over 30 s
    v.totalDuration = length;
    v.fps = fps;
    return v;
}

TEST(TimelineView, MapsBothWaysAndClampsPointerTimes)
{
    struct Case {
        const char* what;
        float length;
        float x;
        float time;
    };
    const Case cases[] = {
        {"inside", 120.0f, 300.0f, 10.0f},
        {"left of the track", 120.0f, 0.0f, 0.0f},
        {"past the session", 20.0f, 700.0f, 20.0f},
        {"negative length", -5.0f, 300.0f, 0.0f},
        {"NaN length", kNaN, 300.0f, 0.0f},
        {"NaN pointer", 120.0f, kNaN, 0.0f},
    };
    for (const Case& c : cases) {
        const TimelineView v = View(0.0f, 30.0f, c.length);
        EXPECT_FLOAT_EQ(XToTime(v, c.x), c.time) << c.what;
    }
    const TimelineView v = View(5.0f, 30.0f, 120.0f);
    EXPECT_FLOAT_EQ(TimeToX(v, 5.0f), 100.0f);
    EXPECT_FLOAT_EQ(TimeToX(v, 35.0f), 700.0f);
    EXPECT_FLOAT_EQ(XToTimeRaw(v, 0.0f), 0.0f);
    EXPECT_FLOAT_EQ(XToTimeRaw(v, 50.0f), 2.5f); // unclamped below the view
}

TEST(TimelineView, SnapsToTheFrameRateOrTwentyFive)
{
    struct Case {
        float fps, t, snapped;
    };
    const Case cases[] = {
        {24.0f, 1.01f, 1.0f},
        {24.0f, 1.0f + 0.5f / 24.0f, 1.0f + 1.0f / 24.0f}, // half away from zero
        {0.0f, 0.03f, 0.04f},
        {-30.0f, 0.03f, 0.04f},
        {kNaN, 0.03f, 0.04f},
        {25.0f, -0.02f, -0.04f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(SnapToFrame(c.t, c.fps), c.snapped, 1e-6f) << "fps " << c.fps << " t " << c.t;
}

TEST(TimelineView, ScrubScrollsNearTheEdgesAtTheGivenSpeeds)
{
    // 10 px inside the left edge: the slowest speed, 0.15 views per second.
    TimelineView v = View(60.0f, 30.0f, 120.0f);
    ScrubResult r = ScrubTimeAt(v, 110.0f, 1.0f);
    EXPECT_TRUE(r.scrolled);
    EXPECT_NEAR(v.viewStart, 60.0f - 0.15f * 30.0f, 1e-4f);
    // Unsnapped while scrolling: the time under x with the new view.
    EXPECT_NEAR(r.time, XToTimeRaw(v, 110.0f), 1e-4f);

    // 400 px past the right edge: the fastest, 3 views per second.
    v = View(10.0f, 30.0f, 120.0f);
    r = ScrubTimeAt(v, 700.0f + 400.0f, 0.5f);
    EXPECT_TRUE(r.scrolled);
    EXPECT_NEAR(v.viewStart, 10.0f + 3.0f * 30.0f * 0.5f, 1e-4f);
    EXPECT_NEAR(r.time, XToTimeRaw(v, 699.0f), 1e-4f);

    // Scrolling stops at the ends; then the time is snapped.
    v = View(0.0f, 30.0f, 120.0f);
    r = ScrubTimeAt(v, 105.0f, 1.0f);
    EXPECT_FALSE(r.scrolled);
    EXPECT_EQ(v.viewStart, 0.0f);
    EXPECT_FLOAT_EQ(r.time, SnapToFrame(XToTimeRaw(v, 105.0f), 24.0f));

    // A view that shows the whole session never scrolls.
    v = View(0.0f, 30.0f, 20.0f);
    r = ScrubTimeAt(v, 1000.0f, 1.0f);
    EXPECT_FALSE(r.scrolled);
    EXPECT_FLOAT_EQ(r.time, 20.0f);
}

TEST(TimelineView, LabelColumnIsAtLeast56AndGrowsWithItsTexts)
{
    EXPECT_EQ(TimelineLabelWidth(10.0f, 10.0f, 5.0f), 56.0f);
    EXPECT_EQ(TimelineLabelWidth(100.2f, 10.0f, 5.0f), 123.0f); // ceil(W1 + 22)
    EXPECT_EQ(TimelineLabelWidth(10.0f, 40.0f, 10.2f), 69.0f);  // 11 + 40 + 18
    EXPECT_EQ(TimelineLabelWidth(10.0f, 40.0f, 10.0f), 68.0f);
}

} // namespace
