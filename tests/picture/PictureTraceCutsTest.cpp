// The picture trace on a movie of four shots with hard cuts at known frames:
// each cut is one picture event, on the cut's frame.
#include "picture/PictureTraceWorker.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "picture/VideoAnalyzer.h"
#include "picture/VideoPlayer.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// 25 fps, 12 s: four still shots, each its own picture and colour, cut at
// frames 75, 150 and 225 (3, 6 and 9 s). Nothing moves but the cuts.
const char kCutsMovie[] =
    "-f lavfi -i color=c=black:s=320x180:r=25:d=12 -vf \"geq="
    "lum='if(lt(N\\,75)\\,128+50*sin(X/6)*sin(Y/9)\\,if(lt(N\\,150)\\,70+40*sin(X/3)*cos(Y/4)\\,"
    "if(lt(N\\,225)\\,180+30*cos(X/5)*sin(Y/7)\\,100+60*sin((X+Y)/8))))':"
    "cb='if(lt(N\\,75)\\,128\\,if(lt(N\\,150)\\,170\\,if(lt(N\\,225)\\,100\\,140)))':"
    "cr='if(lt(N\\,75)\\,128\\,if(lt(N\\,150)\\,90\\,if(lt(N\\,225)\\,150\\,110)))',"
    "format=yuv420p\" -c:v ffv1 ";
const float kCuts[] = {3.0f, 6.0f, 9.0f};

} // namespace

TEST(PictureTraceCuts, EachCutIsOneEventOnItsFrame)
{
    const std::string movie = MovieFixture::Custom("trace_cuts_still.mkv", kCutsMovie);
    if (movie.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    ResetSessionForTest();
    VideoResetLoadCancel();
    video.device = (void*)0x1;
    testing::internal::CaptureStdout();
    const bool loaded = VideoLoad(video, movie.c_str());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded);
    eng.fps = 25.0f;
    const std::string dir = TestEnv::MakeScratchDir("trace_cuts");
    VideoAnalyzer a = TraceAnalyzer();
    ResetAnalysis(a, video.duration, 10.0f);
    ui.traceRunning = true;
    PictureTraceWorker(10.0f, dir + "/cuts.proj", movie);
    ASSERT_TRUE(ui.opticalValid.load());

    // Nothing but the cuts changes: every event is at a cut, one per cut.
    const float frame = 1.0f / 25.0f;
    EXPECT_EQ(ui.optical.events.size(), std::size(kCuts));
    for (float cut : kCuts) {
        int near = 0;
        for (const VideoDetectedEvent& e : ui.optical.events)
            near += std::fabs(e.time - cut) < 1.0f ? 1 : 0;
        EXPECT_EQ(near, 1) << "events within a second of the cut at " << cut << " s";
        bool onFrame = false;
        for (const VideoDetectedEvent& e : ui.optical.events)
            onFrame |= std::fabs(e.time - cut) <= frame + 1e-4f;
        EXPECT_TRUE(onFrame) << "no event within a frame of the cut at " << cut << " s";
    }
    VideoClose(video);
    video.device = nullptr;
    ResetSessionForTest();
}
