/*
 * Pins the diagnostic text as literal strings: a device part built from an AudioDiagInputs, then a
 * frame-statistics part that the caller passes in as text. The device tests start from one set of
 * filled inputs and change single fields to reach the fallbacks. The statistics test drives one
 * UIFrameStats through several periods, so an expected line depends on the frames counted before
 * it.
 */
#include "app/AudioDiagLine.h"

#include "app/AppViewController.h"
#include "platform/AudioBackend.h"

#include <gtest/gtest.h>

#include <string>

namespace {

AudioDiagInputs Running()
{
    AudioDiagInputs in;
    in.projectRate = 48000;
    in.deviceRate = 44100;
    in.hardwareRate = 44100;
    in.bufferFrames = 512;
    in.latencyFrames = 882;
    in.hasOutput = true;
    in.api = Platform::kApiPulse;
    in.clockBalance = -0.34;
    in.underruns = 7;
    return in;
}

TEST(AudioDiagLine, DeviceRatesLatencyApiAndTheUnderrunRise)
{
    // The second argument is an earlier underrun count: 7 now against 4 then gives (+3). The
    // latency is 882 frames at 44100 Hz, which is 20.0 ms.
    EXPECT_EQ(FormatAudioDiagLine(Running(), 4, "ui[fps=n/a]"),
              "av[proj=48000 dev=44100 hw=44100 buf=512 lat=20.0ms api=" +
                  Platform::AudioApiDisplayName(Platform::kApiPulse) +
                  " bal=-0.3 picSnd=n/a] xrun=7(+3) ui[fps=n/a]");

    AudioDiagInputs in = Running();
    in.hasOutput = false;
    in.deviceRate = 0; // unknown: latency over 48 kHz
    in.latencyFrames = 480;
    in.pictureSoundPlaying = true;
    in.pictureSoundMs = -12.4;
    in.underruns = 2; // the counter went back (a new device): no negative rise
    const std::string line = FormatAudioDiagLine(in, 9, "");
    EXPECT_NE(line.find("lat=10.0ms api=none"), std::string::npos) << line;
    EXPECT_NE(line.find(" picSnd=-12ms]"), std::string::npos) << line;
    EXPECT_NE(line.find(" xrun=2(+0) "), std::string::npos) << line;

    in = Running();
    in.api = 77;
    in.latencyFrames = 0;
    const std::string unknown = FormatAudioDiagLine(in, 7, "");
    EXPECT_NE(unknown.find("lat=0.0ms api=Unknown"), std::string::npos) << unknown;
}

TEST(AudioDiagLine, AnOverlongDevicePartIsAFormatError)
{
    AudioDiagInputs in = Running();
    in.clockBalance = 1e250; // prints 250 digits
    // The marker replaces the whole result, the statistics text included, so no half-written line
    // comes out.
    EXPECT_EQ(FormatAudioDiagLine(in, 0, "ui[fps=n/a]"), "av[fmt-error]");
}

TEST(UIFrameStats, FewerThanTwoFramesHaveNoRateAndEachLineStartsANewPeriod)
{
    UIFrameStats st;
    char text[256];
    st.FormatAndReset(text, sizeof(text));
    EXPECT_STREQ(text, "ui[fps=n/a]");
    st.CountFrame(10.0, 4.0, -1.0);
    st.FormatAndReset(text, sizeof(text));
    EXPECT_STREQ(text, "ui[fps=n/a]");

    // The frame at 10 s starts this period: 10 more frames over 0.5 s.
    for (int i = 1; i <= 10; i++) {
        st.pre.Add(i == 5 ? 3.0 : 1.0);
        st.evict.Add(i == 10 ? 0.8 : 0.0);
        st.CountFrame(10.0 + 0.05 * i, i == 5 ? 9.0 : 5.0, i == 5 ? 120.0 : 50.0);
    }
    st.FormatAndReset(text, sizeof(text));
    // Ten frames in 0.5 s give 20 fps. Work is the mean and the largest, (9 * 5 + 9) / 10 = 5.4
    // and 9.0, while gap is the largest alone. The evict mean of 0.08 prints as 0.1.
    EXPECT_STREQ(text, "ui[fps=20.0 work=5.4/9.0ms gap=120ms pre=1.2/3.0 evict=0.1/0.8 panels=0.0/0.0 tl=0.0/0.0]");
    EXPECT_EQ(st.frames, 11) << "the process's count runs on";

    // The next period starts at the last frame (10.5 s).
    st.CountFrame(11.0, 2.0, 500.0);
    st.FormatAndReset(text, sizeof(text));
    EXPECT_STREQ(text, "ui[fps=2.0 work=2.0/2.0ms gap=500ms pre=0.0/0.0 evict=0.0/0.0 panels=0.0/0.0 tl=0.0/0.0]");

    // No time between the frames: no rate.
    st.CountFrame(11.0, 1.0, 0.0);
    st.FormatAndReset(text, sizeof(text));
    EXPECT_STREQ(text, "ui[fps=n/a]");
}

} // namespace
