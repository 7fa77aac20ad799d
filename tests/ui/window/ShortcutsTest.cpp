// The keyboard shortcuts read from Dear ImGui's key state: the mapping table,
// the nudge keys' precedence and repeat, the claims, the text-field rule and
// the arbitration with the menus' key equivalents.
#include "conform/ConformJob.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/window/Commands.h"
#include "ui/inspector/FindActions.h"
#include "ui/window/Shortcuts.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

struct ShortcutFixture : ::testing::Test {
    ImGuiHarness h;
    void SetUp() override
    {
        ResetSessionForTest();
        Shortcuts::ClearClaims();
    }
    void TearDown() override { Shortcuts::ClearClaims(); }

    void TraceReview(bool on)
    {
        ui.activeTab = on ? 1 : 0;
        ui.opticalValid = on;
    }

    // Presses the keys in one frame with the modifiers held, runs `body`
    // in that frame, then releases everything over one more frame.
    template <class Body>
    void Press(bool ctrl, bool shift, std::initializer_list<int> keys, Body&& body)
    {
        h.Modifiers(ctrl, shift, false);
        for (int k : keys)
            h.KeyDown(k);
        h.Frame(body);
        for (int k : keys)
            h.KeyUp(k);
        h.Modifiers(false, false, false);
        h.Frame([] {});
    }

    int32_t Scan(bool ctrl, bool shift, std::initializer_list<int> keys)
    {
        int32_t got = -1;
        Press(ctrl, shift, keys, [&] {
            got = Shortcuts::Scan({Shortcuts::InTraceReview()});
            Shortcuts::ClearClaims();
        });
        return got;
    }

    int32_t Intake(bool ctrl, bool shift, std::initializer_list<int> keys)
    {
        int32_t got = -1;
        Press(ctrl, shift, keys, [&] { got = Commands::Intake(); });
        return got;
    }
};

} // namespace

TEST_F(ShortcutFixture, KeysToCommandNumbers)
{
    struct Row {
        bool ctrl, shift;
        int key;
        bool trace;
        int32_t want;
    };
    const Row rows[] = {
        // Command lists.
        {true, false, GLFW_KEY_Z, false, 3}, {true, true, GLFW_KEY_Z, false, 4},
        {true, false, GLFW_KEY_A, false, 9}, {true, false, GLFW_KEY_A, true, 36},
        {true, false, GLFW_KEY_X, false, 5}, {true, false, GLFW_KEY_X, true, 0},
        {true, false, GLFW_KEY_C, true, 0},  {true, false, GLFW_KEY_V, true, 0},
        {true, false, GLFW_KEY_G, false, 23}, {true, true, GLFW_KEY_G, false, 24},
        {true, false, GLFW_KEY_S, false, 10}, {true, false, GLFW_KEY_S, true, 10},
        {true, false, GLFW_KEY_F, false, 50}, {true, true, GLFW_KEY_F, false, 64},
        {true, false, GLFW_KEY_F, true, 50},  {true, false, GLFW_KEY_R, false, 72},
        {true, false, GLFW_KEY_1, false, 54}, {true, false, GLFW_KEY_2, false, 60},
        {true, false, GLFW_KEY_7, true, 59},  {true, false, GLFW_KEY_L, false, 30},
        {true, false, GLFW_KEY_D, false, 0}, // Ctrl with a single-key letter does nothing
        // Single keys.
        {false, false, GLFW_KEY_SPACE, false, 1}, {false, false, GLFW_KEY_ESCAPE, false, 2},
        {false, false, GLFW_KEY_D, false, 11},     {false, false, GLFW_KEY_A, false, 18},
        {false, false, GLFW_KEY_S, false, 29},     {false, false, GLFW_KEY_E, false, 19},
        {false, false, GLFW_KEY_UP, false, 20},    {false, false, GLFW_KEY_DOWN, false, 21},
        {false, false, GLFW_KEY_X, false, 28},     {false, true, GLFW_KEY_X, false, 0},
        {false, false, GLFW_KEY_ENTER, false, 69}, {false, false, GLFW_KEY_KP_ENTER, false, 69},
        {false, false, GLFW_KEY_LEFT, false, 70},  {false, false, GLFW_KEY_RIGHT, false, 71},
        {false, false, GLFW_KEY_1, false, 31},     {false, false, GLFW_KEY_5, false, 35},
        {false, false, GLFW_KEY_BACKSPACE, false, 8}, {false, false, GLFW_KEY_DELETE, false, 8},
        {false, false, GLFW_KEY_F11, false, 64},
        // The Trace review keeps T, R, B, V and Space, and adds = - ;.
        {false, false, GLFW_KEY_T, true, 16},      {false, false, GLFW_KEY_R, true, 17},
        {false, false, GLFW_KEY_B, true, 25},      {false, false, GLFW_KEY_V, true, 68},
        {false, false, GLFW_KEY_SPACE, true, 1},   {false, false, GLFW_KEY_EQUAL, true, 37},
        {false, false, GLFW_KEY_MINUS, true, 38},  {false, false, GLFW_KEY_SEMICOLON, true, 39},
        {false, false, GLFW_KEY_MINUS, false, 0},
    };
    for (const Row& r : rows) {
        TraceReview(r.trace);
        EXPECT_EQ(Scan(r.ctrl, r.shift, {r.key}), r.want)
            << "ctrl " << r.ctrl << " shift " << r.shift << " key " << r.key << " trace " << r.trace;
    }
    // In the Trace review the timeline's single keys do nothing.
    TraceReview(true);
    for (int key : {GLFW_KEY_D, GLFW_KEY_P, GLFW_KEY_Q, GLFW_KEY_A, GLFW_KEY_S, GLFW_KEY_E, GLFW_KEY_I, GLFW_KEY_O,
                    GLFW_KEY_X, GLFW_KEY_M, GLFW_KEY_UP, GLFW_KEY_LEFT, GLFW_KEY_ENTER, GLFW_KEY_1, GLFW_KEY_BACKSPACE})
        EXPECT_EQ(Scan(false, false, {key}), 0) << key;
    // Imported markers alone make a review too.
    ui.opticalValid = false;
    ui.importedMarkerRows.push_back({});
    EXPECT_EQ(Scan(true, false, {GLFW_KEY_A}), 36);
}

