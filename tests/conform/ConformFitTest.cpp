// Fit to Cut: the pieces of an old span, the curve resampling and the run
// itself, asked for as the event menu does (g_conformFitRequest) and carried
// out by the conform's frame step. The session is set up as a conform left
// it: the history entry of the map and the new picture open at its start.
#include "audio/cache/AudioMixerState.h"
#include "conform/ConformFit.h"
#include "conform/ConformHistory.h"
#include "conform/ConformLanding.h"
#include "conform/ConformView.h"
#include "model/Engine.h"
#include "model/InspectorServices.h"
#include "model/PictureServices.h"
#include "model/ResultBlock.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"

#include "support/CutDescription.h"
#include "tests/support/StandInAudio.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace PictureConform;
using CutFixture::Seg;

namespace {

// Both sides of the conform use this offset, in seconds, so an expected time is kFitOff plus frame
// over rate: frame 40 at 24 fps is 10 + 1.667 = 11.667 s.
constexpr double kFitOff = 10.0;

// Shots A, B, C of 48 frames.
CutFixture::Cut FitAbc(int64_t fps)
{
    // Seg takes a shot number and the first and end frame within that shot. The old cut is
    // therefore A at 0 to 48, B at 48 to 96 and C at 96 to 144, and the frame numbers in the tests
    // below count on that.
    CutFixture::Cut c{{Seg(1, 0, 48), Seg(2, 0, 48), Seg(3, 0, 48)}};
    c.fps = Rational{fps, 1};
    return c;
}

// The new cut gets the same rate as the old one, whatever rate it came with, so frame numbers on
// both sides mean the same length of time.
ConformMap FitMap(const CutFixture::Cut& newCut, int64_t fps = 24)
{
    CutFixture::Cut n = newCut;
    n.fps = Rational{fps, 1};
    ConformMap m = CutFixture::ExpectedMap(FitAbc(fps), n);
    m.oldMovie.file = "old.mov";
    // Must agree with the file name in the path that FitConformed sets. The "another movie" row
    // below changes nothing but that path and is refused.
    m.newMovie.file = "new.mov";
    return m;
}

// The session after landing map with the new picture at kFitOff.
void FitConformed(const ConformMap& map)
{
    // The fit takes its map from this text, not from a ConformMap in memory, so each run below
    // also goes through the history writer and reader.
    eng.conformHistory = {ConformHistoryText(map, kFitOff, kFitOff, "2026-01-01 10:00")};
    video = VideoPlayer();
    video.loaded = true;
    // Has to equal the new offset in the history entry. A difference of 0.01 s is enough for a
    // refusal, as "the offset changed by hand" shows.
    SetPictureOffset((float)kFitOff);
    ui.videoPath = "/movies/new.mov";
}

// A flagged event whose sound spans old frames [from, to) with its sync
// point at frame sync and one result over the same span; a ramp for a
// weight curve, so where each point reads from shows.
int32_t FitEvent(double fps, double from, double to, double sync, ShapeType shape = ShapeType::Spot)
{
    // FitEvent(24, 40, 56, 44) gives time 10 + 44/24 = 11.833, sync offset 4/24 = 0.167 and
    // duration 16/24 = 0.667. The sound thus starts at time minus syncOffset, which is old frame
    // 40.
    SyncEvent e;
    e.shape = shape;
    e.time = (float)(kFitOff + sync / fps);
    e.syncOffset = (float)((sync - from) / fps);
    e.duration = (float)((to - from) / fps);
    // This flag makes the event a candidate for the fit. With Retimed in its place the run does
    // nothing and says nothing.
    e.conformFlags = CrossesEdit;
    for (int k = 0; k < kCurvePoints; ++k)
        e.weight[(size_t)k] = (float)k / 255.0f;
    // Taken before the push, so it is the index of the new event. The result and the selection
    // below refer to the event by it.
    const int32_t index = (int32_t)eng.events.size();
    eng.events.push_back(e);
    ResultBlock r;
    r.eventIdx = index;
    r.startTime = (float)(kFitOff + from / fps);
    r.duration = e.duration;
    // Starting one second into the source, and not at zero, lets a result whose head was cut off
    // show it as a larger offset: 8 frames at 24 fps make it 1.333.
    r.sourceOffset = 1.0f;
    r.sourceDuration = e.duration;
    // The fades lie on either side of the 0.04 s cut fade and differ from each other, so a test
    // can tell a fade that was kept from one made at a cut.
    r.fadeIn = 0.01f;
    r.fadeOut = 0.05f;
    r.filepath = "/sounds/a.wav";
    eng.results.push_back(r);
    // The fit works on the selection, so an event made here takes part unless the test narrows
    // selectedEvents afterwards.
    ui.selectedEvents.insert(index);
    return index;
}

// One request and one frame step, as a click in the menu would give. The request has to be used up
// whether the run fits, refuses or finds the session busy, so that is checked here for all
// callers.
void FitRun()
{
    g_conformFitRequest = true;
    ConformFrameStep();
    EXPECT_FALSE(g_conformFitRequest);
}

// The pointers lead into eng.results, so they are good only until the results change: read them
// before an Undo, another run or a reset.
std::vector<const ResultBlock*> FitResultsOf(int32_t event)
{
    std::vector<const ResultBlock*> out;
    for (const ResultBlock& r : eng.results.View())
        if (r.eventIdx == event)
            out.push_back(&r);
    return out;
}

// Tests that loop over cases call SetUp and TearDown themselves for each case, because gtest runs
// them just once around the whole test. The player is a global of its own and is put back
// separately from the session.
class ConformFit : public ::testing::Test {
protected:
    void SetUp() override { ResetSessionForTest(); }
    void TearDown() override
    {
        video = VideoPlayer();
        ResetSessionForTest();
    }
};

} // namespace

