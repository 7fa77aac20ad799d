// A clip's speed and direction: the sync mark keeps its sound and the event
// its time, fades follow, and a live speed reaches the cached blocks.
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "ui/events/ClipPlayback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace {

// time is the mark's place on the timeline, not the clip's start. At speed 1 the duration equals
// the file length, and a negative fade means automatic.
SyncEvent MakeClip(float offset, float length, float sync, float time, float fadeIn, float fadeOut)
{
    SyncEvent ev;
    ev.shape = ShapeType::Clip;
    ev.clipSourceOffset = offset;
    ev.clipSourceDuration = length;
    ev.clipPitchRate = 1.0f;
    ev.syncOffset = sync;
    ev.time = time;
    ev.duration = length;
    ev.clipFadeIn = fadeIn;
    ev.clipFadeOut = fadeOut;
    return ev;
}

// The file position under the mark.
double MarkInFile(const SyncEvent& ev)
{
    // Uses the stored rate as it is, which holds here because ClipSetPlayback stores the clamped
    // rate.
    const double k = ev.clipPitchRate;
    return ev.clipReverse ? (double)ev.clipSourceOffset + ev.clipSourceDuration - (double)ev.syncOffset * k
                          : (double)ev.clipSourceOffset + (double)ev.syncOffset * k;
}

} // namespace

// Each inequality below has a single cause, as b is put back to a's values before the next
// difference is made.
TEST(ClipPlayback, EqualityIsExactAndNaNNeverEqual)
{
    const SyncEvent ev = MakeClip(1.0f, 4.0f, 1.0f, 3.0f, 0.2f, -1.0f);
    ClipPlay a = ClipPlayOf(ev), b = a;
    EXPECT_TRUE(a == b);
    b.clipReverse = true;
    EXPECT_FALSE(a == b);
    b = a;
    // The smallest possible float step away from -1, which a comparison with a tolerance would
    // miss.
    b.clipFadeOut = std::nextafter(b.clipFadeOut, 0.0f);
    EXPECT_FALSE(a == b);
    // Both times are NaN and, once the fade is restored, nothing else differs. A play state that
    // holds a NaN therefore compares as changed even against itself.
    a.time = b.time = std::numeric_limits<float>::quiet_NaN();
    b.clipFadeOut = a.clipFadeOut;
    EXPECT_FALSE(a == b);
}

TEST(ClipPlayback, DoubleSpeedHalvesDurationAndExplicitFadesAndKeepsTheMark)
{
    SyncEvent ev = MakeClip(1.0f, 4.0f, 1.0f, 3.0f, 0.2f, 0.4f);
    const double mark = MarkInFile(ev);
    // The mark is 1 s of file into the region. At double speed that takes 0.5 s, so syncOffset
    // halves, the file position stays 1 + 0.5 x 2 = 2, and ev.time needs no change. The null base
    // makes the event's present values the starting point.
    ClipSetPlayback(ev, 10.0f, 2.0f, false, nullptr);
    EXPECT_FLOAT_EQ(ev.clipPitchRate, 2.0f);
    EXPECT_FLOAT_EQ(ev.duration, 2.0f);
    EXPECT_FLOAT_EQ(ev.clipFadeIn, 0.1f);
    EXPECT_FLOAT_EQ(ev.clipFadeOut, 0.2f);
    EXPECT_FLOAT_EQ(ev.syncOffset, 0.5f);
    EXPECT_FLOAT_EQ(ev.time, 3.0f);
    EXPECT_NEAR(MarkInFile(ev), mark, 1e-6);
    // Automatic fades stay automatic at a new speed.
    SyncEvent autoFades = MakeClip(1.0f, 4.0f, 1.0f, 3.0f, -1.0f, -1.0f);
    ClipSetPlayback(autoFades, 10.0f, 2.0f, false, nullptr);
    EXPECT_LT(autoFades.clipFadeIn, 0.0f);
    EXPECT_LT(autoFades.clipFadeOut, 0.0f);
}

