/*
 * Checks the UI state's rules for selecting events, zooming the timeline, refusing edits, posting
 * notes and running one background job. The selection and zoom tests each build their own UIState
 * on the heap, so nothing carries over between them. The edit guard, status and busy tests work on
 * the global ui instead, so a flag or hook they set by hand has to be put back before they end. A
 * busy job runs on its own thread: the test waits for busyFinished and then calls PollBusyWork,
 * which clears the running flag and calls the completion.
 */
#include "model/MainWindowHooks.h"
#include "model/UIState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>

namespace {

using Sel = std::set<int32_t>;

// The position in the list becomes the event's index, which is what the selection calls take.
// Fields other than folder and time keep their defaults.
std::vector<SyncEvent> EventsWithFolders(std::initializer_list<std::pair<const char*, float>> list)
{
    std::vector<SyncEvent> evs;
    for (auto& [folder, time] : list) {
        SyncEvent ev;
        CopyText(ev.folder, folder);
        ev.time = time;
        evs.push_back(ev);
    }
    return evs;
}

TEST(Selection, SelectOnly)
{
    auto u = std::make_unique<UIState>();
    u->selectedEvents = {1, 2};
    // A value other than 0, so that the reset to 0 by SelectOnly can be seen.
    u->panelFocus = 4;
    u->SelectOnly(3);
    EXPECT_EQ(u->selectedEvents, Sel({3}));
    EXPECT_EQ(u->selectionAnchor, 3);
    EXPECT_EQ(u->panelFocus, 0);
    EXPECT_TRUE(u->selectionChanged);
    u->selectionChanged = false;
    u->panelFocus = 4;
    // -1 means no event: the selection and the anchor are cleared and the change is flagged, but
    // panelFocus stays at 4, unlike when an event is picked.
    u->SelectOnly(-1);
    EXPECT_TRUE(u->selectedEvents.empty());
    EXPECT_EQ(u->selectionAnchor, -1);
    EXPECT_TRUE(u->selectionChanged);
    EXPECT_EQ(u->panelFocus, 4);
}

TEST(Selection, SelectRange)
{
    auto u = std::make_unique<UIState>();
    // The order in which events are shown, not their index order. A range runs over positions in
    // this list: index 3 sits at position 2 and index 2 at position 4, so going from 3 to 2 takes
    // in index 1 as well.
    const std::vector<int> order = {4, 0, 3, 1, 2};
    u->SelectRange(3, order); // no anchor: alone
    EXPECT_EQ(u->selectedEvents, Sel({3}));
    EXPECT_EQ(u->selectionAnchor, 3);
    // Cleared so the next call shows that extending from a valid anchor leaves the flag alone.
    // Only the fallback to a single event, as in the call from anchor 9 below, sets it again.
    u->selectionChanged = false;
    u->SelectRange(2, order); // positions 2..4
    EXPECT_EQ(u->selectedEvents, Sel({3, 1, 2}));
    EXPECT_EQ(u->selectionAnchor, 3);
    EXPECT_FALSE(u->selectionChanged);
    u->SelectRange(4, order); // backwards, positions 0..2
    EXPECT_EQ(u->selectedEvents, Sel({4, 0, 3}));
    u->selectionAnchor = 9; // anchor not in the order
    u->SelectRange(0, order);
    EXPECT_EQ(u->selectedEvents, Sel({0}));
    EXPECT_EQ(u->selectionAnchor, 0);
    EXPECT_TRUE(u->selectionChanged);
    // Repeated indices: the last position counts.
    u->selectionAnchor = 1;
    // Index 1 stands at positions 0 and 3. Taking position 3, the range to index 2 at position 1
    // covers positions 1..3, which is 2, 5, 1; taking position 0 would give only 1 and 2.
    u->SelectRange(2, {1, 2, 5, 1});
    EXPECT_EQ(u->selectedEvents, Sel({2, 5, 1}));
}

TEST(Selection, ToggleSelect)
{
    auto u = std::make_unique<UIState>();
    u->selectedEvents = {1};
    u->selectionAnchor = 1;
    u->panelFocus = 2;
    u->ToggleSelect(4);
    EXPECT_EQ(u->selectedEvents, Sel({1, 4}));
    EXPECT_EQ(u->panelFocus, 0);
    // Toggling an event off still moves the anchor to it: 4 leaves the selection and is the anchor
    // afterwards.
    u->ToggleSelect(4);
    EXPECT_EQ(u->selectedEvents, Sel({1}));
    EXPECT_EQ(u->selectionAnchor, 4);
    u->ToggleSelect(1);
    u->panelFocus = 7;
    EXPECT_TRUE(u->selectedEvents.empty());
}

TEST(Selection, LinkedGroups)
{
    auto u = std::make_unique<UIState>();
    // Events 0, 2 and 4 share the folder "hits" at 5, 2 and 2 seconds, so picking any one of them
    // with the group linked selects all three.
    auto evs = EventsWithFolders({{"hits", 5.0f}, {"", 1.0f}, {"hits", 2.0f}, {"other", 0.0f}, {"hits", 2.0f}});
    u->linkedGroups = {"hits"};
    u->SelectOnlyWithGroup(4, evs, false);
    EXPECT_EQ(u->selectedEvents, Sel({0, 2, 4}));
    EXPECT_EQ(u->selectionAnchor, 2); // earliest time, first by index on ties

    // With the last argument true the link is passed over, and the event picked becomes both the
    // whole selection and the anchor.
    u->SelectOnlyWithGroup(4, evs, true);
    EXPECT_EQ(u->selectedEvents, Sel({4}));
    EXPECT_EQ(u->selectionAnchor, 4);

    u->SelectOnlyWithGroup(3, evs, false); // not linked
    EXPECT_EQ(u->selectedEvents, Sel({3}));
    EXPECT_EQ(u->selectionAnchor, 3);

    u->linkedGroups.insert(""); // an empty group name never links
    u->SelectOnlyWithGroup(1, evs, false);
    EXPECT_EQ(u->selectedEvents, Sel({1}));
    EXPECT_FALSE(u->IsGroupLinked(""));
    EXPECT_FALSE(u->IsGroupLinked(nullptr));

    u->selectionChanged = false;
    u->SelectOnlyWithGroup(-1, evs, false);
    EXPECT_TRUE(u->selectedEvents.empty());
    EXPECT_EQ(u->selectionAnchor, -1);
    EXPECT_TRUE(u->selectionChanged);

    // Event 0 brings in 2 and 4 through "hits", and 3 adds nothing because "other" is not linked.
    // 42 lies past the five events: it is not looked up, yet it stays in the set.
    u->selectedEvents = {0, 3, 42}; // an invalid index is ignored
    u->ExpandSelectionToGroups(evs);
    EXPECT_EQ(u->selectedEvents, Sel({0, 2, 3, 4, 42}));
}

TEST(Zoom, Table)
{
    // One row is a view (start, span), a zoom call and the view expected after it. The anchor
    // keeps its relative place: from start 10 and span 10, anchor 12 lies 0.2 along, so a factor
    // of 0.5 gives span 5 and start 12 - 0.2 * 5 = 11. The limits come on top: focus on 20..40
    // leaves one second at each side, so the span stops at 22 and the start at 19.
    struct Case {
        const char* what;
        float start, span, factor, anchor, length;
        bool focus;
        float in, out;
        float wantStart, wantSpan;
    };
    // A NaN factor must not reach the view. The row expects the shortest span, 0.5 s, with the
    // anchor still a third of the way along: 10 - 0.5 / 3 = 9.8333.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"zoom in stops at 0.5 s", 0, 30, 0.001f, 15, 30, false, 0, 0, 14.75f, 0.5f},
        {"zoom out stops at the length", 0, 5, 10, 2, 10, false, 0, 0, 0, 10},
        {"anchor keeps its place", 10, 10, 0.5f, 12, 100, false, 0, 0, 11, 5},
        {"NaN factor", 0, 30, nan, 10, 60, false, 0, 0, 9.833333f, 0.5f},
        {"no span yet: anchor centred", 0, 0, 2, 10, 60, false, 0, 0, 9.75f, 0.5f},
        {"short timeline", 0, 30, 1, 0, 0.2f, false, 0, 0, 0, 0.5f},
        {"focus bounds the span", 0, 30, 4, 0, 100, true, 20, 40, 19, 22},
        {"focus bounds the start", 50, 10, 1, 55, 100, true, 20, 40, 31, 10},
    };
    // Draw mode framed on 10..20 s: zooming out stops at 11 s, the start stays
    // by the selection; a selection of 0.5 s or less bounds nothing.
    struct DrawCase {
        const char* what;
        float start, span, factor, in, out;
        bool saved;
        float wantStart, wantSpan;
    };
    // The range 10..20 allows the view 9.5..20.5. A view of 2 s starting at 30 is therefore pulled
    // back to 20.5 - 2 = 18.5, while one starting at 12 already fits. Without the bound, 11 s
    // times 1.4 is 15.4 s around the middle 15, which starts at 7.3.
    const DrawCase drawCases[] = {
        {"draw mode bounds zoom out", 9.5f, 11, 1.4f, 10, 20, true, 9.5f, 11},
        {"draw mode keeps the start near", 12, 2, 1, 10, 20, true, 12, 2},
        {"draw mode keeps the start near (after)", 30, 2, 1, 10, 20, true, 18.5f, 2},
        {"without a saved view no bound", 9.5f, 11, 1.4f, 10, 20, false, 7.3f, 15.4f},
        {"short selection no bound", 9.5f, 11, 1.4f, 10, 10.4f, true, 7.3f, 15.4f},
    };
    for (const DrawCase& c : drawCases) {
        auto u = std::make_unique<UIState>();
        u->viewStart = c.start;
        u->viewSpan = c.span;
        u->drawMode = true;
        u->drawModeViewSaved = c.saved;
        u->drawModeRange[0] = c.in;
        u->drawModeRange[1] = c.out;
        // The anchor is the middle of the view, so a plain zoom grows equally to both sides and
        // any other start comes from a bound.
        u->ZoomTimeline(c.factor, c.start + 0.5f * c.span, 100.0f);
        EXPECT_NEAR(u->viewSpan, c.wantSpan, 1e-4) << c.what;
        EXPECT_NEAR(u->viewStart, c.wantStart, 1e-4) << c.what;
    }
    for (const Case& c : cases) {
        auto u = std::make_unique<UIState>();
        u->viewStart = c.start;
        u->viewSpan = c.span;
        // Both flags follow the one column, so in the rows without focus the zeros in `in` and
        // `out` bound nothing.
        u->focusRange.active = c.focus;
        u->focusRange.limitZoom = c.focus;
        u->focusRange.in = c.in;
        u->focusRange.out = c.out;
        u->ZoomTimeline(c.factor, c.anchor, c.length);
        EXPECT_NEAR(u->viewSpan, c.wantSpan, 1e-4) << c.what;
        EXPECT_NEAR(u->viewStart, c.wantStart, 1e-4) << c.what;
    }
}

