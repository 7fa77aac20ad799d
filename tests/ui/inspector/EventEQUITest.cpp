// The EQ editor drawn headless: the plot's gestures through the real view,
// the all-muted state, bypass, Copy/Paste EQ, the commit's side effects and
// the tap release.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/inspector/EventEQUI.h"
#include "ui/widgets/Palette.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Drives the EQ view through single headless ImGui frames and checks what its gestures leave in
// the events, the undo stack and the mixer's tap. A case adds events, usually draws once so that
// the view records its plot and field rectangles in EventEQUI's statics, then aims the mouse at
// those and draws again after each input change. Event data, undo stack, clipboard flag, drag
// state and mixer are globals shared by the cases, so SetUp and TearDown reset them around each
// one.
struct EventEQUITest : ::testing::Test {
    ImGuiHarness h{ImVec2(900, 600)};
    ImVec2 min{40, 40}, max{640, 400};

    void SetUp() override
    {
        ResetSessionForTest();
        // The drag state and the clipboard flag are statics that outlive a test, so a
        // half-finished drag or an earlier copy would otherwise reach the next case.
        EventEQUI::s_state = EQModel::DragState();
        EventEQUI::s_haveClipboard = false;
    }
    void TearDown() override
    {
        h.Modifiers(false, false, false);
        EventEQUI::s_state = EQModel::DragState();
        mixer.tapEvent.store(-1);
        // One case lowers the rate to 4000, and the handle positions in another are computed for
        // 48000.
        mixer.sampleRate.store(48000);
        ResetSessionForTest();
    }
    // Appends a two-second event and returns its index. The start comes from the count before the
    // append, so events lie at 0, 3, 6 s and leave a one-second gap between them.
    static int Add()
    {
        SyncEvent ev;
        ev.time = (float)eng.events.size() * 3.0f;
        ev.duration = 2.0f;
        eng.events.push_back(ev);
        return (int)eng.events.size() - 1;
    }
    // Runs one complete frame; a mouse or key change made since the last call is acted on here, so
    // every step of a gesture needs its own Draw.
    void Draw(const std::vector<int>& sel, int primary)
    {
        h.Frame([&] { EventEQUI::DrawView(ImGui::GetWindowDrawList(), min, max, sel, primary); });
    }
    // Gives the session's own EQ for direct writing: no undo step is recorded, which lets a case
    // prepare its events and still expect an empty undo stack. The index is not checked.
    static SyncEvent::EventEQ& Eq(int i) { return eng.events.Edit()[(size_t)i].eq; }

    // The field boxes: 0 low cut, 1..3 bell 1 Hz/dB/Q, 4 high cut, 5..7 bell 2.
    static ImVec2 FieldCentre(int field)
    {
        // The rectangle is the one recorded by the last drawn frame, with x, y as its near corner
        // and z, w as its far one, so a Draw must come first.
        const ImVec4 r = EventEQUI::s_lastFields[field];
        return ImVec2(0.5f * (r.x + r.z), 0.5f * (r.y + r.w));
    }
    // Gives the press and the release a frame each, so that the view sees the button held once
    // before it comes up.
    void Press(const std::vector<int>& sel, int primary)
    {
        h.MouseDown();
        Draw(sel, primary);
        h.MouseUp();
        Draw(sel, primary);
    }
    // Opens a frequency field's typed entry by a double-click or a Ctrl+click.
    void OpenTyped(const std::vector<int>& sel, int primary, int field, bool ctrl)
    {
        const ImVec2 c = FieldCentre(field);
        h.MoveMouse(c.x, c.y);
        Draw(sel, primary);
        h.Modifiers(ctrl, false, false);
        Press(sel, primary);
        // The two presses start two frames apart at the same spot, which ImGui joins into a
        // double-click only while that time stays within its double-click limit.
        if (!ctrl)
            Press(sel, primary);
        // Ctrl has to be up before text is typed, since ImGui's text field does not take
        // characters while it is held.
        h.Modifiers(false, false, false);
        Draw(sel, primary); // the focus request lands on the frame after it is made
        Draw(sel, primary);
    }
    void Key(const std::vector<int>& sel, int primary, ImGuiKey key)
    {
        h.KeyDown(key);
        Draw(sel, primary);
        h.KeyUp(key);
        Draw(sel, primary);
    }
    // ImGui updates this flag at the start of a frame from what the frame before asked for, so it
    // lags by one. That is why a case draws once more after closing an entry before reading it.
    static bool Typing() { return ImGui::GetIO().WantTextInput; }
};

