/*
 * Exercises the event context menu from its pure parts up to its edits under a running reader
 * thread. The model tests turn a hand-made snapshot of the selection into rows, and the plan tests
 * check indices and strings, both without a session. The command tests share one eight-event
 * session in the globals eng and ui, and replace the menu's outside calls with lambdas that count
 * or fake them, so a test reads back both the edited events and the requests made. Because those
 * globals outlive each test, setup and teardown reset them, and tests address events by their
 * fixed index.
 */
#include "ui/events/EventContextMenu.h"
#include "ui/events/EventMenuModel.h"

#include "documents/presets/RenderManifest.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/InspectorServices.h"
#include "model/UIState.h"
#include "model/Undo.h"

#include "tests/support/ImGuiHarness.h"
#include "tests/support/StandInAudio.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestSession.h"
#include "tests/support/WavFixture.h"

#include "ui/picture/TraceSound.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using EventMenu::Item;
using EventMenu::Popup;
using EventMenu::SelectedEvent;
using EventMenu::Snapshot;

// [SECTION] the model

SelectedEvent Sel(ShapeType shape)
{
    SelectedEvent e;
    e.shape = shape;
    return e;
}

// The selection is taken by value and moved in, so a caller can pass a braced list. The other
// fields keep their defaults, and a test that needs a busy, exporting or unbuilt state changes the
// returned snapshot.
Snapshot Built(std::vector<SelectedEvent> selected, Popup popup = Popup::Timeline)
{
    Snapshot s;
    s.popup = popup;
    s.built = true;
    s.selected = std::move(selected);
    return s;
}

TEST(EventMenuModel, MarkOKLabelAndFitToCutFollowTheConformFlags)
{
    // Value 2 has bit 1 set and bit 0 clear, while the value 1 below is bit 0 alone. Mark OK
    // therefore answers to either bit, but Fit to Cut appears once an event with bit 0 joins the
    // selection.
    SelectedEvent flagged = Sel(ShapeType::Spot);
    flagged.conformFlags = 2;
    SelectedEvent moved = Sel(ShapeType::Spot);
    moved.conformFlags = 1;

    EventMenu::Model m = EventMenu::BuildModel(Built({flagged, Sel(ShapeType::Spot)}));
    EXPECT_TRUE(m[Item::MarkOK].shown);
    EXPECT_EQ(m[Item::MarkOK].label, "Mark OK");
    EXPECT_FALSE(m[Item::FitToCut].shown); // bit 0 only

    // With both events flagged the label gains "(all selected)"; above, with one flagged of two,
    // it stayed plain.
    m = EventMenu::BuildModel(Built({flagged, moved}));
    EXPECT_EQ(m[Item::MarkOK].label, "Mark OK (all selected)");
    EXPECT_TRUE(m[Item::FitToCut].shown);

    m = EventMenu::BuildModel(Built({Sel(ShapeType::Spot)}));
    EXPECT_FALSE(m[Item::MarkOK].shown);
}

