// The inspector's bottom row driven headless through DrawEventsTab: the bus
// table and menu, the level and variation fields, the layer and sound counts,
// the clip's pitch field and Reverse button, and the live writes into the
// cached blocks while an audio reader runs.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipWaveform.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/events/DragUndo.h"
#include "ui/window/MainLayout.h"
#include "ui/inspector/BottomRow.h"
#include "ui/inspector/EventsTab.h"
#include "ui/inspector/PanToggle.h"

#include "tests/ui/inspector/InspectorLayout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Nothing exists at this path, so a clip's file length can come only from the overview entry
// AddClip makes; erasing that entry makes the length unknown.
const char* const kClipPath = "/nonexistent/clip-for-bottom-row.wav";

// Clicks and drags aim at g_bottomRowFrame, which holds the geometry of the last drawn frame, so
// Draw has to run before Cell or a button's corners are read.
struct BottomRowTest : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 800)};
    UILayout layout;

    void SetUp() override
    {
        ResetSessionForTest();
        ResetInspectorDrags();
        ResetClipButtonMemo();
        // Ends a drag step that an earlier test may have left open, so the first drag here records
        // its own.
        DragUndoEnd();
        layout = InspectorTestLayout();
    }
    void TearDown() override
    {
        ResetInspectorDrags();
        DragUndoEnd();
        ResetClipButtonMemo();
        // The overview cache is global too; a leftover entry would give the clip a length in tests
        // that expect none.
        g_clipWaveforms.erase(kClipPath);
        // A test's hook captures its local variables by reference, and those are gone once the
        // test body has ended.
        GetMainWindowHooks().startBusyWork = nullptr;
        ResetSessionForTest();
    }
    void Draw()
    {
        h.Frame([&] { DrawEventsTab(ImGui::GetWindowDrawList(), layout); });
    }
    static int AddEvent(ShapeType shape, float time = 2.0f, float duration = 4.0f)
    {
        SyncEvent ev;
        ev.time = time;
        ev.duration = duration;
        ev.shape = shape;
        // Every sample of both curves gets the same middle value.
        ev.intensity.fill(0.5f);
        ev.weight.fill(0.5f);
        eng.events.push_back(ev);
        const int i = (int)eng.events.size() - 1;
        ui.selectedEvents = {i};
        ui.selectionAnchor = i;
        return i;
    }
    // A clip of a 10 s file (known through its overview).
    static int AddClip(float offset, float length, float sync, float time)
    {
        // The event lasts as long as its source part, which holds at a pitch rate of 1. A test
        // that changes the rate does so afterwards.
        const int i = AddEvent(ShapeType::Clip, time, length);
        SyncEvent& ev = eng.events[(size_t)i];
        // At most one byte less than the array is copied, so the last byte stays as the event had
        // it and has to be zero already.
        strncpy(ev.pinnedFile, kClipPath, sizeof(ev.pinnedFile) - 1);
        ev.clipSourceOffset = offset;
        ev.clipSourceDuration = length;
        ev.syncOffset = sync;
        // The two fades differ, so that a reverse, which exchanges them, can be seen.
        ev.clipFadeIn = 0.2f;
        ev.clipFadeOut = -1.0f;
        // Indexing creates the entry if it is missing; the length is all the tests need from it.
        g_clipWaveforms[kClipPath].seconds = 10.0f;
        return i;
    }
    static const SyncEvent& Ev(int i) { return eng.events.View()[(size_t)i]; }
    // The middle of cell k across and 5 px below its top. Cell 0 is the level, 1 the variation or
    // a clip's pitch, 2 the layer or sound count where there is one.
    static ImVec2 Cell(int k)
    {
        const BottomRowFrame& f = g_bottomRowFrame;
        return ImVec2(f.firstCell.x + (float)k * f.cellStep + 0.5f * f.cellWidth, f.firstCell.y + 5.0f);
    }
    void ClickAt(ImVec2 p)
    {
        h.MoveMouse(p.x, p.y);
        Draw();
        // Press and release get a frame each, since the widgets compare the button between frames.
        h.MouseDown(0);
        Draw();
        h.MouseUp(0);
        Draw();
    }
    // Presses at p, moves dx in steps, keeps holding.
    void DragBy(ImVec2 p, float dx)
    {
        h.MoveMouse(p.x, p.y);
        Draw();
        h.MouseDown(0);
        Draw();
        // The move is split in four, so 60 px arrives as 15, 30, 45 and 60: the field sees a
        // running drag and not a single jump, and a second undo step during it would be noticed.
        for (int s = 1; s <= 4; s++) {
            h.MoveMouse(p.x + dx * (float)s / 4.0f, p.y);
            Draw();
        }
    }
    void Release()
    {
        h.MouseUp(0);
        Draw();
        // The second frame lets whatever the release set off show up in the record.
        Draw();
    }
};