TEST_F(ConformFit, PiecesFollowThePictureThatSurvives)
{
    struct Row {
        const char* what;
        CutFixture::Cut newCut;
        double start, end; // old frames
        std::vector<ConformPiece> pieces; // in frames
    };
    // For "across a cut that moved", B goes from 48 to 96: old 40 to 48 stays at 40, and old 48 to
    // 56 lands at 96. For "a trimmed head", old 48 to 54 is gone and 54 lands at 48. In the
    // retimed row the pieces reach one frame into B at either end, 48 at 48 and 95 at 143, and the
    // 46 frames between them are dropped.
    const std::vector<Row> rows = {
        {"moved as a whole", {{Seg(3, 0, 48), Seg(1, 0, 48), Seg(2, 0, 48)}}, 10, 30, {{10, 30, 58}}},
        {"across a cut that moved", {{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}}, 40, 56, {{40, 48, 40}, {48, 56, 96}}},
        {"the middle removed", {{Seg(1, 0, 48), Seg(3, 0, 48)}}, 40, 104, {{40, 48, 40}, {96, 104, 48}}},
        {"all removed", {{Seg(1, 0, 48), Seg(3, 0, 48)}}, 50, 90, {}},
        {"a trimmed head", {{Seg(1, 0, 48), Seg(2, 6, 48), Seg(3, 0, 48)}}, 44, 60, {{44, 48, 44}, {54, 60, 48}}},
        {"before the picture", {{Seg(1, 0, 48), Seg(2, 0, 48), Seg(3, 0, 48)}}, -10, 12, {{-10, 12, -10}}},
        {"after the picture", {{Seg(1, 0, 48), Seg(2, 0, 48), Seg(3, 0, 48)}}, 140, 150, {{140, 150, 140}}},
        {"replaced with another timing", {{Seg(1, 0, 48), CutFixture::Retime(2, 0, 48, 96), Seg(3, 0, 48)}}, 44, 100,
         {{44, 49, 44}, {95, 100, 143}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ConformMap map = FitMap(row.newCut);
        // The last argument is the old offset. NaN there has to mean the new offset, since the
        // expected old times below are counted from kFitOff as well.
        const auto got = ConformPiecesOf(map, kFitOff, kFitOff + row.start / 24.0, kFitOff + row.end / 24.0,
                                         std::nan(""));
        // An assert, because the loop below indexes the expected pieces by the size of the result.
        ASSERT_EQ(got.size(), row.pieces.size()) << CutFixture::Describe(map);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].oldStart, kFitOff + row.pieces[i].oldStart / 24.0, 1e-9) << i;
            EXPECT_NEAR(got[i].oldEnd, kFitOff + row.pieces[i].oldEnd / 24.0, 1e-9) << i;
            EXPECT_NEAR(got[i].newStart, kFitOff + row.pieces[i].newStart / 24.0, 1e-9) << i;
        }
    }
    // The history keeps no per-frame tables: rebuilt, they give the same pieces.
    ConformMap map = FitMap({{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}});
    // 1.5 to 2.5 s is old frame 36 to 60, which straddles the moved cut at 48. Both sides of it
    // depend on the per-frame table, so a bad rebuild would show in newStart.
    const auto before = ConformPiecesOf(map, kFitOff, kFitOff + 1.5, kFitOff + 2.5, kFitOff);
    map.oldFrameRegion.clear();
    ConformRebuildOldFrames(map);
    const auto after = ConformPiecesOf(map, kFitOff, kFitOff + 1.5, kFitOff + 2.5, kFitOff);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i)
        EXPECT_DOUBLE_EQ(after[i].newStart, before[i].newStart);
    // A span that ends before it starts gives no pieces, rather than a piece of negative length.
    EXPECT_TRUE(ConformPiecesOf(map, kFitOff, 12.0, 11.0, kFitOff).empty());
}

