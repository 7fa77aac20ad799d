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

#include <gtest/gtest.h>

#include <vector>

namespace {

struct EventEQUITest : ::testing::Test {
    ImGuiHarness h{ImVec2(900, 600)};
    ImVec2 min{40, 40}, max{640, 400};

    void SetUp() override
    {
        ResetSessionForTest();
        EventEQUI::s_state = EQModel::DragState();
        EventEQUI::s_haveClipboard = false;
    }
    void TearDown() override
    {
        h.Modifiers(false, false, false);
        EventEQUI::s_state = EQModel::DragState();
        mixer.tapEvent.store(-1);
        mixer.sampleRate.store(48000);
        ResetSessionForTest();
    }
    static int Add()
    {
        SyncEvent ev;
        ev.time = (float)eng.events.size() * 3.0f;
        ev.duration = 2.0f;
        eng.events.push_back(ev);
        return (int)eng.events.size() - 1;
    }
    void Draw(const std::vector<int>& sel, int primary)
    {
        h.Frame([&] { EventEQUI::DrawView(ImGui::GetWindowDrawList(), min, max, sel, primary); });
    }
    static SyncEvent::EventEQ& Eq(int i) { return eng.events.Edit()[(size_t)i].eq; }
};

TEST_F(EventEQUITest, ClickOnTheEmptyPlotPlacesAFreeBellAndCommits)
{
    const int a = Add(), b = Add();
    eng.exportEQDecided = false;
    eng.exportEQ = false;
    const std::vector<int> sel{a, b};
    Draw(sel, a);
    Draw(sel, a);
    const size_t steps = g_undoStack.size();
    const int32_t gen = g_eventEQGen.load();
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

TEST_F(EventEQUITest, BypassMixedSelectionBypassesAll)
{
    const int a = Add(), b = Add();
    Eq(a).bypass = true;
    const std::vector<int> sel{a, b, 99};
    const ImVec2 pos(700, 50);
    auto frame = [&] { h.Frame([&] { EventEQUI::DrawBypass(pos, 24.0f, sel); }); };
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
    Eq(a).bell1 = {300.0f, 4.0f, 2.0f};
    Eq(a).bypass = true;
    EventEQUI::PasteEQ({b});
    EXPECT_EQ(Eq(b).lowCut, 0.0f); // nothing copied yet
    EventEQUI::CopyEQ(-3);
    EXPECT_FALSE(EventEQUI::s_haveClipboard);
    EventEQUI::CopyEQ(a);
    ASSERT_TRUE(EventEQUI::s_haveClipboard);
    eng.exportEQDecided = false;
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
    const int before = EventEQUI::s_viewFrame;
    Draw({0}, 5);
    EXPECT_EQ(EventEQUI::s_viewFrame, before);
}

} // namespace
