/*
 * Plays a finished reference-audio load into one frame's landing step, without and with the length
 * cap, and checks the shared audio pointer, the capped flag and the status line.
 */
#include "model/UIState.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"
#include "tests/support/TestSession.h"
#include "ui/window/FrameUpkeep.h"

#include <gtest/gtest.h>

TEST(RefAudioUpkeepTest, FinishedLoaderLandsOnTheNextFrameAndACapIsSaid)
{
    ResetSessionForTest();
    for (const bool capped : {false, true}) {
        ui.statusText.clear();
        video.loaded = true;
        video.impl = new VideoImplLinux();
        auto audio = std::make_shared<VideoRefAudio>();
        audio->frames = 2;
        audio->samples.assign(4, 1);
        video.impl->refAudioResult = audio;
        video.impl->refAudioCappedResult = capped;
        // The result and its capped flag are filled in before the state is stored, so the state
        // never announces a half-written load.
        video.impl->refAudioState.store(2);
        FrameUpkeep::Landings();
        EXPECT_EQ(g_videoRefAudio.load(), audio);
        EXPECT_EQ(video.refAudioCapped, capped);
        EXPECT_EQ(ui.statusText, capped ? "Video reference audio is limited to the first 60 minutes" : "");
        if (capped)
            EXPECT_FLOAT_EQ(ui.statusSeconds, 8.0f);
        // Once per load: the next frame has nothing new to say.
        ui.statusText.clear();
        FrameUpkeep::Landings();
        EXPECT_EQ(ui.statusText, "");
        // Closing empties the shared pointer, so the capped pass cannot succeed on audio left by
        // the first one.
        VideoClose(video);
        EXPECT_EQ(g_videoRefAudio.load(), nullptr);
    }
    VideoReleaseRetiredRefAudio();
    ResetSessionForTest();
}