TEST_F(ConformFit, CurvesAreReadOverTheKeptRangesEndToEnd)
{
    float ramp[kCurvePoints], out[kCurvePoints];
    for (int k = 0; k < kCurvePoints; ++k)
        ramp[k] = (float)k / 255.0f;
    // 4 s of sound, the second and fourth seconds kept.
    ConformResampleCurve(ramp, kCurvePoints, {{1.0, 2.0}, {3.0, 4.0}}, 4.0, out);
    // The 256 points are spread over the 2 s that are kept. Point 0 reads old second 1 of 4, hence
    // 0.25, and the last point reads the very end of the old curve.
    EXPECT_NEAR(out[0], 0.25f, 1e-6);
    EXPECT_NEAR(out[255], 1.0f, 1e-6);
    // Point 127 lies at 127 * 2 / 255 = 0.996 s, which is old second 1.996 and value 0.499. Point
    // 128 lies at 1.004 s, past the first range, and reads old second 3.004, value 0.751. The
    // curve jumps there and is not smoothed over the gap.
    EXPECT_NEAR(out[127], 0.25f + 0.25f * 127.0f * 2.0f / 255.0f, 1e-3); // just inside the first range
    EXPECT_NEAR(out[128], 0.75f + 0.25f * (128.0f * 2.0f / 255.0f - 1.0f), 1e-3);
    // No ranges, or no old length: the first value everywhere.
    ramp[0] = 0.5f;
    // The first value was set to 0.5 above so that it can't be mistaken for an output left at
    // zero.
    ConformResampleCurve(ramp, kCurvePoints, {}, 4.0, out);
    EXPECT_EQ(out[200], 0.5f);
    // With an old length of zero there is nothing to divide a position by, so this takes the same
    // way out as an empty list of ranges.
    ConformResampleCurve(ramp, kCurvePoints, {{0.0, 1.0}}, 0.0, out);
    EXPECT_EQ(out[17], 0.5f);
    // The cut fade: two frames, at most 0.04 s.
    EXPECT_DOUBLE_EQ(ConformCutFade(24.0), 0.04);
    // Two frames are 0.083 s at 24 fps, which the cap cuts to 0.04. At 60 fps they are 0.033 s and
    // stay under it.
    EXPECT_DOUBLE_EQ(ConformCutFade(60.0), 2.0 / 60.0);
}

