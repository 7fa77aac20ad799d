// Clip geometry: the effective region, trims of either edge (forward and
// reversed), placing the sync mark, and the fades handed to the mixer.
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "ui/events/ClipGeom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace {

// A clip whose region starts `offset` s into the file and lasts `length` s,
// placed so its timeline start is `start` and its mark `sync` s after that.
SyncEvent Clip(float start, float sync, float offset, float length, float speed = 1.0f, bool reverse = false)
{
    // All the times here are timeline seconds except the source offset and duration, which are
    // file seconds. The sync mark is what ev.time stores, so the clip's start is never stored and
    // is read back as time - syncOffset. Dividing by the speed turns file seconds into timeline
    // seconds: 4 s of file at speed 2 lasts 2 s. The speed must not be 0.
    SyncEvent ev;
    ev.shape = ShapeType::Clip;
    ev.syncOffset = sync;
    ev.time = start + sync;
    ev.clipSourceOffset = offset;
    ev.clipSourceDuration = length;
    ev.clipPitchRate = speed;
    ev.clipReverse = reverse;
    ev.duration = length / speed;
    return ev;
}

// Where in the file the sync mark sits.
double MarkInFile(const SyncEvent& ev)
{
    // syncOffset counts timeline seconds from the clip's start, so it is multiplied by the speed
    // to become file seconds. A reversed clip starts playing at the end of its region, so its mark
    // is counted back from there. With offset 2, length 4, mark 1 and speed 1 that is 3 forward
    // and 5 reversed.
    const double sp = ClipSpeed(ev.clipPitchRate);
    return ev.clipReverse ? (double)ev.clipSourceOffset + ev.clipSourceDuration - ev.syncOffset * sp
                          : (double)ev.clipSourceOffset + ev.syncOffset * sp;
}

// Checks that unusable stored values are replaced when the geometry is read, while the timeline
// start is unaffected by those replacements.
TEST(ClipGeom, EffectiveValues)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        float offset, duration, rate, fileLength;
        float wantOffset, wantLength, wantSpeed;
    };
    // The offset is first held within the file, then the length is limited to what is left: offset
    // 8 in a 10 s file leaves 2 s of the 5 asked for. A length of 0 or NaN means all that is left,
    // 10 - 1 = 9. An offset at or past the end leaves nothing, so 0.001 s is kept and the length
    // never reaches 0. A file length of 0 means unknown and gives 300 s.
    const Case cases[] = {
        {"as stored", 1.0f, 2.0f, 1.0f, 10.0f, 1.0f, 2.0f, 1.0f},
        {"to the end when 0", 1.0f, 0.0f, 1.0f, 10.0f, 1.0f, 9.0f, 1.0f},
        {"longer than the file", 8.0f, 5.0f, 2.0f, 10.0f, 8.0f, 2.0f, 2.0f},
        {"offset past the end", 12.0f, 1.0f, 1.0f, 10.0f, 10.0f, 0.001f, 1.0f},
        {"negative offset", -3.0f, 1.0f, 1.0f, 10.0f, 0.0f, 1.0f, 1.0f},
        {"unknown length", 4.0f, 0.0f, 1.0f, 0.0f, 4.0f, 300.0f, 1.0f},
        {"speed clamped", 0.0f, 1.0f, 9.0f, 10.0f, 0.0f, 1.0f, 4.0f},
        {"NaN speed", 0.0f, 1.0f, nan, 10.0f, 0.0f, 1.0f, 1.0f},
        {"NaN duration", 0.0f, nan, 1.0f, 10.0f, 0.0f, 10.0f, 1.0f},
    };
    for (const Case& c : cases) {
        // The clip is built at speed 1 and the raw rate stored afterwards, so 9 or NaN goes to
        // ClipGeomOf without also spoiling ev.duration.
        SyncEvent ev = Clip(5.0f, 1.0f, c.offset, c.duration);
        ev.clipSourceDuration = c.duration;
        ev.clipPitchRate = c.rate;
        const ClipGeom g = ClipGeomOf(ev, c.fileLength);
        EXPECT_FLOAT_EQ(g.sourceOffset, c.wantOffset) << c.what;
        EXPECT_FLOAT_EQ(g.sourceLength, c.wantLength) << c.what;
        EXPECT_FLOAT_EQ(g.speed, c.wantSpeed) << c.what;
        EXPECT_FLOAT_EQ(g.timelineStart, 5.0f) << c.what;
    }
    // The mark is put 9 s into a clip that lasts only 2 s, so the base must report 2. The fade-out
    // is left at the event's default and comes through as -1, the negative value that stands for
    // an automatic fade.
    SyncEvent ev = Clip(5.0f, 9.0f, 0.0f, 2.0f);
    ev.clipFadeIn = 0.3f;
    const ClipBase b = ClipBaseOf(ev, 10.0f);
    EXPECT_FLOAT_EQ(b.sync, 2.0f); // clamped to the timeline length
    EXPECT_FLOAT_EQ(b.fadeIn, 0.3f);
    EXPECT_FLOAT_EQ(b.fadeOut, -1.0f);
}

