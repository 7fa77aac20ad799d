// The picture output's interface without a window: the decoder's restart rule
// in PE_Open, the display-changed flag, the status copy and its statistics,
// and the error text.
#include "picture/PictureOutputEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The output counted as up (what PE_Show leaves), without a window.
struct PictureOutputUp {
    PictureOutputUp()
    {
        pe::S().device = true;
        pe::S().linkRunning.store(true);
    }
    ~PictureOutputUp() { PE_Hide(); }
};

PictureTransport TransportWithQuality(int32_t quality)
{
    PictureTransport t;
    t.quality = quality;
    return t;
}

} // namespace

TEST(PictureOutputEngineTest, OpenRestartsTheDecoderOnlyForAMovieOrQualityChange)
{
    PictureOutputUp up;
    pe::State& s = pe::S();
    const int64_t before = s.decoderStarts.load();
    PE_Publish(TransportWithQuality(0));
    // The same path every frame: one start, never a restart.
    for (int i = 0; i < 100; i++)
        PE_Open("/nonexistent/a.mov");
    EXPECT_EQ(s.decoderStarts.load() - before, 1);
    EXPECT_TRUE(s.decoderThread.Joinable());

    // A quality change restarts it once, on the PE_Open that follows.
    PE_Publish(TransportWithQuality(1));
    PE_Open("/nonexistent/a.mov");
    PE_Open("/nonexistent/a.mov");
    EXPECT_EQ(s.decoderStarts.load() - before, 2);
    // The same quality again changes nothing.
    PE_Publish(TransportWithQuality(1));
    PE_Open("/nonexistent/a.mov");
    EXPECT_EQ(s.decoderStarts.load() - before, 2);

    // Another movie restarts it; null stops it and starts nothing.
    PE_Open("/nonexistent/b.mov");
    EXPECT_EQ(s.decoderStarts.load() - before, 3);
    PE_Open(nullptr);
    EXPECT_FALSE(s.decoderThread.Joinable());
    EXPECT_TRUE(s.moviePath.empty());
    PE_Open("");
    EXPECT_EQ(s.decoderStarts.load() - before, 3);
}

TEST(PictureOutputEngineTest, OpenBeforeTheOutputIsUpKeepsThePathForLater)
{
    pe::State& s = pe::S();
    PE_Hide();
    const int64_t before = s.decoderStarts.load();
    PE_Open("/nonexistent/c.mov");
    EXPECT_EQ(s.decoderStarts.load(), before);
    EXPECT_EQ(s.moviePath, "/nonexistent/c.mov");
    {
        PictureOutputUp up;
        PE_Open("/nonexistent/c.mov");
        EXPECT_EQ(s.decoderStarts.load() - before, 1);
    }
    PE_Open(nullptr);
}

TEST(PictureOutputEngineTest, TheDecoderReportsWhyAMovieDoesNotOpen)
{
    PictureOutputUp up;
    PE_Open("/nonexistent/d.mov");
    pe::S().decoderThread.Join();
    PictureStatus st;
    PE_GetStatus(st);
    EXPECT_STREQ(st.error, "cannot decode this video for the output (FFmpeg cannot open it)");
    EXPECT_FALSE(st.decoderRunning);
    PE_Open(nullptr);
}

TEST(PictureOutputEngineTest, DisplayChangedIsTakenOnce)
{
    EXPECT_TRUE(PE_ConsumeDisplayChanged()); // raised at start-up
    EXPECT_FALSE(PE_ConsumeDisplayChanged());
    PE_NotifyDisplayChanged();
    EXPECT_TRUE(PE_ConsumeDisplayChanged());
    EXPECT_FALSE(PE_ConsumeDisplayChanged());
}

TEST(PictureOutputEngineTest, StatusCopyMasksShownAndLoadsTheStatistics)
{
    pe::State& s = pe::S();
    PE_Hide();
    {
        std::lock_guard<std::mutex> lock(s.statusLock);
        s.status.shown = true; // stale: the window went without PE_Hide's flag
        snprintf(s.status.displayName, sizeof s.status.displayName, "%s", "Client Monitor");
    }
    PictureStatus st;
    PE_GetStatus(st);
    EXPECT_FALSE(st.shown);
    EXPECT_STREQ(st.displayName, "Client Monitor");
    s.window = true;
    s.linkRunning.store(true);
    PE_GetStatus(st);
    EXPECT_TRUE(st.shown);
    s.window = false;
    s.linkRunning.store(false);

    for (auto& c : s.counters)
        c.store(0);
    pe::AddCounter(PictureCounter::FramesLate, 3);
    pe::AddCounter(PictureCounter::FramesLate, 4);
    pe::RaiseCounterMax(PictureCounter::MaxUploadMs, 2.5);
    pe::RaiseCounterMax(PictureCounter::MaxUploadMs, 1.0); // smaller: kept at 2.5
    pe::RaiseCounterMax(PictureCounter::MaxRingWaitMs, 0.25);
    PE_GetStatus(st);
    EXPECT_EQ(st.counters[(int)PictureCounter::FramesLate], 7u);
    EXPECT_EQ(PictureCounterValue(st, PictureCounter::FramesLate), 7.0);
    EXPECT_EQ(PictureCounterValue(st, PictureCounter::MaxUploadMs), 2.5);
    EXPECT_EQ(PictureCounterValue(st, PictureCounter::MaxRingWaitMs), 0.25);
    EXPECT_EQ(PictureCounterValue(st, PictureCounter::FramesPresented), 0.0);
}

TEST(PictureOutputEngineTest, ErrorTextIsCutTo159Bytes)
{
    const std::string longText(300, 'x');
    pe::SetError(longText.c_str());
    PictureStatus st;
    PE_GetStatus(st);
    EXPECT_EQ(strlen(st.error), 159u);
    pe::SetError("that display is no longer connected");
    PE_GetStatus(st);
    EXPECT_STREQ(st.error, "that display is no longer connected");
}