TEST(FillRepickMemo, MoveEmptiesTheSource)
{
    UIState::FillRepickMemo a;
    a.eventIdx = 3;
    a.filepath = "/x.wav";
    a.chunkIdx = 2;
    a.triedStarts = {1, 2, 3};
    UIState::FillRepickMemo b;
    // The standard leaves a moved-from string or set in an unspecified state. The memo promises
    // more: its source is empty afterwards, so stale tried starts cannot be read from it.
    b = std::move(a);
    EXPECT_EQ(b.eventIdx, 3);
    EXPECT_EQ(b.filepath, "/x.wav");
    EXPECT_EQ(b.triedStarts.size(), 3u);
    EXPECT_TRUE(a.filepath.empty());
    EXPECT_TRUE(a.triedStarts.empty());
    UIState::FillRepickMemo c(std::move(b));
    EXPECT_EQ(c.chunkIdx, 2);
    EXPECT_TRUE(b.triedStarts.empty());
    // Moving a memo onto itself must keep its contents; emptying the source without checking for
    // this case would lose the three starts.
    c = std::move(c);
    EXPECT_EQ(c.triedStarts.size(), 3u);
}

TEST(EditGuard, RefusesWhileAJobOrExportRuns)
{
    // Emptied first, because the idle call must leave the status line untouched as well as return
    // false.
    ui.statusText.clear();
    EXPECT_FALSE(EditBlockedByWorker());
    EXPECT_TRUE(ui.statusText.empty());
    ui.exportRunning = true;
    EXPECT_TRUE(EditBlockedByWorker());
    EXPECT_EQ(ui.statusText, "Export in progress - edits wait until it finishes");
    EXPECT_EQ(ui.statusSeconds, 3.0f);
    // Cleared before the busy flag is set, so the second message can only come from the busy
    // state. No worker is running here; the flags alone decide.
    ui.exportRunning = false;
    ui.busyRunning = true;
    EXPECT_TRUE(EditBlockedByWorker());
    EXPECT_EQ(ui.statusText, "Busy - try again in a moment");
    ui.busyRunning = false;

    bool called = false;
    // Both flags are down by now, so a true result can only come from the hook.
    GetMainWindowHooks().editBlockedByWorker = [&]() { called = true; return true; };
    EXPECT_TRUE(EditBlockedByWorker());
    EXPECT_TRUE(called);
    // The hook holds a reference to the local `called`, so it has to be removed before the test
    // returns.
    GetMainWindowHooks().editBlockedByWorker = nullptr;
}