TEST_F(ConformFit, ASpotOverACutBecomesTwoEventsWithTheirResultsCut)
{
    // The two rates take different branches of the cut fade: the 0.04 s cap at 24 fps, two frames
    // at 60.
    for (int64_t fps : {24, 60}) {
        SCOPED_TRACE(fps);
        SetUp();
        const double f = (double)fps;
        // A, C, B: the picture before the A|B cut stays, B's moves 48 frames on.
        FitConformed(FitMap({{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}}, fps));
        // The sync frame 44 lies in the first piece, 40 to 48. That piece keeps the sync point,
        // and the second one has none of its own, so its time is simply its start and its sync
        // offset zero.
        const int32_t e = FitEvent(f, 40, 56, 44);
        // A lock doesn't keep an event from being fitted, and both pieces must come out locked.
        eng.events[(size_t)e].locked = true;
        // The first piece keeps the uid of the old result and the second gets another one, so the
        // two can be told apart by uid.
        const int32_t uid = eng.results.View()[0].uid;
        FitRun();
        EXPECT_EQ(ui.statusText, "Fit to the cut: 1 event, now 2");
        EXPECT_FLOAT_EQ(ui.statusSeconds, 5.0f);
        // The split, the cut results and the cleared flag together must cost the user a single
        // undo step.
        EXPECT_EQ(g_undoStack.size(), 1u);
        ASSERT_EQ(eng.events.size(), 2u);
        const SyncEvent& first = eng.events.View()[0];
        const SyncEvent& second = eng.events.View()[1];
        EXPECT_NEAR(first.time, kFitOff + 44.0 / f, 1e-5); // the sync point where it was
        EXPECT_NEAR(first.syncOffset, 4.0 / f, 1e-5);
        EXPECT_NEAR(first.duration, 8.0 / f, 1e-5);
        // B's head was at old frame 48 and is at 96 in the new cut, after A and C.
        EXPECT_NEAR(second.time, kFitOff + 96.0 / f, 1e-5);
        EXPECT_EQ(second.syncOffset, 0.0f);
        EXPECT_NEAR(second.duration, 8.0 / f, 1e-5);
        // With the flag gone, a second run no longer takes the event for one that needs fitting.
        EXPECT_EQ(first.conformFlags & CrossesEdit, 0);
        EXPECT_EQ(first.conformSig, 0u);
        EXPECT_TRUE(first.locked && second.locked);
        // The weight curve: each half of the old ramp.
        EXPECT_NEAR(first.weight[255], 0.5f, 1e-3);
        // The old ramp rises from 0 at frame 40 to 1 at frame 56, so at the cut on frame 48 it is
        // halfway. Both pieces must meet that value there.
        EXPECT_NEAR(second.weight[0], 0.5f, 1e-3);
        EXPECT_NEAR(second.weight[255], 1.0f, 1e-3);

        const double fade = std::min(2.0 / f, 0.04);
        const auto a = FitResultsOf(0), b = FitResultsOf(1);
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(a[0]->uid, uid);
        EXPECT_NE(b[0]->uid, uid);
        EXPECT_NEAR(a[0]->startTime, kFitOff + 40.0 / f, 1e-5);
        EXPECT_NEAR(a[0]->duration, 8.0 / f, 1e-5);
        EXPECT_FLOAT_EQ(a[0]->fadeIn, 0.01f);
        // The new fade at the cut is also held to a quarter of the piece. A quarter of 8 frames is
        // 2 frames, so here that limit equals the two frame one, and just the cap at 24 fps goes
        // lower.
        EXPECT_NEAR(a[0]->fadeOut, std::min(0.25 * 8.0 / f, fade), 1e-6);
        EXPECT_NEAR(b[0]->startTime, kFitOff + 96.0 / f, 1e-5);
        // The second result skips the 8 frames of source that the first one plays; without that it
        // would start the sound over.
        EXPECT_NEAR(b[0]->sourceOffset, 1.0 + 8.0 / f, 1e-5);
        EXPECT_NEAR(b[0]->sourceDuration, 8.0 / f, 1e-5);
        EXPECT_NEAR(b[0]->fadeIn, std::min(0.25 * 8.0 / f, fade), 1e-6);
        // The outer end keeps its own fade of 0.05 s, limited to half the piece. Half of 8 frames
        // is 0.167 s at 24 fps and 0.067 s at 60, so the old value stands at both rates.
        EXPECT_NEAR(b[0]->fadeOut, std::min(0.5 * 8.0 / f, 0.05), 1e-6);

        // One undo step brings the one event back.
        ASSERT_TRUE(Undo());
        ASSERT_EQ(eng.events.size(), 1u);
        EXPECT_EQ(eng.results.size(), 1u);
        // The flag comes back with the event, so after an undo it can be fitted again.
        EXPECT_EQ(eng.events.View()[0].conformFlags, CrossesEdit);
        TearDown();
    }
}

