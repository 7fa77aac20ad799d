// The transport bar and its toolbar: the typed timecode, the monitor fader
// and the level smoothing, the toolbar's shape buttons, the lock toggle and
// Build, the recipes menu, and the bar drawn headless with scripted clicks.
#include "ui/window/TransportBar.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/EventPreset.h"
#include "documents/PresetPlacing.h"
#include "library/LibraryState.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/UserDirs.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"
#include "ui/window/MainLayout.h"
#include "ui/widgets/Palette.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Starts each test from a reset session. The preset lists and the libraries are filled directly by
// some tests, so TearDown empties them by hand; the recipes menu test, for one, begins by
// expecting no saved entries.
struct TransportBarTest : ::testing::Test {
    void SetUp() override { ResetSessionForTest(); }
    void TearDown() override
    {
        g_eventPresets.clear();
        g_groupPresets.clear();
        sfxLib.libraries.clear();
        ResetSessionForTest();
    }

    // Adds an event without an undo step: RelockMarksStayWithTheirEvents makes four of these calls
    // and one lock toggle, then finds a single step on the stack. The guard covers the insertion
    // only, and the lock is written after it has gone.
    static int AddEvent(float time, ShapeType shape = ShapeType::Spot, bool locked = false)
    {
        int i;
        {
            EventsPushGuard guard;
            i = eng.AddEvent(time, shape, 0.5f);
        }
        eng.events[(size_t)i].locked = locked;
        return i;
    }