TEST(ClipPlayback, SpeedIsClampedToTwoOctavesEachWay)
{
    // The rate is 2 to the power of semitones / 12: 24 gives 4 exactly, while 30 would give about
    // 5.66 and -40 about 0.1, so both are held at the limits.
    struct Case {
        float semitones, rate;
    } cases[] = {{24.0f, 4.0f}, {-24.0f, 0.25f}, {30.0f, 4.0f}, {-40.0f, 0.25f}, {0.0f, 1.0f}};
    for (const Case& c : cases) {
        // With the mark at the clip's very start, slowing down can't push the start before 0, so
        // no head is cut and the duration is simply 4 / rate, up to 16 s.
        SyncEvent ev = MakeClip(0.0f, 4.0f, 0.0f, 20.0f, -1.0f, -1.0f);
        ClipSetPlayback(ev, 10.0f, std::exp2(c.semitones / 12.0f), false, nullptr);
        EXPECT_FLOAT_EQ(ev.clipPitchRate, c.rate) << c.semitones;
        EXPECT_FLOAT_EQ(ev.duration, 4.0f / c.rate) << c.semitones;
    }
    // A speed that is not a number falls back to normal speed and doesn't reach the event.
    SyncEvent nan = MakeClip(0.0f, 4.0f, 0.0f, 20.0f, -1.0f, -1.0f);
    ClipSetPlayback(nan, 10.0f, std::numeric_limits<float>::quiet_NaN(), false, nullptr);
    EXPECT_FLOAT_EQ(nan.clipPitchRate, 1.0f);
}

TEST(ClipPlayback, SlowingPastTheSessionStartShortensTheHead)
{
    // The mark sits 1 s into the clip and the event at 1 s: at half speed
    // the mark would be 2 s in, so the clip would start at -1 s.
    SyncEvent ev = MakeClip(2.0f, 4.0f, 1.0f, 1.0f, -1.0f, -1.0f);
    const double mark = MarkInFile(ev);
    // The missing 1 s of timeline is 0.5 s of file at half speed, so the offset rises to 2.5 and
    // the length falls to 3.5, which lasts 7 s. The mark is still on 2.5 + 1 x 0.5 = 3.
    ClipSetPlayback(ev, 10.0f, 0.5f, false, nullptr);
    EXPECT_FLOAT_EQ(ev.syncOffset, 1.0f);
    EXPECT_FLOAT_EQ(ev.time, 1.0f);
    EXPECT_FLOAT_EQ(ev.clipSourceOffset, 2.5f);
    EXPECT_FLOAT_EQ(ev.clipSourceDuration, 3.5f);
    EXPECT_FLOAT_EQ(ev.duration, 7.0f);
    EXPECT_NEAR(MarkInFile(ev), mark, 1e-6);
}

TEST(ClipPlayback, ReversingSwapsFadesAndFixesAutomaticOnes)
{
    SyncEvent ev = MakeClip(1.0f, 4.0f, 1.0f, 3.0f, -1.0f, -1.0f);
    const double mark = MarkInFile(ev);
    // The mark is on file position 2 in a region from 1 to 5. Played backwards it comes 5 - 2 = 3
    // s after the start. The automatic fades differ at the two ends, so they are turned into
    // numbers before the swap; left automatic, each sound's edge would get the other end's length.
    ClipSetPlayback(ev, 10.0f, 1.0f, true, nullptr);
    EXPECT_TRUE(ev.clipReverse);
    EXPECT_FLOAT_EQ(ev.clipFadeIn, 0.05f);  // the old automatic fade-out's place: min(0.05 x 4, 0.05)
    EXPECT_FLOAT_EQ(ev.clipFadeOut, 0.01f); // min(0.02 x 4, 0.01)
    EXPECT_FLOAT_EQ(ev.syncOffset, 3.0f);
    EXPECT_FLOAT_EQ(ev.time, 3.0f);
    EXPECT_NEAR(MarkInFile(ev), mark, 1e-6);

    // A mix of both kinds: the explicit 0.3 moves to the other end unchanged, and the automatic
    // fade-out becomes the 0.05 s fade-in.
    SyncEvent explicitFades = MakeClip(1.0f, 4.0f, 1.0f, 3.0f, 0.3f, -1.0f);
    ClipSetPlayback(explicitFades, 10.0f, 1.0f, true, nullptr);
    EXPECT_FLOAT_EQ(explicitFades.clipFadeIn, 0.05f);
    EXPECT_FLOAT_EQ(explicitFades.clipFadeOut, 0.3f);
}

