// The docked picture against the sound a real sound server plays: a private
// PulseAudio server with a null sink, the output playing a session of clicks
// (each naming the sample counter it stands at) and the sink's monitor source
// recorded with the server's own timing, so every drawn frame's movie time
// is set against the movie time of the sample heard at that moment.
#include "tests/support/MovieFixture.h"
#include "tests/support/PictureSoundPulseRun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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

// The same on a machine as busy as it gets: a process spinning on every core
// and a cache build running beside the picture. The decoder keeps ahead of
// the sound at a priority above the build, so the frame shown is the frame
// due and each frame appears as its sound is heard. What this loop misses
// because the machine holds the loop itself up is left out: a frame drawn
// late, or never drawn with no drawing on time near it. At this load the
// sound itself now and then reaches the sink late, and the picture's clock
// then rightly disagrees with what is heard: the frames shown are judged
// where the clock was right. The bounds allow for a test machine loaded far
// past its cores; the goals (one in a hundred two off, a frame's first
// drawing within a frame of its sound) are the bench's (BM_DockedAvSyncPulse
// with busy and hd).
TEST(PictureSoundPulse, TheDockedPictureKeepsUpOnABusyMachine)
{
    const std::string path = MovieFixture::Custom(
        "pulse_busy_24fps_16s_720.mp4", "-f lavfi -i \"testsrc2=s=1280x720:r=24:d=16,noise=alls=12:allf=t\" "
                                        "-c:v libx264 -preset veryfast -b:v 8M -g 48 -pix_fmt yuv420p ");
    if (path.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    double load[3] = {};
    getloadavg(load, 3);
    const PictureSoundPulseResult r = PlayPictureAgainstPulseMonitor(path, 12.0, true);
    if (!r.skip.empty())
        GTEST_SKIP() << r.skip;
    ASSERT_GT(r.clicks, 13u * 24u * 9u / 10u) << "the monitor recorded the session's clicks";
    const double lag50 = r.FirstDrawPercentile(0.5, true), lag95 = r.FirstDrawPercentile(0.95, true);
    const double twoOff = r.onTime ? (double)r.twoOffOnTime / (double)r.onTime : 1.0;
    const double twoOffClockRight = r.clockRightOnTime ? (double)r.twoOffClockRight / (double)r.clockRightOnTime : 1.0;
    const size_t frames = r.firstDrawLag.size() + (size_t)r.neverShown;
    printf("[picture-sound busy] load %.1f before; %d spinners, %lld cache builds; %zu drawn frames, %d on time, "
           "%d of them with the clock right: %d two or more off the frame heard (%.2f %%), worst %d; where the "
           "clock was right %d (%.2f %%); of %zu frames heard the first drawing after the sound p50 %.1f ms p95 "
           "%.1f ms, %d never drawn (%d of them near a drawing on time); clock p95 %.2f ms\n",
           load[0], r.busySpinners, (long long)r.busyBuilds, r.drawn, r.onTime, r.clockRightOnTime,
           r.twoOffOnTime, 100.0 * twoOff, r.worstFramesOnTime, r.twoOffClockRight, 100.0 * twoOffClockRight,
           frames, lag50 * 1e3, lag95 * 1e3, r.neverShown, r.neverShownOnTime, r.Percentile(0.95) * 1e3);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "instrumented builds run many times slower: their run checks the threads, not the timing";
#endif
    ASSERT_GT(r.onTime, (int)r.drawn / 2) << "the drawing loop kept its pace for most frames";
    ASSERT_GT(r.clockRightOnTime, r.onTime / 2) << "the sound reached the sink in time for most frames";
    EXPECT_GT(r.busyBuilds, 0) << "the cache build ran beside the picture";
    EXPECT_LE(twoOffClockRight, 0.02) << "frames shown two off though drawn on time and the clock right";
    EXPECT_LT(lag95, 2.0 / 24.0) << "frames appear two frames after their sound";
    EXPECT_LE(r.neverShownOnTime, (int)frames / 50) << "frames never drawn";
}