TEST_F(ConformFit, ARemovedMiddleGivesOneShorterEventAndAClipOnePerPiece)
{
    // A, C: B's 48 frames are gone, the rest of A and the head of C adjoin.
    FitConformed(FitMap({{Seg(1, 0, 48), Seg(3, 0, 48)}}));
    // 64 old frames: 8 at the end of A, the 48 of B that are gone, and 8 at the head of C.
    const int32_t spot = FitEvent(24, 40, 104, 44);
    FitRun();
    // Both pieces touch in the new cut, at frame 48, so a Spot stays a single event and is merely
    // shortened to 16 frames.
    EXPECT_EQ(ui.statusText, "Fit to the cut: 1 event, now 1");
    ASSERT_EQ(eng.events.size(), 1u);
    const SyncEvent& s = eng.events.View()[(size_t)spot];
    EXPECT_NEAR(s.duration, 16.0 / 24.0, 1e-5);
    EXPECT_NEAR(s.time, kFitOff + 44.0 / 24.0, 1e-5);
    // The curve skips the gap: its second half reads the old last eighth.
    EXPECT_NEAR(s.weight[0], 0.0f, 1e-6);
    EXPECT_NEAR(s.weight[255], 1.0f, 1e-6);
    // Point 192 is about 12 frames into the 16 that are kept, so 4 into the second piece, which is
    // old frame 60 of 64 or 0.94. Read straight through without skipping the gap it would be 0.75.
    EXPECT_GT(s.weight[192], 0.9f);
    // Its result in two copies, one per piece, back to back.
    const auto r = FitResultsOf(spot);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NEAR(r[0]->startTime + r[0]->duration, r[1]->startTime, 1e-5);
    // The second copy starts 8 + 48 = 56 frames into the old sound, at 1 + 2.333 s of the source.
    EXPECT_NEAR(r[1]->sourceOffset, 1.0 + 56.0 / 24.0, 1e-5);

    // A Clip over the same span: one event per piece, its source following
    // the kept part; reversed from the other end.
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        SetUp();
        FitConformed(FitMap({{Seg(1, 0, 48), Seg(3, 0, 48)}}));
        const int32_t c = FitEvent(24, 40, 104, 44, ShapeType::Clip);
        SyncEvent& clip = eng.events[(size_t)c];
        clip.clipSourceOffset = 2.0f;
        // At a pitch rate of 2 the clip uses two seconds of source for each second it lasts, so
        // the source offsets and durations expected below carry a factor of 2.
        clip.clipSourceDuration = clip.duration * 2.0f;
        clip.clipPitchRate = 2.0f;
        clip.clipReverse = reversed;
        // With no fades of its own, a fade found on the pieces can only come from the run. It must
        // appear at the cut and not at the outer ends.
        clip.clipFadeIn = clip.clipFadeOut = 0.0f;
        FitRun();
        // Unlike the Spot above, a Clip is split even where its pieces touch: it carries one
        // source offset and one source duration, and they can't describe a source with a hole in
        // it.
        EXPECT_EQ(ui.statusText, "Fit to the cut: 1 event, now 2");
        ASSERT_EQ(eng.events.size(), 2u);
        const SyncEvent& head = eng.events.View()[0];
        const SyncEvent& tail = eng.events.View()[1];
        // gone is the distance from the start of one piece to the start of the other in the old
        // sound: 8 frames of the first piece and 48 removed.
        const double piece = 8.0 / 24.0, gone = 56.0 / 24.0;
        // The source runs from 2.0 to 7.333 s. Played in reverse, the head of the event uses the
        // end of it, from 2 + 2 * 2.333 = 6.667 s, and the tail uses its beginning, so the two
        // offsets change places.
        EXPECT_NEAR(head.clipSourceOffset, 2.0 + (reversed ? 2.0 * gone : 0.0), 1e-5);
        EXPECT_NEAR(tail.clipSourceOffset, 2.0 + (reversed ? 0.0 : 2.0 * gone), 1e-5);
        EXPECT_NEAR(head.clipSourceDuration, 2.0 * piece, 1e-5);
        EXPECT_NEAR(tail.clipSourceDuration, 2.0 * piece, 1e-5);
        EXPECT_EQ(head.clipFadeIn, 0.0f);
        EXPECT_NEAR(head.clipFadeOut, 0.04, 1e-6);
        EXPECT_NEAR(tail.clipFadeIn, 0.04, 1e-6);
        EXPECT_EQ(tail.clipFadeOut, 0.0f);
        EXPECT_NEAR(tail.time, kFitOff + 48.0 / 24.0, 1e-5);
        TearDown();
    }
}