TEST(StatusLine, DoneAndAttention)
{
    StatusDone("Saved");
    EXPECT_EQ(ui.statusText, "Saved");
    EXPECT_EQ(ui.statusSeconds, 4.0f);
    ui.notes.clear();
    // The text is split at " - ": the part before it becomes the note's title, the part after it
    // the detail. attentionText keeps the whole line.
    StatusAttention("Could not prepare rain - no folder for it");
    EXPECT_EQ(ui.attentionText, "Could not prepare rain - no folder for it");
    ASSERT_EQ(ui.notes.size(), 1u);
    EXPECT_EQ(ui.notes[0].title, "Could not prepare rain");
    EXPECT_EQ(ui.notes[0].detail, "no folder for it");
    EXPECT_EQ(ui.notes[0].kind, NoteKind::Attention);
    StatusAttention("Could not prepare rain - no folder for it");
    EXPECT_EQ(ui.notes.size(), 1u); // same key replaces
    // Forty different titles, so no note replaces another and the list has to drop some to stay at
    // kMaxNotes. New notes go to the front, which is why "note 39" is first at the end.
    for (int i = 0; i < 40; i++)
        PostNote("note " + std::to_string(i), NoteKind::Information);
    EXPECT_EQ((int)ui.notes.size(), UIState::kMaxNotes);
    EXPECT_EQ(ui.notes[0].title, "note 39");
}

