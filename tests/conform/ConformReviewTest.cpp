// The conform review built from hand-made maps: its spans, marks and summary,
// and stepping the playhead through its points and the flagged events.
#include "conform/ConformReview.h"
#include "conform/ConformView.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/SyncEvent.h"
#include "model/UIState.h"
#include "tests/support/TestSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

using namespace PictureConform;

namespace {

constexpr const char* kReplaced = "Shot replaced in place (VFX or another take) - check the sync";
constexpr const char* kRetimed = "Shot replaced at a different length - check the sync";
constexpr const char* kDiffers = "The picture differs here (another take?) - check the sync";
constexpr const char* kUncertain = "Timing uncertain in a near-still shot - check the sync";

Region Rg(int32_t type, int32_t s, int32_t e, bool primary = true, bool ambiguous = false, bool suspect = false)
{
    Region r;
    r.type = type;
    r.newStart = s;
    r.newEnd = e;
    r.primary = primary;
    r.ambiguous = ambiguous;
    r.suspect = suspect;
    return r;
}

// A plain edit. With the second field true and an old range the point is a removal, which also
// leaves a mark.
ChangePoint Edit(int32_t f) { return {f, false, 0, 0}; }

// The view, engine, interface and mixer state are global, so each test starts from a reset session
// with 24 fps, a length of 100 s and 0 to 30 s in view, and resets it again afterwards.
class ConformReviewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSessionForTest();
        eng.fps = 24.0f;
        eng.startTC = 0.0f;
        eng.totalDuration = 100.0f;
        ui.videoPath = "/pictures/new.mov";
        ui.playhead = 0.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 30.0f;
        // The lowest value stands for no seek. Tests where no step may happen check that it is
        // still there.
        mixer.pendingSeek = std::numeric_limits<int64_t>::lowest();
        mixer.positionChanged = false;
    }
    void TearDown() override { ResetSessionForTest(); }

    void Flag(float time, int32_t flags)
    {
        // Events keep the order of the calls, so the selection tests can name them by index.
        SyncEvent e;
        e.time = time;
        e.conformFlags = flags;
        eng.events.push_back(e);
    }
    // A review of the loaded picture with these change points (seconds at 24 fps, offset 0).
    void ViewWithPoints(const std::vector<int32_t>& frames)
    {
        ConformMap map;
        map.fps = {24, 1};
        for (int32_t f : frames)
            map.changePoints.push_back(Edit(f));
        // Built for the current video path, since ConformStep takes a view's points only while its
        // picture is the one loaded.
        ConformBuildView(map, 0.0, 0.0, ui.videoPath);
    }
};

struct SpanWant {
    float start, end;
    bool isNew;
    std::string text;
};