TEST_F(ConformFit, RefusalsSayTheFirstReasonAndLeaveTheEvents)
{
    struct Row {
        const char* what;
        // Adds the events and changes the one thing that should stop the run. A plain function
        // pointer will do because the lambdas capture nothing.
        void (*make)();
        std::string text;
        // Whether the run leaves an undo step. It does once it has come to judge single events,
        // even if it then changes none of them. Without a matching picture or a flagged event it
        // leaves none.
        bool undoStep;
    };
    const std::vector<Row> rows = {
        {"already fits", [] { FitEvent(24, 10, 30, 20); }, "Nothing to fit: it already fits", true},
        {"a scene's bed",
         [] {
             Scene s;
             // The scene covers old frames 0 to 96, so the bed at 40 to 56 lies inside it. The
             // link below is the index of this scene, the first after the reset.
             s.inTime = (float)kFitOff;
             s.outTime = (float)(kFitOff + 4.0);
             eng.scenes.push_back(s);
             const int32_t e = FitEvent(24, 40, 56, 44, ShapeType::Bed);
             eng.events[(size_t)e].sceneLink = 0;
         },
         "Nothing to fit: a scene's background follows its scene", true},
        {"a fill", [] { FitEvent(24, 40, 56, 44, ShapeType::Fill); },
         "Nothing to fit: its sound is made to its length - rebuild it to the new cut", true},
        {"an alloy", [] { eng.events[(size_t)FitEvent(24, 40, 56, 44)].alloy = true; },
         "Nothing to fit: its sound is made to its length - rebuild it to the new cut", true},
        {"a filled result",
         [] {
             FitEvent(24, 40, 56, 44);
             // The event itself is an ordinary Spot here; the mode of its result is enough to
             // refuse it.
             eng.results[0].procMode = ProcMode::Fill;
         },
         "Nothing to fit: its sound is made to its length - rebuild it to the new cut", true},
        {"the sync point in new picture", [] { FitEvent(24, 40, 56, 50); }, "Nothing to fit: its sync point is in new picture",
         true},
        {"the first reason stays",
         [] {
             // Two events fail for different reasons, and the status line has room for one. The
             // reason of the event that comes first must not be overwritten by the later one.
             FitEvent(24, 10, 30, 20);
             FitEvent(24, 40, 56, 44, ShapeType::Fill);
         },
         "Nothing to fit: it already fits", true},
        {"nothing flagged", [] { eng.events[(size_t)FitEvent(24, 40, 56, 44)].conformFlags = Retimed; }, "", false},
        {"another movie", [] { FitEvent(24, 40, 56, 44); ui.videoPath = "/movies/other.mov"; },
         "Fit to Cut works on the picture of the last update", false},
        {"the offset changed by hand",
         [] {
             FitEvent(24, 40, 56, 44);
             // 0.01 s is about a quarter of a frame at 24 fps, so the offsets are compared more
             // finely than by whole frames.
             SetPictureOffset((float)kFitOff + 0.01f);
         },
         "Fit to Cut works on the picture of the last update", false},
        {"no history", [] { FitEvent(24, 40, 56, 44); eng.conformHistory.clear(); },
         "Fit to Cut works on the picture of the last update", false},
        {"no picture", [] { FitEvent(24, 40, 56, 44); video.loaded = false; },
         "Fit to Cut works on the picture of the last update", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        // A, then 24 frames of new picture, then B and C: B's head at new 72.
        CutFixture::Cut newCut{{Seg(1, 0, 48), Seg(9, 0, 24), Seg(2, 0, 48), Seg(3, 0, 48)}};
        // B now starts at 72, so a span of 40 to 56 is torn apart and would be cut if nothing
        // refused it. A sync point at frame 50 falls into the new shot at 48 to 72, one at 44
        // still lies in A, and 10 to 30 hasn't moved at all.
        ConformMap map = FitMap(newCut);
        // The sync point of "in new picture" lies in the new shot.
        FitConformed(map);
        // Has to come after FitConformed, which sets the path, offset, history and player that
        // some of the rows spoil.
        row.make();
        // A copy, so that the comparison below is with the events as they were before the run.
        const std::vector<SyncEvent> before = eng.events.View();
        const size_t results = eng.results.size();
        FitRun();
        // The empty text of "nothing flagged" relies on SetUp having cleared the status line of
        // the previous row.
        EXPECT_EQ(ui.statusText, row.text);
        EXPECT_EQ(g_undoStack.size(), row.undoStep ? 1u : 0u);
        ASSERT_EQ(eng.events.size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) {
            // Compared exactly: a refused event must not be touched at all, not even rounded.
            EXPECT_EQ(eng.events.View()[i].time, before[i].time);
            EXPECT_EQ(eng.events.View()[i].conformFlags, before[i].conformFlags);
        }
        EXPECT_EQ(eng.results.size(), results);
        TearDown();
    }
}

TEST_F(ConformFit, NothingHappensWhileABlockingJobOrAnExportRuns)
{
    struct Row {
        const char* what;
        // A pointer to the member lets one loop raise and lower either flag.
        std::atomic<bool> UIState::*flag;
    };
    for (const Row& row : {Row{"a blocking job", &UIState::busyRunning}, Row{"an export", &UIState::exportRunning}}) {
        SCOPED_TRACE(row.what);
        SetUp();
        FitConformed(FitMap({{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}}));
        FitEvent(24, 40, 56, 44);
        (ui.*row.flag).store(true);
        FitRun();
        EXPECT_EQ(eng.events.size(), 1u);
        EXPECT_TRUE(g_undoStack.empty());
        (ui.*row.flag).store(false);
        // The request was used up: nothing waits.
        ConformFrameStep();
        // Had the request been kept, this step would have cut the event in two.
        EXPECT_EQ(eng.events.size(), 1u);
        // The same session fits once nothing holds it.
        FitRun();
        // Shows that the flag alone held the fit back: the session is otherwise one that splits
        // into two events.
        EXPECT_EQ(eng.events.size(), 2u);
        TearDown();
    }
}

TEST_F(ConformFit, OnlyTheFittedEventsRenderAgain)
{
    FitConformed(FitMap({{Seg(1, 0, 48), Seg(3, 0, 48), Seg(2, 0, 48)}}));
    const int32_t fitted = FitEvent(24, 40, 56, 44);
    const int32_t other = FitEvent(24, 10, 20, 12); // flagged, not selected
    // FitEvent selected both events, so the selection is replaced to leave the second one out.
    ui.selectedEvents = {fitted};
    CacheBlocksFollowingCurves();
    eng.built = true;
    const int32_t otherUid = eng.results.View()[1].uid;
    const float* otherCurve = nullptr;
    {
        // Emptied so that what is queued afterwards comes from the run. The block ends before
        // FitRun because the run adds to this queue, and a std::mutex must not be locked twice by
        // the same thread.
        std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
        g_pendingEventCache.clear();
    }
    FitRun();
    // The new piece goes to the end of the list, at index 2. The event that wasn't fitted keeps
    // index 1, and so do its cached blocks.
    ASSERT_EQ(eng.events.size(), 3u);
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        bool otherKept = false;
        for (const CachedAudio& b : mixer.blocks) {
            // The fitted event's old block went, uid and all.
            EXPECT_NE(b.eventIndex, fitted);
            if (b.uid == otherUid) {
                otherKept = true;
                otherCurve = b.automation;
            }
        }
        EXPECT_TRUE(otherKept);
    }
    // Adding an event can move the event list in memory. A block that was kept must read its curve
    // from where the event is now, not from the old place.
    EXPECT_EQ(otherCurve, eng.events.View()[(size_t)other].intensity.data());
    std::lock_guard<std::mutex> lock(g_pendingEventCacheMutex);
    // The fitted event and its new piece are queued, and index 1 is not. Compared as sets, because
    // neither order nor repeats matter here.
    EXPECT_EQ(std::set<int>(g_pendingEventCache.begin(), g_pendingEventCache.end()), (std::set<int>{fitted, 2}));
    g_pendingEventCache.clear();
}