// Slots, bus ids and display order are kept apart on purpose: slots 0 to 2 have ids 10 to 12 and
// are shown as 2, 1, 0. Mixing up two of them gives a wrong answer in the tests.
TrackLayout ThreeBuses()
{
    TrackLayout t;
    t.busCount = 3;
    const char* names[] = {"Dialogue", "Hard Effects", "Back_ground-amb"};
    for (int i = 0; i < 3; i++) {
        strncpy(t.buses[i].name, names[i], sizeof(t.buses[i].name) - 1);
        t.buses[i].busId = 10 + i;
        t.buses[i].colorIdx = 100 + 2 * i;
        t.busOrder[i] = 2 - i; // shown reversed
    }
    // With -1 a shape has no home bus, so the automatic choice falls back on the display order.
    for (int& home : t.shapeHome)
        home = -1;
    return t;
}

} // namespace

// [SECTION] bus

TEST(InspectorBus, AutomaticAndEffectiveBusTable)
{
    struct Case {
        const char* what;
        int home;       // shapeHome of the shape, -1 none
        int lastOrder;  // busOrder[2]
        int firstOrder; // busOrder[0]
        ShapeType shape;
        // Overrides and homes are bus ids, while the results are slots: 11 names slot 1. An id
        // that no bus has is passed over, so 99 leads to the first in order and 42 to the
        // automatic slot.
        int override_;
        int automatic, effective;
    } cases[] = {
        {"home bus", 11, 0, 2, ShapeType::Spot, -1, 1, 1},
        {"home id gone: first in order", 99, 0, 2, ShapeType::Spot, -1, 2, 2},
        {"fill: last in order", -1, 0, 2, ShapeType::Fill, -1, 0, 0},
        {"bed: last in order", -1, 1, 2, ShapeType::Bed, -1, 1, 1},
        {"out of range first entry: slot 0", -1, 0, 9, ShapeType::Bloom, -1, 0, 0},
        {"out of range last entry: last slot", -1, -4, 2, ShapeType::Fill, -1, 2, 2},
        {"override", -1, 0, 2, ShapeType::Spot, 11, 2, 1},
        {"override names a vanished bus", -1, 0, 2, ShapeType::Spot, 42, 2, 2},
    };
    for (const Case& c : cases) {
        TrackLayout t = ThreeBuses();
        t.shapeHome[(int)c.shape] = c.home;
        // Only the ends of the order are varied. An entry outside 0..2 is not used as an index: 9
        // at the front gives slot 0, -4 at the back gives slot 2.
        t.busOrder[0] = c.firstOrder;
        t.busOrder[2] = c.lastOrder;
        SyncEvent ev;
        ev.shape = c.shape;
        ev.groupOverride = c.override_;
        // The override never enters here, so the automatic slot stays 2 in the override case while
        // the effective one is 1.
        EXPECT_EQ(AutomaticBusSlot(t, c.shape), c.automatic) << c.what;
        EXPECT_EQ(EffectiveBusSlot(t, ev), c.effective) << c.what;
    }
    TrackLayout none = ThreeBuses();
    // Without buses there is no slot to name, and callers have to expect -1.
    none.busCount = 0;
    EXPECT_EQ(AutomaticBusSlot(none, ShapeType::Spot), -1);
}

