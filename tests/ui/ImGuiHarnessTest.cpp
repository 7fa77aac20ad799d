// The headless harness itself: scripted keys and characters reach widgets,
// and an unbalanced style stack fails the test instead of aborting the run.
#include "tests/support/ImGuiHarness.h"

#include "ui/widgets/Kit.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

ImGuiHarness* s_h = nullptr;

void LeaveAColourPushed()
{
    s_h->Frame([] { ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 0, 0, 255)); });
}

} // namespace

TEST(ImGuiHarness, ScriptedClickKeysAndCharactersReachAWidget)
{
    ImGuiHarness h;
    char name[32] = "";
    bool entered = false;
    auto draw = [&] {
        ImGui::SetCursorScreenPos(ImVec2(10, 10));
        ImGui::SetNextItemWidth(200);
        entered |= Kit::InputText("##name", name, sizeof(name), ImGuiInputTextFlags_EnterReturnsTrue);
    };
    h.Frame(draw); // lays the field out
    h.Click(40, 20, draw);
    h.Type("Rain on tin \xE2\x80\x94 close");
    h.Frame(draw);
    EXPECT_STREQ(name, "Rain on tin \xE2\x80\x94 close");
    h.KeyDown(ImGuiKey_Backspace);
    h.Frame(draw);
    h.KeyUp(ImGuiKey_Backspace);
    h.KeyDown(ImGuiKey_Enter);
    h.Frame(draw);
    h.KeyUp(ImGuiKey_Enter);
    h.Frame(draw);
    EXPECT_STREQ(name, "Rain on tin \xE2\x80\x94 clos");
    EXPECT_TRUE(entered);
}

TEST(ImGuiHarness, UnbalancedStacksFailTheTestWithoutAborting)
{
    ImGuiHarness h;
    s_h = &h;
    EXPECT_NONFATAL_FAILURE(LeaveAColourPushed(), "style colours left pushed");
    // The harness unwound it: the next frame starts balanced.
    h.Frame([] {});
    s_h = nullptr;
}
