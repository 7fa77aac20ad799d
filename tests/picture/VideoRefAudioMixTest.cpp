/*
 * Checks how the active reference audio is added to the output, and that its records stay alive as
 * long as a render may read them. The UI side makes a record active with VideoActivate or
 * VideoSetActiveRefAudio, and the render reads it in VideoMixRefAudio. Closing only retires a
 * record; VideoReleaseRetiredRefAudio frees it later, once no render is inside. The first tests
 * compare numbers, the later ones run a second thread against activating and closing.
 */
#include "audio/cache/AudioMixerState.h"
#include "audio/cache/MixBlock.h"
#include "model/PictureServices.h"
#include "picture/VideoImplLinux.h"
#include "picture/VideoPlayer.h"
#include "picture/VideoRefAudio.h"
#include "tests/support/AllocCounter.h"
#include "tests/support/MovieFixture.h"
#include "tests/support/StandInAudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Builds stereo audio whose right side is the negated left, so swapped or merged channels show up.
// value must not return -32768, whose negation does not fit into 16 bits.
std::shared_ptr<const VideoRefAudio> Record(int64_t frames, const std::function<int16_t(int64_t)>& value)
{
    auto a = std::make_shared<VideoRefAudio>();
    a->frames = frames;
    a->samples.resize((size_t)frames * 2);
    for (int64_t i = 0; i < frames; i++) {
        a->samples[(size_t)i * 2] = value(i);
        a->samples[(size_t)i * 2 + 1] = (int16_t)-value(i);
    }
    return a;
}

struct VideoRefAudioMixTest : testing::Test {
    void TearDown() override
    {
        // These globals outlive the test. The active audio is dropped before the release so that
        // it can go too.
        VideoSetActiveRefAudio(nullptr);
        g_videoRefVolume.store(0.0f);
        g_videoRefOffset.store(0.0f);
        VideoReleaseRetiredRefAudio();
    }
};

// Deletes like the default deleter and says on which thread.
std::atomic<int> s_refDeleted{0};
// Must stay zero: freeing memory on the audio thread could hold up the sound.
std::atomic<int> s_refDeletedOnAudio{0};
// A default id belongs to no running thread, so until a test sets it no deletion counts as the
// audio thread's.
std::atomic<std::thread::id> s_refAudioThreadId{};

// Runs on whichever thread drops the last reference, which is just what the tests want to know.
struct CountingRefDeleter {
    void operator()(VideoRefAudio* a) const
    {
        if (std::this_thread::get_id() == s_refAudioThreadId.load())
            s_refDeletedOnAudio++;
        s_refDeleted++;
        delete a;
    }
};

std::shared_ptr<VideoRefAudio> CountedRecord(int64_t frames)
{
    // make_shared takes no deleter, so the object is created with new.
    std::shared_ptr<VideoRefAudio> a(new VideoRefAudio(), CountingRefDeleter());
    a->frames = frames;
    a->samples.assign((size_t)frames * 2, 1000);
    return a;
}

} // namespace

