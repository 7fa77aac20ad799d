// The display pacer (armed by the player's state, posting the frame due on
// each refresh) and the audio-clock following that places the picture where
// the sound is heard.
#include "picture/VideoDecodeWorker.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPacer.h"
#include "picture/VideoPlayer.h"
#include "platform/Window.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/SeamPins.h"
#include "tests/support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

int s_framesDue = 0;
void CountFrameDue() { ++s_framesDue; }

// A playing 25 fps player with no movie behind it: enough to arm the pacer.
struct PacedPlayer {
    VideoPlayer v;
    VideoImplLinux impl;
    PacedPlayer()
    {
        v.loaded = true;
        v.impl = &impl;
        v.fps = 25.0f;
        v.duration = 10.0f;
        impl.ffPlaying = true;
        impl.ffStartPos = 0.0f;
        impl.ffHostStart = 100.0;
        s_framesDue = 0;
        VideoSetFrameDueHandler(&CountFrameDue);
    }
    ~PacedPlayer()
    {
        impl.ffPlaying = false;
        PaceUpdate(v, &impl);
        VideoPaceTestDrive(false);
        VideoSetFrameDueHandler(nullptr);
        v.impl = nullptr;
    }
    // One refresh and the UI thread's turn after it; the frame-due calls made.
    int Refresh(double host)
    {
        const int before = s_framesDue;
        VideoPaceTestRefresh(host, 1.0 / 60.0);
        VideoPaceDeliver();
        return s_framesDue - before;
    }
};

} // namespace

TEST(VideoPacerTest, DrivenRefreshesArmPickAndPost)
{
    PacedPlayer p;
    VideoPaceTestDrive(true);
    std::vector<std::pair<double, int64_t>> trace;
    VideoPaceTrace(&trace);

    // Disarmed: nothing picked, posted or reported.
    EXPECT_EQ(p.Refresh(100.5), 0);
    EXPECT_TRUE(trace.empty());
    EXPECT_FALSE(VideoPaceDue(nullptr, nullptr));

    PaceUpdate(p.v, &p.impl);
    EXPECT_TRUE(VideoPaceArmed());
    EXPECT_TRUE(VideoPacing());
    struct Step {
        double host;
        int posts;
        int64_t due;
    };
    // 25 fps from host 100: frame 12 spans 100.48 .. 100.52.
    const Step steps[] = {
        {100.485, 1, 12}, // first refresh of the arming
        {100.505, 0, 12}, // same frame 0.02 s later: no post
        {100.535, 1, 13}, // next frame
        {100.545, 0, 13},
        {100.585, 1, 14}, // 0.05 s after the last post, same frame: posted again
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.host);
        EXPECT_EQ(p.Refresh(s.host), s.posts);
        int64_t frame = -9;
        double at = 0.0;
        ASSERT_TRUE(VideoPaceDue(&frame, &at));
        EXPECT_EQ(frame, s.due);
    }
    EXPECT_EQ(trace.size(), std::size(steps));

    // A new arming: the old due frame is no longer reported, and the picker
    // starts over (a frame behind the last one is posted at once).
    p.impl.ffPlaying = false;
    PaceUpdate(p.v, &p.impl);
    EXPECT_FALSE(VideoPaceArmed());
    EXPECT_FALSE(VideoPacing());
    p.impl.ffPlaying = true;
    p.impl.ffHostStart = 200.0;
    PaceUpdate(p.v, &p.impl);
    EXPECT_FALSE(VideoPaceDue(nullptr, nullptr));
    EXPECT_EQ(p.Refresh(200.085), 1);
    int64_t frame = -9;
    ASSERT_TRUE(VideoPaceDue(&frame, nullptr));
    EXPECT_EQ(frame, 2);
    VideoPaceTrace(nullptr);
}

TEST(VideoPacerTest, AThreadThatCannotStartLeavesItArmedButNotPacing)
{
    PacedPlayer p;
    g_videoPaceThreadSeam = [] { return false; };
    PaceUpdate(p.v, &p.impl);
    EXPECT_TRUE(VideoPaceArmed());
    EXPECT_FALSE(VideoPacing());
    g_videoPaceThreadSeam = nullptr;
}

