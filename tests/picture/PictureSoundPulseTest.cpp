// The docked picture against the sound a real sound server plays: a private
// PulseAudio server with a null sink, the output playing a session of clicks
// (each naming the sample counter it stands at) and the sink's monitor source
// recorded with the server's own timing, so every drawn frame's movie time
// is set against the movie time of the sample heard at that moment.
#include "tests/support/MovieFixture.h"
#include "tests/support/PictureSoundPulseRun.h"

#include <gtest/gtest.h>

#include <cstdio>

TEST(PictureSoundPulse, TheDockedPictureFollowsWhatTheSinksMonitorHears)
{
    const std::string path = MovieFixture::Custom(
        "pulse_24fps_30s.mp4", "-f lavfi -i testsrc=s=160x90:r=24:d=30 -c:v libx264 -preset ultrafast -g 48 "
                               "-pix_fmt yuv420p ");
    if (path.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    const PictureSoundPulseResult r = PlayPictureAgainstPulseMonitor(path, 20.0);
    if (!r.skip.empty())
        GTEST_SKIP() << r.skip;
    ASSERT_GT(r.clicks, 21u * 24u * 9u / 10u) << "the monitor recorded the session's clicks";
    ASSERT_GT(r.error.size(), r.drawn * 9 / 10) << "most drawn frames fall between two heard clicks";
    const double p50 = r.Percentile(0.5), p95 = r.Percentile(0.95), worst = r.Percentile(1.0);
    printf("[picture-sound] private PulseAudio null sink, its monitor source, 20 s at 24 fps, %zu drawn frames: "
           "p50 %.2f ms p95 %.2f ms max %.2f ms (the picture's clock %.2f ms ahead on average); frame the clock "
           "asks for vs heard: worst %d frame(s); frame shown vs heard: worst %d frame(s), %d on time (%d drawn "
           "late), %d on time two or more off, %d one off; the clock estimate started over %lld time(s) after "
           "its start; monitor timing line rms %.2f ms over %zu clicks\n",
           r.error.size(), p50 * 1e3, p95 * 1e3, worst * 1e3, r.bias * 1e3, r.clockWorstFrames, r.worstFrames,
           r.worstFramesOnTime, r.lateDrawn, r.twoOffOnTime, r.offByOne,
           (long long)std::max<int64_t>(r.clockResets - 1, 0), r.fitRms * 1e3, r.clicks);
    // Half a frame at 24 fps, and the frame the clock asks for never two
    // off the frame heard. The frame shown also waits on the decoder, which
    // shares a machine with the server, its monitor's reader and this loop:
    // a load that holds up a drawn frame (and the decoder) now and then by
    // tens of milliseconds leaves a frame two off here and there even when
    // the loop kept its pace, so those are bounded, not forbidden. The
    // clock estimate starts once; a line restarted now and then by a stall
    // of the server is tolerated, one every few requests is not. A latency
    // left out or counted twice (about 160 ms through this server) is far
    // outside all of this.
    EXPECT_LT(p50, 0.5 / 24.0) << "half a frame";
    EXPECT_LT(p95, 0.5 / 24.0) << "half a frame";
    EXPECT_LE(r.clockWorstFrames, 1) << "the frame the clock asks for";
    EXPECT_LE(r.twoOffOnTime, (int)r.error.size() / 100) << "frames shown two off though drawn on time";
    EXPECT_LE(r.clockResets, 3) << "the clock estimate keeps starting over";
}