TEST_F(EventEQUITest, ClickOnTheEmptyPlotPlacesAFreeBellAndCommits)
{
    const int a = Add(), b = Add();
    // Not decided yet and switched off: the state in which the first EQ edit is expected to turn
    // export EQ on and mark it as decided.
    eng.exportEQDecided = false;
    eng.exportEQ = false;
    const std::vector<int> sel{a, b};
    Draw(sel, a);
    Draw(sel, a);
    const size_t steps = g_undoStack.size();
    const int32_t gen = g_eventEQGen.load();
    // Works out to (400, 70), well above the middle of the 360 px high view, so the bell placed
    // there must come out as a clear boost.
    const float x = min.x + (max.x - min.x) * 0.6f, y = min.y + 30.0f;
    h.MoveMouse(x, y);
    Draw(sel, a);
    h.MouseDown();
    Draw(sel, a);
    h.MouseUp();
    Draw(sel, a);
    EXPECT_GT(Eq(a).bell2.gain, 5.0f);
    EXPECT_EQ(Eq(b).bell2.freq, Eq(a).bell2.freq);
    EXPECT_EQ(Eq(b).bell2.gain, Eq(a).bell2.gain);
    // Three frames pass between the mouse arriving and its release, yet the whole click counts as
    // one step for both events.
    EXPECT_EQ(g_undoStack.size(), steps + 1);
    EXPECT_GT(g_eventEQGen.load(), gen);
    EXPECT_TRUE(ui.projectModified);
    EXPECT_TRUE(eng.exportEQ);
    EXPECT_TRUE(eng.exportEQDecided);

    // Once decided, an edit leaves export EQ alone.
    eng.exportEQ = false;
    EventEQUI::Commit(sel, a, 2);
    EXPECT_FALSE(eng.exportEQ);
}

TEST_F(EventEQUITest, AllMutedPlotIsInert)
{
    const int a = Add();
    eng.events.Edit()[(size_t)a].muted = true;
    const std::vector<int> sel{a};
    // A copy by value, so the later comparison is with the state before the click and not with the
    // live event.
    const SyncEvent::EventEQ before = Eq(a);
    h.MoveMouse(min.x + 300.0f, min.y + 30.0f);
    Draw(sel, a);
    h.MouseDown();
    Draw(sel, a);
    h.MouseUp();
    Draw(sel, a);
    EXPECT_EQ(Eq(a), before);
    EXPECT_TRUE(g_undoStack.empty());
}

// A mixed selection is first made uniform, then toggled: on/off becomes on/on with the first
// click, and off/off with the second.
TEST_F(EventEQUITest, BypassMixedSelectionBypassesAll)
{
    const int a = Add(), b = Add();
    Eq(a).bypass = true;
    // Index 99 has no event behind it; the button has to pass over it and still treat the other
    // two.
    const std::vector<int> sel{a, b, 99};
    const ImVec2 pos(700, 50);
    auto frame = [&] { h.Frame([&] { EventEQUI::DrawBypass(pos, 24.0f, sel); }); };
    // Drawn once before the mouse moves, because ImGui picks the hovered window at the start of a
    // frame from the windows it already knows.
    frame();
    h.MoveMouse(pos.x + 10, pos.y + 10);
    frame();
    h.MouseDown();
    frame();
    h.MouseUp();
    frame();
    EXPECT_TRUE(Eq(a).bypass);
    EXPECT_TRUE(Eq(b).bypass);
    EXPECT_EQ(g_undoStack.size(), 1u);
    h.MouseDown();
    frame();
    h.MouseUp();
    frame();
    EXPECT_FALSE(Eq(a).bypass);
    EXPECT_FALSE(Eq(b).bypass);
}