TEST_F(VideoRefAudioMixTest, AddsTheActiveAudioAtItsTimeRateAndVolume)
{
    const std::shared_ptr<const VideoRefAudio> full = Record(4800, [](int64_t) { return (int16_t)32767; });
    // Each value tells its own position in the audio, so the result shows which frame was read.
    // The remainder keeps it within 16 bits.
    const std::shared_ptr<const VideoRefAudio> ramp = Record(48000, [](int64_t i) { return (int16_t)(i % 30000); });
    struct Case {
        const char* what;
        std::shared_ptr<const VideoRefAudio> audio;
        float volume;
        double seconds;
        int rate;
        int n;
        // Expected addition to left[i] (right is the negated source).
        std::function<double(int)> expect;
    };
    // The ramp at 44.1 kHz expects values between two frames: output frame 147 falls on 24000 +
    // 147 * 48000 / 44100 = 24160 exactly, its neighbours in between. Blending needs a following
    // frame, which is why the last frame and a single-frame record add nothing.
    const Case cases[] = {
        {"volume 1 and full scale", full, 1.0f, 0.0, 48000, 64, [](int) { return 32767.0 / 32768.0; }},
        {"volume 0.5", full, 0.5f, 0.01, 48000, 64, [](int) { return 0.5 * 32767.0 / 32768.0; }},
        {"volume 0.0001 adds nothing", full, 0.0001f, 0.0, 48000, 64, [](int) { return 0.0; }},
        {"past the end adds nothing", full, 1.0f, 0.2, 48000, 64, [](int) { return 0.0; }},
        {"the last frame has no neighbour", full, 1.0f, 4799.0 / 48000.0, 48000, 4, [](int) { return 0.0; }},
        {"before the start adds nothing", full, 1.0f, -1.0, 48000, 64, [](int) { return 0.0; }},
        {"running into the start", ramp, 1.0f, -10.0 / 48000.0, 48000, 64,
         [](int i) { return i < 10 ? 0.0 : (i - 10) / 32768.0; }},
        {"44.1 kHz output reads 48000/44100 frames per frame", ramp, 1.0f, 0.5, 44100, 256,
         [](int i) { return (24000.0 + i * 48000.0 / 44100.0) / 32768.0; }},
        {"no output rate", full, 1.0f, 0.0, 0, 64, [](int) { return 0.0; }},
        {"no audio", nullptr, 1.0f, 0.0, 48000, 64, [](int) { return 0.0; }},
        {"a single frame", Record(1, [](int64_t) { return (int16_t)100; }), 1.0f, 0.0, 48000, 8,
         [](int) { return 0.0; }},
    };
    for (const Case& c : cases) {
        VideoSetActiveRefAudio(c.audio);
        g_videoRefVolume.store(c.volume);
        // The buffers start at 0.25, so a mix that overwrites instead of adding fails.
        std::vector<float> l((size_t)c.n, 0.25f), r((size_t)c.n, 0.25f);
        VideoMixRefAudio(l.data(), r.data(), c.n, c.seconds, c.rate);
        for (int i = 0; i < c.n; i++) {
            // 2e-6 is far below one 16-bit step (1 / 32768, about 3e-5), and also below the 1e-4
            // that volume 0.0001 would add.
            ASSERT_NEAR(l[(size_t)i] - 0.25, c.expect(i), 2e-6) << c.what << " at " << i;
            ASSERT_NEAR(r[(size_t)i] - 0.25, -c.expect(i), 2e-6) << c.what << " at " << i;
        }
    }
    VideoSetActiveRefAudio(full);
    g_videoRefVolume.store(1.0f);
    float one = 0.0f, other = 0.0f;
    VideoMixRefAudio(&one, &other, 0, 0.0, 48000);
    EXPECT_EQ(one, 0.0f) << "no frames";
    // Comparisons with NaN are false, so a plain check for too early or too late would let it
    // through and lead to a meaningless index.
    VideoMixRefAudio(&one, &other, 1, std::nan(""), 48000);
    EXPECT_EQ(one, 0.0f) << "a time that is not a number";
}

TEST_F(VideoRefAudioMixTest, TheHookPlacesMovieTimeZeroAtThePictureOffset)
{
    VideoSetActiveRefAudio(Record(48000, [](int64_t i) { return (int16_t)(i % 30000); }));
    g_videoRefVolume.store(1.0f);
    SetPictureOffset(2.0f);
    // rd takes the right side of both calls and adds up, so only the left sides are compared.
    std::vector<float> hook(32), direct(32), rd(32);
    VideoRefAudioMixHook(hook.data(), rd.data(), 32, 48000, 2.25);
    VideoMixRefAudio(direct.data(), rd.data(), 32, 0.25, 48000);
    EXPECT_EQ(hook, direct);
    // 2.25 s less the offset of 2 s is 0.25 s of the movie, frame 12000.
    EXPECT_NEAR(hook[0], 12000.0 / 32768.0, 1e-6);
    // TearDown does not reset the picture offset.
    SetPictureOffset(0.0f);
}

TEST_F(VideoRefAudioMixTest, TheAudioThreadNeitherAllocatesNorFreesWhileRecordsChange)
{
    // A stand-in audio thread mixes (counted as a render, as the output's
    // render is) while the UI thread activates and closes movies. Every
    // record it drops is one the UI thread still holds.
    g_videoRefVolume.store(1.0f);
    s_refDeleted = 0;
    s_refDeletedOnAudio = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    // Start at -1, so that a thread that never stored its counts cannot pass for zero.
    std::atomic<int64_t> allocs{-1}, frees{-1};
    std::thread audio([&] {
        s_refAudioThreadId.store(std::this_thread::get_id());
        float l[256], r[256];
        // Counting begins inside the thread, which leaves out what starting it allocates.
        AllocCounter::Begin();
        while (!stop.load()) {
            {
                // Lives for one pass only, so there are moments between passes in which retired
                // records may be freed.
                RenderInside inside;
                VideoMixRefAudio(l, r, 256, 0.001 * (passes.load() % 100), 48000);
            }
            passes++;
        }
        allocs = AllocCounter::End();
        frees = AllocCounter::Frees();
    });
    // Without this wait the loop below could be over before the first mix.
    while (passes.load() == 0)
        std::this_thread::yield();

    VideoPlayer p;
    p.loaded = true;
    // Set up by hand, since only the audio part of the player is needed and no movie; VideoClose
    // takes it away at the end.
    p.impl = new VideoImplLinux();
    const int kRecords = 300;
    for (int i = 0; i < kRecords; i++) {
        p.impl->refAudio = CountedRecord(48000);
        ASSERT_TRUE(VideoActivate(p));
        // Every third record is surely mixed: the pass under way may have begun before the
        // activation, but the second one has not. The other rounds switch at once, to hit a pass
        // in the middle.
        if (i % 3 == 0) {
            const int seen = passes.load();
            while (passes.load() < seen + 2)
                std::this_thread::yield();
        }
        VideoCloseRefAudio(p); // silences it and retires it
        VideoReleaseRetiredRefAudio();
    }
    stop = true;
    audio.join();
    // After the join no render can be inside, so this call frees what earlier ones had to keep.
    VideoReleaseRetiredRefAudio();
    EXPECT_EQ(VideoRetiredRefAudioCount(), 0u) << "released once no render is inside";
    EXPECT_EQ(allocs.load(), 0);
    EXPECT_EQ(frees.load(), 0);
    EXPECT_EQ(s_refDeletedOnAudio.load(), 0);
    EXPECT_EQ(s_refDeleted.load(), kRecords) << "every record is freed in the end";
    VideoClose(p);
    s_refAudioThreadId.store(std::thread::id());
}

