/*
 * Runs the cap look's frame hook and the kit widgets through harness frames, then checks which
 * frames were drawn, in which colours and in what order. The fixture installs a recording hook.
 * Kit widgets hand it their frames, it passes them on to CapMaterialFrame, and the tests read the
 * collected calls back beside the colours the harness found. Tests that call CapMaterialFrame or
 * its sibling functions directly leave no records. The look, the latch and the hook are globals,
 * so they are set again before each test of the fixture, and a test that changes one sets it
 * before the frame it should affect.
 */
#include "ui/widgets/CapMaterial.h"

#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Surfaces.h"
#include "tests/support/ImGuiHarness.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Every call of the frame hook in a frame.
struct HookCall {
    // The arguments are kept as the widget passed them; `drawn` is CapMaterialFrame's answer,
    // where false leaves the frame to the library.
    ImVec2 min, max;
    ImU32 colour;
    int kind;
    bool hovered, held, drawn;
};
// Calls pile up over frames until cleared, so a test that indexes into a second frame's calls has
// to clear the list first.
std::vector<HookCall> s_calls;

// Forwards to the real hook and returns its answer unchanged, so recording does not alter what a
// widget draws. The corner radius is passed on but not recorded.
bool RecordingHook(ImDrawList* l, ImVec2 a, ImVec2 b, ImU32 c, float r, int kind, bool hovered, bool held)
{
    bool drawn = CapMaterialFrame(l, a, b, c, r, kind, hovered, held);
    s_calls.push_back({a, b, c, kind, hovered, held, drawn});
    return drawn;
}

// gtest builds a new fixture object for each test, so the harness starts fresh, while the hook,
// the look, the latch and the call list outlive it and need SetUp.
struct CapLook : ::testing::Test {
    ImGuiHarness h;
    void SetUp() override
    {
        s_calls.clear();
        g_frameHook = RecordingHook;
        g_capMaterial = true;
        g_capLatched = false;
    }
    void TearDown() override
    {
        // With the hook gone, kit widgets in tests outside this fixture no longer add to the call
        // list.
        g_frameHook = nullptr;
        g_capMaterial = true;
    }
};

// Whether the hook draws a frame of `kind` in the harness window or a popup.
bool HookDraws(ImGuiHarness& h, bool inPopup, int kind, ImU32 colour)
{
    // Each frame overwrites this, so the result is the second frame's answer. It stays false if
    // the popup body never runs.
    bool drawn = false;
    // Twice: a popup shows from its second frame.
    for (int frame = 0; frame < 2; frame++)
    h.Frame([&] {
        if (inPopup) {
            // Opening the same popup in consecutive frames keeps it open, so the second pass can
            // show it.
            ImGui::OpenPopup("menu");
            if (ImGui::BeginPopup("menu")) {
                drawn = CapMaterialFrame(ImGui::GetWindowDrawList(), ImVec2(10, 10), ImVec2(60, 30), colour, 0, kind,
                                         false, false);
                ImGui::EndPopup();
            }
        } else {
            drawn = CapMaterialFrame(ImGui::GetWindowDrawList(), ImVec2(10, 10), ImVec2(60, 30), colour, 0, kind,
                                     false, false);
        }
    });
    return drawn;
}

} // namespace

TEST_F(CapLook, HookDecidesByLookKindPlaceAndAlpha)
{
    struct Case {
        bool look, popup;
        int kind;
        ImU32 colour;
        bool drawn;
    };
    // Alpha is the top byte of the colour: 0x17 is 23, one below the limit of 24, so that button
    // is refused. The cap's 0x10 is 16, lower still, yet it is drawn because its kind is exempt.
    const Case cases[] = {
        {true, false, kFrameButton, 0xFF303030u, true},
        {true, false, kFrameOther, 0xFF303030u, false},   // scroll bars and the like keep the library's frame
        {true, false, kFrameButton, 0x17303030u, false},  // alpha below 24: transparent buttons
        {true, false, kFrameCap, 0x10303030u, true},      // program caps are always drawn
        {false, false, kFrameButton, 0xFF303030u, false}, // look off: ordinary frames
        {false, false, kFrameSlider, 0xFF303030u, false},
        {false, true, kFrameSlider, 0xFF303030u, true},   // ...except sliders, drags and checkboxes in menus
        {false, true, kFrameDrag, 0xFF303030u, true},
        {false, true, kFrameCheckbox, 0xFF303030u, true},
        {false, true, kFrameButton, 0xFF303030u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "look " << c.look << " popup " << c.popup << " kind " << c.kind);
        g_capMaterial = c.look;
        EXPECT_EQ(HookDraws(h, c.popup, c.kind, c.colour), c.drawn);
    }
}