TEST_F(EventEQUITest, PasteSkipsInvalidIndicesAndNeedsACopy)
{
    const int a = Add(), b = Add();
    Eq(a).lowCut = 120.0f;
    // The values are frequency, gain and Q in that order.
    Eq(a).bell1 = {300.0f, 4.0f, 2.0f};
    Eq(a).bypass = true;
    EventEQUI::PasteEQ({b});
    EXPECT_EQ(Eq(b).lowCut, 0.0f); // nothing copied yet
    // A copy from an invalid index must leave the flag down, or the next paste would hand out an
    // EQ that was never taken from an event.
    EventEQUI::CopyEQ(-3);
    EXPECT_FALSE(EventEQUI::s_haveClipboard);
    EventEQUI::CopyEQ(a);
    ASSERT_TRUE(EventEQUI::s_haveClipboard);
    eng.exportEQDecided = false;
    // With two events, -1 and 42 are both out of range. They must neither create events nor add
    // undo steps, and the valid index b still gets the EQ, bypass included.
    EventEQUI::PasteEQ({b, -1, 42});
    EXPECT_EQ(Eq(b), Eq(a));
    EXPECT_TRUE(Eq(b).bypass);
    EXPECT_EQ(eng.events.size(), 2u);
    EXPECT_EQ(g_undoStack.size(), 1u);
    EXPECT_TRUE(eng.exportEQ);
}

TEST_F(EventEQUITest, TapClaimedWhileDrawnAndReleasedTwoFramesLater)
{
    const int a = Add();
    mixer.sampleRate.store(48000);
    Draw({a}, a);
    EXPECT_EQ(mixer.tapEvent.load(), a);
    // The number of the frame that last drew the view. One frame later the tap is still held, and
    // from two frames on it is given back as -1.
    const int drawn = EventEQUI::s_viewFrame;
    EventEQUI::ReleaseTapIfIdle(drawn + 1);
    EXPECT_EQ(mixer.tapEvent.load(), a);
    EventEQUI::ReleaseTapIfIdle(drawn + 2);
    EXPECT_EQ(mixer.tapEvent.load(), -1);

    // Below 8 kHz the analyser does not claim the tap.
    mixer.sampleRate.store(4000);
    Draw({a}, a);
    EXPECT_EQ(mixer.tapEvent.load(), -1);
}

TEST_F(EventEQUITest, InvalidPrimaryDrawsNothing)
{
    Add();
    // The frame number is recorded only by a view that really draws, so an unchanged value shows
    // that primary 5, with one event in the session, was turned away early.
    const int before = EventEQUI::s_viewFrame;
    Draw({0}, 5);
    EXPECT_EQ(EventEQUI::s_viewFrame, before);
}

// Curves are kept between frames: a changed EQ, in the primary or in a
// ghost, must still show on the next frame, and going back shows the old one.
TEST_F(EventEQUITest, CurvesFollowTheirEQFromFrameToFrame)
{
    const int a = Add(), b = Add();
    Eq(a).bell1 = {1000.0f, 6.0f, 1.0f};
    Eq(b).bell1 = {1000.0f, -6.0f, 1.0f};
    const std::vector<int> sel{a, b};
    // Curves are told apart by colour alone, so this must equal the colour the view uses for
    // ghosts, or BoundsOf measures something else.
    const ImU32 ghost = Col::WithAlpha(Col::TextMid, 70);
    Draw(sel, a);
    // The y of a bound is its top edge and w its bottom edge. Screen y grows downwards, so a boost
    // makes y smaller and a cut makes w larger.
    const ImVec4 primary0 = h.BoundsOf(Col::Accent), ghost0 = h.BoundsOf(ghost);
    ASSERT_LT(primary0.y, ghost0.y) << "the primary boosts, the ghost cuts";

    // Only the gains change, from 6 to 12 dB either way; a cache that compared just the event or
    // its frequency would keep the old curves.
    Eq(a).bell1.gain = 12.0f;
    Eq(b).bell1.gain = -12.0f;
    Draw(sel, a);
    EXPECT_LT(h.BoundsOf(Col::Accent).y, primary0.y - 10.0f);
    EXPECT_GT(h.BoundsOf(ghost).w, ghost0.w + 10.0f);

    Eq(a).bell1.gain = 6.0f;
    Eq(b).bell1.gain = -6.0f;
    Draw(sel, a);
    // Exact equality is meant: the same EQ has to give the same points again, whether they are
    // kept or computed anew.
    EXPECT_EQ(h.BoundsOf(Col::Accent).y, primary0.y);
    EXPECT_EQ(h.BoundsOf(ghost).w, ghost0.w);

    // The ghost's place taken by another event with another EQ.
    const int c = Add();
    // A cut of 15 dB reaches lower than the 6 dB cut of the old ghost, so the bottom edge tells
    // whose curve is drawn in the second place.
    Eq(c).bell2 = {3000.0f, -15.0f, 1.0f};
    Draw({a, c}, a);
    EXPECT_GT(h.BoundsOf(ghost).w, ghost0.w + 10.0f);
}