TEST(ClipGeom, TrimsStopAtTheSessionTheFileAndTheMinimum)
{
    // delta and wantStart are timeline seconds, wantOffset and wantLength file seconds. head picks
    // the edge that is heard first, whichever end of the file region that is.
    struct Case {
        const char* what;
        SyncEvent ev;
        float fileLength;
        bool head;
        float delta;
        float wantStart, wantOffset, wantLength;
    };
    // Each row is stopped by at most one limit. A head at 0.3 s can go left by 0.3 only, giving
    // offset 1.7 and length 4.3. At double speed, 2 s of file before the region are 1 s of
    // timeline, so the start moves from 4 to 3 while the length grows by 2. A reversed head eats
    // into the file after the region: 7 - (2 + 4) leaves 1 s, and the offset stays. With an
    // unknown file the tail may grow by 300 s, from 4 to 304.
    const Case cases[] = {
        {"head right", Clip(4, 1, 2, 4), 10, true, 0.5f, 4.5f, 2.5f, 3.5f},
        {"head left to the session start", Clip(0.3f, 1, 2, 4), 10, true, -1.0f, 0.0f, 1.7f, 4.3f},
        {"head left to the file start", Clip(4, 1, 0.2f, 4), 10, true, -1.0f, 3.8f, 0.0f, 4.2f},
        {"head past the tail keeps 0.01 s", Clip(4, 1, 2, 4), 10, true, 100.0f, 7.99f, 5.99f, 0.01f},
        {"tail to the session length", Clip(4, 1, 0, 4), 100, false, 5.0f, 4.0f, 0.0f, 5.0f},
        {"tail to the file end", Clip(4, 1, 2, 4), 6.5f, false, 5.0f, 4.0f, 2.0f, 4.5f},
        {"tail with an unknown file", Clip(4, 1, 2, 4), 0, false, 1000.0f, 4.0f, 2.0f, 304.0f},
        {"tail left keeps 0.01 s", Clip(4, 1, 2, 4), 10, false, -100.0f, 4.0f, 2.0f, 0.01f},
        {"double speed: file room in timeline seconds", Clip(4, 1, 2, 4, 2.0f), 10, true, -5.0f, 3.0f, 0.0f, 6.0f},
        {"reversed head grows into the file's end", Clip(4, 1, 2, 4, 1.0f, true), 7, true, -3.0f, 3.0f, 2.0f, 5.0f},
        {"reversed tail grows into the file's start", Clip(4, 1, 2, 4, 1.0f, true), 10, false, 3.0f, 4.0f, 0.0f, 6.0f},
        {"NaN delta changes nothing", Clip(4, 1, 2, 4), 10, true, std::nanf(""), 4.0f, 2.0f, 4.0f},
    };
    for (const Case& c : cases) {
        SyncEvent ev = c.ev;
        const ClipGeom g = ClipGeomOf(ev, c.fileLength);
        // Only this row is meant to meet the session's end, 9 - 4 = 5 s after its start. The
        // others get 1000 s so that the file or the minimum length stops them first.
        const float session = std::string(c.what) == "tail to the session length" ? 9.0f : 1000.0f;
        // The geometry and the mark passed in are those from before the trim, and the event is
        // changed in place.
        ClipTrimEdge(ev, g, ev.syncOffset, c.head, c.delta, c.fileLength, session);
        EXPECT_NEAR(ev.time - ev.syncOffset, c.wantStart, 1e-4f) << c.what;
        EXPECT_NEAR(ev.clipSourceOffset, c.wantOffset, 1e-4f) << c.what;
        EXPECT_NEAR(ev.clipSourceDuration, c.wantLength, 1e-4f) << c.what;
        EXPECT_NEAR(ev.duration, ev.clipSourceDuration / ClipSpeed(ev.clipPitchRate), 1e-4f) << c.what;
        // The mark must stay within the clip even when its sound is cut away, as when the head is
        // dragged to 0.01 s before the tail. The small slack above allows for float rounding.
        EXPECT_GE(ev.syncOffset, 0.0f) << c.what;
        EXPECT_LE(ev.syncOffset, ev.duration + 1e-6f) << c.what;
    }
}