// Draws one colour both ways: in a popup with the look off, then in the window with the look on.
TEST_F(CapLook, SliderInAMenuIsABorderedRectangleNotAWell)
{
    const ImU32 c = 0xFF303030u;
    g_capMaterial = false;
    ASSERT_TRUE(HookDraws(h, true, kFrameSlider, c));
    EXPECT_TRUE(h.HasColour(CapAdd(c, 34)));
    EXPECT_TRUE(h.HasColour(c));
    g_capMaterial = true;
    ASSERT_TRUE(HookDraws(h, false, kFrameSlider, c));
    // The popup pass put this border colour on screen earlier in the test, so the check relies on
    // HasColour seeing just the latest frame.
    EXPECT_FALSE(h.HasColour(CapAdd(c, 34)));
    EXPECT_TRUE(h.HasColour(CapShade(WellFill(c), 0.5f))); // the well's fill
}

TEST_F(CapLook, DisabledButtonIsAFlatRectangleAtReducedAlpha)
{
    const ImU32 c = 0xC8303030u;
    h.Frame([&] {
        ImGui::BeginDisabled();
        // Hovered is passed as true on purpose: being disabled has to win over the hover state.
        CapMaterialFrame(ImGui::GetWindowDrawList(), ImVec2(10, 10), ImVec2(60, 30), c, 0, kFrameButton, true, false);
        ImGui::EndDisabled();
    });
    // 0xC8 is 200, and 200 * 0.45 leaves an alpha of about 90. The unreduced colour must be absent
    // as well.
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(c, (int)(0xC8 * 0.45f))));
    EXPECT_FALSE(h.HasColour(Col::WithAlpha(CapShade(c, 0.84f), 0xC8))); // no rim, no face
    EXPECT_FALSE(h.HasColour(c));
}

TEST_F(CapLook, LatchedOrHeldButtonsAreDrawnPressed)
{
    const ImU32 c = 0xFF303030u;
    // The latch is not a parameter: CapMaterialFrame reads it from the global, so it has to be set
    // before calling this.
    auto draw = [&](bool held) {
        h.Frame([&] {
            CapMaterialFrame(ImGui::GetWindowDrawList(), ImVec2(10, 10), ImVec2(60, 30), c, 3, kFrameButton, false, held);
        });
    };
    draw(true);
    EXPECT_TRUE(h.HasColour(CapShade(c, 0.92f)));
    // Black at alpha 120 goes with the pressed state and black at alpha 90 with the raised one, so
    // the two states differ by more than their face.
    EXPECT_TRUE(h.HasColour(IM_COL32(0, 0, 0, 120)));
    // The latch alone, with held false, must give the same pressed face.
    g_capLatched = true;
    draw(false);
    EXPECT_TRUE(h.HasColour(CapShade(c, 0.92f)));
    g_capLatched = false;
    draw(false);
    EXPECT_FALSE(h.HasColour(CapShade(c, 0.92f)));
    EXPECT_TRUE(h.HasColour(c));
    EXPECT_TRUE(h.HasColour(IM_COL32(0, 0, 0, 90)));
}