TEST_F(ShortcutFixture, NudgeKeysWinAndRepeat)
{
    EXPECT_EQ(Scan(false, false, {GLFW_KEY_S, GLFW_KEY_COMMA}), 14);
    EXPECT_EQ(Scan(false, false, {GLFW_KEY_COMMA, GLFW_KEY_PERIOD}), 15);
    TraceReview(true);
    EXPECT_EQ(Scan(false, false, {GLFW_KEY_T, GLFW_KEY_PERIOD}), 15);
    // Not after the Command lists.
    EXPECT_EQ(Scan(true, false, {GLFW_KEY_COMMA}), 0);
    TraceReview(false);

    // Holding Period fires at once, then at the repeat delay and rate.
    h.KeyDown(GLFW_KEY_PERIOD);
    int fired = 0;
    const int frames = 60; // one second at 60 frames a second
    for (int f = 0; f < frames; f++)
        h.Frame([&] {
            fired += Shortcuts::Scan({false}) == 15;
            Shortcuts::ClearClaims();
        });
    h.KeyUp(GLFW_KEY_PERIOD);
    h.Frame([] {});
    const ImGuiIO& io = ImGui::GetIO();
    const int expected = 1 + (int)((1.0f - io.KeyRepeatDelay) / io.KeyRepeatRate);
    EXPECT_NEAR(fired, expected, 1);
    EXPECT_GT(fired, 5);
    // Letters do not repeat.
    h.KeyDown(GLFW_KEY_M);
    fired = 0;
    for (int f = 0; f < frames; f++)
        h.Frame([&] {
            fired += Shortcuts::Scan({false}) == 22;
            Shortcuts::ClearClaims();
        });
    h.KeyUp(GLFW_KEY_M);
    EXPECT_EQ(fired, 1);
}

