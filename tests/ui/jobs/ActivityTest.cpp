// The activity model: which work is described and how, the per-frame upkeep
// of the notes list, and the jump to an event.
#include "ui/jobs/Activity.h"

#include "conform/ConformJob.h"
#include "conform/ConformView.h"
#include "export/ExportProgress.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "tests/support/SeamPins.h"
#include "tests/support/TestSession.h"
#include "ui/jobs/ActivityList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

struct ActivityModelTest : testing::Test {
    SeamPins::Clocks clocks;
    void SetUp() override
    {
        ResetSessionForTest();
        g_conformView = ConformView();
        SyncConformActivity(); // forgets the review text an earlier test left
        ui.notes.clear();
    }
    void TearDown() override
    {
        g_conformView = ConformView();
        SyncConformActivity();
        ResetSessionForTest();
    }
    // Five events at 10, 20, .. 50 s, each 2 s long, with keywords, and the
    // keyword note listing them all.
    static void KeywordNoteOverFiveEvents()
    {
        for (int i = 0; i < 5; i++) {
            SyncEvent ev;
            ev.time = 10.0f * (float)(i + 1);
            ev.duration = 2.0f;
            snprintf(ev.keywords, sizeof(ev.keywords), " word%d ", i);
            eng.events.push_back(ev);
        }
        eng.totalDuration = 120.0f;
        UIState::Note& n = PostNote("Keywords not found", NoteKind::Information, std::vector<UIState::Note::Link>(), "kw");
        for (int i = 0; i < 5; i++) {
            n.eventMembers.push_back({i, "Event " + std::to_string(i), "word" + std::to_string(i)});
            n.members.push_back(i);
        }
    }
};

TEST_F(ActivityModelTest, DescribesTheFirstWorkThatRuns)
{
    const float nan = std::nanf("");
    struct Case {
        const char* what;
        ActivityInputs in;
        bool active;
        std::string label, title;
        float progress;
        bool cancel;
        const char* cancelLabel;
    };
    std::vector<Case> cases;
    {
        ActivityInputs in; // nothing runs
        cases.push_back({"idle", in, false, "", "", -1.0f, false, "Cancel"});
    }
    {
        ActivityInputs in; // an export and a scan: only the export
        in.exportRunning = true;
        in.exportProgress = 0.25f;
        in.exportStatus = "Writing stems";
        in.scanning = true;
        in.scanFolder = "SFX";
        cases.push_back({"export and scan", in, true, "Writing stems", "Export", 0.25f, false, "Cancel"});
    }
    {
        ActivityInputs in; // a cancellable export counting clips
        in.exportRunning = true;
        in.exportCancellable = true;
        in.exportClipsDone = 12;
        in.exportClipsTotal = 10;
        in.exportStatus = "Writing clips";
        in.exportTitle = "Clips";
        cases.push_back({"export counting", in, true, "Writing clips  clip 10 of 10", "Clips", 1.0f, true, "Cancel"});
        in.exportPastCancel = true;
        cases.push_back({"past the point of no return", in, true, "Writing clips  clip 10 of 10", "Clips", 1.0f,
                         false, "Cancel"});
    }
    {
        ActivityInputs in; // the third phase of a conform without a measure
        in.conformState = 1;
        in.conformPhase = 7;
        in.conformProgress = nan;
        cases.push_back({"conform", in, true, "Matching" + kEllipsis, "Matching", 0.0f, true, "Stop"});
        in.conformPhase = 0;
        in.conformProgress = 1.5f;
        cases.push_back({"conform reading", in, true, "Reading the current picture" + kEllipsis, "Picture", 1.0f, true,
                         "Stop"});
    }
    {
        ActivityInputs in; // a picture update waits for a busy job
        in.conformState = 2;
        in.busyRunning = true;
        cases.push_back({"waiting", in, true, "The picture update waits for the export to finish", "Picture waits",
                         -1.0f, false, "Cancel"});
        in.busyRunning = false; // nothing to wait for: nothing to show
        cases.push_back({"waiting for nothing", in, false, "", "", -1.0f, false, "Cancel"});
    }
    {
        ActivityInputs in; // builds
        in.busyRunning = true;
        in.buildShown = true;
        in.busyLabel = "Building" + kEllipsis;
        in.clipsCached = 1;
        cases.push_back({"build not counting", in, true, "Building" + kEllipsis + "  1 clip", "", -1.0f, false,
                         "Cancel"});
        in.eventsDone = 2;
        in.eventsTotal = 4;
        in.clipsCached = 3;
        in.busyCancellable = true;
        cases.push_back({"build counting", in, true, "Building" + kEllipsis + "  event 2 of 4, 3 clips", "", 0.5f,
                         true, "Stop"});
        in.busyDone = true; // finished: nothing left to stop
        cases.push_back({"build finished", in, true, "Building" + kEllipsis + "  event 2 of 4, 3 clips", "", 0.5f,
                         false, "Cancel"});
        in.buildShown = false; // an ordinary busy job is not described
        cases.push_back({"busy job", in, false, "", "", -1.0f, false, "Cancel"});
    }
    {
        ActivityInputs in; // a scan, with and without a measure
        in.scanning = true;
        in.scanFolder = "Rain";
        cases.push_back({"scan unmeasured", in, true, "Scanning folder: Rain", "Scan", -1.0f, false, "Cancel"});
        in.scanProgress = 1.5f;
        cases.push_back({"scan", in, true, "Scanning folder: Rain", "Scan", 1.0f, false, "Cancel"});
    }
    for (const Case& c : cases) {
        const ActivityNow a = DescribeActivity(c.in);
        EXPECT_EQ(a.active, c.active) << c.what;
        EXPECT_EQ(a.label, c.label) << c.what;
        EXPECT_EQ(a.title, c.title) << c.what;
        EXPECT_FLOAT_EQ(a.progress, c.progress) << c.what;
        EXPECT_EQ((bool)a.cancel, c.cancel) << c.what;
        EXPECT_EQ(a.cancelLabel, c.cancelLabel) << c.what;
    }
}