TEST_F(VideoRefAudioMixTest, ARecordIsFreedOnlyOnceTheRenderThatMayReadItHasEnded)
{
    g_videoRefVolume.store(1.0f);
    s_refDeleted = 0;
    VideoPlayer p;
    p.loaded = true;
    p.impl = new VideoImplLinux();
    p.impl->refAudio = CountedRecord(4800);
    ASSERT_TRUE(VideoActivate(p));
    std::atomic<bool> inside{false}, leave{false};
    std::thread audio([&] {
        // Stays in force until the lambda ends, so the render counts as running even after its mix
        // is done.
        RenderInside render;
        float l[64], r[64];
        VideoMixRefAudio(l, r, 64, 0.0, 48000);
        inside = true;
        while (!leave.load())
            std::this_thread::yield();
    });
    // The close must come after the mix, or the render would never have seen the record.
    while (!inside.load())
        std::this_thread::yield();
    VideoCloseRefAudio(p);
    VideoReleaseRetiredRefAudio();
    EXPECT_EQ(s_refDeleted.load(), 0) << "a render that began before the close is still inside";
    // The record has left the player but waits in the retired list.
    EXPECT_GT(VideoRetiredRefAudioCount(), 0u);
    leave = true;
    audio.join();
    VideoReleaseRetiredRefAudio();
    EXPECT_EQ(s_refDeleted.load(), 1);
    VideoClose(p);
}

TEST_F(VideoRefAudioMixTest, LoadActivateMixAndCloseWhileTheOutputRenders)
{
    // The program's own render calls the installed hook on its thread while
    // the UI thread loads, activates and closes movies (run under TSan too).
    const std::string path = MovieFixture::Path(MovieFixture::Kind::Sync);
    if (path.empty())
        GTEST_SKIP() << "the ffmpeg tool cannot make test movies here";
    // Installed before the audio thread starts, so its passes go through the hook from the
    // beginning.
    g_videoRefAudioMix.store(&VideoRefAudioMixHook);
    VideoPlayer p;
    p.device = (void*)0x1;
    p.volume = 1.0f;
    RenderingAudioThread audio;
    testing::internal::CaptureStdout();
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(VideoLoad(p, path.c_str()));
        VideoSetVolume(video, 0.8f);
        g_videoRefVolume.store(0.8f);
        ASSERT_TRUE(VideoActivate(p));
        VideoBeginRefAudio(p);
        if (round == 1) {
            // Here the loader is still wanted by nobody else, so the close has to end it by
            // itself; the next round opens the same player again.
            VideoClose(p); // during the load
            continue;
        }
        // A state of 0 ends the wait too, so a load that gave nothing fails the check below
        // instead of hanging.
        while (!VideoPollRefAudio(p) && p.impl->refAudioState.load() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(p.impl->refAudio) << round;
        // Lets several renders read the audio before the close, and a few more run after it before
        // anything is released.
        audio.WaitPasses(8);
        VideoClose(p);
        audio.WaitPasses(2);
        VideoReleaseRetiredRefAudio();
    }
    testing::internal::GetCapturedStdout();
    // The thread stops before the hook is removed and before the last release, so no render can
    // hold a record back and the count must reach zero.
    audio.Stop();
    g_videoRefAudioMix.store(nullptr);
    VideoReleaseRetiredRefAudio();
    EXPECT_EQ(VideoRetiredRefAudioCount(), 0u);
    EXPECT_EQ(g_videoRefAudio.load(), nullptr);
}