TEST(ClipPlayback, ABaseKeepsADragFromAddingUpRounding)
{
    SyncEvent ev = MakeClip(1.0f, 4.0f, 1.0f, 3.0f, 0.2f, 0.4f);
    const SyncEvent start = ev;
    // Taken once before the first change, as a drag would. Each call then computes from these
    // values and not from the last rounded result, so going back to speed 1 restores the start bit
    // for bit, which the exact comparison demands.
    const ClipBase base = ClipBaseOf(ev, 10.0f);
    for (int i = 0; i < 50; i++)
        ClipSetPlayback(ev, 10.0f, 1.0f + 0.037f * (float)(i % 7), false, &base);
    ClipSetPlayback(ev, 10.0f, 1.0f, false, &base);
    EXPECT_TRUE(ClipPlayOf(ev) == ClipPlayOf(start));
}

TEST(ClipPlayback, LivePitchReachesTheEventsBlocksOnly)
{
    ResetSessionForTest();
    eng.events.push_back(MakeClip(0.0f, 4.0f, 1.0f, 3.0f, -1.0f, -1.0f));
    eng.events.push_back(MakeClip(0.0f, 4.0f, 1.0f, 8.0f, -1.0f, -1.0f));
    // The result's place is made different from the cached block's, so the test can tell which of
    // the two the live values come from.
    ResultBlock r;
    r.eventIdx = 0;
    r.startTime = 1.5f;
    r.duration = 3.0f;
    eng.results.push_back(r);
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (int e = 0; e < 2; e++) {
            CachedAudio b;
            b.eventIndex = e;
            b.start = 2.0f;
            b.varRate = 2.0f; // rendered at double speed
            mixer.blocks.push_back(std::move(b));
        }
    }
    // The block was rendered at speed 2, so playing it at 4 takes a ratio of 4 / 2 = 2. Its offset
    // is the result's start less its own, 1.5 - 2.0 = -0.5, and its length is the result's 3 s.
    ClipLivePitch(0, 4.0f);
    EXPECT_EQ(g_clipLiveEi, 0);
    ASSERT_EQ(mixer.blocks.size(), 2u);
    const CachedAudio& b = mixer.blocks[0];
    EXPECT_TRUE(b.liveEdit);
    EXPECT_FLOAT_EQ(b.liveRate, 2.0f);
    EXPECT_DOUBLE_EQ(b.liveOffset, -0.5);
    EXPECT_FLOAT_EQ(b.liveLength, 3.0f);
    // Stopped: the block takes the new place at once.
    EXPECT_TRUE(b.liveInit);
    EXPECT_DOUBLE_EQ(b.liveCurRatio, 2.0);
    EXPECT_FALSE(mixer.blocks[1].liveEdit);
    // Invalid input changes nothing.
    g_clipLiveEi = -1;
    ClipLivePitch(5, 2.0f);
    ClipLivePitch(0, std::numeric_limits<float>::infinity());
    EXPECT_EQ(g_clipLiveEi, -1);
    EXPECT_FLOAT_EQ(mixer.blocks[0].liveRate, 2.0f);
    ResetSessionForTest();
}