TEST_F(ActivityModelTest, StopActionsRaiseTheFlagsTheirWorkersPoll)
{
    ActivityInputs in;
    in.conformState = 1;
    DescribeActivity(in).cancel();
    EXPECT_TRUE(g_conformJob.cancel.load());

    in = ActivityInputs();
    in.busyRunning = in.buildShown = in.busyCancellable = true;
    DescribeActivity(in).cancel();
    EXPECT_TRUE(ui.busyCancel.load());
    ui.busyCancel = false;
}

TEST_F(ActivityModelTest, AfterTheExportsCancelTheLabelSaysCancellingAndNoCancelRemains)
{
    ui.exportRunning = true;
    ui.exportCancellable = true;
    snprintf(ui.exportStatus, sizeof(ui.exportStatus), "%s", "Writing clips");
    g_exportClipsTotal = 8;
    g_exportClipsDone = 3;
    ActivityNow a = CurrentActivity();
    EXPECT_EQ(a.label, "Writing clips  clip 3 of 8");
    EXPECT_FLOAT_EQ(a.progress, 3.0f / 8.0f);
    ASSERT_TRUE(a.cancel);
    a.cancel();
    EXPECT_TRUE(g_exportCancel.load());
    a = CurrentActivity();
    EXPECT_EQ(a.label, "Cancelling" + kEllipsis);
    EXPECT_EQ(a.title, "Cancelling");
    EXPECT_FALSE(a.cancel);
}

TEST_F(ActivityModelTest, StatusLinesAreMirroredOnceExceptProgressAndCompletions)
{
    ui.statusText = "Saving" + kEllipsis;
    MirrorStatusIntoNotes();
    EXPECT_TRUE(ui.notes.empty());

    ui.statusText = "Saved";
    ui.doneText = "Saved";
    MirrorStatusIntoNotes();
    EXPECT_TRUE(ui.notes.empty());

    ui.statusText = "Export failed - disk full";
    MirrorStatusIntoNotes();
    ASSERT_EQ(ui.notes.size(), 1u);
    EXPECT_EQ(ui.notes[0].title, "Export failed");
    EXPECT_EQ(ui.notes[0].detail, "disk full");
    EXPECT_EQ(ui.notes[0].kind, NoteKind::Information);
    // Seen again (every frame), and again after the user dismissed it: once.
    MirrorStatusIntoNotes();
    ui.notes.clear();
    MirrorStatusIntoNotes();
    EXPECT_TRUE(ui.notes.empty());
    // A message that is already a note is not posted twice.
    StatusAttention("Render failed - out of memory");
    MirrorStatusIntoNotes();
    ASSERT_EQ(ui.notes.size(), 1u);
    EXPECT_EQ(ui.notes[0].kind, NoteKind::Attention);
}

TEST_F(ActivityModelTest, TheKeywordNoteDropsChangedEventsAndGoesWithTheLast)
{
    KeywordNoteOverFiveEvents();
    ui.notes[0].viewIndex = 4;
    ValidateActivityGroups();
    ASSERT_EQ(ui.notes.size(), 1u);
    EXPECT_EQ(ui.notes[0].eventMembers.size(), 5u); // trimmed keywords still match
    EXPECT_EQ(ui.notes[0].detail, "5 events");

    snprintf(eng.events[2].keywords, sizeof(eng.events[2].keywords), "thunder");
    ValidateActivityGroups();
    ASSERT_EQ(ui.notes[0].eventMembers.size(), 4u);
    EXPECT_EQ(ui.notes[0].detail, "4 events");
    EXPECT_EQ(ui.notes[0].members, (std::vector<int32_t>{0, 1, 3, 4}));
    EXPECT_EQ(ui.notes[0].viewIndex, 3); // lowered to the last member

    eng.events.resize(2); // events 3 and 4 went
    ValidateActivityGroups();
    ASSERT_EQ(ui.notes[0].eventMembers.size(), 2u);
    snprintf(eng.events[0].keywords, sizeof(eng.events[0].keywords), "rain");
    ValidateActivityGroups();
    EXPECT_EQ(ui.notes[0].detail, "1 event");
    eng.events[1].keywords[0] = '\0';
    ValidateActivityGroups();
    EXPECT_TRUE(ui.notes.empty());
}