// Whatever the trim, the mark stays on the same sound while that sound is
// still inside the region.
TEST(ClipGeom, TrimsKeepTheMarkOnTheSameFilePosition)
{
    // Counts the combinations that reach the comparison, so the test can't pass by skipping nearly
    // all of its 300.
    int checked = 0;
    for (bool reverse : {false, true})
        for (float speed : {0.5f, 1.0f, 2.0f})
            for (bool head : {true, false})
                for (float delta = -3.0f; delta <= 3.0f; delta += 0.25f) {
                    // A fresh clip for each delta keeps the trims independent. The region is 2 to
                    // 6 s of a 12 s file, which leaves room to grow at both ends.
                    SyncEvent ev = Clip(3.0f, 1.0f, 2.0f, 4.0f, speed, reverse);
                    const double before = MarkInFile(ev);
                    const ClipGeom g = ClipGeomOf(ev, 12.0f);
                    ClipTrimEdge(ev, g, ev.syncOffset, head, delta, 12.0f, 60.0f);
                    const double lo = ev.clipSourceOffset, hi = lo + ev.clipSourceDuration;
                    if (before < lo || before > hi)
                        continue; // the mark's sound was trimmed away
                    EXPECT_NEAR(MarkInFile(ev), before, 1e-4) << "reverse " << reverse << " speed " << speed
                                                               << " head " << head << " delta " << delta;
                    checked++;
                }
    EXPECT_GT(checked, 100);
}

TEST(ClipGeom, TrimsCapStoredFadesOnly)
{
    SyncEvent ev = Clip(4, 1, 2, 4);
    ev.clipFadeIn = 1.5f;
    ev.clipFadeOut = -1.0f;
    // Pulling the tail in by 2 s leaves a 2 s clip, too short for the stored 1.5 s fade, which
    // drops to 0.9 s or 0.45 of the clip. The -1 is a marker for an automatic fade and not a
    // length, so capping must leave it alone.
    ClipTrimEdge(ev, ClipGeomOf(ev, 10), ev.syncOffset, false, -2.0f, 10, 100);
    EXPECT_FLOAT_EQ(ev.duration, 2.0f);
    EXPECT_FLOAT_EQ(ev.clipFadeIn, 0.9f);
    EXPECT_FLOAT_EQ(ev.clipFadeOut, -1.0f);
}