TEST_F(ShortcutFixture, ShiftArrowsStepTheConformAndRunNoCommand)
{
    EXPECT_EQ(Scan(false, true, {GLFW_KEY_UP}), 0);
    EXPECT_EQ(Scan(false, true, {GLFW_KEY_DOWN}), 0);
    // Shift with another key of the list goes on as without Shift.
    EXPECT_EQ(Scan(false, true, {GLFW_KEY_M}), 22);
    EXPECT_EQ(Scan(false, true, {GLFW_KEY_S}), 29);
}

TEST_F(ShortcutFixture, ClaimedKeysAndCtrlBelongToTheirOwner)
{
    // Ctrl claimed by another owner: the single-key list applies.
    int32_t got = -1;
    Press(true, false, {GLFW_KEY_S}, [&] {
        Shortcuts::ClaimCtrl();
        got = Shortcuts::Scan({false});
        Shortcuts::ClearClaims();
    });
    EXPECT_EQ(got, 29);
    // A claimed key counts as not pressed; the next key of the list decides.
    Press(false, false, {GLFW_KEY_SPACE, GLFW_KEY_D}, [&] {
        Shortcuts::ClaimKey(GLFW_KEY_SPACE);
        got = Shortcuts::Scan({false});
        Shortcuts::ClearClaims();
    });
    EXPECT_EQ(got, 11);
}

TEST_F(ShortcutFixture, IntakeArbitratesWithTheMenusKeyEquivalents)
{
    struct Row {
        bool shift;
        int key;
        bool trace;
        int32_t want;
    };
    const Row rows[] = {
        {true, GLFW_KEY_S, false, 42},     // Save As: the menus' Shift binding is the more specific
        {false, GLFW_KEY_S, false, 10},    // Save
        {true, GLFW_KEY_E, false, 43},     // Export…
        {true, GLFW_KEY_Z, false, 4},      // the scan names Shift itself
        {false, GLFW_KEY_A, true, 36},     // the scan's number wins over Select All
        {false, GLFW_KEY_COMMA, false, 45}, // Settings… from the menus only
        {false, GLFW_KEY_EQUAL, false, 16}, // Zoom In
        {false, GLFW_KEY_0, false, 49},    // Zoom to Fit
        {false, GLFW_KEY_F, false, 50},    // Find Sound…
        {true, GLFW_KEY_F, false, 64},     // full screen
    };
    for (const Row& r : rows) {
        TraceReview(r.trace);
        const int32_t got = Intake(true, r.shift, {r.key});
        EXPECT_EQ(got, r.want) << "shift " << r.shift << " key " << r.key;
        ui.pendingMenuTag = 0;
    }
}

TEST_F(ShortcutFixture, AShortcutWinsOverAWaitingMenuChoice)
{
    ui.pendingMenuTag = 9; // Select All chosen from the menu
    EXPECT_EQ(Intake(true, false, {GLFW_KEY_Z}), 3);
    EXPECT_EQ(ui.pendingMenuTag, 0); // the menu's choice is consumed
    // Without a shortcut the menu's number is the command.
    ui.pendingMenuTag = 9;
    EXPECT_EQ(Intake(false, false, {}), 9);
}

TEST_F(ShortcutFixture, TypingIntoATextFieldRunsNoShortcut)
{
    char text[32] = {};
    auto field = [&] {
        ImGui::SetKeyboardFocusHere();
        ImGui::InputText("##name", text, sizeof(text));
    };
    h.Frame(field);
    for (int f = 0; f < 3; f++)
        h.Frame([&] { ImGui::InputText("##name", text, sizeof(text)); });
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    int32_t got = -1;
    h.KeyDown(GLFW_KEY_S);
    h.Frame([&] {
        ImGui::InputText("##name", text, sizeof(text));
        got = Commands::Intake();
    });
    h.KeyUp(GLFW_KEY_S);
    EXPECT_EQ(got, 0);
    // A menu choice still arrives while typing.
    ui.pendingMenuTag = 56;
    h.Frame([&] {
        ImGui::InputText("##name", text, sizeof(text));
        got = Commands::Intake();
    });
    EXPECT_EQ(got, 56);
}

TEST_F(ShortcutFixture, NoScanWhileBusyOrWithTheActivityListOpen)
{
    ui.activityListOpen = true;
    EXPECT_EQ(Intake(false, false, {GLFW_KEY_SPACE}), 0);
    ui.activityListOpen = false;
    ui.busyRunning = true;
    EXPECT_EQ(Intake(false, false, {GLFW_KEY_SPACE}), 0);
    ui.busyRunning = false;
    EXPECT_EQ(Intake(false, false, {GLFW_KEY_SPACE}), 1);
}