TEST(BusyWork, RunsOneJobAndItsCompletion)
{
    // Holds the job in its loop until the checks on the running state are done. The loop also ends
    // on busyCancel, so stopping the job cannot hang.
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    StartBusyWork("Building a rather long label that goes on and on and on past sixty-three characters",
                  [&]() {
                      while (!release.load() && !ui.busyCancel.load()) std::this_thread::yield();
                      runs++;
                  },
                  true, 1.0f);
    ASSERT_TRUE(ui.busyRunning.load());
    // The label is cut to 63 characters plus the terminator rather than written past its buffer.
    EXPECT_EQ(strlen(ui.busyLabel), 63u);
    int completions = 0;
    ui.busyCompletion = [&]() { completions++; };

    // Adds 100 instead of 1, so if this job ran after all, the count below would show it.
    StartBusyWork("second", [&]() { runs += 100; }, false, 1.0f); // refused while one runs
    release = true;
    while (!ui.busyFinished.load()) std::this_thread::yield();
    ui.PollBusyWork();
    EXPECT_FALSE(ui.busyRunning.load());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(completions, 1);
    // The completion belongs to one job: a further poll with nothing running must not call it
    // again.
    ui.PollBusyWork();
    EXPECT_EQ(completions, 1);

    ui.traceRunning = true; // a trace analysis blocks it too
    StartBusyWork("third", [&]() { runs++; }, false, 1.0f);
    EXPECT_FALSE(ui.busyRunning.load());
    ui.traceRunning = false;
}

TEST(BusyWork, FailureIsReportedAndStopJoins)
{
    // Capturing starts before the job, since the failure message goes to stdout. The exception
    // must be caught on the worker: one that leaves a thread's function ends the whole program.
    testing::internal::CaptureStdout();
    StartBusyWork("fails", []() { throw std::runtime_error("disk gone"); }, false, 1.0f);
    while (!ui.busyFinished.load()) std::this_thread::yield();
    ui.PollBusyWork();
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Busy] worker failed: disk gone\n");

    // This job ends only when busyCancel is set, so StopBusyWork has to request the cancel before
    // it joins; joining first would wait forever.
    StartBusyWork("endless", []() { while (!ui.busyCancel.load()) std::this_thread::yield(); }, true, 1.0f);
    ui.StopBusyWork(); // the clean-exit step
    EXPECT_FALSE(ui.busyRunning.load());
    EXPECT_FALSE(ui.busyWorker.Joinable());
}

} // namespace
