// The trace worker's body over frames a fake reader feeds through the
// analyser: the detection runs on what was fed, with the session's trace
// settings, and publishes the events.
#include "picture/PictureTraceWorker.h"

#include "model/UIState.h"
#include "picture/VideoAnalyzer.h"
#include "tests/picture/TraceFixture.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// 10 s of grey with a one-frame white flash at 2, 5 and 8 s.
void FeedFlashes(float rate, const std::string&)
{
    VideoAnalyzer a = TraceAnalyzer();
    const std::vector<uint8_t> grey = SolidFrame(32, 18, 60, 60, 60), white = SolidFrame(32, 18, 255, 255, 255);
    for (int32_t i = 0; i < 100; i++) {
        const std::vector<uint8_t>& px = (i == 20 || i == 50 || i == 80) ? white : grey;
        FeedFrame(a, i, (float)i / rate, px.data(), 32, 18);
    }
}

int32_t SpotsNearFlashes()
{
    int32_t n = 0;
    for (const VideoDetectedEvent& e : ui.optical.events)
        for (float t : {2.0f, 5.0f, 8.0f})
            n += e.type == 0 && std::fabs(e.time - t) < 0.15f;
    return n;
}

struct PictureTraceWorkerTest : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        g_pictureTraceReader = FeedFlashes;
    }
    void TearDown() override
    {
        g_pictureTraceReader = nullptr;
        ResetSessionForTest();
    }
    static void Run()
    {
        VideoAnalyzer a = TraceAnalyzer();
        ResetAnalysis(a, 10.0f, 10.0f);
        ui.traceRunning = true;
        PictureTraceWorker(10.0f, "", "");
    }
};

TEST_F(PictureTraceWorkerTest, DetectsWhatWasFedWithTheSessionSettings)
{
    Run();
    EXPECT_FALSE(ui.traceRunning.load());
    ASSERT_TRUE(ui.opticalValid.load());
    EXPECT_EQ(ui.optical.numFrames, 100);
    EXPECT_EQ(ui.optical.frames.size(), 100u) << "the two spare rows are dropped";
    EXPECT_EQ(SpotsNearFlashes(), 3);

    // Events at least 5 s apart: the flash at 5 s is too near the one at
    // 2 s met first, and no later pass brings it back.
    ui.optical.params.minEventGap = 5.0f;
    Run();
    EXPECT_EQ(SpotsNearFlashes(), 2);
    for (const VideoDetectedEvent& e : ui.optical.events)
        EXPECT_FALSE(e.type == 0 && std::fabs(e.time - 5.0f) < 0.15f);
}

TEST_F(PictureTraceWorkerTest, CancelledRunDetectsNothing)
{
    ui.busyCancel = true;
    Run();
    EXPECT_FALSE(ui.opticalValid.load());
    EXPECT_TRUE(ui.optical.events.empty());
    EXPECT_FALSE(ui.traceRunning.load());
}

} // namespace