TEST_F(EventEQUITest, TypedFrequencyEntryAppliesOnEnterAndEscapeKeepsTheValue)
{
    enum Field { LowCut = 0, Bell1Hz = 1, Bell2Hz = 5 };
    // Each row starts from a low cut of 120 and the bells' default 250 and 3000 Hz, so a column
    // that differs from these is the typed one. A comma is a decimal sign and k a factor of 1000:
    // "1,2k" gives 1.2 * 1000 = 1200.
    const struct {
        Field field;
        bool ctrl; // open by Ctrl+click, else by a double-click
        const char* text;
        ImGuiKey key;
        float lowCut, bell1, bell2; // expected afterwards, in both events
        size_t steps;
    } rows[] = {
        {Bell1Hz, false, "1,2k", ImGuiKey_Enter, 120.0f, 1200.0f, 3000.0f, 1},
        {Bell2Hz, true, "2,5k", ImGuiKey_Enter, 120.0f, 250.0f, 2500.0f, 1},
        {Bell1Hz, true, "440 Hz", ImGuiKey_Escape, 120.0f, 250.0f, 3000.0f, 0},
        {Bell2Hz, false, "abc", ImGuiKey_Enter, 120.0f, 250.0f, 3000.0f, 0},
        {LowCut, false, "10", ImGuiKey_Enter, 0.0f, 250.0f, 3000.0f, 1}, // below the range: off
        {LowCut, true, "80", ImGuiKey_Escape, 120.0f, 250.0f, 3000.0f, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text) + (row.key == ImGuiKey_Escape ? " + Escape" : " + Enter"));
        // Values and undo steps left by the row before would spoil the expected counts, so every
        // row gets a fresh session.
        ResetSessionForTest();
        const int a = Add(), b = Add();
        for (int i : {a, b}) {
            Eq(i).lowCut = 120.0f;
            Eq(i).bell1.gain = 3.0f;
        }
        const std::vector<int> sel{a, b};
        Draw(sel, a);
        OpenTyped(sel, a, row.field, row.ctrl);
        ASSERT_TRUE(Typing());
        EXPECT_TRUE(g_undoStack.empty()) << "opening the entry records nothing";
        // The expected values hold only if this text replaces what the entry showed on opening,
        // and is not appended to it.
        h.Type(row.text);
        Draw(sel, a);
        Key(sel, a, row.key);
        Draw(sel, a);
        EXPECT_FALSE(Typing()) << "the entry closes";
        for (int i : {a, b}) {
            EXPECT_EQ(Eq(i).lowCut, row.lowCut);
            EXPECT_EQ(Eq(i).bell1.freq, row.bell1);
            EXPECT_EQ(Eq(i).bell2.freq, row.bell2);
        }
        EXPECT_EQ(g_undoStack.size(), row.steps);
    }
}