TEST_F(ShortcutFixture, MenuChoicesDuringAnExportAreRefusedWithAMessage)
{
    ui.exportRunning = true;
    ui.pendingMenuTag = 5; // Cut
    EXPECT_EQ(Intake(false, false, {}), 0);
    EXPECT_EQ(ui.pendingMenuTag, 0);
    EXPECT_EQ(ui.statusText, Commands::kExportRefusal);
    ui.pendingMenuTag = 1003; // an Open Recent item
    ui.statusText.clear();
    EXPECT_EQ(Intake(false, false, {}), 0);
    EXPECT_EQ(ui.statusText, Commands::kExportRefusal);
    // Copy still works, from the keys too.
    EXPECT_EQ(Intake(true, false, {GLFW_KEY_C}), 6);
    ui.exportRunning = false;
}

TEST_F(ShortcutFixture, AClickGivesTheMaterialPanelTheKeyboard)
{
    ui.findOpen = true;
    g_materialRectMin[0] = g_materialRectMin[1] = 40.0f;
    g_materialRectMax[0] = g_materialRectMax[1] = 60.0f;
    auto clickAt = [&](float x, float y) {
        h.MoveMouse(x, y);
        h.MouseDown(0);
        h.Frame([] { Commands::RunFrame(); });
        h.MouseUp(0);
        h.Frame([] { Commands::RunFrame(); });
    };
    clickAt(60.0f, 40.0f); // the edge counts
    EXPECT_TRUE(g_materialFocus);
    clickAt(61.0f, 50.0f);
    EXPECT_FALSE(g_materialFocus);
    clickAt(50.0f, 50.0f);
    ui.findOpen = false; // a closed face never has it
    clickAt(50.0f, 50.0f);
    EXPECT_FALSE(g_materialFocus);
}

namespace {

std::atomic<bool> s_escapeJobRelease{false};

// A conform job held running until the test lets it go; it does not end
// on its cancel flag, so a second setting of the flag would be seen.
void HeldConformJob(ConformJob&)
{
    while (!s_escapeJobRelease.load())
        std::this_thread::yield();
}

} // namespace

TEST_F(ShortcutFixture, EscapeStopsARunningConformOncePerPress)
{
    s_escapeJobRelease = false;
    ConformSeams::g_jobBody = HeldConformJob;
    ui.selectedEvents = {0};
    eng.events.resize(1);
    ConformRequest r;
    r.oldPicture = "a.mov";
    r.newPicture = "b.mov";
    ConformBegin(r);
    ASSERT_EQ(g_conformJob.state.load(), ConformJob::Running);

    // Held for a second: past the key repeat, the flag is set in the first
    // frame only, and the cascade below is left alone.
    h.KeyDown(GLFW_KEY_ESCAPE);
    h.Frame([] { Commands::RunFrame(); });
    EXPECT_TRUE(g_conformJob.cancel.load());
    g_conformJob.cancel = false;
    for (int i = 0; i < 60; i++)
        h.Frame([] { Commands::RunFrame(); });
    EXPECT_FALSE(g_conformJob.cancel.load());
    EXPECT_EQ(ui.selectedEvents.size(), 1u);
    h.KeyUp(GLFW_KEY_ESCAPE);
    h.Frame([] { Commands::RunFrame(); });

    // With the job finished, Escape goes on down the cascade as before.
    s_escapeJobRelease = true;
    g_conformJob.thread.Join();
    ASSERT_EQ(g_conformJob.state.load(), ConformJob::Finished);
    h.KeyDown(GLFW_KEY_ESCAPE);
    h.Frame([] { Commands::RunFrame(); });
    h.KeyUp(GLFW_KEY_ESCAPE);
    h.Frame([] { Commands::RunFrame(); });
    EXPECT_FALSE(g_conformJob.cancel.load());
    EXPECT_TRUE(ui.selectedEvents.empty());
    ConformSeams::g_jobBody = nullptr;
}