TEST(EventMenuModel, ShownAndEnabledRows)
{
    // One event is both locked and a hero, so the same snapshot serves the Unlock and the Clear
    // Hero cases. Paired with a plain Spot it gives the mixed cases, where the label offers to set
    // the state, not to clear it.
    SelectedEvent locked = Sel(ShapeType::Spot);
    locked.locked = true;
    locked.hero = true;
    SelectedEvent clipFile = Sel(ShapeType::Clip);
    clipFile.hasFile = true;
    // Copied after hasFile was set, so this Clip has a file as well as a manifest and a source
    // list. The unbounce cases then differ from clipFile in those two flags alone.
    SelectedEvent clipManifest = clipFile;
    clipManifest.hasManifest = true;
    clipManifest.hasBounceSource = true;
    SelectedEvent inFolder = Sel(ShapeType::Fill);
    inFolder.hasFolder = true;

    struct Case {
        const char* what;
        Snapshot snap;
        Item item;
        bool shown, enabled;
        const char* label; // nullptr: not checked
    };
    // The chunk numbers end up in the row's label: number 2 and count 5 read "(2 of 5)". The
    // copies below each change one field, so a different result can be put down to that field.
    Snapshot fill = Built({Sel(ShapeType::Fill)}, Popup::Waveform);
    fill.fillChunkOffered = true;
    fill.chunkNumber = 2;
    fill.chunkCount = 5;
    Snapshot fillLocked = fill;
    fillLocked.fillEventLocked = true;
    Snapshot fillFromList = fill;
    fillFromList.popup = Popup::List;
    // One of the two events has a folder, so Ungroup would be enabled when idle. Its disabled
    // result in the table is then due to the running job and not to a lack of folders.
    Snapshot busy = Built({Sel(ShapeType::Spot), inFolder});
    busy.busy = true;
    Snapshot exporting = Built({Sel(ShapeType::Spot), inFolder});
    exporting.exporting = true;
    Snapshot unbuilt = Built({Sel(ShapeType::Spot)});
    unbuilt.built = false;
    // A Clip can be rebuilt before the first build, unlike the Spot above, since rebuilding it
    // recaches its own file and asks for no build.
    Snapshot unbuiltClip = Built({clipFile});
    unbuiltClip.built = false;

    const Case cases[] = {
        {"re-pick from a layer", fill, Item::TryAnotherSection, true, true,
         "\xef\x81\xb4  Try another section here (2 of 5)"},
        {"re-pick on a locked event", fillLocked, Item::TryAnotherSection, true, false, nullptr},
        {"re-pick only from a layer", fillFromList, Item::TryAnotherSection, false, false, nullptr},
        {"re-pick needs the chunk", Built({Sel(ShapeType::Fill)}, Popup::Waveform), Item::TryAnotherSection, false,
         false, nullptr},
        {"all locked reads Unlock", Built({locked, locked}), Item::Lock, true, true, "\xef\x82\x9c  Unlock"},
        {"a mix reads Lock", Built({locked, Sel(ShapeType::Spot)}), Item::Lock, true, true, "\xef\x80\xa3  Lock"},
        {"all heroes read Clear Hero", Built({locked}), Item::Hero, true, true, "\xef\x98\xa1  Clear Hero"},
        {"a mix reads Hero", Built({locked, Sel(ShapeType::Spot)}), Item::Hero, true, true, "\xef\x98\xa1  Hero"},
        {"alloy absent for other shapes",
         Built({Sel(ShapeType::Fill), Sel(ShapeType::Scatter), Sel(ShapeType::Clip), Sel(ShapeType::Bed)}),
         Item::Alloy, false, false, nullptr},
        {"alloy for a Contour", Built({Sel(ShapeType::Contour), Sel(ShapeType::Bed)}), Item::Alloy, true, true,
         nullptr},
        {"alloy waits for a build", unbuilt, Item::Alloy, true, false, nullptr},
        {"rebuild waits for a build", unbuilt, Item::Rebuild, true, false, nullptr},
        {"a Clip rebuilds unbuilt", unbuiltClip, Item::Rebuild, true, true, nullptr},
        {"trace for one Clip with a file", Built({clipFile}), Item::TraceIntoNewEvent, true, true, nullptr},
        {"no trace for a Clip without file", Built({Sel(ShapeType::Clip)}), Item::TraceIntoNewEvent, false, false,
         nullptr},
        {"no trace for two", Built({clipFile, clipFile}), Item::TraceIntoNewEvent, false, false, nullptr},
        {"unbounce needs a manifest", Built({clipFile}), Item::UnbounceToSource, true, false, nullptr},
        {"unbounce with a manifest", Built({clipManifest}), Item::UnbounceToSource, true, true, nullptr},
        {"recipe needs a source list", Built({clipFile}), Item::UnbounceToRecipe, true, false, nullptr},
        {"recipe with a list", Built({clipManifest}), Item::UnbounceToRecipe, true, true, nullptr},
        {"unbounce only for one Clip", Built({clipManifest, Sel(ShapeType::Spot)}), Item::UnbounceToSource, false,
         false, nullptr},
        {"ungroup needs a folder", Built({Sel(ShapeType::Spot)}), Item::Ungroup, true, false, nullptr},
        {"ungroup with a folder", Built({inFolder}), Item::Ungroup, true, true, nullptr},
        {"bounce waits for a build", unbuilt, Item::BounceToClip, true, false, nullptr},
        // Edits wait for a running job, the ones the menu always offered too.
        {"busy: Lock", busy, Item::Lock, true, false, nullptr},
        {"busy: Hero", busy, Item::Hero, true, false, nullptr},
        {"busy: Group", busy, Item::Group, true, false, nullptr},
        {"busy: Ungroup", busy, Item::Ungroup, true, false, nullptr},
        {"busy: Delete", busy, Item::Delete, true, false, nullptr},
        {"busy: Variations", busy, Item::ExportVariations, true, false, nullptr},
        {"busy: Rebuild", busy, Item::Rebuild, true, false, nullptr},
        {"exporting: Delete", exporting, Item::Delete, true, false, nullptr},
        {"exporting: Lock", exporting, Item::Lock, true, false, nullptr},
        {"idle: Delete", Built({Sel(ShapeType::Spot)}), Item::Delete, true, true, nullptr},
    };
    // The checks are EXPECT, so one wrong row does not hide the rest, and the case's text names
    // the row that failed.
    for (const Case& c : cases) {
        const EventMenu::Model m = EventMenu::BuildModel(c.snap);
        EXPECT_EQ(m[c.item].shown, c.shown) << c.what;
        EXPECT_EQ(m[c.item].enabled, c.enabled) << c.what;
        if (c.label) {
            EXPECT_EQ(m[c.item].label, c.label) << c.what;
        }
    }
}

// A Fill cannot take alloy, so it has no say in the tick: a Spot with alloy beside a Fill is
// checked. A Contour can take it, so one without alloy clears the tick.
TEST(EventMenuModel, AlloyCheckedOnlyWhenEveryEligibleEventHasIt)
{
    SelectedEvent on = Sel(ShapeType::Spot);
    on.alloy = true;
    EXPECT_TRUE(EventMenu::BuildModel(Built({on, Sel(ShapeType::Fill)}))[Item::Alloy].checked);
    EXPECT_FALSE(EventMenu::BuildModel(Built({on, Sel(ShapeType::Contour)}))[Item::Alloy].checked);
}

TEST(EventMenuModel, ExportDisablesTheWholeMenu)
{
    SelectedEvent flagged = Sel(ShapeType::Spot);
    // The flag brings Mark OK and Fit to Cut into view, so the loop also covers rows that would be
    // hidden for a plain event.
    flagged.conformFlags = 1;
    Snapshot s = Built({flagged});
    s.exporting = true;
    const EventMenu::Model m = EventMenu::BuildModel(s);
    EXPECT_TRUE(m.wholeMenuDisabled);
    for (const EventMenu::Row& r : m.rows)
        EXPECT_FALSE(r.enabled) << r.label;
}

// [SECTION] plans

