/*
 * Checks that the global mixer's cached blocks still match the event list after events are added
 * or deleted, and that clip waveforms and playhead moves reach their shared state. A block refers
 * to its event by index and by a raw pointer into the event's intensity curve, so both go stale
 * when the event vector moves or shrinks. The first two tests therefore reset the session, build
 * events and blocks by hand, edit and compare. Waveforms are requested, waited for and merged, in
 * that order, before the map is read.
 */
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipWaveform.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include <gtest/gtest.h>

namespace {

TEST(EditSync, PushGuardRepointsCurvesAfterReallocation)
{
    ResetSessionForTest();
    // Swapping with an empty temporary gives up the capacity, which clear() would keep and
    // reserve(1) could not shrink. With room for one event, the eight added below must reallocate.
    std::vector<SyncEvent>().swap(eng.events.Edit()); // an earlier test may have left room
    eng.events.reserve(1);
    eng.AddEvent(0, ShapeType::Fill, 0.5f);
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        CachedAudio b;
        b.eventIndex = 0;
        b.automation = eng.events[0].intensity.data();
        mixer.blocks.push_back(std::move(b));
        CachedAudio none;
        none.eventIndex = 0; // follows no curve
        mixer.blocks.push_back(std::move(none));
    }
    // The old address is kept only for comparison, because the reallocation frees what it points
    // to.
    const float* before = eng.events[0].intensity.data();
    {
        EventsPushGuard guard;
        for (int i = 0; i < 8; i++)
            eng.AddEvent((float)i, ShapeType::Spot, 0.5f);
    }
    ASSERT_NE(eng.events[0].intensity.data(), before); // the vector moved
    EXPECT_EQ(mixer.blocks[0].automation, eng.events[0].intensity.data());
    EXPECT_EQ(mixer.blocks[1].automation, nullptr);
}

TEST(EditSync, DeleteDropsBlocksAndShiftsIndices)
{
    ResetSessionForTest();
    for (int i = 0; i < 4; i++)
        eng.AddEvent((float)i, ShapeType::Fill, 0.5f);
    for (int i = 0; i < 4; i++) {
        ResultBlock r;
        r.eventIdx = i;
        r.startTime = (float)i;
        r.duration = 1.0f;
        eng.results.push_back(r);
        CachedAudio b;
        b.eventIndex = i;
        b.uid = r.uid;
        b.resultIndex = i;
        b.automation = eng.events[i].intensity.data();
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.push_back(std::move(b));
        mixer.blockFadeIn.push_back(0.1f * i);
        mixer.blockFadeOut.push_back(0.2f * i);
    }
    ui.pendingCacheRebuild = false;
    // Old events 0 and 2 survive, and old 2 becomes index 1. Its fades, 0.1 * 2 and 0.2 * 2, must
    // move to slot 1 with it.
    DeleteEventsAndSync({1, 3});
    ASSERT_EQ(mixer.blocks.size(), 2u);
    EXPECT_EQ(mixer.blocks[0].eventIndex, 0);
    EXPECT_EQ(mixer.blocks[1].eventIndex, 1);
    EXPECT_EQ(mixer.blocks[1].resultIndex, 1);
    EXPECT_EQ(mixer.blocks[1].automation, eng.events[1].intensity.data());
    EXPECT_FLOAT_EQ(mixer.blockFadeIn[1], 0.2f);
    EXPECT_FLOAT_EQ(mixer.blockFadeOut[1], 0.4f);
    EXPECT_FALSE(ui.pendingCacheRebuild.load()); // the cache validates
}

TEST(EditSync, ClipWaveformAndPlayhead)
{
    const std::string dir = TestEnv::MakeScratchDir("wave");
    WavFixture::Spec spec;
    spec.rate = 8000;
    spec.frames = 8000; // 1 s: 200 buckets
    // 8000 frames in 200 buckets is 40 frames each, so bucket 0 is wholly loud and bucket 199
    // wholly silent.
    spec.gen = [](int64_t f, int) { return f < 4000 ? 0.5f : 0.0f; };
    const std::string path = dir + "/w.wav";
    ASSERT_TRUE(WavFixture::Write(path, spec));
    CacheClipWaveform(path);
    CacheClipWaveform("");
    WaitClipWaveforms();
    MergeClipWaveforms();
    ASSERT_TRUE(g_clipWaveforms.count(path));
    const std::vector<float>& peaks = g_clipWaveforms[path].peak;
    ASSERT_EQ(peaks.size(), 200u);
    EXPECT_NEAR(peaks[0], 0.5f, 1e-3);
    EXPECT_EQ(peaks[199], 0.0f);
    CacheClipWaveform(dir + "/none.wav");
    WaitClipWaveforms();
    MergeClipWaveforms();
    EXPECT_FALSE(g_clipWaveforms.count(dir + "/none.wav"));

    mixer.sampleRate = 48000;
    // 1.5 s at 48000 Hz is frame 72000.
    ReseatMixerPlayhead(1.5f);
    EXPECT_EQ(mixer.pendingSeek.load(), 72000);
    EXPECT_TRUE(mixer.positionChanged.load());
}

} // namespace