TEST(ClipGeom, PlacingTheMarkKeepsTheTime)
{
    struct Case {
        const char* what;
        float time, newSync;
        bool reverse;
        float wantSync, wantOffset, wantLength;
    };
    // The event's time is fixed, so moving the mark moves the clip's start. With the time at 0.5
    // and the mark wanted at 2, the clip would start at -1.5: those 1.5 s are cut from the head
    // and the mark ends at 0.5. Forward, the cut raises the offset to 3.5. Reversed, the head is
    // the file region's end, so only the length shrinks.
    const Case cases[] = {
        {"inside", 5.0f, 2.5f, false, 2.5f, 2.0f, 4.0f},
        {"past the clip's length", 5.0f, 9.0f, false, 4.0f, 2.0f, 4.0f},
        {"later than the time: head cut", 0.5f, 2.0f, false, 0.5f, 3.5f, 2.5f},
        {"reversed head cut keeps the offset", 0.5f, 2.0f, true, 0.5f, 2.0f, 2.5f},
        {"NaN", 5.0f, std::nanf(""), false, 0.0f, 2.0f, 4.0f},
    };
    for (const Case& c : cases) {
        SyncEvent ev = Clip(c.time - 1.0f, 1.0f, 2.0f, 4.0f, 1.0f, c.reverse);
        // Stores the exact time again, as subtracting and adding 1 could round it, and the time is
        // expected back unchanged.
        ev.time = c.time;
        ClipPlaceAtMark(ev, ClipGeomOf(ev, 10.0f), c.newSync);
        EXPECT_FLOAT_EQ(ev.time, c.time) << c.what;
        EXPECT_NEAR(ev.syncOffset, c.wantSync, 1e-5f) << c.what;
        EXPECT_NEAR(ev.clipSourceOffset, c.wantOffset, 1e-5f) << c.what;
        EXPECT_NEAR(ev.clipSourceDuration, c.wantLength, 1e-5f) << c.what;
        EXPECT_NEAR(ev.duration, c.wantLength, 1e-5f) << c.what;
    }
}

TEST(ClipGeom, FadesReachTheMixerByResultOrUid)
{
    // The session and the mixer are globals shared by the tests, so they are emptied before and
    // after.
    ResetSessionForTest();
    eng.events.push_back(Clip(1, 0, 0, 2));
    eng.events.push_back(Clip(5, 0, 0, 2));
    ResultBlock a, b, other;
    a.eventIdx = 0, a.fadeIn = 0.2f, a.fadeOut = 0.3f;
    b.eventIdx = 0, b.fadeIn = 0.4f, b.fadeOut = 0.5f;
    other.eventIdx = 1, other.fadeIn = 0.7f, other.fadeOut = 0.8f;
    eng.results.push_back(a);
    eng.results.push_back(b);
    eng.results.push_back(other);
    // The uid is copied from the result because two results belong to event 0, and the event index
    // alone can't tell their blocks apart.
    auto block = [](const ResultBlock& r, int resultIndex) {
        CachedAudio c;
        c.uid = r.uid;
        c.eventIndex = r.eventIdx;
        c.resultIndex = resultIndex;
        return c;
    };
    {
        // The lock covers only the filling and is released at the end of this scope, before the
        // fades are sent.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.push_back(block(a, 0));
        mixer.blocks.push_back(block(b, 0)); // stale result index: found by uid
        mixer.blocks.push_back(block(other, 2));
        mixer.blockFadeIn.assign(3, 0.0f);
        mixer.blockFadeOut.assign(2, 0.0f); // shorter: left alone past its end
    }
    // Only event 0 is synced, so the third block must keep its 0 although its own result holds
    // 0.7.
    SyncClipFadesToMixer(0);
    EXPECT_FLOAT_EQ(mixer.blockFadeIn[0], 0.2f);
    EXPECT_FLOAT_EQ(mixer.blockFadeOut[0], 0.3f);
    EXPECT_FLOAT_EQ(mixer.blockFadeIn[1], 0.4f);
    EXPECT_FLOAT_EQ(mixer.blockFadeOut[1], 0.5f);
    EXPECT_FLOAT_EQ(mixer.blockFadeIn[2], 0.0f) << "another event's block";
    ResetSessionForTest();
}

} // namespace