TEST(EventMenuPlans, RebuildKinds)
{
    // The build kinds seen here are 3 for one event that is not a Clip, 4 for a list of them and 0
    // when the selection holds Clips alone. Clips are split off into their own list in each case,
    // because they are recached and not built.
    std::vector<SyncEvent> ev(4);
    ev[0].shape = ShapeType::Spot;
    ev[1].shape = ShapeType::Scatter;
    ev[2].shape = ShapeType::Clip;
    ev[3].shape = ShapeType::Clip;
    EXPECT_EQ(EventMenu::PlanRebuild(ev, {0}).buildKind, 3);
    const EventMenu::RebuildPlan two = EventMenu::PlanRebuild(ev, {0, 1, 2});
    EXPECT_EQ(two.buildKind, 4);
    EXPECT_EQ(two.others, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(two.clips, (std::vector<int32_t>{2}));
    const EventMenu::RebuildPlan clips = EventMenu::PlanRebuild(ev, {2, 3});
    EXPECT_EQ(clips.buildKind, 0);
    EXPECT_EQ(clips.clips.size(), 2u);
}

// Highest first matters because each removal shifts the later events down by one: taking out 2
// before 5 would make 5 point at the old event 6. The second argument is the event count, so with
// 8 events -1 and 9 fall outside 0..7 and are dropped.
TEST(EventMenuPlans, DeleteOrderIsDescendingAndSkipsBadIndices)
{
    EXPECT_EQ(EventMenu::DeleteOrder({2, 5}, 8), (std::vector<int32_t>{5, 2}));
    EXPECT_EQ(EventMenu::DeleteOrder({-1, 3, 9}, 8), (std::vector<int32_t>{3}));
}

TEST(EventMenuPlans, VariationNames)
{
    // One byte over the longest name kept, which is 63 bytes, so the last letter is cut.
    const std::string long64(64, 'a');
    // 62 ASCII bytes then a two-byte character: a cut at 63 would split it.
    const std::string split = std::string(62, 'b') + "\xc3\xa9" + "z";
    // An empty base falls back to the shape's name in lower case. Characters that file names
    // cannot hold are removed and trailing spaces trimmed, so "a/b:c  " gives "abc". If nothing
    // usable is left, or just dots, the name becomes "variation". In the last case the cut backs
    // up to 62 bytes, which keeps the text valid UTF-8.
    struct Case {
        std::string base, shape, expect;
    } cases[] = {
        {"door slam", "Spot", "door slam"},
        {"", "Contour", "contour"},
        {"", "My Shape", "my shape"},
        {"/\\:*?\"<>|", "Spot", "variation"},
        {"a/b:c  ", "Spot", "abc"},
        {"..", "Spot", "variation"},
        {".", "Spot", "variation"},
        {long64, "Spot", std::string(63, 'a')},
        {split, "Spot", std::string(62, 'b')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EventMenu::VariationName(c.base, c.shape), c.expect) << c.base;
}

// The arguments are layout indices, source then target: 0 is mono, 1 stereo, 2 5.1 and 3 7.1.
// Going up is reported as upmixed and going down as folded. Equal layouts or a negative source
// give an empty note, and an index past the table reads "?" with no remark after it.
TEST(EventMenuPlans, LayoutNotes)
{
    EXPECT_EQ(EventMenu::LayoutNote(1, 2), "stereo \xe2\x86\x92 5.1 (upmixed by the spatialiser)");
    EXPECT_EQ(EventMenu::LayoutNote(3, 0), "7.1 \xe2\x86\x92 mono (folded)");
    EXPECT_EQ(EventMenu::LayoutNote(1, 1), "");
    EXPECT_EQ(EventMenu::LayoutNote(-1, 2), "");
    EXPECT_EQ(EventMenu::LayoutNote(9, 1), "? \xe2\x86\x92 stereo");
}

// The arguments are events, layers, missing sources and a layout note. Each count picks its own
// singular or plural. With nothing missing the text ends in ", locked"; otherwise the missing
// count takes that place, and a note follows as "delivered as".
TEST(EventMenuPlans, UnbounceMessages)
{
    EXPECT_EQ(EventMenu::UnbounceMessage(3, 1, 2, ""), "Restored 3 events / 1 layer - 2 sources not found");
    EXPECT_EQ(EventMenu::UnbounceMessage(1, 2, 0, ""), "Restored 1 event / 2 layers, locked");
    EXPECT_EQ(EventMenu::UnbounceMessage(1, 1, 1, "mono \xe2\x86\x92 stereo (upmixed by the spatialiser)"),
              "Restored 1 event / 1 layer - 1 source not found,  delivered as mono \xe2\x86\x92 stereo (upmixed by "
              "the spatialiser)");
}

// [SECTION] commands on an eight-event session

struct Counters {
    // How often each replaced service was called. A test may assign a fresh Counters halfway
    // through: the lambdas reach it through the fixture, so they go on counting into the new one.
    int recache = 0, validate = 0, reseek = 0, prefs = 0;
    std::vector<int> recached;
    // One entry for each delete request, holding its indices in the order they were asked for.
    std::vector<std::vector<int>> deletes;
};

// Gives each test a built session of eight events and services that record their calls. Services
// not set here stay empty, and a test that needs one installs it itself.
class EventMenuSession : public ::testing::Test {
protected:
    Counters c;

    void SetUp() override
    {
        ResetSessionForTest();
        // This memo is a global of its own, so it is emptied separately, or an entry from an
        // earlier test could still be found.
        g_clipManifestMemo.clear();
        EventMenu::GetServices() = {};
        auto& s = EventMenu::GetServices();
        s.recache = [this](int i) {
            c.recache++;
            c.recached.push_back(i);
        };
        s.validateCache = [this] { c.validate++; };
        s.reseek = [this] { c.reseek++; };
        s.savePrefs = [this] {
            c.prefs++;
            return true;
        };
        // Records the order and then really deletes, so a test can check both the request and the
        // events that remain.
        s.deleteEvents = [this](const std::vector<int>& order) {
            c.deletes.push_back(order);
            DeleteEventsAndSync(order);
        };
        // The positions matter because tests select by number: 3 is the Fill, 4 the Scatter and 5
        // the one Clip. The events are added two seconds apart, from 0 to 14.
        const ShapeType shapes[8] = {ShapeType::Spot,    ShapeType::Bloom, ShapeType::Contour, ShapeType::Fill,
                                     ShapeType::Scatter, ShapeType::Clip,  ShapeType::Bed,     ShapeType::Spot};
        EventsPushGuard guard;
        for (int i = 0; i < 8; i++)
            eng.AddEvent(2.0f * (float)i, shapes[i], 0.5f);
        // Set by hand, with no build run, so commands that wait for a build are open to the tests.
        eng.built = true;
        eng.totalDuration = 30.0f;
    }

    void TearDown() override
    {
        // The lambdas hold the fixture's address, and some hold references to a test's locals, so
        // they must be gone before anything else can call them.
        EventMenu::GetServices() = {};
        // A test that sets a job flag leaves it set. Cleared here, it cannot make the next test's
        // commands refuse.
        ui.busyRunning.store(false);
        ui.exportRunning.store(false);
        ResetSessionForTest();
    }

    // Selects exactly these events and makes the first one listed the anchor. The list must not be
    // empty, since its first element is read without a check. The selection itself is an ordered
    // set, so the order given here affects the anchor alone.
    void Select(std::initializer_list<int> events)
    {
        ui.selectedEvents.clear();
        for (int i : events)
            ui.selectedEvents.insert(i);
        ui.selectionAnchor = *events.begin();
    }
};

TEST_F(EventMenuSession, MarkOKClearsEverySelectedEventInOneStep)
{
    eng.events[1].conformFlags = 3;
    eng.events[1].conformSig = 99;
    eng.events[2].conformSig = 7; // not flagged, cleared all the same
    eng.events[4].conformFlags = 1;
    Select({1, 2});
    // Two events are changed but the undo stack may grow by one, so a single undo brings both
    // back.
    const size_t steps = g_undoStack.size();
    EventMenu::MarkOK();
    EXPECT_EQ(g_undoStack.size(), steps + 1);
    EXPECT_EQ(eng.events[1].conformFlags, 0);
    EXPECT_EQ(eng.events[1].conformSig, 0u);
    EXPECT_EQ(eng.events[2].conformSig, 0u);
    EXPECT_EQ(eng.events[4].conformFlags, 1); // not selected
}

TEST_F(EventMenuSession, LockAndHeroToggleTheWholeSelection)
{
    // A mixed selection is first brought to one state: with one of two locked, the first toggle
    // locks both and the second unlocks both. Hero follows the same rule from an all-off start.
    eng.events[0].locked = true;
    Select({0, 1});
    EventMenu::ToggleLock();
    EXPECT_TRUE(eng.events[0].locked && eng.events[1].locked);
    EventMenu::ToggleLock();
    EXPECT_FALSE(eng.events[0].locked || eng.events[1].locked);

    EventMenu::ToggleHero();
    EXPECT_TRUE(eng.events[0].hero && eng.events[1].hero);
    // Changing the heroes asks for a rearrange.
    EXPECT_EQ(ui.pendingBuild, BuildRequest::Rearrange);
    EventMenu::ToggleHero();
    EXPECT_FALSE(eng.events[0].hero || eng.events[1].hero);
}

TEST_F(EventMenuSession, RebuildAsksTheRightBuild)
{
    // A lock and a fixed seed are set beforehand so the test can see Rebuild clear both; either
    // one left in place would hold the event to its old result.
    eng.events[4].locked = true;
    eng.events[4].scatterSeed = 1234;
    Select({4});
    EventMenu::Rebuild();
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
    EXPECT_EQ(ui.pendingBuildEvent, 4);
    EXPECT_FALSE(eng.events[4].locked);
    EXPECT_EQ(eng.events[4].scatterSeed, 0u);
    EXPECT_EQ(c.recache, 0);

    ui.pendingBuild = BuildRequest::None;
    // A mixed selection is split: the Spot and the Fill go into the build request, while the Clip
    // at 5 is recached at once and stays out of the list.
    Select({0, 3, 5});
    EventMenu::Rebuild();
    EXPECT_EQ(ui.pendingBuild, BuildRequest::EventList);
    EXPECT_EQ(ui.pendingBuildEvents, (std::vector<int32_t>{0, 3}));
    EXPECT_EQ(c.recached, (std::vector<int>{5}));

    // Clips only: no build, each recached at once, the cache checked and the
    // mixer moved to the playhead.
    ui.pendingBuild = BuildRequest::None;
    c = Counters();
    Select({5});
    EventMenu::Rebuild();
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
    EXPECT_EQ(c.recached, (std::vector<int>{5}));
    EXPECT_EQ(c.validate, 1);
    EXPECT_EQ(c.reseek, 1);
}

TEST_F(EventMenuSession, DeleteGoesHighestFirstAndClampsTheAnchor)
{
    // Taken before the delete, because the indices move: with 2 and 5 gone, old event 3 sits at 2,
    // one removal below it, and old event 6 at 4, two below it.
    const float t3 = eng.events[3].time, t6 = eng.events[6].time;
    Select({2, 5});
    ui.selectionAnchor = 5;
    EventMenu::DeleteSelected();
    ASSERT_EQ(c.deletes.size(), 1u);
    EXPECT_EQ(c.deletes[0], (std::vector<int>{5, 2}));
    ASSERT_EQ(eng.events.size(), 6u);
    EXPECT_FLOAT_EQ(eng.events[2].time, t3);
    EXPECT_FLOAT_EQ(eng.events[4].time, t6);
    EXPECT_LT(ui.selectionAnchor, 6);
    EXPECT_EQ(c.validate, 1);
    EXPECT_EQ(c.reseek, 1);

    // Emptying the session leaves no valid index for the anchor, so it has to become -1 and not
    // stay at 5 or stop at 0.
    Select({0, 1, 2, 3, 4, 5});
    ui.selectionAnchor = 5;
    EventMenu::DeleteSelected();
    EXPECT_TRUE(eng.events.empty());
    EXPECT_EQ(ui.selectionAnchor, -1);
}

TEST_F(EventMenuSession, TraceIntoNewEventPlacesTheContourAndMutesTheClip)
{
    SyncEvent& clip = eng.events[5];
    snprintf(clip.pinnedFile, sizeof(clip.pinnedFile), "/sounds/hit.wav");
    snprintf(clip.folder, sizeof(clip.folder), "Doors");
    clip.time = 10.0f;
    clip.syncOffset = 0.5f;
    clip.clipSourceOffset = -1.0f; // never before the file's start
    clip.clipSourceDuration = 3.0f;
    Select({5});
    // Starting at -1 makes a service that was never called show up as a failed comparison.
    float tracedStart = -1, tracedLength = -1, placedAt = -1, placedStart = -1;
    std::string label;
    auto& s = EventMenu::GetServices();
    // The fake captures locals by reference, and its work may finish after the command has
    // returned. They are therefore read after the join below.
    s.traceFile = [&](const std::string&, float start, float length) {
        tracedStart = start;
        tracedLength = length;
        AudioTrace::Result r;
        r.valid = true;
        r.start = 0.25f;
        return r;
    };
    s.traceIntoContour = [&](const AudioTrace::Result& r, float time, bool, const char* name) {
        placedStart = r.start; // the menu's own trace, not a second one
        placedAt = time;
        label = name;
        // Events 0 to 7 exist, so 8 is the index a new Contour would get. Nothing is added here.
        return 8;
    };
    const int32_t gen = eng.resultsGen;
    EXPECT_TRUE(EventMenu::TraceIntoNewEvent());
    // The command returns once the trace has started. Joining waits for it to finish and landing
    // applies its result to the session, so both have to run, in this order, before anything is
    // checked.
    JoinTraceSoundForTests();
    LandTraceSound();
    // The offset of -1 is raised to 0, while the length of 3 is passed on unchanged.
    EXPECT_FLOAT_EQ(tracedStart, 0.0f);
    EXPECT_FLOAT_EQ(tracedLength, 3.0f);
    // The Clip's file begins at its time less its sync offset, 10 - 0.5 = 9.5, and the sound was
    // found 0.25 into it, which gives 9.75.
    EXPECT_FLOAT_EQ(placedAt, 10.0f - 0.5f + 0.25f);
    EXPECT_FLOAT_EQ(placedStart, 0.25f);
    EXPECT_EQ(label, "Doors");
    EXPECT_TRUE(eng.events[5].muted);
    EXPECT_GT(eng.resultsGen, gen);

    // Unmuted again so the last check means something: a trace that finds nothing must leave the
    // Clip audible. The command still returns true, because the trace was started and its outcome
    // is known only on landing.
    eng.events[5].muted = false;
    s.traceFile = [](const std::string&, float, float) { return AudioTrace::Result(); };
    EXPECT_TRUE(EventMenu::TraceIntoNewEvent());
    JoinTraceSoundForTests();
    LandTraceSound();
    EXPECT_EQ(ui.statusText, "Nothing to trace in this Clip");
    EXPECT_FLOAT_EQ(ui.statusSeconds, 4.0f);
    EXPECT_FALSE(eng.events[5].muted);
}

// The real placing, fed by the menu's one trace: the file is read once and the
// new Contour carries that trace's length, peak and level.
TEST_F(EventMenuSession, TraceIntoNewEventReadsTheClipOnce)
{
    SyncEvent& clip = eng.events[5];
    snprintf(clip.pinnedFile, sizeof(clip.pinnedFile), "/sounds/hit.wav");
    snprintf(clip.folder, sizeof(clip.folder), "Doors");
    clip.time = 10.0f;
    clip.syncOffset = 0.5f;
    clip.clipSourceOffset = 0.0f;
    clip.clipSourceDuration = 3.0f;
    Select({5});
    int traces = 0;
    // traceIntoContour is left empty this time, so the Contour is made by the real code and a
    // second read of the file would raise the count.
    EventMenu::GetServices().traceFile = [&](const std::string&, float, float) {
        traces++;
        AudioTrace::Result r;
        r.valid = true;
        r.start = 0.25f;
        r.length = 1.5f;
        r.peak = 0.2f;
        for (float& v : r.level)
            v = 0.5f;
        return r;
    };
    const size_t before = eng.events.size();
    ASSERT_TRUE(EventMenu::TraceIntoNewEvent());
    JoinTraceSoundForTests();
    LandTraceSound();
    EXPECT_EQ(traces, 1);
    ASSERT_EQ(eng.events.size(), before + 1);
    const SyncEvent& made = eng.events.View().back();
    EXPECT_EQ(made.shape, ShapeType::Contour);
    EXPECT_STREQ(made.folder, "Doors");
    EXPECT_FLOAT_EQ(made.duration, 1.5f);
    EXPECT_FLOAT_EQ(made.syncOffset, 0.2f);
    // An event's time is its sync point, not its start. The start is 10 - 0.5 + 0.25 = 9.75, and
    // the traced peak at 0.2 becomes the sync offset, so the time is 9.95.
    EXPECT_FLOAT_EQ(made.time, 10.0f - 0.5f + 0.25f + 0.2f); // its start at the traced start
    EXPECT_FLOAT_EQ(made.intensity[kCurvePoints / 2], 0.5f);
    EXPECT_TRUE(eng.events[5].muted);
}

TEST_F(EventMenuSession, GroupNamesOpensTheFieldAndUngroupEmpties)
{
    // Event 7 takes the plain name, which pushes the new group to "Group 2". That name is also
    // marked collapsed from before, and must be opened again or the new group would start out
    // folded.
    snprintf(eng.events[7].folder, sizeof(eng.events[7].folder), "Group");
    ui.collapsedGroups.insert("Group 2");
    Select({0, 1});
    EventMenu::Group();
    EXPECT_STREQ(eng.events[0].folder, "Group 2"); // "Group" is taken
    EXPECT_STREQ(eng.events[1].folder, "Group 2");
    EXPECT_EQ(ui.collapsedGroups.count("Group 2"), 0u);
    EXPECT_EQ(ui.renamingGroup, "Group 2");
    EXPECT_STREQ(ui.groupRenameBuffer, "Group 2");
    EXPECT_TRUE(ui.groupRenameFocus);
    EXPECT_TRUE(ui.folderEditOpen);

    // Ungroup works on the selection, so event 7 keeps its folder.
    EventMenu::Ungroup();
    EXPECT_STREQ(eng.events[0].folder, "");
    EXPECT_STREQ(eng.events[1].folder, "");
    EXPECT_STREQ(eng.events[7].folder, "Group");
}

TEST_F(EventMenuSession, VariationSettingsCycleAndSave)
{
    // The count is held within 1..999: a step past either end leaves it where it was.
    ui.varCount = 999;
    EventMenu::StepVarCount(1);
    EXPECT_EQ(ui.varCount, 999);
    ui.varCount = 1;
    EventMenu::StepVarCount(-1);
    EXPECT_EQ(ui.varCount, 1);
    EventMenu::StepVarCount(1);
    EXPECT_EQ(ui.varCount, 2);

    // A rate outside the cycle is labelled 48 kHz, and the first step moves it to that same 48000.
    // From there the cycle runs to 96000 and then round to 44100.
    ui.varSampleRate = 22050;
    EXPECT_STREQ(EventMenu::VarSampleRateLabel(ui.varSampleRate), "48 kHz");
    EventMenu::CycleVarSampleRate();
    EXPECT_EQ(ui.varSampleRate, 48000);
    EventMenu::CycleVarSampleRate();
    EXPECT_EQ(ui.varSampleRate, 96000);
    EventMenu::CycleVarSampleRate();
    EXPECT_EQ(ui.varSampleRate, 44100);

    std::vector<std::string> seen;
    // Six steps from mono visit each layout once and come back to 1. A channel count that is not
    // in the cycle, such as 3 below, is labelled Stereo.
    ui.varChannels = 1;
    for (int k = 0; k < 6; k++) {
        seen.push_back(EventMenu::VarChannelsLabel(ui.varChannels));
        EventMenu::CycleVarChannels();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Mono", "Stereo", "5.1", "7.1", "7.1.4", "AmbiX"}));
    EXPECT_EQ(ui.varChannels, 1);
    EXPECT_STREQ(EventMenu::VarChannelsLabel(3), "Stereo");

    ui.varBitDepth = 24;
    EventMenu::CycleVarBitDepth();
    EXPECT_EQ(ui.varBitDepth, 16);
    // Each call saves once: three count steps, three rates, six layouts and one bit depth make 13.
    // The two count steps that changed nothing are included.
    EXPECT_EQ(c.prefs, 3 + 3 + 6 + 1);
}

TEST_F(EventMenuSession, VariationsRequestTakesACleanName)
{
    std::vector<std::string> asked;
    EventMenu::GetServices().requestVariations = [&](const char* name) {
        asked.push_back(name);
        return true;
    };
    Select({2});
    EXPECT_FALSE(EventMenu::DefaultVariationName().empty());
    EXPECT_TRUE(EventMenu::StartVariations("door"));
    EXPECT_TRUE(EventMenu::StartVariations(".."));
    // An empty name is refused before the service is reached, so just two requests are recorded.
    // The ".." above is accepted, but arrives cleaned as "variation".
    EXPECT_FALSE(EventMenu::StartVariations(""));
    EXPECT_EQ(asked, (std::vector<std::string>{"door", "variation"}));
}

// The drawn menu: its rows follow the model, and choosing Delete returns true
// so the caller stops using indices that frame.
TEST_F(EventMenuSession, DrawnMenuDeletesAndReturnsTrue)
{
    Select({1, 6});
    ImGuiHarness h;
    bool removed = false;
    // Runs inside each harness frame. The popup is opened when it is not already up, and the
    // result is or-ed in because the menu returns true just in the frame that deletes.
    auto body = [&] {
        if (!ImGui::IsPopupOpen("##tlEventCtx"))
            ImGui::OpenPopup("##tlEventCtx");
        removed |= EventContextMenu("##tlEventCtx");
    };
    // ImGui works out the size of an auto-sized window from its first frame, so a second one is
    // drawn before the row positions are used.
    h.Frame(body);
    h.Frame(body);
    const EventMenu::DrawnFrame& f = EventMenu::g_eventMenuFrame;
    ASSERT_TRUE(f.drawn);
    // Each rectangle is left, top, right, bottom. A row that was not drawn keeps a right edge of
    // 0, which is how the hidden re-pick row is recognised below.
    const float* lock = f.rects[(size_t)Item::Lock];
    const float* del = f.rects[(size_t)Item::Delete];
    EXPECT_GT(lock[2], lock[0]);
    EXPECT_GT(del[1], lock[1]); // Delete is drawn last
    EXPECT_EQ(f.rects[(size_t)Item::TryAnotherSection][2], 0.0f); // not from the timeline's event
    EXPECT_FALSE(removed);
    // The middle of the row is clicked, so the test does not depend on the font or on padding.
    h.Click(0.5f * (del[0] + del[2]), 0.5f * (del[1] + del[3]), body);
    EXPECT_TRUE(removed);
    EXPECT_EQ(eng.events.size(), 6u);
    ASSERT_EQ(c.deletes.size(), 1u);
    EXPECT_EQ(c.deletes[0], (std::vector<int>{6, 1}));
}

// [SECTION] unbounce

class EventMenuUnbounce : public EventMenuSession {
protected:
    std::string dir;
    // The path of a sound that really exists on disk; the tests name other paths in the same
    // folder that are never written.
    std::string present;

    void SetUp() override
    {
        EventMenuSession::SetUp();
        // Each test process its own folder: ctest runs this fixture's tests side by side.
        dir = TestEnv::MakeScratchDir("event-menu-unbounce");
        present = WavFixture::WriteFloat(dir + "/present.wav", 1, 48000, 0.5, WavFixture::Sine(440, 48000));
        SyncEvent& clip = eng.events[5];
        // No file is written under this name, so a manifest can come only from a test's own
        // readManifest. The time of 20 is what restored events are placed against.
        snprintf(clip.pinnedFile, sizeof(clip.pinnedFile), "%s/bounce.wav", dir.c_str());
        clip.time = 20.0f;
        Select({5});
    }

    void TearDown() override
    {
        EventMenuSession::TearDown();
        // With an error code the removal does not throw, so a file that cannot be deleted does not
        // fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

ResultBlock Layer(int ev, const std::string& path, float start, float dur)
{
    ResultBlock r;
    r.eventIdx = ev;
    r.filepath = path;
    r.startTime = start;
    r.duration = dur;
    return r;
}

TEST_F(EventMenuUnbounce, SourceRestoresEventsLayersAndMissingRows)
{
    const std::string gone = dir + "/gone.wav", goneMid = dir + "/gone-mid.wav";
    RenderManifest manifest;
    // Layer times are absolute in the session that was bounced, so they are rebased by t0: a start
    // of 11 becomes 20 + (11 - 10) = 21. Event times already count from the bounce's start and are
    // just added to 20.
    manifest.t0 = 10.0;
    manifest.events.resize(3);
    manifest.events[0].shape = ShapeType::Spot;
    manifest.events[0].time = 0.0f;
    manifest.events[0].duration = 1.0f;
    manifest.events[1].shape = ShapeType::Fill;
    manifest.events[1].time = 1.0f;
    manifest.events[1].duration = 2.0f;
    manifest.events[2].shape = ShapeType::Spot;
    manifest.events[2].alloy = true;
    manifest.events[2].time = 2.0f;
    manifest.events[2].duration = 1.0f;
    // The layer's own file is present, but two of its alloy sources are not, and that is enough to
    // count the whole layer as missing. Its two formats, 1 and 2, produce the "stereo to 5.1" part
    // of the status.
    ResultBlock alloy = Layer(2, present, 12.0f, 1.0f);
    alloy.procMode = ProcMode::Alloy;
    alloy.alloySources.Edit().mid.filepath = goneMid;
    alloy.alloySources.Edit().env.filepath = gone; // a second layer lacking the same file
    alloy.srcFmt = 1;
    alloy.fmt = 2;
    // Four layers go in and three come out, since index 7 is beyond the manifest's three events.
    manifest.results = {Layer(0, present, 10.0f, 1.0f), Layer(1, gone, 11.0f, 2.5f), alloy,
                        Layer(7, present, 10.0f, 1.0f)}; // names no restored event
    auto& s = EventMenu::GetServices();
    s.readManifest = [&](const std::string&, RenderManifest& out) {
        out = manifest;
        return true;
    };

    // Set shorter than the restored material so the timeline has to grow. The Fill's layer ends at
    // 21 + 2.5 = 23.5, later than the alloy layer at 23, and one second is added after it, giving
    // 24.5.
    eng.totalDuration = 21.0f;
    EXPECT_TRUE(EventMenu::UnbounceToSource());
    // The bounced Clip is replaced, not kept: 8 - 1 + 3 = 10. The seven others close up to 0..6
    // and the restored events take 7..9.
    ASSERT_EQ(eng.events.size(), 10u);
    const float times[3] = {20.0f, 21.0f, 22.0f};
    for (int k = 0; k < 3; k++) {
        const SyncEvent& ev = eng.events[(size_t)(7 + k)];
        EXPECT_FLOAT_EQ(ev.time, times[k]);
        EXPECT_TRUE(ev.locked);
    }
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{7, 8, 9}));
    EXPECT_EQ(ui.selectionAnchor, 7);

    ASSERT_EQ(eng.results.size(), 3u);
    int muted = 0;
    std::set<int32_t> uids;
    for (const ResultBlock& r : eng.results.View()) {
        uids.insert(r.uid);
        for (const ResultBlock& m : manifest.results)
            EXPECT_NE(r.uid, m.uid); // restored layers never share a uid with what they came from
        // Layer owners are renumbered with the events, so the manifest's 0..2 become 7..9.
        EXPECT_GE(r.eventIdx, 7);
        EXPECT_EQ(r.muted, r.sourceMissing);
        muted += r.muted ? 1 : 0;
        if (r.eventIdx == 8) {
            EXPECT_FLOAT_EQ(r.startTime, 21.0f);
        }
    }
    EXPECT_EQ(muted, 2);
    EXPECT_EQ(uids.size(), 3u);
    // Rows are kept per missing path, not per layer. The Fill and the alloy event both lack
    // gone.wav, so its row counts two events, while the other path counts one.
    ASSERT_EQ(ui.missingSourceRows.size(), 2u);
    for (const UIState::MissingSourceRow& row : ui.missingSourceRows)
        EXPECT_EQ(row.eventCount, row.lastPath == gone ? 2 : 1) << row.lastPath;

    // The layer count covers the one whose sources were all found, and the missing count is of
    // distinct paths, so three layers read as 1 layer and 2 sources.
    EXPECT_EQ(ui.statusText, "Restored 3 events / 1 layer - 2 sources not found,  delivered as stereo \xe2\x86\x92 "
                             "5.1 (upmixed by the spatialiser)");
    EXPECT_EQ(ui.attentionText, ui.statusText);
    EXPECT_FLOAT_EQ(ui.statusSeconds, 6.0f);
    EXPECT_FLOAT_EQ(eng.totalDuration, 21.0f + 2.5f + 1.0f); // the Fill layer ends last
    EXPECT_TRUE(eng.built);
    EXPECT_TRUE(ui.pendingCacheRebuild.load());
    EXPECT_EQ(c.recached, (std::vector<int>{7, 8, 9}));
}

TEST_F(EventMenuUnbounce, SourceWithEverythingPresentSaysLocked)
{
    RenderManifest manifest;
    manifest.t0 = 0.0;
    manifest.events.resize(1);
    manifest.results = {Layer(0, present, 0.0f, 0.5f)};
    EventMenu::GetServices().readManifest = [&](const std::string&, RenderManifest& out) {
        out = manifest;
        return true;
    };
    EXPECT_TRUE(EventMenu::UnbounceToSource());
    EXPECT_EQ(ui.statusText, "Restored 1 event / 1 layer, locked");
    EXPECT_TRUE(ui.missingSourceRows.empty());
}

TEST_F(EventMenuUnbounce, SourceWithoutManifestChangesNothing)
{
    // A refused unbounce must not leave an empty undo step behind, so the stack is compared as
    // well as the events.
    const size_t steps = g_undoStack.size();
    EXPECT_FALSE(EventMenu::UnbounceToSource()); // no file, no ledger record
    EXPECT_EQ(eng.events.size(), 8u);
    EXPECT_EQ(g_undoStack.size(), steps);
}

TEST_F(EventMenuUnbounce, RecipeRestoresAndAsksForCasting)
{
    SyncEvent bed, clip, spot;
    bed.shape = ShapeType::Bed;
    bed.time = 0.0f;
    clip.shape = ShapeType::Clip;
    clip.time = 1.0f;
    snprintf(clip.pinnedFile, sizeof(clip.pinnedFile), "%s", present.c_str());
    spot.shape = ShapeType::Spot;
    spot.time = 2.0f;
    // The Spot lands at 20 + 2 = 22 and runs for 15 seconds from its start, which is past the
    // session's 30. The final check subtracts the sync offset, because the time marks the sync
    // point.
    spot.duration = 15.0f; // ends past the timeline
    eng.events[5].bounceSource = {bed, clip, spot};

    EXPECT_TRUE(EventMenu::UnbounceToRecipe());
    ASSERT_EQ(eng.events.size(), 10u);
    EXPECT_EQ(eng.events[7].shape, ShapeType::Bed);
    EXPECT_FLOAT_EQ(eng.events[8].time, 21.0f);
    // Each restored shape takes its own route: the Clip is recached from its file, the Spot is
    // sent for casting, and the Bed is in neither list.
    EXPECT_EQ(c.recached, (std::vector<int>{8}));
    EXPECT_EQ(ui.pendingBuild, BuildRequest::EventList);
    EXPECT_EQ(ui.pendingBuildEvents, (std::vector<int32_t>{9}));
    EXPECT_GE(eng.totalDuration, 22.0f - eng.events[9].syncOffset + 15.0f);
    EXPECT_EQ(ui.selectedEvents, (std::set<int32_t>{7, 8, 9}));
    EXPECT_EQ(ui.selectionAnchor, 7);
}

TEST_F(EventMenuUnbounce, RecipeWithNothingToAttachDoesNothing)
{
    // The Clip has an empty bounceSource here, so there is nothing to restore and no undo step may
    // appear.
    const size_t steps = g_undoStack.size();
    EXPECT_FALSE(EventMenu::UnbounceToRecipe());
    EXPECT_EQ(eng.events.size(), 8u);
    EXPECT_EQ(g_undoStack.size(), steps);
}

TEST_F(EventMenuUnbounce, BothRefuseDuringAJob)
{
    // With a source list in place the recipe would have something to restore, so its refusal comes
    // from the running job.
    eng.events[5].bounceSource.resize(1);
    bool read = false;
    EventMenu::GetServices().readManifest = [&](const std::string&, RenderManifest&) {
        read = true;
        return false;
    };
    ui.busyRunning.store(true);
    EXPECT_FALSE(EventMenu::UnbounceToSource());
    EXPECT_EQ(ui.statusText, "Busy - try again in a moment");
    // Cleared so that the next check sees the message set by the second command and not the one
    // left by the first.
    ui.statusText.clear();
    EXPECT_FALSE(EventMenu::UnbounceToRecipe());
    EXPECT_EQ(ui.statusText, "Busy - try again in a moment");
    EXPECT_FALSE(read);
    EXPECT_EQ(eng.events.size(), 8u);
}

// Delete and both unbounces move and grow the events while the audio thread
// reads each block's curve through its pointer: no read may see a moved
// event (run under ThreadSanitizer and AddressSanitizer too).
TEST(EventMenuThreads, DeleteAndUnbounceWhileAudioReadsTheBlocks)
{
    // This test has no fixture, so it resets the session and the services itself, here and again
    // at the end.
    ResetSessionForTest();
    EventMenu::GetServices() = {};
    {
        // The inner scope ends the guard before the blocks are added and the reader starts.
        EventsPushGuard guard;
        for (int i = 0; i < 12; i++)
            eng.AddEvent((float)i, i % 3 == 0 ? ShapeType::Clip : ShapeType::Spot, 0.5f);
    }
    for (int i = 0; i < 12; i++) {
        ResultBlock r;
        r.eventIdx = i;
        r.startTime = (float)i;
        r.duration = 0.5f;
        eng.results.push_back(r);
    }
    eng.built = true;
    eng.totalDuration = 40.0f;
    CacheBlocksFollowingCurves();
    RenderManifest manifest;
    // Forty events make the list grow well past its first size: 12 - 3 = 9 after the delete, then
    // 9 - 1 + 40 = 48, and 48 - 1 + 40 = 87 after the recipe. Growth on that scale moves the
    // storage, which is the case under test.
    manifest.events.resize(40);
    for (int k = 0; k < 40; k++)
        manifest.events[(size_t)k].time = 0.1f * (float)k;
    EventMenu::GetServices().readManifest = [&](const std::string&, RenderManifest& out) {
        out = manifest;
        return true;
    };
    SyncEvent spot;
    spot.time = 0.5f;
    for (int k = 0; k < 40; k++)
        eng.events[3].bounceSource.push_back(spot);
    snprintf(eng.events[0].pinnedFile, sizeof(eng.events[0].pinnedFile), "/offline/bounce.wav");

    // Started once the events and blocks are complete. Waiting for a pass between the edits makes
    // sure the reader has gone over the blocks in each state, and not just at the end.
    StandInAudioThread audio;
    audio.WaitForPass();
    ui.selectedEvents = {1, 2, 5};
    EventMenu::DeleteSelected(); // events 0, 3, 4 ... remain; old 3 is now 1
    audio.WaitForPass();
    ui.selectedEvents = {0};
    EXPECT_TRUE(EventMenu::UnbounceToSource());
    audio.WaitForPass();
    // The Clip with the source list has moved with each edit, so it is looked up by its contents.
    // The read goes through View, because the other thread is still reading.
    for (int i = 0; i < (int)eng.events.size(); i++)
        if (!eng.events.View()[(size_t)i].bounceSource.empty())
            ui.selectedEvents = {i};
    EXPECT_TRUE(EventMenu::UnbounceToRecipe());
    audio.WaitForPass();
    // The reader is stopped before the counters are judged and the session is reset under it.
    audio.Stop();
    EXPECT_EQ(audio.bad.load(), 0);
    // Without this, zero bad reads could simply mean that the thread never ran.
    EXPECT_GT(audio.passes.load(), 0);
    // The lambda refers to the local manifest, so it is dropped before that goes out of scope.
    EventMenu::GetServices() = {};
    ResetSessionForTest();
}

} // namespace