TEST_F(ActivityModelTest, TheConformReviewIsPostedOncePerTextAndNotAfterDismissal)
{
    video.loaded = true;
    ui.videoPath = "/films/reel2.mov";
    g_conformView.valid = true;
    g_conformView.picturePath = ui.videoPath;
    g_conformView.summary = "Picture updated - 3 events moved";
    SyncConformActivity();
    ASSERT_EQ(ui.notes.size(), 1u);
    const UIState::Note& n = ui.notes[0];
    EXPECT_EQ(n.key, "conform");
    EXPECT_EQ(n.title, "Picture updated");
    EXPECT_EQ(n.detail, "3 events moved");
    EXPECT_TRUE(n.clearable);
    ASSERT_EQ(n.links.size(), 2u);
    EXPECT_EQ(ActivityCellsOf(n).kind, 2);

    // Cleared by the user: the same review does not come back.
    ClearPlainNotes();
    EXPECT_TRUE(ui.notes.empty());
    SyncConformActivity();
    EXPECT_TRUE(ui.notes.empty());

    // A new review without the prefix keeps its whole text.
    g_conformView.summary = "2 cuts changed";
    SyncConformActivity();
    ASSERT_EQ(ui.notes.size(), 1u);
    EXPECT_EQ(ui.notes[0].detail, "2 cuts changed");

    // Dismissed in the list: withdrawn and not posted again for this review.
    DeferActivityDismiss("conform");
    RunActivityDeferred(-1);
    EXPECT_TRUE(g_conformView.dismissed);
    SyncConformActivity();
    SyncConformActivity();
    EXPECT_TRUE(ui.notes.empty());

    // A new review shows only while its own picture is loaded.
    g_conformView.dismissed = false;
    g_conformView.summary = "5 cuts changed";
    ui.videoPath = "/films/reel3.mov";
    SyncConformActivity();
    EXPECT_TRUE(ui.notes.empty());
    ui.videoPath = "/films/reel2.mov";
    SyncConformActivity();
    ASSERT_EQ(ui.notes.size(), 1u);
    EXPECT_EQ(ui.notes[0].detail, "5 cuts changed");
}

// The conform landing's status line and the review note say one outcome: it
// is one row, whichever of the two reaches the list first.
TEST_F(ActivityModelTest, TheLandingsLineAndItsReviewAreOneRowWhicheverComesFirst)
{
    const std::string summary = "Picture updated - 3 changes, 0:12 new";
    for (bool lineFirst : {true, false}) {
        SCOPED_TRACE(lineFirst ? "the line first" : "the review first");
        ui.notes.clear();
        g_conformView = ConformView();
        SyncConformActivity();
        video.loaded = lineFirst ? false : true; // the new picture is not up yet
        ui.videoPath = "/films/reel2.mov";
        g_conformView.valid = true;
        g_conformView.picturePath = ui.videoPath;
        g_conformView.summary = summary;
        if (!lineFirst)
            SyncConformActivity();
        ui.statusText = summary + " - 1 scene split by the cut";
        ui.lastMirroredStatus.clear();
        MirrorStatusIntoNotes();
        video.loaded = true;
        SyncConformActivity();
        MirrorStatusIntoNotes();
        ASSERT_EQ(ui.notes.size(), 1u);
        EXPECT_EQ(ui.notes[0].key, "conform");
    }
    video.loaded = false;
    ui.videoPath.clear();
    ui.statusText.clear();
}

TEST_F(ActivityModelTest, GoingToAnEventSelectsItAndScrollsOnlyWhenPartlyOutOfView)
{
    KeywordNoteOverFiveEvents();
    eng.events[3].syncOffset = 0.5f; // covers 39.5 .. 41.5
    ui.viewStart = 0.0f;
    ui.viewSpan = 40.0f;
    ui.activeTab = 4;
    ui.selectedEvents = {0, 1};

    ActivityGoToEvent(3);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{3}));
    EXPECT_EQ(ui.selectionAnchor, 3);
    EXPECT_TRUE(ui.revealAnchor);
    EXPECT_EQ(ui.activeTab, 0);
    EXPECT_FLOAT_EQ(ui.viewStart, 39.5f - 10.0f); // a quarter of the view from the left

    ActivityGoToEvent(2); // 30 .. 32 is wholly in view: no scroll
    EXPECT_FLOAT_EQ(ui.viewStart, 29.5f);

    ActivityGoToEvent(0); // before the view: clamped at 0
    EXPECT_FLOAT_EQ(ui.viewStart, 0.0f);

    ui.viewStart = 5.0f;
    ActivityGoToEvent(5); // names no event
    ActivityGoToEvent(-1);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{0}));
    EXPECT_FLOAT_EQ(ui.viewStart, 5.0f);

    eng.totalDuration = std::nanf(""); // a broken length scrolls to 0
    ActivityGoToEvent(4);
    EXPECT_FLOAT_EQ(ui.viewStart, 0.0f);
}

} // namespace
