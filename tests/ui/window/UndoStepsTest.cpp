// Every created event and every committed keyword edit is one undo step of
// its own, driven through whole window frames with the keys a user presses;
// the Edit menu names the step Undo and Redo take.
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestSession.h"

#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/MainWindow.h"
#include "ui/project/StartupSteps.h"
#include "ui/window/Commands.h"
#include "ui/window/MenuBar.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct UndoStepsFixture : ::testing::Test {
    ImGuiHarness h{ImVec2(1280, 720)};

    void SetUp() override
    {
        ResetSessionForTest();
        Startup::Reset();
        Startup::g_firstFrame.clear();
        Startup::g_thirdFrame.clear();
        ui.activeTab = 0;
        ui.showLauncher = false;
        for (int i = 0; i < 3; i++)
            Frame();
    }
    void TearDown() override
    {
        Startup::Reset();
        ResetSessionForTest();
    }
    void Frame() { h.Frame([] { DrawUI(); }); }
    // One key press in a frame of its own, released in the next.
    void Press(int key, bool ctrl = false, bool shift = false)
    {
        h.Modifiers(ctrl, shift, false);
        h.KeyDown(key);
        Frame();
        h.KeyUp(key);
        h.Modifiers(false, false, false);
        Frame();
    }
    static std::string UndoTitle() { return Menus::ItemTitle(EditItem(Menus::kUndoTag)); }
    static std::string RedoTitle() { return Menus::ItemTitle(EditItem(Menus::kRedoTag)); }
    static const Menus::Item& EditItem(int32_t tag)
    {
        for (const Menus::Item& it : Menus::Bar()[2].items)
            if (it.tag == tag)
                return it;
        static const Menus::Item none;
        return none;
    }
    static std::vector<float> Times()
    {
        std::vector<float> t;
        for (const SyncEvent& e : eng.events.View())
            t.push_back(e.time);
        return t;
    }
};

} // namespace

TEST_F(UndoStepsFixture, EachCreatedEventIsOneStepNamedInTheEditMenu)
{
    // An earlier edit of the session that undoing the new events must keep.
    {
        EventsPushGuard guard;
        eng.AddEvent(0.5f, ShapeType::Spot, 0.5f);
    }
    ui.selectedEvents = {0};
    ui.selectionAnchor = 0;
    Press(GLFW_KEY_M); // Mute
    ASSERT_TRUE(eng.events[0].muted);
    ASSERT_EQ(UndoTitle(), "Undo Mute");

    const int keys[] = {GLFW_KEY_1, GLFW_KEY_2, GLFW_KEY_3};
    const char* names[] = {"Create Spot", "Create Bloom", "Create Contour"};
    for (int k = 0; k < 3; k++) {
        ui.playhead = 2.0f + (float)k;
        Press(keys[k]);
        ASSERT_EQ(eng.events.size(), (size_t)k + 2) << names[k];
        EXPECT_EQ(UndoTitle(), std::string("Undo ") + names[k]);
    }
    EXPECT_EQ(RedoTitle(), "Redo");
    EXPECT_EQ(Times(), (std::vector<float>{0.5f, 2.0f, 3.0f, 4.0f}));

    // Ctrl+Z three times: the newest event goes each time, and only it.
    for (int k = 2; k >= 0; k--) {
        Press(GLFW_KEY_Z, true);
        ASSERT_EQ(eng.events.size(), (size_t)k + 1) << "undo of " << names[k];
        EXPECT_TRUE(eng.events[0].muted) << "the earlier mute stays";
        EXPECT_EQ(RedoTitle(), std::string("Redo ") + names[k]);
        EXPECT_EQ(ui.statusText, std::string("Undo ") + names[k]);
    }
    EXPECT_EQ(UndoTitle(), "Undo Mute");

    // Redo (Ctrl+Shift+Z) brings them back in order, each where it was.
    for (int k = 0; k < 3; k++) {
        Press(GLFW_KEY_Z, true, true);
        ASSERT_EQ(eng.events.size(), (size_t)k + 2) << "redo of " << names[k];
        EXPECT_EQ(eng.events[(size_t)k + 1].shape, (ShapeType)k);
        EXPECT_EQ(UndoTitle(), std::string("Undo ") + names[k]);
    }
    EXPECT_EQ(Times(), (std::vector<float>{0.5f, 2.0f, 3.0f, 4.0f}));
    EXPECT_EQ(RedoTitle(), "Redo");
}

TEST_F(UndoStepsFixture, TheNamedUndoItemStillLeavesTheUndoCommand)
{
    ui.playhead = 1.0f;
    Commands::Run(Cmd::CreateSpot, 0.0);
    ASSERT_EQ(UndoTitle(), "Undo Create Spot");
    // The bar's menus, drawn alone at a known place.
    const ImVec2 origin(20, 6);
    auto draw = [&] {
        ImGui::SetCursorScreenPos(origin);
        Menus::DrawMenuBar();
    };
    float editX = 0.0f;
    h.Frame([&] {
        const float gap = ImGui::GetStyle().ItemSpacing.x * 2.0f;
        editX = origin.x + ImGui::CalcTextSize("Tarnwell").x + gap + ImGui::CalcTextSize("File").x + gap +
                ImGui::CalcTextSize("Edit").x * 0.5f;
        draw();
    });
    const float y = origin.y + ImGui::GetFontSize() * 0.5f;
    h.Click(editX, y, draw);
    h.Frame(draw);
    const float top = origin.y + ImGui::GetFrameHeight();
    h.Click(editX - 10.0f + Menus::kPopupPadX, top + Menus::kPopupPadY + ImGui::GetFontSize() * 0.5f, draw);
    EXPECT_EQ(ui.pendingMenuTag, Menus::kUndoTag);
    ui.pendingMenuTag = 0;
}

// Typing in the inspector's keyword field and pressing Enter is one step;
// the next words typed and committed are another.
TEST_F(UndoStepsFixture, EachKeywordEditCommittedWithEnterIsOneStep)
{
    ui.playhead = 1.0f;
    Commands::Run(Cmd::CreateSpot, 0.0);
    Frame();
    Frame();
    const size_t steps = g_undoStack.size();
    auto typeAndEnter = [&](const char* words) {
        ui.keywordFocusRequest = true;
        Frame();
        Frame();
        ImGuiContext& g = *GImGui;
        ASSERT_NE(g.ActiveId, 0u) << "the keyword field has the keyboard";
        for (const char* c = words; *c; c++) {
            const char one[2] = {*c, 0};
            h.Type(one);
            Frame();
        }
        h.KeyDown(ImGuiKey_Enter);
        Frame();
        h.KeyUp(ImGuiKey_Enter);
        Frame();
    };
    typeAndEnter("door slam");
    ASSERT_STREQ(eng.events[0].keywords, "door slam");
    EXPECT_EQ(g_undoStack.size(), steps + 1) << "nine characters, one step";
    EXPECT_EQ(UndoTitle(), "Undo Edit Keywords");
    typeAndEnter(" rain");
    ASSERT_STREQ(eng.events[0].keywords, "door slam rain");
    EXPECT_EQ(g_undoStack.size(), steps + 2);

    Press(GLFW_KEY_Z, true);
    EXPECT_STREQ(eng.events[0].keywords, "door slam");
    Press(GLFW_KEY_Z, true);
    EXPECT_STREQ(eng.events[0].keywords, "");
    ASSERT_EQ(eng.events.size(), 1u) << "the event itself is the step before";
    EXPECT_EQ(UndoTitle(), "Undo Create Spot");
}