TEST_F(CapLook, KitButtonDrawsItsFrameUnderTheLabelFromThisFramesState)
{
    h.Frame([] { ImGui::SetCursorScreenPos(ImVec2(20, 20)); Kit::Button("Render", ImVec2(100, 30)); });
    ASSERT_EQ(s_calls.size(), 1u);
    EXPECT_EQ(s_calls[0].kind, kFrameButton);
    EXPECT_EQ(s_calls[0].colour, Col::BtnBg);
    EXPECT_FALSE(s_calls[0].hovered);
    // Placed at (20, 20) with size 100 by 30, the frame ends at (120, 50).
    EXPECT_EQ(s_calls[0].min.x, 20.0f);
    EXPECT_EQ(s_calls[0].max.y, 50.0f);
    // Frame first, label over it.
    std::vector<ImU32> order = h.Colours();
    // Gives the position of a colour's first use, or order.size() when it is absent.
    auto at = [&](ImU32 c) { return std::find(order.begin(), order.end(), c) - order.begin(); };
    EXPECT_LT(at(Col::BtnBg), at(Col::Text));
    EXPECT_LT(at(Col::BtnBg), (long)order.size());

    s_calls.clear();
    // (60, 35) lies inside the button's 20 to 120 by 20 to 50. The next frame must already report
    // the hover, without lagging a frame behind.
    h.MoveMouse(60, 35);
    h.Frame([] { ImGui::SetCursorScreenPos(ImVec2(20, 20)); Kit::Button("Render", ImVec2(100, 30)); });
    ASSERT_EQ(s_calls.size(), 1u);
    EXPECT_TRUE(s_calls[0].hovered);
    EXPECT_FALSE(s_calls[0].held);
    EXPECT_EQ(s_calls[0].colour, Col::BtnHover);

    s_calls.clear();
    h.MouseDown();
    // ImGui buttons report a click on release by default, so the result is gathered over the press
    // frame and the release frame.
    bool clicked = false;
    h.Frame([&] { ImGui::SetCursorScreenPos(ImVec2(20, 20)); clicked |= Kit::Button("Render", ImVec2(100, 30)); });
    ASSERT_EQ(s_calls.size(), 1u);
    EXPECT_TRUE(s_calls[0].held);
    EXPECT_EQ(s_calls[0].colour, Col::AccentDim); // ButtonActive
    h.MouseUp();
    h.Frame([&] { ImGui::SetCursorScreenPos(ImVec2(20, 20)); clicked |= Kit::Button("Render", ImVec2(100, 30)); });
    EXPECT_TRUE(clicked);
}

TEST_F(CapLook, WithoutTheHookTheKitDrawsTheLibrarysFrame)
{
    g_frameHook = nullptr;
    h.Frame([] { Kit::Button("Plain", ImVec2(80, 24)); });
    EXPECT_TRUE(h.HasColour(Col::BtnBg));
    EXPECT_FALSE(h.HasColour(CapShade(Col::BtnBg, 0.84f)));
    g_frameHook = RecordingHook;
    h.Frame([] { Kit::Button("Plain", ImVec2(80, 24)); });
    // The shade that was absent without the hook appears once it is back, which shows that the
    // earlier check looks for the right colour.
    EXPECT_TRUE(h.HasColour(CapShade(Col::BtnBg, 0.84f)));
}

TEST_F(CapLook, EveryKitWidgetHandsItsFrameAndKind)
{
    float f = 0.5f, vf = 0.25f;
    int i = 3;
    bool check = true;
    char text[32] = "name";
    h.Frame([&] {
        ImGui::SetNextItemWidth(120);
        Kit::DragFloat("##drag", &f, 0.01f, 0, 1);
        ImGui::SetNextItemWidth(120);
        Kit::DragInt("##dragi", &i, 1, 0, 10);
        ImGui::SetNextItemWidth(120);
        Kit::SliderFloat("##slider", &f, 0, 1);
        Kit::VSliderFloat("##vs", ImVec2(18, 90), &vf, 0, 1);
        ImGui::SetNextItemWidth(120);
        Kit::InputText("##text", text, sizeof(text));
        Kit::Checkbox("Loop the whole clip", &check);
        Kit::VSliderFloat("##zero", ImVec2(0, 0), &vf, 0, 1); // a zero size is guarded
    });
    ASSERT_EQ(s_calls.size(), 7u);
    // Same order as the widgets above: index 3 is the tall slider, 5 the checkbox and 6 the slider
    // of zero size.
    const int kinds[] = {kFrameDrag, kFrameDrag, kFrameSlider, kFrameSlider, kFrameSlider, kFrameCheckbox, kFrameSlider};
    for (size_t k = 0; k < s_calls.size(); k++) {
        EXPECT_EQ(s_calls[k].kind, kinds[k]) << k;
        EXPECT_TRUE(s_calls[k].drawn) << k;
    }
    EXPECT_FLOAT_EQ(s_calls[0].max.x - s_calls[0].min.x, 120.0f);
    EXPECT_FLOAT_EQ(s_calls[3].max.y - s_calls[3].min.y, 90.0f);
    // The checkbox frame is its box, not the label beside it.
    EXPECT_FLOAT_EQ(s_calls[5].max.x - s_calls[5].min.x, ImGui::GetFrameHeight());
    // The zero width reaches the hook as one pixel.
    EXPECT_FLOAT_EQ(s_calls[6].max.x - s_calls[6].min.x, 1.0f);
}

