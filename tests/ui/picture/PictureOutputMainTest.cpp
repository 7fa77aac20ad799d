// The main window's side of the picture output: the transport it publishes
// (the generation rule, the latency and offsets) and its status-line messages.
#include "ui/picture/PictureOutputMain.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/output/AudioOutput.h"
#include "model/UIState.h"
#include "picture/PictureOutputEngine.h"
#include "picture/VideoPlayer.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

PictureTransport Published()
{
    std::lock_guard<std::mutex> lock(pe::S().transportLock);
    return pe::S().transport;
}

struct PictureOutputMainTest : ::testing::Test {
    void SetUp() override
    {
        ResetSessionForTest();
        ResetPictureTransportForTests();
    }
    void TearDown() override
    {
        PE_Open(nullptr);
        ResetSessionForTest();
    }
};

} // namespace

TEST_F(PictureOutputMainTest, GenerationMovesWithPlayStateMovieAndStoppedPlayhead)
{
    struct Step {
        bool playing;
        float playhead;
        const char* path;
        uint64_t generation;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Step steps[] = {
        {false, 0.0f, "", 2},   // first call: the playhead differs from the initial -1
        {false, 0.0f, "", 2},   // nothing changed
        {false, 1.0f, "", 3},   // a stopped scrub: one step per frame that moved
        {false, 1.5f, "", 4},
        {false, 1.5f, "", 4},
        {true, 1.5f, "", 5},    // play
        {true, 1.6f, "", 5},    // a playhead moving while playing changes nothing
        {true, 1.7f, "", 5},
        {false, 1.7f, "", 6},   // stop: one step
        {false, 1.7f, "", 6},
        {false, 1.7f, "/movies/a.mov", 7}, // another movie
        {false, nan, "/movies/a.mov", 8},  // a NaN playhead counts as moved, every time
        {false, nan, "/movies/a.mov", 9},
    };
    int i = 0;
    for (const Step& s : steps) {
        ui.playing = s.playing;
        ui.playhead = s.playhead;
        ui.videoPath = s.path;
        PublishPictureTransport();
        const PictureTransport t = Published();
        EXPECT_EQ(t.generation, s.generation) << "step " << i;
        EXPECT_EQ(t.playing, s.playing) << "step " << i;
        EXPECT_EQ(pe::S().moviePath, s.path) << "step " << i;
        i++;
    }
}

TEST_F(PictureOutputMainTest, TransportCarriesLatencyOffsetsRateAndQuality)
{
    AudioOutput& out = g_audioOutput;
    int32_t savedRate, savedLatency;
    {
        std::lock_guard<std::mutex> lock(out.mutex);
        savedRate = out.streamRate;
        savedLatency = out.latencyFrames;
    }
    struct Case {
        int32_t streamRate, latencyFrames;
        float syncMs;
        double latency;
    };
    const Case cases[] = {
        {48000, 480, 20.0f, 0.030},  // 10 ms of device latency plus the sync offset
        {44100, 441, 0.0f, 0.010},
        {0, 480, 0.0f, 0.010},       // no stream: frames over 48000
        {48000, 0, -15.0f, -0.015},  // unknown latency: the sync offset alone
        {48000, -5, 0.0f, 0.0},
    };
    ui.pictureOutputOffsetMs = -40.0f;
    ui.pictureQuality = 1;
    video.offset = 3.5f;
    mixer.sampleRate.store(96000);
    ui.playhead = 12.25f;
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(out.mutex);
            out.streamRate = c.streamRate;
            out.latencyFrames = c.latencyFrames;
        }
        ui.avSyncOffsetMs = c.syncMs;
        const double before = PE_HostNow();
        PublishPictureTransport();
        const PictureTransport t = Published();
        EXPECT_NEAR(t.outputLatency, c.latency, 1e-9) << c.streamRate << " " << c.latencyFrames;
        EXPECT_NEAR(t.outputOffset, -0.040, 1e-7);
        EXPECT_EQ(t.quality, 1);
        EXPECT_EQ(t.sampleRate, 96000);
        EXPECT_EQ(t.pictureOffset, 3.5);
        EXPECT_EQ(t.playhead, 12.25);
        EXPECT_GE(t.hostTime, before);
        EXPECT_LE(t.hostTime, PE_HostNow());
    }
    {
        std::lock_guard<std::mutex> lock(out.mutex);
        out.streamRate = savedRate;
        out.latencyFrames = savedLatency;
    }
    mixer.sampleRate.store(48000);
    video.offset = 0.0f;
}

TEST_F(PictureOutputMainTest, StatusMessagesStaySixSeconds)
{
    SetPictureStatus("Picture output on Studio TV", 2.0f, false);
    EXPECT_EQ(ui.statusText, "Picture output on Studio TV");
    EXPECT_EQ(ui.statusSeconds, 6.0f);
    EXPECT_TRUE(ui.attentionText.empty());

    ui.statusSeconds = 0.0f;
    SetPictureStatus("Picture output unavailable: that display is no longer connected", 10.0f, true);
    EXPECT_EQ(ui.statusSeconds, 6.0f);
    EXPECT_EQ(ui.attentionText, "Picture output unavailable: that display is no longer connected");
    EXPECT_FALSE(ui.notes.empty());

    // The status text itself as the argument: kept, its time renewed.
    ui.statusSeconds = 1.0f;
    SetPictureStatus(ui.statusText, 0.0f, false);
    EXPECT_EQ(ui.statusText, "Picture output unavailable: that display is no longer connected");
    EXPECT_EQ(ui.statusSeconds, 6.0f);
}