// Checks merge only when they touch and share a text: frames 48 to 120 in three pieces become one
// span from 12 to 15 s. New picture keeps one span per region even when two touch. A matched
// region counts only when primary, and if it is both ambiguous and suspect, the suspect text wins.
TEST_F(ConformReviewTest, SpansFollowTheRegionsAndMergeOnlyAdjacentAlikeChecks)
{
    const int R = Region::ReplacedSameTiming, T = Region::ReplacedRetimed, N = Region::New, M = Region::Matched;
    struct Case {
        const char* name;
        std::vector<Region> regions;
        std::vector<SpanWant> want;
    };
    // 24 fps, new picture at 10 s: frame 48 is 12 s.
    const std::vector<Case> cases = {
        {"three adjacent replacements are one span",
         {Rg(M, 0, 48), Rg(R, 48, 72), Rg(R, 72, 96), Rg(R, 96, 120)},
         {{12.0f, 15.0f, false, kReplaced}}},
        {"new picture between two replacements keeps three spans",
         {Rg(R, 48, 72), Rg(N, 72, 96), Rg(R, 96, 120)},
         {{12.0f, 13.0f, false, kReplaced}, {13.0f, 14.0f, true, "New picture, 0:01 - nothing here yet"},
          {14.0f, 15.0f, false, kReplaced}}},
        {"a gap between two replacements keeps them apart",
         {Rg(R, 48, 72), Rg(M, 72, 96), Rg(R, 96, 120)},
         {{12.0f, 13.0f, false, kReplaced}, {14.0f, 15.0f, false, kReplaced}}},
        {"adjacent new pictures are never merged",
         {Rg(N, 0, 24), Rg(N, 24, 48)},
         {{10.0f, 11.0f, true, "New picture, 0:01 - nothing here yet"},
          {11.0f, 12.0f, true, "New picture, 0:01 - nothing here yet"}}},
        {"ambiguous and suspect reads as differing picture; different texts stay apart",
         {Rg(M, 0, 24, true, true, true), Rg(M, 24, 48, true, true, false), Rg(M, 48, 72, true, false, true)},
         {{10.0f, 11.0f, false, kDiffers}, {11.0f, 12.0f, false, kUncertain}, {12.0f, 13.0f, false, kDiffers}}},
        {"non-primary and plain matched regions give no span",
         {Rg(M, 0, 24, false, true, true), Rg(M, 24, 48), Rg(M, 48, 72, false, true, false)},
         {}},
        {"a retimed replacement", {Rg(T, 0, 36)}, {{10.0f, 11.5f, false, kRetimed}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConformMap map;
        map.fps = {24, 1};
        map.regions = c.regions;
        // Times come from the new picture's start alone: frame 72 is 10 + 72 / 24 = 13 s, and the
        // old picture's 3 s must not shift it.
        ConformBuildView(map, 3.0, 10.0, "/pictures/new.mov");
        const ConformView& v = g_conformView;
        EXPECT_TRUE(v.valid);
        EXPECT_FALSE(v.dismissed);
        EXPECT_EQ(v.picturePath, "/pictures/new.mov");
        ASSERT_EQ(v.spans.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_FLOAT_EQ(v.spans[i].start, c.want[i].start) << i;
            EXPECT_FLOAT_EQ(v.spans[i].end, c.want[i].end) << i;
            EXPECT_EQ(v.spans[i].emphasis, c.want[i].isNew) << i;
            EXPECT_EQ(v.spans[i].text, c.want[i].text) << i;
        }
    }
}

// The new picture adds up to 1812 frames, 75.5 s, and the half second is dropped to give 1:15. An
// event with 0x80 counts as removed alone, so 0x81 is not also one to check. Event counts of zero
// are left out of the text, while the new length is written even at 0:00.
TEST_F(ConformReviewTest, SummaryCountsChangesNewPictureAndFlaggedEvents)
{
    struct Case {
        const char* name;
        std::vector<Region> regions;
        int32_t changePoints;
        std::vector<int32_t> flags;
        std::string summary;
    };
    const int N = Region::New;
    // 75.5 s of new picture in two regions: 1 s and 74.5 s.
    const std::vector<Case> cases = {
        {"one change, 75.5 s new", {Rg(N, 0, 24), Rg(N, 24, 24 + 1788)}, 1, {}, "Picture updated - 1 change, 1:15 new"},
        {"two changes", {}, 2, {}, "Picture updated - 2 changes, 0:00 new"},
        {"no change", {}, 0, {}, "Picture updated - 0 changes, 0:00 new"},
        {"one to check, one removed", {}, 1, {0x1, 0x81, 0}, "Picture updated - 1 change, 0:00 new, 1 to check, 1 removed"},
        {"only removed ones", {}, 1, {0x80, 0x80 | 0x8}, "Picture updated - 1 change, 0:00 new, 2 removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is set up once for the whole loop, so the previous case's events have to go.
        eng.events.clear();
        for (int32_t f : c.flags)
            Flag(5.0f, f);
        ConformMap map;
        map.fps = {24, 1};
        map.regions = c.regions;
        for (int32_t i = 0; i < c.changePoints; i++)
            map.changePoints.push_back(Edit(24 * i));
        ConformBuildView(map, 0.0, 0.0, ui.videoPath);
        EXPECT_EQ(g_conformView.toCheck, 0);
        // Building leaves the count to check at 0 even with flagged events present. This call
        // brings the event counts into the summary, so it has to follow the build.
        ConformRefreshCounts();
        EXPECT_EQ(g_conformView.summary, c.summary);
        EXPECT_EQ(g_conformView.changes, c.changePoints);
    }
}

TEST_F(ConformReviewTest, RemovalsLeaveAMarkWithTheOldTimecodesAndLength)
{
    ConformMap map;
    map.fps = {24, 1};
    // The removal sits at new frame 120, 10 + 5 = 15 s, and carries the old range it took out.
    // Both points count as changes, but only the removal gets a mark.
    map.changePoints = {Edit(48), {120, true, 960, 2424}};
    ConformBuildView(map, 5.0, 10.0, ui.videoPath);
    const ConformView& v = g_conformView;
    EXPECT_EQ(v.changes, 2);
    ASSERT_EQ(v.changeTimes.size(), 2u);
    EXPECT_FLOAT_EQ(v.changeTimes[0], 12.0f);
    EXPECT_FLOAT_EQ(v.changeTimes[1], 15.0f);
    ASSERT_EQ(v.marks.size(), 1u);
    EXPECT_FLOAT_EQ(v.marks[0].time, 15.0f);
    // Old frames 960 and 2424 at the old offset of 5 s: 45 s and 106 s, 61 s long.
    EXPECT_EQ(v.marks[0].text, "Removed here: old 00:00:45:00 - 00:01:46:00 (1:01)");

    // A new build replaces the whole view.
    g_conformView.dismissed = true;
    // An empty map has to be buildable and must leave nothing of the previous view, neither its
    // mark nor its dismissed state.
    ConformBuildView(ConformMap(), 0.0, 0.0, "/pictures/other.mov");
    EXPECT_TRUE(g_conformView.marks.empty());
    EXPECT_FALSE(g_conformView.dismissed);
    EXPECT_EQ(g_conformView.picturePath, "/pictures/other.mov");
}

TEST_F(ConformReviewTest, TimecodeTextsClampAtZeroAndFollowTheSession)
{
    EXPECT_EQ(ConformTC(-5.0), "00:00:00:00");
    EXPECT_EQ(ConformTC(1.5), "00:00:01:12");
    eng.startTC = 3600.0f;
    // The clamp applies after the session start is added: -5 s is cut to zero with a start at 0,
    // but is a valid 59:55 with a start at one hour.
    EXPECT_EQ(ConformTC(-5.0), "00:59:55:00");
    eng.startTC = 0.0f;
    // 1.97 s is 47.28 frames at 24 fps and 49.25 at 25, so whole frames give 1 s 23 here and 1 s
    // 24 below.
    EXPECT_EQ(ConformTC(1.97), "00:00:01:23");
    eng.fps = 0.0f; // counts at 25
    EXPECT_EQ(ConformTC(1.97), "00:00:01:24");
    EXPECT_EQ(ConformTC(std::nan("")), "00:00:00:00");
}

TEST_F(ConformReviewTest, StepWrapsAtBothEndsAndSkipsThePointItSitsOn)
{
    ViewWithPoints({240, 480, 720}); // 10, 20, 30 s
    // Half a frame in seconds, the distance within which a point counts as the one the playhead
    // sits on. Without it, a playhead rounded slightly short of a point would step to that same
    // point again.
    const float half = 0.5f / 24.0f;
    struct Case {
        float from;
        int direction;
        float to;
    };
    const Case cases[] = {
        {0.0f, 1, 10.0f},
        {30.0f, 1, 10.0f},                // last point: wraps to the first
        {5.0f, -1, 30.0f},                // before the first: wraps to the last
        {10.0f - half * 0.9f, 1, 20.0f},  // less than half a frame ahead counts as here
        {10.0f - half * 1.2f, 1, 10.0f},
        {20.0f, -1, 10.0f},
        {20.0f + half * 0.9f, -1, 10.0f},
        {25.0f, 0, 20.0f},                // below 1 steps back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " by " + std::to_string(c.direction));
        ui.playhead = c.from;
        ConformStep(c.direction);
        EXPECT_FLOAT_EQ(ui.playhead, c.to);
        // The seek is given in samples at 48000 per second, cut to a whole one: 10 s is 480000.
        EXPECT_EQ(mixer.pendingSeek.load(), (int64_t)std::trunc((double)c.to * 48000.0));
        EXPECT_TRUE(mixer.positionChanged.load());
    }
}

TEST_F(ConformReviewTest, StepVisitsFlaggedEventsSelectsTheOneThereAndClampsToTheSession)
{
    // No view: only the flagged events are points. A NaN time is no point.
    Flag(40.0f, 0);
    Flag(std::nanf(""), 1);
    Flag(40.0f, 0x80);
    Flag(40.0f, 1);
    Flag(150.0f, 2);
    ui.SelectOnly(0);
    // Cleared after the selection is made, so that a true later on comes from ConformStep.
    ui.selectionChanged = false;
    ConformStep(1);
    EXPECT_FLOAT_EQ(ui.playhead, 40.0f);
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{2}); // the lowest flagged index there
    EXPECT_EQ(ui.selectionAnchor, 2);
    EXPECT_TRUE(ui.selectionChanged);
    // The view covered 0 to 30 s, so it is scrolled to put the playhead a quarter of the way in:
    // 40 - 7.5 = 32.5 s.
    EXPECT_FLOAT_EQ(ui.viewStart, 40.0f - 0.25f * 30.0f); // was out of view

    ConformStep(1);
    // The event lies at 150 s but the session is 100 s long, so the playhead stops at the end. The
    // event is selected all the same.
    EXPECT_FLOAT_EQ(ui.playhead, 100.0f); // past the session's end
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{4});
    ConformStep(-1);
    EXPECT_FLOAT_EQ(ui.playhead, 40.0f);
}

TEST_F(ConformReviewTest, StepUsesTheViewOnlyForItsOwnPictureAndClearsDismissed)
{
    ViewWithPoints({240});
    // Set by hand to show that a step without a point leaves it alone, while a successful one
    // clears it.
    g_conformView.dismissed = true;
    ui.videoPath = "/pictures/other.mov";
    ui.playhead = 3.0f;
    ConformStep(1); // nothing to step to: the view belongs to another picture
    EXPECT_FLOAT_EQ(ui.playhead, 3.0f);
    EXPECT_TRUE(g_conformView.dismissed);
    EXPECT_EQ(mixer.pendingSeek.load(), std::numeric_limits<int64_t>::lowest());

    ui.videoPath = "/pictures/new.mov";
    ConformStep(1);
    EXPECT_FLOAT_EQ(ui.playhead, 10.0f);
    EXPECT_FALSE(g_conformView.dismissed);
    EXPECT_FLOAT_EQ(ui.viewStart, 0.0f); // in view already
}

TEST_F(ConformReviewTest, StepWithoutViewOrFlagsChangesNothing)
{
    // An unflagged event is no point, so without a view there is nowhere to go in either
    // direction.
    Flag(12.0f, 0);
    ui.playhead = 7.0f;
    // Puts the playhead out of view on purpose: a step that finds nothing must not scroll to it
    // either.
    ui.viewStart = 50.0f;
    ui.SelectOnly(0);
    ui.selectionChanged = false;
    ConformStep(1);
    ConformStep(-1);
    EXPECT_FLOAT_EQ(ui.playhead, 7.0f);
    EXPECT_FLOAT_EQ(ui.viewStart, 50.0f);
    EXPECT_EQ(ui.selectedEvents, std::set<int32_t>{0});
    EXPECT_FALSE(ui.selectionChanged);
    EXPECT_EQ(mixer.pendingSeek.load(), std::numeric_limits<int64_t>::lowest());
}

} // namespace