    // Returns the whole preferences file as text. A file that cannot be opened gives an empty
    // string, so a search in it fails the expectation and needs no separate check.
    static std::string Prefs()
    {
        std::ifstream in(GetPrefsPath());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

// The bar alone, in the harness's window, as the main window places it.
UILayout BarLayout(float width)
{
    // The font size comes from the current ImGui context, so a harness must exist before this is
    // called. The height matches the 800 pixels the harnesses are created with.
    return ComputeLayout(width, 800.0f, ImGui::GetFontSize());
}

// Tests draw at least one frame with this before reading LastRects, because they take their click
// positions from the bar as it was drawn.
void DrawBar(float width = 1280.0f)
{
    const UILayout l = BarLayout(width);
    TransportBar::Draw(l);
}

ImVec2 Centre(ImVec2 a, ImVec2 b) { return ImVec2((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f); }

} // namespace

// [SECTION] typed timecode

TEST_F(TransportBarTest, TypedTimecodeMovesThePlayhead)
{
    // The start time and length are in seconds. The expected value is a playhead position, counted
    // from the start of the timeline and not from the start time.
    struct Case {
        const char* what;
        const char* typed;
        float fps;
        bool drop;
        float start, length;
        double expect; // NaN: nothing moves
    };
    const double none = std::nan("");
    // Worked numbers: "1210" is 12 s and 10 frames, 12.4167 s at 24 fps, or 2.4167 s once a start
    // time of 10 s is taken off. At 23.976 the label 00:01:00;02 is frame 60 * 24 + 2 = 1442. At
    // 29.97 drop-frame, 01:00:10;12 is 3610 * 30 + 12 = 108312 less two labels for 54 of the 60
    // minutes, which gives 108204.
    const Case cases[] = {
        {"1210 at 24 fps", "1210", 24.0f, false, 0.0f, 60.0f, 12.0 + 10.0 / 24.0},
        {"clamped to the timeline", "1210", 24.0f, false, 0.0f, 5.0f, 5.0},
        {"less the start time", "1210", 24.0f, false, 10.0f, 60.0f, 2.0 + 10.0 / 24.0},
        {"before the start: 0", "0500", 24.0f, false, 10.0f, 60.0f, 0.0},
        {"23.976 with drop on reads non-drop", "00:01:00;02", 23.976f, true, 0.0f, 600.0f,
         (60.0 * 24 + 2) * 1001.0 / 24000.0},
        {"more than eight digits keep the last eight", "9900001210", 24.0f, false, 0.0f, 60.0f, 12.0 + 10.0 / 24.0},
        {"typed drop-frame label at 29.97", "01:00:10;12", 29.97f, true, 0.0f, 4000.0f, 108204.0 * 1001.0 / 30000.0},
        {"two groups are no timecode", "10:12", 24.0f, false, 0.0f, 60.0f, none},
        {"empty text", "", 24.0f, false, 0.0f, 60.0f, none},
        {"punctuation only", "::;", 24.0f, false, 0.0f, 60.0f, none},
    };
    for (const Case& c : cases) {
        eng.fps = c.fps;
        eng.dropFrame = c.drop;
        eng.startTC = c.start;
        eng.totalDuration = c.length;
        // Neither 3.5 nor the seek of -7 is the outcome of a case in the table, so a refused entry
        // that still touched the playhead or the mixer would show.
        ui.playhead = 3.5f;
        mixer.pendingSeek.store(-7);
        const bool moved = TransportBar::ApplyTimecodeEntry(c.typed);
        if (std::isnan(c.expect)) {
            EXPECT_FALSE(moved) << c.what;
            EXPECT_EQ(ui.playhead, 3.5f) << c.what;
            EXPECT_EQ(mixer.pendingSeek.load(), -7) << c.what;
        } else {
            // The seek below is computed from the stored float playhead and not from c.expect: the
            // two may differ slightly, and after the floor that could mean a different sample.
            EXPECT_TRUE(moved) << c.what;
            EXPECT_NEAR(ui.playhead, c.expect, 1e-4) << c.what;
            // The mixer is sent to the new place.
            EXPECT_EQ(mixer.pendingSeek.load(), (int64_t)std::floor((double)mixer.sampleRate.load() * ui.playhead))
                << c.what;
        }
    }
}

TEST_F(TransportBarTest, DigitsBecomeFourPairs)
{
    // Digits fill the pairs from the right, with zeros in front. Nine digits lose the first one,
    // so 123456789 is read as 23456789, while empty text stays empty and does not become
    // 00:00:00:00.
    EXPECT_EQ(TransportBar::EntryText("1234"), "00:00:12:34");
    EXPECT_EQ(TransportBar::EntryText("123456789"), "23:45:67:89");
    EXPECT_EQ(TransportBar::EntryText("7"), "00:00:00:07");
    EXPECT_EQ(TransportBar::EntryText("01:02:03:04"), "01:02:03:04");
    EXPECT_EQ(TransportBar::EntryText(""), "");
}

TEST_F(TransportBarTest, TheTimecodeFieldTakesEnterAndDropsTextWhenFocusLeaves)
{
    // Opening the field takes several frames: the click starts the edit, then the focus is
    // requested and arrives. Typing sooner would miss the field, so the two empty frames after
    // each click must stay.
    ImGuiHarness h(ImVec2(1280, 800));
    eng.fps = 24.0f;
    eng.totalDuration = 60.0f;
    auto body = [] { DrawBar(); };
    h.Frame(body);
    const TransportBar::Rects r = TransportBar::LastRects();
    const ImVec2 tc = Centre(r.tcMin, r.tcMax);

    // Enter confirms.
    h.Click(tc.x, tc.y, body);
    EXPECT_TRUE(TransportBar::g_state.tcEdit);
    EXPECT_STREQ(TransportBar::g_state.tcBuf, "00:00:00:00");
    h.Frame(body); // asks for the keyboard
    h.Frame(body); // takes it, its text selected
    // The text is typed over the selected 00:00:00:00, which is why the buffer afterwards holds
    // just the four digits.
    h.Type("12x10"); // the filter drops the letter
    h.Frame(body);
    EXPECT_STREQ(TransportBar::g_state.tcBuf, "1210");
    h.KeyDown(ImGuiKey_Enter);
    h.Frame(body);
    h.KeyUp(ImGuiKey_Enter);
    h.Frame(body);
    EXPECT_FALSE(TransportBar::g_state.tcEdit);
    EXPECT_NEAR(ui.playhead, 12.0 + 10.0 / 24.0, 1e-4);

    // Clicking elsewhere drops what was typed.
    ui.playhead = 1.0f;
    h.Click(tc.x, tc.y, body);
    h.Frame(body);
    h.Frame(body);
    // 2000 would mean 20 s, well inside the 60 s timeline, so a playhead still at 1 shows that the
    // text was dropped and not merely clamped.
    h.Type("2000");
    h.Frame(body);
    h.Click(5.0f, 5.0f, body);
    h.Frame(body);
    EXPECT_FALSE(TransportBar::g_state.tcEdit);
    EXPECT_EQ(ui.playhead, 1.0f);
}

// [SECTION] transport buttons

TEST_F(TransportBarTest, PlayStopAndFrameSteps)
{
    ImGuiHarness h(ImVec2(1280, 800));
    // At 25 fps one frame is 0.04 s, which takes the forward step from 2.0 to 2.04.
    eng.fps = 25.0f;
    eng.totalDuration = 10.0f;
    auto body = [] { DrawBar(); };
    h.Frame(body);
    const TransportBar::Rects r = TransportBar::LastRects();

    ui.playhead = 2.0f;
    const ImVec2 play = Centre(r.playMin, r.playMax);
    h.Click(play.x, play.y, body);
    EXPECT_TRUE(ui.playing);
    EXPECT_TRUE(mixer.playing.load());
    // Seeks are counted in samples: two seconds of playhead is twice the sample rate.
    EXPECT_EQ(mixer.pendingSeek.load(), (int64_t)(2.0 * mixer.sampleRate.load()));

    // The steps move only the playhead.
    mixer.pendingSeek.store(-1);
    const ImVec2 fwd = Centre(r.fwdMin, r.fwdMax);
    h.Click(fwd.x, fwd.y, body);
    EXPECT_NEAR(ui.playhead, 2.04f, 1e-5);
    EXPECT_EQ(mixer.pendingSeek.load(), -1);
    EXPECT_TRUE(ui.playing);

    const ImVec2 stop = Centre(r.stopMin, r.stopMax);
    h.Click(stop.x, stop.y, body);
    EXPECT_FALSE(ui.playing);
    EXPECT_FALSE(mixer.playing.load());
    // Stop also rewinds. Both the playhead and the mixer's seek go to 0, so the two stay in
    // agreement.
    EXPECT_EQ(ui.playhead, 0.0f);
    EXPECT_EQ(mixer.pendingSeek.load(), 0);

    // Stepping stays inside the timeline; a broken playhead starts from 0.
    const ImVec2 back = Centre(r.backMin, r.backMax);
    h.Click(back.x, back.y, body);
    EXPECT_EQ(ui.playhead, 0.0f);
    // One frame on from 9.99 would be 10.03, past the 10 s timeline, so the step is held at its
    // end.
    ui.playhead = 9.99f;
    TransportBar::StepFrame(1);
    EXPECT_EQ(ui.playhead, 10.0f);
    // The result is exactly 0 and not 0.04: a playhead that is not a number is replaced, and no
    // step shows on top of it.
    ui.playhead = std::nanf("");
    TransportBar::StepFrame(1);
    EXPECT_EQ(ui.playhead, 0.0f);
}

// [SECTION] monitor level

TEST_F(TransportBarTest, FaderDecibelsAndGain)
{
    struct Case {
        float gain, db;
    };
    // The conversion is 20 * log10(gain), held between -30 and 20 dB. A gain of 100 would be 40 dB
    // and 0.0001 would be -80 dB, so both stop at the ends. Zero and NaN go to the bottom.
    for (const Case& c : {Case{1.0f, 0.0f}, Case{0.5f, -6.0206f}, Case{10.0f, 20.0f}, Case{100.0f, 20.0f},
                          Case{0.0f, -30.0f}, Case{0.0001f, -30.0f}, Case{std::nanf(""), -30.0f}})
        EXPECT_NEAR(TransportBar::MonitorDb(c.gain), c.db, 1e-3) << c.gain;

    // Back to gain: the snap to 0 dB, silence at the bottom.
    EXPECT_EQ(TransportBar::FaderGain(0.69f), 1.0f);
    // The pairs of close values bracket the thresholds: 0.69 dB still snaps to a gain of exactly 1
    // while 0.71 does not, and -29.95 dB is silent while -29.9 is not.
    EXPECT_EQ(TransportBar::FaderGain(-0.69f), 1.0f);
    EXPECT_NEAR(TransportBar::FaderGain(0.71f), std::pow(10.0f, 0.71f / 20.0f), 1e-6);
    EXPECT_NEAR(TransportBar::FaderGain(-6.0f), 0.501187f, 1e-5);
    EXPECT_EQ(TransportBar::FaderGain(-29.95f), 0.0f);
    EXPECT_GT(TransportBar::FaderGain(-29.9f), 0.0f);
    EXPECT_EQ(TransportBar::FaderGain(-80.0f), 0.0f);
    // 40 dB is held to the top of the range, 20 dB, which is a gain of 10.
    EXPECT_NEAR(TransportBar::FaderGain(40.0f), 10.0f, 1e-5);

    // 50 dB over the fader's length, clamped.
    EXPECT_NEAR(TransportBar::FaderDrag(0.0f, 10.0f, 100.0f), 5.0f, 1e-6);
    // Half the fader's length is 25 dB, so 18 would become 43 and is held at 20. The full length
    // downwards takes -20 to -70, held at -30. A fader of zero length returns the starting level,
    // with no division by that length.
    EXPECT_EQ(TransportBar::FaderDrag(18.0f, 50.0f, 100.0f), 20.0f);
    EXPECT_EQ(TransportBar::FaderDrag(-20.0f, -100.0f, 100.0f), -30.0f);
    EXPECT_EQ(TransportBar::FaderDrag(-3.0f, 5.0f, 0.0f), -3.0f);
}

TEST_F(TransportBarTest, FaderDoubleClickAndDragEndWriteThePreferences)
{
    ImGuiHarness h(ImVec2(1280, 800));
    auto body = [] { DrawBar(); };
    h.Frame(body);
    const TransportBar::Rects r = TransportBar::LastRects();
    const float y = (r.faderMin.y + r.faderMax.y) * 0.5f;
    // This has to agree with the length the bar uses for its fader. What remains of the drawn
    // rectangle's width is taken as the knob, so a change in the bar's sizing has to be repeated
    // here.
    const float length = std::max(5.0f * ImGui::GetFontSize(), 60.0f);
    // The knob at 0 dB sits at 60 % of the fader.
    const float knobW = r.faderMax.x - r.faderMin.x - length;
    // The scale runs from -30 to 20 dB, so 0 dB lies at 30 / 50 = 0.6 of the travel. Half a knob
    // is added because the rectangle is one knob wider than the travel.
    const float zeroX = r.faderMin.x + knobW * 0.5f + 0.6f * length;

    // A drag to the left end silences the monitor; releasing writes it.
    h.MoveMouse(zeroX, y);
    h.Frame(body);
    h.MouseDown();
    h.Frame(body);
    // Two fader lengths to the left is 100 dB down, far beyond the end, so the result does not
    // depend on where exactly the knob was taken hold of.
    h.MoveMouse(zeroX - 2.0f * length, y);
    h.Frame(body);
    EXPECT_EQ(mixer.monitorGain, 0.0f);
    h.MouseUp();
    h.Frame(body);
    EXPECT_NE(Prefs().find("monitorGain=0.0000"), std::string::npos);

    // A double-click restores 0 dB and writes it at once.
    const ImVec2 at(zeroX, y);
    // Two clicks on the same spot in quick succession are what ImGui counts as a double-click.
    h.Click(at.x, at.y, body);
    h.Click(at.x, at.y, body);
    EXPECT_EQ(mixer.monitorGain, 1.0f);
    EXPECT_NE(Prefs().find("monitorGain=1.0000"), std::string::npos);
    // Programs started later by this process (the shot tool) read the same file.
    std::remove(GetPrefsPath().c_str());
}

TEST_F(TransportBarTest, MasterLevelsRiseFastAndFallSlowly)
{
    // One time constant up is 15 ms, down 180 ms.
    EXPECT_NEAR(TransportBar::SmoothLevel(0.0f, 1.0f, 0.015f), 1.0f - std::exp(-1.0f), 1e-6);
    // After one time constant a rising level has covered 1 - exp(-1), about 63 % of the way, and a
    // falling one still has exp(-1), about 37 %, left.
    EXPECT_NEAR(TransportBar::SmoothLevel(1.0f, 0.0f, 0.18f), std::exp(-1.0f), 1e-6);
    EXPECT_EQ(TransportBar::SmoothLevel(0.3f, 0.3f, 0.016f), 0.3f);

    // The peaks are set while the mixer is stopped, so the playing flag alone has to keep the
    // meter dark.
    mixer.outPeakL.store(0.8f);
    mixer.outPeakR.store(0.4f);
    mixer.playing.store(false);
    ui.keepAnimating = false;
    TransportBar::SmoothMasterLevels(1.0f / 60.0f);
    // An exact 0 also means the meter was dark before the call. At 60 frames a second a lit level
    // keeps about 91 % of its height after one fall.
    EXPECT_EQ(TransportBar::g_masterLevel[0], 0.0f); // not playing: the target is silence
    EXPECT_FALSE(ui.keepAnimating);
    mixer.playing.store(true);
    // Follows the left channel by hand from 0, the level just checked above, through the same
    // three steps. Another call to SmoothMasterLevels before the loop would put the two out of
    // step.
    float l = 0.0f;
    for (int i = 0; i < 3; i++) {
        TransportBar::SmoothMasterLevels(1.0f / 60.0f);
        l = TransportBar::SmoothLevel(l, 0.8f, 1.0f / 60.0f);
    }
    EXPECT_FLOAT_EQ(TransportBar::g_masterLevel[0], l);
    EXPECT_GT(TransportBar::g_masterLevel[1], 0.0f);
    EXPECT_TRUE(ui.keepAnimating); // lit: more frames wanted
    mixer.playing.store(false);
    mixer.outPeakL.store(0.0f);
    mixer.outPeakR.store(0.0f);
}

// [SECTION] toolbar

TEST_F(TransportBarTest, ShapeButtonsRefuseWhileWorkRuns)
{
    struct Case {
        bool exporting, busy;
        const char* message;
    };
    for (const Case& c : {Case{true, false, "Export in progress - edits wait until it finishes"},
                          Case{false, true, "Busy - try again in a moment"}}) {
        ui.exportRunning = c.exporting;
        ui.busyRunning = c.busy;
        ui.statusText.clear();
        // All six buttons are pressed, because Bed is placed by a different route from the others
        // and has to refuse as well.
        for (int b = 0; b < 6; b++)
            TransportBar::PressShape(b);
        EXPECT_TRUE(eng.events.empty()) << c.message;
        EXPECT_EQ(ui.statusText, c.message);
        EXPECT_EQ(ui.statusSeconds, 3.0f);
        // Both flags are cleared so that the next case and the later tests see only their own
        // reason for refusing.
        ui.exportRunning = false;
        ui.busyRunning = false;
    }
}

TEST_F(TransportBarTest, AShapeButtonAddsTheEventAtThePlayhead)
{
    ui.playhead = 4.25f;
    // Starting on tab 2 with the modified flag off makes both later changes visible: a new event
    // brings up tab 0 and marks the project as modified.
    ui.activeTab = 2;
    std::strcpy(ui.newEventKeywords, "door slam");
    ui.projectModified = false;
    TransportBar::PressShape(2); // Contour
    ASSERT_EQ(eng.events.size(), 1u);
    const SyncEvent& e = eng.events.View()[0];
    EXPECT_EQ(e.shape, ShapeType::Contour);
    EXPECT_STREQ(e.keywords, "door slam");
    EXPECT_EQ(ui.selectedEvents, std::set<int>{0});
    EXPECT_EQ(ui.selectionAnchor, 0);
    EXPECT_TRUE(ui.selectionChanged);
    EXPECT_EQ(ui.activeTab, 0);
    EXPECT_TRUE(ui.projectModified);
    ASSERT_EQ(g_undoStack.size(), 1u); // a created event is a step of its own
    EXPECT_EQ(UndoStepName(), "Create Contour");

    // The argument is the button's position in the toolbar: 2 gave a Contour above, 5 gives a
    // Scatter and 4 a Bed.
    TransportBar::PressShape(5);
    EXPECT_EQ(eng.events.View()[1].shape, ShapeType::Scatter);
    // Bed goes through the bed placement, with its undo step.
    TransportBar::PressShape(4);
    ASSERT_EQ(eng.events.size(), 3u);
    EXPECT_EQ(eng.events.View()[2].shape, ShapeType::Bed);
    EXPECT_EQ(g_undoStack.size(), 3u);
    // The step's name tells the two routes apart: the Contour was recorded as "Create Contour",
    // the Bed as "Place Bed". Three presses still make three steps, so the placement adds no
    // second one of its own.
    EXPECT_EQ(UndoStepName(), "Place Bed");
}

TEST_F(TransportBarTest, UnlockAllThenLockAgainRestoresExactlyTheLockedEvents)
{
    for (int i = 0; i < 5; i++)
        AddEvent((float)i, ShapeType::Spot, i == 1 || i == 3);
    // With events 1 and 3 locked and no marks yet, the toggle offers to unlock. Unlocking leaves
    // one mark for each event it opened, and those marks are what turn the next press into "Lock
    // again".
    EXPECT_EQ(TransportBar::PendingLockAction(), TransportBar::LockAction::UnlockAll);
    TransportBar::RunLockToggle();
    for (const SyncEvent& e : eng.events.View())
        EXPECT_FALSE(e.locked);
    EXPECT_EQ(TransportBar::RelockMarkCount(), 2);
    // Moving an event keeps its mark.
    eng.events[3].time = 20.0f;
    EXPECT_EQ(TransportBar::PendingLockAction(), TransportBar::LockAction::LockAgain);
    TransportBar::RunLockToggle();
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(eng.events.View()[(size_t)i].locked, i == 1 || i == 3) << i;
    EXPECT_EQ(TransportBar::RelockMarkCount(), 0);
    EXPECT_EQ(TransportBar::PendingLockAction(), TransportBar::LockAction::UnlockAll);
    // Each step is one undo step.
    Undo();
    // The first undo takes back "Lock again", so both events are open. The second takes back
    // "Unlock all", and event 1 is locked as it was at the start.
    EXPECT_FALSE(eng.events.View()[1].locked);
    EXPECT_FALSE(eng.events.View()[3].locked);
    Undo();
    EXPECT_TRUE(eng.events.View()[1].locked);
}

TEST_F(TransportBarTest, RelockMarksStayWithTheirEvents)
{
    // Event 2 is the only Bloom, so it can still be recognised by its shape once its index has
    // changed.
    for (int i = 0; i < 4; i++)
        AddEvent((float)i, i == 2 ? ShapeType::Bloom : ShapeType::Spot, i == 0 || i == 2);
    TransportBar::RunLockToggle();
    ASSERT_EQ(TransportBar::RelockMarkCount(), 2);
    EXPECT_TRUE(g_undoStack.size() == 1);

    // Locked again by other means: that mark goes, the other stays.
    eng.events[0].locked = true;
    // A mark is stale when its event is locked already. Opening event 0 again afterwards does not
    // bring its mark back, and the one left on event 2 is enough to keep "Lock again" on offer.
    TransportBar::DropStaleRelockMarks();
    EXPECT_FALSE(TransportBar::HasRelockMark(0));
    EXPECT_TRUE(TransportBar::HasRelockMark(2));
    eng.events[0].locked = false;
    EXPECT_EQ(TransportBar::PendingLockAction(), TransportBar::LockAction::LockAgain);

    // Events removed before the marked one and added after it: the mark
    // travels with its event, so "Lock again" locks the Bloom and nothing else.
    eng.events.erase(eng.events.begin());
    AddEvent(9.0f);
    ASSERT_TRUE(TransportBar::HasRelockMark(1));
    TransportBar::RunLockToggle();
    for (size_t i = 0; i < eng.events.size(); i++)
        EXPECT_EQ(eng.events.View()[i].locked, eng.events.View()[i].shape == ShapeType::Bloom) << i;

    // Undoing "Lock again" brings the mark back with the unlocked event.
    Undo();
    EXPECT_FALSE(eng.events.View()[1].locked);
    EXPECT_TRUE(TransportBar::HasRelockMark(1));
}

TEST_F(TransportBarTest, BuildRequestsTheUnlockedEvents)
{
    // One locked event is enough to turn the request into a list of the open ones, here indices 0
    // and 2. With nothing locked the plain Build request is made instead.
    AddEvent(1.0f);
    AddEvent(2.0f, ShapeType::Spot, true);
    AddEvent(3.0f);
    TransportBar::PressBuild();
    EXPECT_EQ(ui.pendingBuild, BuildRequest::EventList);
    EXPECT_EQ(ui.pendingBuildEvents, (std::vector<int32_t>{0, 2}));
    EXPECT_FALSE(g_undoStack.empty());

    ui.pendingBuild = BuildRequest::None;
    eng.events[1].locked = false;
    TransportBar::PressBuild();
    EXPECT_EQ(ui.pendingBuild, BuildRequest::Build);

    ui.pendingBuild = BuildRequest::None;
    // While other work runs the press is refused and leaves no request waiting for later.
    ui.busyRunning = true;
    TransportBar::PressBuild();
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
    ui.busyRunning = false;
}

TEST_F(TransportBarTest, BuildButtonStatesAndTheLibraryButton)
{
    ImGuiHarness h(ImVec2(1280, 800));
    auto body = [] { DrawBar(); };
    AddEvent(1.0f, ShapeType::Spot, true);
    AddEvent(2.0f, ShapeType::Spot, true);
    // A library has to be present for this part, since without one the same button leads to the
    // Library tab.
    sfxLib.libraries.emplace_back();
    h.Frame(body);
    const TransportBar::Rects r = TransportBar::LastRects();
    const ImVec2 build = Centre(r.buildMin, r.buildMax);

    // Every event locked: disabled.
    h.Click(build.x, build.y, body);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
    // The click position read earlier still holds, as the bar's width has not changed. Only the
    // lock has, and that alone enables the button.
    eng.events[0].locked = false;
    h.Click(build.x, build.y, body);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::EventList);
    EXPECT_EQ(ui.pendingBuildEvents, std::vector<int32_t>{0});

    // No library: the button opens the Library tab.
    ui.pendingBuild = BuildRequest::None;
    sfxLib.libraries.clear();
    // Starts away from tab 2 so that the switch can be seen.
    ui.activeTab = 0;
    h.Click(build.x, build.y, body);
    EXPECT_EQ(ui.activeTab, 2);
    EXPECT_EQ(ui.pendingBuild, BuildRequest::None);
}

TEST_F(TransportBarTest, RecipesMenuListsRecipesBeforeChains)
{
    using Line = TransportBar::MenuLine;
    auto texts = [] {
        std::vector<std::string> out;
        for (const Line& l : TransportBar::PresetMenu())
            out.push_back(l.kind == Line::Space ? "<space>" : l.text);
        return out;
    };
    EXPECT_EQ(texts(), std::vector<std::string>{"No recipes or chains saved"});

    GroupPreset one, two;
    CopyText(one.name, "Door");
    one.events.resize(1);
    CopyText(two.name, "Crash");
    two.events.resize(2);
    g_groupPresets = {one, two};
    EXPECT_EQ(texts(), (std::vector<std::string>{"Chains", "Door, 1 event", "Crash, 2 events"}));

    EventPreset rain;
    std::strcpy(rain.name, "Rain");
    rain.shape = ShapeType::Fill;
    g_eventPresets = {rain};
    const std::vector<Line> lines = TransportBar::PresetMenu();
    // Six lines: the Recipes heading, Rain, a spacer, the Chains heading, Door and Crash. Without
    // recipes the menu was three lines, with neither their heading nor the spacer.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].text, "Recipes");
    EXPECT_EQ(lines[1].kind, Line::Recipe);
    // ImGui does not display the part after ##; it only goes into the item's id.
    EXPECT_EQ(lines[1].text, "\xEE\xA0\x83  Rain##r3"); // the Fill glyph U+E803
    EXPECT_EQ(lines[2].kind, Line::Space);
    EXPECT_EQ(lines[3].text, "Chains");
    // The index counts within the preset's own list and not within the menu: Crash is on the sixth
    // line but is the second chain, hence 1.
    EXPECT_EQ(lines[5].index, 1);
}

// [SECTION] the bar drawn

TEST_F(TransportBarTest, ShapeButtonsShowNamesOnlyWhenTheBarHasRoom)
{
    for (float width : {960.0f, 1800.0f}) {
        ImGuiHarness h(ImVec2(width, 800));
        // The bar's state outlives the harness, so it is reset for each width; otherwise the wide
        // bar would start from the narrow one's expansion. The 40 frames let the expansion settle
        // at exactly 0 or 1.
        TransportBar::g_state = TransportBar::State();
        for (int i = 0; i < 40; i++)
            h.Frame([width] { DrawBar(width); });
        const TransportBar::Rects r = TransportBar::LastRects();
        EXPECT_EQ(r.labelsShown, width > 1500.0f) << width;
        EXPECT_EQ(TransportBar::g_state.shapeExpand, width > 1500.0f ? 1.0f : 0.0f) << width;
        // The transport never runs into the toolbar or the right-hand controls.
        EXPECT_GT(r.playMin.x, r.recipesMax.x) << width;
        EXPECT_LT(r.fwdMax.x, r.speakerMin.x) << width;
        EXPECT_LT(r.meterMax.x, r.lockMin.x) << width;
        EXPECT_LE(r.lockMax.x, r.buildMin.x) << width;
        // Build closes the row on the right, 12 pixels from the edge of the window at either
        // width.
        EXPECT_NEAR(r.buildMax.x, width - 12.0f, 0.01f) << width;
    }
}

TEST_F(TransportBarTest, ClickingAShapeButtonAddsAnEvent)
{
    ImGuiHarness h(ImVec2(1280, 800));
    auto body = [] { DrawBar(); };
    h.Frame(body);
    const TransportBar::Rects r = TransportBar::LastRects();
    ui.playhead = 2.0f;
    // Position 1 is the Bloom button. This goes through a real click, where the earlier tests call
    // PressShape directly.
    const ImVec2 bloom = Centre(r.shapeMin[1], r.shapeMax[1]);
    h.Click(bloom.x, bloom.y, body);
    ASSERT_EQ(eng.events.size(), 1u);
    EXPECT_EQ(eng.events.View()[0].shape, ShapeType::Bloom);

    // Disabled while the Trace tab reviews a picture analysis.
    ui.activeTab = 1;
    ui.opticalValid = true;
    // The same click as before now has no effect, so the count stays at the one event already
    // added.
    h.Click(bloom.x, bloom.y, body);
    EXPECT_EQ(eng.events.size(), 1u);
    ui.opticalValid = false;
}