TEST_F(CapLook, KitWidgetsStayBalancedInPopupsAndDisabledBlocks)
{
    float f = 0.5f;
    bool check = false;
    char text[8] = "";
    // The harness fails the test on any stack left unbalanced.
    for (int frame = 0; frame < 3; frame++) {
        h.Frame([&] {
            ImGui::OpenPopup("kit");
            if (ImGui::BeginPopup("kit")) {
                Kit::Button("A");
                ImGui::BeginDisabled();
                Kit::Button("B");
                // The only drag in this test, and it sits in the disabled block. Finding its kind
                // among the calls shows both that the popup body ran and that disabled widgets
                // still reach the hook.
                Kit::DragFloat("##d", &f);
                Kit::Checkbox("C", &check);
                ImGui::EndDisabled();
                Kit::SliderFloat("##s", &f, 0, 1);
                Kit::InputText("##t", text, sizeof(text));
                ImGui::EndPopup();
            }
        });
    }
    bool sawDisabledDrag = false;
    // The list was not cleared between the three frames, so this covers them all, including the
    // first, where the popup may not show yet.
    for (const HookCall& c : s_calls)
        sawDisabledDrag |= c.kind == kFrameDrag;
    EXPECT_TRUE(sawDisabledDrag);
}

TEST_F(CapLook, QuietToggleOffUsesTheHoverFaceWhateverItsOnColour)
{
    h.Frame([] { QuietToggle("##q", "Loop", ImVec2(10, 10), ImVec2(60, 22), false, 0xFF0000FFu, 0xFFFFFFFFu); });
    EXPECT_TRUE(h.HasColour(Col::FrameHover));
    EXPECT_FALSE(h.HasColour(0xFF0000FFu));
    // The on colour goes in with alpha 0x80 and is expected back with 0xFF and the same red.
    h.Frame([] { QuietToggle("##q", "Loop", ImVec2(10, 10), ImVec2(60, 22), true, 0x800000FFu, 0xFFFFFFFFu); });
    EXPECT_TRUE(h.HasColour(0xFF0000FFu)); // made opaque
    // With the look off, the off state is a faint wash of the text colour at alpha 40.
    g_capMaterial = false;
    h.Frame([] { QuietToggle("##q", "Loop", ImVec2(10, 10), ImVec2(60, 22), false, 0xFF0000FFu, 0xFFFFFFFFu); });
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::Text, 40)));
}

TEST_F(CapLook, CapButtonAndGroupUseTheCapTables)
{
    bool clicked = false;
    std::string icon = "\xef\x81\xa7"; // U+F067
    h.Frame([&] { clicked = CapButton("##add", ImVec2(10, 10), ImVec2(28, 24), icon.c_str(), true); });
    EXPECT_FALSE(clicked);
    EXPECT_TRUE(h.HasColour(Col::CapOnDark[Col::CapRim]));
    EXPECT_TRUE(h.HasColour(Col::CapOnDark[Col::CapMark]));
    // Four edges bound three segments: 10 to 50, 50 to 90 and 90 to 130. The two different indices
    // passed below let the hover and the selected colour show in one frame.
    const float edges[] = {10, 50, 90, 130};
    h.Frame([&] { DrawCapGroup(ImGui::GetWindowDrawList(), ImVec2(0, 40), 22, edges, 3, 1, 2, false); });
    EXPECT_TRUE(h.HasColour(Col::CapOnLight[Col::CapSegHover]));
    EXPECT_TRUE(h.HasColour(Col::CapOnLight[Col::CapSegSelected]));
    EXPECT_TRUE(h.HasColour(Col::CapOnLight[Col::CapGroupRimActive]));
    // Three segments have two separators between them, at 4 vertices each: 8.
    EXPECT_EQ(h.CountVertices(Col::CapOnLight[Col::CapSeparator]), 2 * 4);
}