TEST(InspectorBus, AbbreviationByWordCount)
{
    struct Case {
        const char* name;
        const char* tag;
    } cases[] = {
        {"FX A", "FA"},
        {"Ambience", "Amb"},
        {"Fo", "Fo"},
        {"door_slam_heavy_left", "DSL"},
        {" - _\t", "?"},
        {"", "?"},
        {"a b c d e f g h i j", "ABH"}, // the eighth word is the last counted
        {"Back_ground-amb  x", "BGX"},
        // A character is never cut in half: e-acute is two bytes.
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t"},
        {"\xC3\xA9t\xC3\xA9 foley", "\xC3\xA9" "F"},
    };
    for (const Case& c : cases) {
        // Filled without a zero, so the text ends properly only if the function writes the
        // terminator itself. Four bytes leave three for text: the two-byte letter and "t" fill
        // them.
        char tag[4] = {'x', 'x', 'x', 'x'};
        BusAbbrev(c.name, tag, (int)sizeof(tag));
        EXPECT_STREQ(tag, c.tag) << c.name;
    }
    char two[2];
    // Two bytes hold one character and the terminator, so the second initial is dropped.
    BusAbbrev("FX A", two, 2);
    EXPECT_STREQ(two, "F");
    // A missing or zero-size buffer is left alone; a missing name leaves it empty.
    BusAbbrev("FX A", nullptr, 4);
    char untouched[4] = {'x', 'x', 'x', 0};
    BusAbbrev("FX A", untouched, 0);
    EXPECT_STREQ(untouched, "xxx");
    BusAbbrev(nullptr, untouched, 4);
    EXPECT_STREQ(untouched, "");
}