TEST_F(EventEQUITest, OneUndoStepPerFieldActivation)
{
    const int a = Add(), b = Add();
    const std::vector<int> sel{a, b};
    Draw(sel, a);

    // A gain drag over many frames: one step, spread to the selection.
    const ImVec2 g = FieldCentre(2);
    h.MoveMouse(g.x, g.y);
    Draw(sel, a);
    h.MouseDown();
    Draw(sel, a);
    // Six frames move the mouse 24 px in all; a step recorded per changed frame would leave six on
    // the stack where one is expected.
    for (int k = 1; k <= 6; k++) {
        h.MoveMouse(g.x + 4.0f * (float)k, g.y);
        Draw(sel, a);
    }
    h.MouseUp();
    Draw(sel, a);
    EXPECT_GT(Eq(a).bell1.gain, 1.0f);
    EXPECT_EQ(Eq(b).bell1.gain, Eq(a).bell1.gain);
    EXPECT_EQ(g_undoStack.size(), 1u);

    // A second activation is a second step; a click that changes nothing none.
    h.MouseDown();
    Draw(sel, a);
    h.MoveMouse(g.x + 40.0f, g.y);
    Draw(sel, a);
    h.MouseUp();
    Draw(sel, a);
    EXPECT_EQ(g_undoStack.size(), 2u);
    // Pressed where the last drag ended, 16 px from where it began: too far for ImGui to join the
    // two presses into a double-click, which would open the typed entry.
    Press(sel, a);
    Draw(sel, a);
    EXPECT_EQ(g_undoStack.size(), 2u);

    // Typed entry one key per frame: one step at Enter, not one per keystroke.
    OpenTyped(sel, a, 1, false);
    ASSERT_TRUE(Typing());
    // The entry reads 4, 44 and 440 on successive frames. Applying each would pass through two
    // wrong frequencies and add steps.
    for (const char* c : {"4", "4", "0"}) {
        h.Type(c);
        Draw(sel, a);
    }
    Key(sel, a, ImGuiKey_Enter);
    EXPECT_EQ(Eq(a).bell1.freq, 440.0f);
    EXPECT_EQ(Eq(b).bell1.freq, 440.0f);
    EXPECT_EQ(g_undoStack.size(), 3u);
}

TEST_F(EventEQUITest, PasteEQIsDisabledUntilSomethingWasCopied)
{
    const int a = Add(), b = Add();
    Eq(a).bell1 = {300.0f, 4.0f, 2.0f};
    const SyncEvent::EventEQ plain = Eq(b);
    const ImVec2 pos(700, 60);
    const std::vector<int> sel{b};
    // The toggle is drawn before the menu in the same frame, since a right click on the toggle is
    // what opens it.
    auto frame = [&](int primary) {
        h.Frame([&] {
            EventEQUI::DrawToggle(ImGui::GetWindowDrawList(), pos, &Eq(primary));
            EventEQUI::ContextMenu(sel, primary);
        });
    };
    // Opens the menu on the toggle and clicks its last entry, "Paste EQ".
    auto clickPaste = [&](int primary) {
        h.MoveMouse(pos.x + 8.0f, pos.y + 8.0f);
        frame(primary);
        h.MouseDown(1);
        frame(primary);
        h.MouseUp(1);
        frame(primary);
        frame(primary); // a popup takes its size on the frames after it opens
        ImGuiContext& g = *ImGui::GetCurrentContext();
        // An ASSERT in a lambda leaves only the lambda, so after a failure here the test itself
        // still runs on to its own checks.
        ASSERT_EQ(g.OpenPopupStack.Size, 1);
        ImGuiWindow* w = g.OpenPopupStack[0].Window;
        ASSERT_NE(w, nullptr);
        // Half a font height above the bottom padding is the middle of the last entry, whatever
        // the number or width of the entries above it.
        h.MoveMouse(w->Pos.x + w->WindowPadding.x + 5.0f,
                    w->Pos.y + w->Size.y - w->WindowPadding.y - 0.5f * ImGui::GetFontSize());
        frame(primary);
        h.MouseDown();
        frame(primary);
        h.MouseUp();
        frame(primary);
        frame(primary);
    };
    frame(b);
    clickPaste(b);
    EXPECT_EQ(Eq(b), plain);
    EXPECT_TRUE(g_undoStack.empty());
    EXPECT_EQ(ImGui::GetCurrentContext()->OpenPopupStack.Size, 1) << "a disabled entry leaves the menu open";

    EventEQUI::CopyEQ(a);
    // The click on the disabled entry left the menu open, and clickPaste expects to find exactly
    // one popup, the one it opens itself.
    h.KeyDown(ImGuiKey_Escape);
    frame(b);
    h.KeyUp(ImGuiKey_Escape);
    frame(b);
    clickPaste(b);
    EXPECT_EQ(Eq(b), Eq(a));
    EXPECT_EQ(g_undoStack.size(), 1u);
}