TEST(VideoPacerTest, TheRealPacerTicksAtTheMonitorsRate)
{
    XvfbDisplay xvfb;
    std::string error;
    ASSERT_TRUE(xvfb.ok);
    ASSERT_TRUE(xvfb.OpenWindow("pacer", error)) << error;
    {
        PacedPlayer p;
        p.impl.ffHostStart = VideoHostNow();
        std::vector<std::pair<double, int64_t>> trace;
        VideoPaceTrace(&trace);
        PaceUpdate(p.v, &p.impl);
        EXPECT_TRUE(VideoPacing());
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        VideoPaceTrace(nullptr);
        ASSERT_GE(trace.size(), 20u);
        std::vector<double> gaps;
        for (size_t i = 1; i < trace.size(); ++i)
            gaps.push_back(trace[i].first - trace[i - 1].first);
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        EXPECT_NEAR(gaps[gaps.size() / 2], 1.0 / 60.0, 0.002);
        EXPECT_NEAR(VideoPaceRefreshPeriod(), 1.0 / 60.0, 1e-6);
        // The frame-due call comes on the UI thread's turn.
        VideoPaceDeliver();
        EXPECT_GE(s_framesDue, 1);
        VideoPaceStop();
        EXPECT_FALSE(VideoPacing());
    }
    xvfb.CloseWindow();
}

TEST(VideoPacerTest, ClockObservationsResetTheEstimateWhenTheyDisagree)
{
    SeamPins::Clocks clocks;
    const double rate = 48000.0;
    struct Case {
        const char* name;
        double gap;     // s after the last observation
        double error;   // s the sample position is off
        double newRate; // 0: the same rate
        bool reset;
    };
    const Case cases[] = {
        {"on time", 1.0 / 60.0, 0.0, 0.0, false},
        {"0.6 s after the last", 0.6, 0.0, 0.0, true},
        {"at a new rate", 1.0 / 60.0, 0.0, 44100.0, true},
        {"0.07 s off", 1.0 / 60.0, 0.07, 0.0, true},
        {"0.05 s off", 1.0 / 60.0, 0.05, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoPlayer v;
        VideoImplLinux impl;
        v.loaded = true;
        v.impl = &impl;
        double audio = 0.0;
        for (int i = 0; i < 60; ++i) {
            VideoFollowClock(v, (int64_t)(audio * rate), rate, 0.04);
            clocks.Advance(1.0 / 60.0);
            audio += 1.0 / 60.0;
        }
        ASSERT_TRUE(impl.clock.started);
        clocks.Advance(c.gap - 1.0 / 60.0);
        audio += c.gap - 1.0 / 60.0;
        const double r = c.newRate > 0.0 ? c.newRate : rate;
        VideoFollowClock(v, (int64_t)((audio + c.error) * r), r, 0.04);
        // A reset estimator has seen one reading and has not started.
        EXPECT_EQ(!impl.clock.started, c.reset);
        EXPECT_EQ(impl.clockRate, r);
        v.impl = nullptr;
    }

    // A rate of 0 is no observation.
    VideoPlayer v;
    VideoImplLinux impl;
    v.loaded = true;
    v.impl = &impl;
    VideoFollowClock(v, 4800, 0.0, 0.04);
    EXPECT_LT(impl.clockObservedAt, 0.0);
    EXPECT_FALSE(impl.clock.seen);
    v.impl = nullptr;
}

// A device counter 200 ppm fast that reports in 512-sample bursts: the movie
// time the player aims at stays within half a frame of where the sound is
// heard, less the latency and the sync offset, over a minute.
TEST(VideoPacerTest, MovieTimeFollowsTheAudioClockWithinHalfAFrame)
{
    SeamPins::Clocks clocks;
    VideoPlayer v;
    VideoImplLinux impl;
    v.loaded = true;
    v.impl = &impl;
    v.offset = 3.0f;
    const double rate = 48000.0, fast = 1.0 + 200e-6, latency = 0.040 + 0.020;
    const double start = VideoHostNow();
    double worst = 0.0;
    for (int i = 0; i < 60 * 60; ++i) {
        const double now = VideoHostNow();
        const double heard = 5.0 + (now - start) * fast; // timeline s of the sample playing
        const int64_t counter = ((int64_t)(heard * rate) / 512) * 512;
        VideoFollowClock(v, counter, rate, latency);
        double expected = 0.0;
        ASSERT_TRUE(VideoClockExpected(&impl, v.offset, now, &expected));
        worst = std::max(worst, std::fabs(expected - (heard - latency - v.offset)));
        // The device's reading arrives with scheduling jitter.
        clocks.Advance(1.0 / 60.0 + ((i * 7919) % 11) * 0.0002);
    }
    EXPECT_LT(worst, 0.5 / 24.0);
    v.impl = nullptr;
}