TEST_F(BottomRowTest, TheBusMenuMarksTheAutomaticBusAndAChoiceIsOneUndoStep)
{
    eng.trackLayout = ThreeBuses();
    const int a = AddEvent(ShapeType::Spot);
    // Locked first, to show that choosing a bus unlocks the event.
    eng.events[(size_t)a].locked = true;
    Draw();
    ASSERT_TRUE(g_bottomRowFrame.drawn);
    const ImVec2 bus((g_bottomRowFrame.busMin.x + g_bottomRowFrame.busMax.x) * 0.5f,
                     (g_bottomRowFrame.busMin.y + g_bottomRowFrame.busMax.y) * 0.5f);
    ClickAt(bus);
    // Shown in display order (reversed); the automatic bus is the first shown.
    ASSERT_EQ(g_bottomRowFrame.busMenu.size(), 3u);
    // Display order 2, 1, 0 puts slot 2 on top. It is also the automatic bus, as a spot without a
    // home takes the first in order.
    EXPECT_EQ(g_bottomRowFrame.busMenu[0].label, "Back_ground-amb");
    EXPECT_TRUE(g_bottomRowFrame.busMenu[0].checked);
    EXPECT_TRUE(g_bottomRowFrame.busMenu[0].autoShortcut);
    EXPECT_FALSE(g_bottomRowFrame.busMenu[1].autoShortcut);

    const size_t undo = g_undoStack.size();
    // The second entry is slot 1, whose bus id is 10 + 1 = 11; the override stores the id and not
    // the menu position.
    ClickAt(g_bottomRowFrame.busMenu[1].centre);
    EXPECT_EQ(Ev(a).groupOverride, 11);
    EXPECT_FALSE(Ev(a).locked);
    EXPECT_EQ(g_undoStack.size(), undo + 1);

    // With an override: no "Auto" shortcut, and an item to clear it. Also
    // when the override names a bus that no longer exists.
    eng.events[(size_t)a].groupOverride = 77;
    ClickAt(bus);
    // Three buses and the item that clears the override.
    ASSERT_EQ(g_bottomRowFrame.busMenu.size(), 4u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_FALSE(g_bottomRowFrame.busMenu[i].autoShortcut);
    EXPECT_TRUE(g_bottomRowFrame.busMenu[0].checked) << "a vanished bus shows the automatic one";
    EXPECT_EQ(g_bottomRowFrame.busMenu[3].label, "Auto (Back_ground-amb)");
    ClickAt(g_bottomRowFrame.busMenu[3].centre);
    EXPECT_EQ(Ev(a).groupOverride, -1);
    // Two choices from the menu, two steps. The direct write of 77 above went past the undo stack.
    EXPECT_EQ(g_undoStack.size(), undo + 2);
}

TEST_F(BottomRowTest, AMutedEventsBusButtonIsDimmedAndItsFieldsDisabled)
{
    eng.trackLayout = ThreeBuses();
    const int a = AddEvent(ShapeType::Fill);
    Draw();
    const int bright = (int)((g_bottomRowFrame.busFace >> IM_COL32_A_SHIFT) & 0xFF);
    // 0.55 of 255 is 140.25, cut to 140. Muting multiplies by 0.35, so 0.1925 of 255 gives 49.
    EXPECT_EQ(bright, 140); // 0.55
    eng.events[(size_t)a].muted = true;
    Draw();
    const int dim = (int)((g_bottomRowFrame.busFace >> IM_COL32_A_SHIFT) & 0xFF);
    EXPECT_EQ(dim, 49); // 0.55 x 0.35
    const int before = Ev(a).fillLayers;
    // The same kind of drag that changes the layers of an unmuted fill must do nothing here.
    DragBy(Cell(2), 60.0f);
    Release();
    EXPECT_EQ(Ev(a).fillLayers, before);
}

// [SECTION] fields

TEST(InspectorGain, DecibelsBothWays)
{
    // 20 log10(0.0005) is about -66 dB, below the field's floor of -24. A gain of 0 has no
    // logarithm and lands on the floor too.
    EXPECT_FLOAT_EQ(GainFieldDb(0.0005f), -24.0f);
    EXPECT_FLOAT_EQ(GainFieldDb(0.0f), -24.0f);
    EXPECT_NEAR(GainFieldDb(0.5f), -6.0206f, 1e-3);
    // The way back from the floor is 10^(-24/20) = 0.0631 and not silence. Above 0 dB the gain is
    // held to 1, and a NaN becomes 0 so that it cannot reach the mix.
    EXPECT_NEAR(GainFromFieldDb(-24.0f), 0.0631f, 1e-4);
    EXPECT_FLOAT_EQ(GainFromFieldDb(0.0f), 1.0f);
    EXPECT_FLOAT_EQ(GainFromFieldDb(6.0f), 1.0f);
    EXPECT_FLOAT_EQ(GainFromFieldDb(std::nanf("")), 0.0f);
}

TEST_F(BottomRowTest, GainAndVariationSettersMarkModifiedAndUnlockAllButAScatter)
{
    const int a = AddEvent(ShapeType::Bloom);
    const int s = AddEvent(ShapeType::Scatter);
    eng.events[(size_t)a].locked = eng.events[(size_t)s].locked = true;
    {
        // The cached blocks are shared with the audio side, so they are added under the cache's
        // mutex. One block per event shows whose block a setter reaches.
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        for (int e : {a, s}) {
            CachedAudio b;
            b.eventIndex = e;
            mixer.blocks.push_back(std::move(b));
        }
    }
    SetEventGainDb(a, -24.0f);
    EXPECT_NEAR(Ev(a).gain, 0.0631f, 1e-4);
    // The gain goes straight into the event's cached block, so it is heard without a new render;
    // the other event's block keeps its 1.
    EXPECT_FLOAT_EQ(mixer.blocks[0].eventGain, Ev(a).gain);
    EXPECT_FLOAT_EQ(mixer.blocks[1].eventGain, 1.0f);
    EXPECT_TRUE(ui.projectModified);
    // Lowered again, so the variation setters have to raise it on their own.
    ui.projectModified = false;
    // The field's range of 24 is stored as 0..1: 12 gives 0.5, and 30 would give 1.25 but is held
    // to 1.
    SetEventPitchVariation(a, 12.0f);
    SetEventPitchVariation(s, 30.0f);
    EXPECT_FLOAT_EQ(Ev(a).pitchVariation, 0.5f);
    EXPECT_FLOAT_EQ(Ev(s).pitchVariation, 1.0f);
    EXPECT_FALSE(Ev(a).locked);
    EXPECT_TRUE(Ev(s).locked);
    EXPECT_TRUE(ui.projectModified);
    // The setters record nothing themselves. The undo step belongs to the drag that calls them, so
    // calling one many times within a drag costs no extra steps.
    EXPECT_TRUE(g_undoStack.empty());
}

// After a build, a level or variation drag is its own step: Ctrl+Z takes
// back the drag and keeps the build, never the other way round.
struct BottomRowUndoTest : BottomRowTest, ::testing::WithParamInterface<int> {};

TEST_P(BottomRowUndoTest, AGainOrVariationDragIsOneUndoStepAndUndoKeepsTheBuild)
{
    const int cell = GetParam(); // 0 gain, 1 pitch variation
    const int a = AddEvent(ShapeType::Bloom);
    // Taken before the result is added, as a build does. If the drag recorded no step of its own,
    // Undo would return to this one and the result would be lost.
    PushUndo(); // the step of the build before
    ResultBlock r;
    r.eventIdx = a;
    eng.results.push_back(r);
    Draw();
    ASSERT_EQ(g_bottomRowFrame.cells, 2);
    // A copy, because the drag and the undo both change the event it is compared with.
    const SyncEvent before = Ev(a);
    // The level is dragged down because it cannot rise above 1, the variation up because it cannot
    // fall below 0.
    DragBy(Cell(cell), cell == 0 ? -60.0f : 60.0f);
    Release();
    // The build's step and the drag's.
    EXPECT_EQ(g_undoStack.size(), 2u);
    ASSERT_TRUE(cell == 0 ? Ev(a).gain < before.gain : Ev(a).pitchVariation > before.pitchVariation);
    ASSERT_TRUE(Undo());
    EXPECT_FLOAT_EQ(Ev(a).gain, before.gain);
    EXPECT_FLOAT_EQ(Ev(a).pitchVariation, before.pitchVariation);
    EXPECT_EQ(eng.results.size(), 1u) << "the build stays";
}

INSTANTIATE_TEST_SUITE_P(GainAndVariation, BottomRowUndoTest, ::testing::Values(0, 1));

TEST_F(BottomRowTest, AClickOnTheGainFieldRecordsNothing)
{
    AddEvent(ShapeType::Bloom);
    Draw();
    // Press and release without a move leave the value alone, so there is nothing to undo.
    ClickAt(Cell(0));
    ClickAt(Cell(1));
    EXPECT_TRUE(g_undoStack.empty());
}

TEST_F(BottomRowTest, FillLayersStartFromThreeAndADragIsOneUndoStep)
{
    const int a = AddEvent(ShapeType::Fill);
    eng.events[(size_t)a].locked = true;
    Draw();
    // A fill has a third cell for its layers; the bloom above had two.
    ASSERT_EQ(g_bottomRowFrame.cells, 3);
    DragBy(Cell(2), 40.0f);
    Release();
    // Dragged right from the shown 3, never from the stored 0.
    EXPECT_GT(Ev(a).fillLayers, 3);
    EXPECT_FALSE(Ev(a).locked);
    EXPECT_EQ(g_undoStack.size(), 1u);
    // A click without a move records nothing.
    ClickAt(Cell(2));
    EXPECT_EQ(g_undoStack.size(), 1u);
}

TEST_F(BottomRowTest, ScatterSoundsAskForABuildOrStartOneJob)
{
    int jobs = 0;
    // Takes the place of the busy worker: the jobs are counted and never run, so the results stay
    // as the test sets them.
    GetMainWindowHooks().startBusyWork = [&](const char*, BusyJob, bool, float) { jobs++; };
    const int s = AddEvent(ShapeType::Scatter);
    EXPECT_EQ(ShownScatterSounds(Ev(s)), 3);
    // Fifteen pinned files are shown as 12, the field's upper end, while the target keeps the true
    // 15, so showing the field loses no sounds.
    eng.events[(size_t)s].pinnedFiles = std::vector<std::string>(15, "x.wav");
    EXPECT_EQ(ShownScatterSounds(Ev(s)), 12);
    EXPECT_EQ(TargetScatterSounds(Ev(s)), 15);
    eng.events[(size_t)s].pinnedFiles.clear();

    // No scattered results yet: the event is built instead.
    Draw();
    DragBy(Cell(2), 40.0f);
    Release();
    // Without scattered results there is nothing to change the count of, so the release asks for a
    // build of this one event and starts no job.
    EXPECT_EQ(ui.pendingBuild, BuildRequest::OneEvent);
    EXPECT_EQ(ui.pendingBuildEvent, s);
    EXPECT_EQ(jobs, 0);
    EXPECT_EQ(g_undoStack.size(), 1u);

    // Built: one job when the counts differ, none while busy or when equal.
    ui.pendingBuild = BuildRequest::None;
    // Two scattered blocks, which the comparisons below take as two sounds: 5 differs and starts a
    // job, 2 is equal and does not.
    for (int k = 0; k < 2; k++) {
        ResultBlock r;
        r.eventIdx = s;
        r.procMode = ProcMode::Scatter;
        r.scatterParts.Edit().sources.resize(1);
        eng.results.push_back(r);
    }
    eng.events[(size_t)s].scatterSounds = 5;
    EXPECT_EQ(FinishScatterSoundsEdit(s), ScatterSoundsRelease::JobStarted);
    EXPECT_EQ(jobs, 1);
    ui.busyRunning.store(true);
    // The counts still differ here, so it is the running job alone that holds the second one back.
    EXPECT_EQ(FinishScatterSoundsEdit(s), ScatterSoundsRelease::Nothing);
    ui.busyRunning.store(false);
    eng.events[(size_t)s].scatterSounds = 2;
    EXPECT_EQ(FinishScatterSoundsEdit(s), ScatterSoundsRelease::Nothing);
    EXPECT_EQ(jobs, 1);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
}

// The sound-layers job through the busy work: the count change holds the
// session's results mutex (another thread cannot take it meanwhile), the
// event is re-cached only when its count changed, the cache check follows
// the unlock, the play position goes back to the playhead of the job's
// making, and the finished flag rises, also when the count change throws.
TEST_F(BottomRowTest, TheSoundLayersJobCountsUnderTheLockThenChecksAndReseats)
{
    const int s = AddEvent(ShapeType::Scatter);
    auto otherThreadTakes = [] {
        bool got = false;
        // The mutex is recursive: the thread that holds it could take it again and learn nothing,
        // so the attempt has to come from another thread, which also has to do the unlocking.
        std::thread t([&] {
            got = eng.resultsMutex.try_lock();
            if (got)
                eng.resultsMutex.unlock();
        });
        t.join();
        return got;
    };
    struct Case {
        bool changed, throws;
        const char* order;
    };
    const Case cases[] = {{true, false, "count recache validate"},
                          {false, false, "count validate"},
                          {true, true, "count validate"}};
    for (const Case& k : cases) {
        std::string order;
        bool heldForCount = false, freeForCheck = false;
        // The steps are global and capture this round's locals by reference, so they are replaced
        // each round and put back to their defaults after the loop.
        g_scatterSoundsJobSteps.setCount = [&](int ei, int n) {
            order += "count";
            heldForCount = !otherThreadTakes();
            EXPECT_EQ(ei, s);
            EXPECT_EQ(n, 5);
            // Thrown while the lock is held. The expected order then lacks the recache but still
            // has the check, and the lock must be free by then.
            if (k.throws)
                throw std::runtime_error("the library is gone");
            return k.changed;
        };
        g_scatterSoundsJobSteps.recache = [&](int ei) {
            order += " recache";
            EXPECT_EQ(ei, s);
        };
        g_scatterSoundsJobSteps.validate = [&] {
            order += " validate";
            freeForCheck = otherThreadTakes();
        };
        // -1 stands for no seek waiting, so the value read afterwards must have been set by the
        // job.
        mixer.pendingSeek.store(-1);
        mixer.positionChanged.store(false);
        ui.playhead = 2.5f;
        BusyJob job = ChangeScatterSoundsJob(s, 5);
        ui.playhead = 9.0f; // moved after the job was made
        StartBusyWork("Changing layers\u2026", std::move(job), false, -1.0f);
        ASSERT_TRUE(ui.busyRunning.load());
        // Waits for the job to end before its effects are read, as it runs on another thread and
        // writes to this round's locals.
        FinishBusyJobForTest();
        EXPECT_EQ(order, k.order);
        EXPECT_TRUE(heldForCount);
        EXPECT_TRUE(freeForCheck);
        const int rate = mixer.sampleRate > 0 ? mixer.sampleRate.load() : 48000;
        // 2.5 s at 48000 is frame 120000. The 9.0 set after the job was made must not count, for
        // the playhead is read when the job is created and not when it runs.
        EXPECT_EQ(mixer.pendingSeek.load(), (int64_t)(2.5 * rate));
        EXPECT_TRUE(mixer.positionChanged.load());
        EXPECT_TRUE(ui.busyFinished.load());
        EXPECT_EQ(ui.busyFailed.load(), k.throws);
        if (k.throws)
            EXPECT_STREQ(ui.busyError, "the library is gone");
    }
    g_scatterSoundsJobSteps = ScatterSoundsJobSteps();
}

// [SECTION] clip

TEST_F(BottomRowTest, TwoReverseClicksRestoreTheClipExactly)
{
    struct Case {
        const char* what;
        float offset, length, sync, time;
    } cases[] = {
        {"plain", 1.0f, 4.0f, 1.0f, 3.0f},
        {"the first click trims the head", 0.0f, 4.0f, 0.5f, 0.5f},
        {"odd numbers", 0.3337f, 2.71828f, 0.1f, 7.77f},
    };
    for (const Case& c : cases) {
        // A new session for each case, so the undo count below covers just its two clicks.
        ResetSessionForTest();
        ResetClipButtonMemo();
        const int a = AddClip(c.offset, c.length, c.sync, c.time);
        eng.events[(size_t)a].clipPitchRate = 1.5f;
        const ClipPlay before = ClipPlayOf(Ev(a));
        ASSERT_TRUE(ClipReverseClick(a, 10.0f)) << c.what;
        EXPECT_TRUE(Ev(a).clipReverse);
        // Makes sure the first click did change something, or the restoring would prove nothing.
        EXPECT_FALSE(ClipPlayOf(Ev(a)) == before) << c.what;
        ASSERT_TRUE(ClipReverseClick(a, 10.0f));
        // Compared for equality without a tolerance: calculating back from a trimmed clip could
        // not regain the lost part, so the second click brings back the remembered values.
        EXPECT_TRUE(ClipPlayOf(Ev(a)) == before) << c.what;
        EXPECT_EQ(g_undoStack.size(), 2u);
        EXPECT_TRUE(ui.projectModified);
    }
    // Anything else touching the clip between makes the next click a plain toggle.
    const int a = (int)eng.events.size() - 1;
    ASSERT_TRUE(ClipReverseClick(a, 10.0f));
    // The clip no longer matches what the last click left, so the remembered state is not used.
    // The third click toggles as usual and the new fade-in of 0.07 becomes the fade-out.
    eng.events[(size_t)a].clipFadeIn = 0.07f;
    ASSERT_TRUE(ClipReverseClick(a, 10.0f));
    EXPECT_FALSE(Ev(a).clipReverse);
    EXPECT_FLOAT_EQ(Ev(a).clipFadeOut, 0.07f);
    // An unknown file length or a running job changes nothing.
    const ClipPlay now = ClipPlayOf(Ev(a));
    // Where the reversed part lies depends on the file's length, so a length of 0 is refused
    // before the clip is touched.
    EXPECT_FALSE(ClipReverseClick(a, 0.0f));
    ui.busyRunning.store(true);
    EXPECT_FALSE(ClipReverseClick(a, 10.0f));
    ui.busyRunning.store(false);
    EXPECT_TRUE(ClipPlayOf(Ev(a)) == now);
}

TEST_F(BottomRowTest, TheReverseButtonLatchesAndClipFieldsNeedAFileLength)
{
    const int a = AddClip(1.0f, 4.0f, 1.0f, 3.0f);
    Draw();
    ASSERT_EQ(g_bottomRowFrame.cells, 3);
    EXPECT_FALSE(g_bottomRowFrame.reverseLatched);
    const ImVec2 rev((g_bottomRowFrame.reverseMin.x + g_bottomRowFrame.reverseMax.x) * 0.5f,
                     (g_bottomRowFrame.reverseMin.y + g_bottomRowFrame.reverseMax.y) * 0.5f);
    ClickAt(rev);
    EXPECT_TRUE(Ev(a).clipReverse);
    Draw();
    EXPECT_TRUE(g_bottomRowFrame.reverseLatched);

    // No overview and no readable header: both controls do nothing.
    g_clipWaveforms.erase(kClipPath);
    // Clears the memo as well, so nothing kept from the click above can stand in for the missing
    // length.
    ResetClipButtonMemo();
    const ClipPlay before = ClipPlayOf(Ev(a));
    ClickAt(rev);
    DragBy(Cell(1), 50.0f);
    Release();
    const ClipPlay after = ClipPlayOf(Ev(a));
    EXPECT_TRUE(after == before) << after.clipSourceOffset << " " << after.clipSourceDuration << " " << after.syncOffset
                                 << " " << after.time << " " << after.duration << " " << after.clipFadeIn << " "
                                 << after.clipFadeOut << " " << after.clipPitchRate << " " << after.clipReverse
                                 << " / " << before.duration << " " << before.time;
    // 0 is the answer for an unknown length, the same value ClipReverseClick refuses.
    EXPECT_EQ(InspectorClipFileLength(Ev(a)), 0.0f);
}

TEST_F(BottomRowTest, APitchDragIsOneUndoStepLiveThenReRenderedOnce)
{
    const int a = AddClip(1.0f, 4.0f, 1.0f, 3.0f);
    // Gives the clip a result first, so the drag acts on a clip that is already built.
    eng.UpdateClipResult(a);
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        CachedAudio b;
        b.eventIndex = a;
        mixer.blocks.push_back(std::move(b));
    }
    Draw();
    DragBy(Cell(1), 60.0f);
    EXPECT_GT(Ev(a).clipPitchRate, 1.0f);
    // A higher rate plays the same 4 s of source in less time.
    EXPECT_LT(Ev(a).duration, 4.0f);
    // The step exists while the button is still down, and the release adds none.
    EXPECT_EQ(g_undoStack.size(), 1u);
    ASSERT_FALSE(eng.results.empty());
    EXPECT_EQ(g_clipLiveEi, a) << "the sound follows the drag";
    // During the drag the cached block only receives the new rate and is played with it; the live
    // mark is taken off with the release.
    EXPECT_TRUE(mixer.blocks[0].liveEdit);
    EXPECT_FLOAT_EQ(mixer.blocks[0].liveRate, Ev(a).clipPitchRate);
    Release();
    EXPECT_EQ(g_clipLiveEi, -1);
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_TRUE(ui.projectModified);
    // The mark keeps its file position.
    const SyncEvent& ev = Ev(a);
    // The mark's place in the file is the offset plus the sync time multiplied by the rate: 1 + 1
    // x 1 = 2 before the drag. With a changed rate the offset and sync have to move together to
    // keep it.
    EXPECT_NEAR(ev.clipSourceOffset + ev.syncOffset * ev.clipPitchRate, 2.0f, 1e-4);
    EXPECT_FLOAT_EQ(ev.time, 3.0f);
}