TEST_F(EventEQUITest, AltSwitchesAHandleDragToQAndBackWithoutAJump)
{
    const int a = Add(), b = Add();
    Eq(a).bell1 = {300.0f, 6.0f, 1.0f};
    Eq(b).bell1 = Eq(a).bell1;
    const std::vector<int> sel{a, b};
    Draw(sel, a);
    ImVec2 hd[4];
    // Computes where the handles lie from the EQ and the plot of the last frame, at the mixer rate
    // the fixture restores. Entry 1 belongs to bell1.
    EQModel::Handles(Eq(a), EventEQUI::s_lastPlot, 48000.0, hd);
    ImVec2 m = hd[1];
    h.MoveMouse(m.x, m.y);
    Draw(sel, a);
    h.MouseDown();
    Draw(sel, a);

    // Position mode: up raises the gain, the frequency follows x.
    m.y -= 20.0f;
    h.MoveMouse(m.x, m.y);
    Draw(sel, a);
    const SyncEvent::EventEQ::Bell moved = Eq(a).bell1;
    EXPECT_GT(moved.gain, 6.0f);
    EXPECT_EQ(moved.q, 1.0f);

    // Alt held: nothing jumps, then up narrows the bell and leaves it in place.
    h.Modifiers(false, false, true);
    // The mouse stays still on the frame where Alt goes down, so any change of gain or Q here
    // could only be a jump from switching modes.
    Draw(sel, a);
    EXPECT_EQ(Eq(a).bell1.gain, moved.gain);
    EXPECT_EQ(Eq(a).bell1.q, moved.q);
    m.y -= 30.0f;
    h.MoveMouse(m.x, m.y);
    Draw(sel, a);
    const SyncEvent::EventEQ::Bell narrowed = Eq(a).bell1;
    EXPECT_LT(narrowed.q, 0.8f);
    EXPECT_EQ(narrowed.gain, moved.gain);
    EXPECT_EQ(narrowed.freq, moved.freq);

    // Alt released: no jump to the mouse, and the position drag resumes from there.
    h.Modifiers(false, false, false);
    Draw(sel, a);
    EXPECT_EQ(Eq(a).bell1.gain, narrowed.gain);
    EXPECT_EQ(Eq(a).bell1.freq, narrowed.freq);
    // The drag has to start again from where Alt was released: if the 30 px moved under Alt
    // counted as well, the gain would rise by far more than the 2.5 dB allowed below.
    m.y -= 10.0f;
    h.MoveMouse(m.x, m.y);
    Draw(sel, a);
    EXPECT_GT(Eq(a).bell1.gain, narrowed.gain);
    EXPECT_LT(Eq(a).bell1.gain, narrowed.gain + 2.5f) << "10 px is under 2 dB here";
    EXPECT_EQ(Eq(a).bell1.q, narrowed.q);
    h.MouseUp();
    Draw(sel, a);

    EXPECT_EQ(g_undoStack.size(), 1u) << "one step for the whole drag";
    EXPECT_EQ(Eq(b).bell1.gain, Eq(a).bell1.gain);
    EXPECT_EQ(Eq(b).bell1.q, Eq(a).bell1.q);
    // A value of -1 means that no handle is held, so the release has ended the drag.
    EXPECT_EQ(EventEQUI::s_state.drag, -1);
}

} // namespace
