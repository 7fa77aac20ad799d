/*
 * Checks the shading helpers and the functions that draw sunken wells and raised cards. The colour
 * helpers are compared as packed values. The drawing functions run inside a harness frame, and the
 * test then looks up parts by exact colour, or asks for the bounds of the vertices that have that
 * colour. The surface colour under a well is a global that the well fill reads, so the test that
 * changes it restores it at the end.
 */
#include "ui/widgets/Surfaces.h"

#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Palette.h"
#include "tests/support/ImGuiHarness.h"

#include <gtest/gtest.h>

namespace {

// The low byte is red in ImGui's default packing. For a grey the three channels are equal, so this
// serves as its brightness.
int Red(ImU32 c) { return (int)(c & 0xFF); }

} // namespace

TEST(Surfaces, ColourHelpersClampEachChannelAndKeepAlpha)
{
    struct Case {
        ImU32 got, want;
    };
    // The amount is added to red, green and blue separately, so 10 turns 10 20 30 into 1A 2A 3A in
    // hex. Adding 40 to F0 gives 280, which stops at FF and must not carry into the next channel
    // or the alpha.
    const Case cases[] = {
        {CapAdd(0x80102030u, -300), 0x80000000u},
        {CapAdd(0x80102030u, 10), 0x801A2A3Au},
        {CapAdd(0xFFF0F0F0u, 40), 0xFFFFFFFFu},
        {CapShade(0x40808080u, 2.0f), 0x40FFFFFFu},
        {CapShade(0xFF0A141Eu, 0.5f), 0xFF050A0Fu},
        {CapShade(0xFF030303u, 0.5f), 0xFF010101u}, // truncated
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << std::hex << c.got;
}

TEST(Surfaces, WellFillFollowsTheSurfaceOnlyForGreys)
{
    ImGuiHarness h;
    ImU32 saved = g_capSurface;
    ImU32 accent = 0xC81C80E8u; // saturated
    // The same saturated colour is tried on a dark and on a light surface. Both results must be
    // equal, a plain shade of 0.78, or coloured wells would shift with the surface.
    g_capSurface = 0xFF202020u;
    ImU32 onDark = WellFill(accent);
    g_capSurface = 0xFFE0E0E0u;
    EXPECT_EQ(WellFill(accent), onDark);
    EXPECT_EQ(onDark, CapShade(accent, 0.78f));

    ImU32 grey = 0xFF2A2A2Au;
    g_capSurface = 0xFF202020u;
    ImU32 dark = WellFill(grey);
    // On a dark surface a grey well must end up darker than the surface itself, even though the
    // grey passed in, 2A, is lighter than the surface at 20.
    EXPECT_LT(Red(dark), 0x20);
    EXPECT_EQ(dark >> 24, 0xFFu);
    g_capSurface = 0xFFE0E0E0u;
    // On a light surface the result lies between the grey passed in and the surface, so it still
    // reads as sunken. The alpha comes from the argument, here 0x80, not from the opaque surface.
    ImU32 light = WellFill(0x80C0C0C0u);
    EXPECT_LT(Red(light), 0xE0);
    EXPECT_GT(Red(light), 0xC0);
    EXPECT_EQ(light >> 24, 0x80u);
    // Unset surface means the panel colour.
    g_capSurface = 0;
    EXPECT_EQ(CapSurface(), Col::Panel);
    g_capSurface = saved;
}

TEST(Surfaces, RecessShadowNeedsRoomForItsLinesAndGradient)
{
    ImGuiHarness h;
    // The parts are all black and differ only in alpha, so the alpha is what identifies the
    // gradient or the line, and the plain or the strong variant.
    const ImU32 kGradTop = IM_COL32(0, 0, 0, 50), kGradTopStrong = IM_COL32(0, 0, 0, 90);
    const ImU32 kTopLine = IM_COL32(0, 0, 0, 130), kTopLineStrong = IM_COL32(0, 0, 0, 200);
    struct Case {
        float height;
        bool strong, lines, gradient;
    };
    // The heights sit on both sides of the limits. A plain recess gets its lines from 4 px and its
    // gradient by 5 px. A strong one still has no gradient at 6 px and has it at 6.5 px.
    const Case cases[] = {
        {3.0f, false, false, false}, {4.0f, false, true, false}, {5.0f, false, true, true},
        {6.0f, true, true, false},   {6.5f, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        h.Frame([&] {
            DrawRecessOver(ImGui::GetWindowDrawList(), ImVec2(10, 10), ImVec2(60, 10 + c.height), c.strong);
        });
        EXPECT_EQ(h.HasColour(c.strong ? kTopLineStrong : kTopLine), c.lines);
        EXPECT_EQ(h.HasColour(c.strong ? kGradTopStrong : kGradTop), c.gradient);
    }
}

TEST(Surfaces, RecessReturnsItsContentRectAndFillsItOnlyWithAVisibleTint)
{
    ImGuiHarness h;
    ImVec2 inMin, inMax, expectMin, expectMax;
    const ImU32 tint = 0xFF405060u;
    // The expected rectangle comes from the separate function, so callers can learn the content
    // area without drawing. The left edge, 10.2, is first rounded to 10, then inset by 1.5 and
    // rounded again.
    RecessContentRect(ImVec2(10.2f, 20.0f), ImVec2(110.0f, 50.0f), &expectMin, &expectMax);
    EXPECT_EQ(expectMin.x, 12.0f); // 10 + 1.5 = 11.5, halves away from zero
    EXPECT_EQ(expectMin.y, 22.0f);
    EXPECT_EQ(expectMax.x, 109.0f); // 108.5 -> 109
    EXPECT_EQ(expectMax.y, 49.0f);
    h.Frame([&] { DrawRecess(ImGui::GetWindowDrawList(), ImVec2(10.2f, 20.0f), ImVec2(110.0f, 50.0f), 4, tint, false, &inMin, &inMax); });
    EXPECT_EQ(inMin.x, expectMin.x);
    EXPECT_EQ(inMax.y, expectMax.y);
    // The bounds hold left, top, right and bottom in x, y, z and w. The tint must fill exactly the
    // rectangle that was handed back, or content placed in it would not line up.
    ImVec4 b = h.BoundsOf(tint);
    EXPECT_EQ(b.x, inMin.x);
    EXPECT_EQ(b.w, inMax.y);

    // A tint with zero alpha draws no fill at all. The two output pointers are left out here, so
    // they are optional.
    h.Frame([&] { DrawRecess(ImGui::GetWindowDrawList(), ImVec2(10, 20), ImVec2(110, 50), 4, 0x00405060u, false); });
    EXPECT_FALSE(h.HasColour(0x00405060u));
}

TEST(Surfaces, RaisedCardDrawsShadowBodyHighlightAndOptionalBorder)
{
    ImGuiHarness h;
    const ImU32 fill = 0xFF303030u;
    h.Frame([&] { DrawRaisedCard(ImGui::GetWindowDrawList(), ImVec2(100, 100), ImVec2(300, 200), fill, 6, true); });
    // The shadow is the card dropped 2 px: its bottom edge is at 202 and lies
    // within its anti-aliased fringe, opaque half a fringe above, clear below.
    const float half = 0.5f * DevicePixel();
    // The same black appears with alpha 80 in the solid part and alpha 0 at the outer rim of the
    // fringe, so the real edge lies halfway between the two bounds.
    ImVec4 shadow = h.BoundsOf(IM_COL32(0, 0, 0, 80)), shadowFade = h.BoundsOf(IM_COL32(0, 0, 0, 0));
    EXPECT_NEAR(shadow.w, 202.0f - half, ImGuiHarness::kFringeSlack);
    EXPECT_NEAR(shadowFade.w, 202.0f + half, ImGuiHarness::kFringeSlack);
    EXPECT_TRUE(h.HasColour(IM_COL32(255, 255, 255, 30)));
    EXPECT_TRUE(h.HasColour(Col::WithAlpha(Col::Text, 150)));
    // The last argument controls the border alone, and its colour must be gone from the new frame.
    h.Frame([&] { DrawRaisedCard(ImGui::GetWindowDrawList(), ImVec2(100, 100), ImVec2(300, 200), fill, 6, false); });
    EXPECT_FALSE(h.HasColour(Col::WithAlpha(Col::Text, 150)));
}