// [SECTION] threads

TEST_F(BottomRowTest, LiveWritesRaceNoAudioReader)
{
    const int a = AddClip(1.0f, 4.0f, 1.0f, 3.0f);
    ResultBlock r;
    r.eventIdx = a;
    r.startTime = 2.0f;
    r.duration = 4.0f;
    eng.results.push_back(r);
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        // Three blocks of the same event, so each write has several to go through while the reader
        // walks the list.
        for (int k = 0; k < 3; k++) {
            CachedAudio b;
            b.eventIndex = a;
            mixer.blocks.push_back(std::move(b));
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    // A stand-in audio thread: the render's try-lock and reads.
    std::thread reader([&] {
        float sink = 0.0f;
        while (!stop.load()) {
            // Tries and never waits, as an audio callback must not block; a failed try only skips
            // this round.
            std::unique_lock<std::mutex> lock(mixer.cacheMutex, std::try_to_lock);
            if (!lock.owns_lock())
                continue;
            // Reads the fields the writes below change. Summing them keeps the reads in use, and
            // the check at the end catches a value that is not finite.
            for (const CachedAudio& b : mixer.blocks)
                sink += b.eventGain + b.liveRate + (float)b.liveOffset;
            reads.fetch_add(1);
        }
        EXPECT_TRUE(std::isfinite(sink));
    });
    // Levels run from 0 to -23 dB and rates from 0.5 to 2.0, so nearly every round writes
    // something new. A data race may leave no trace in the values; a thread sanitizer run is what
    // makes it show.
    for (int i = 0; i < 200; i++) {
        SetEventGainDb(a, -(float)(i % 24));
        ClipLivePitch(a, 0.5f + (float)(i % 7) * 0.25f);
    }
    // The scatter-sounds job on its own thread (as the busy worker runs it);
    // not a Scatter, so it only settles the cache.
    std::thread job(ChangeScatterSoundsJob(a, 4));
    job.join();
    // Makes sure the reader got the lock at least ten times before it is stopped, so the test
    // cannot pass without any reading.
    while (reads.load() < 10)
        std::this_thread::yield();
    stop.store(true);
    // Joined before the function ends, because the reader uses the flag and the counter on this
    // stack, and a thread object destroyed unjoined ends the program.
    reader.join();
}
