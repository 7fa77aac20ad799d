/*
 * Checks that text is shortened to a width and placed in the middle of a box. Fitting is tested
 * against widths measured from the current font instead of fixed numbers, so the tests hold with
 * whichever font is loaded. Centring is judged by the bounds of the drawn vertices, found by a
 * colour used for nothing else. The last test looks at ImGui's own windows to see which of two
 * tooltips is showing.
 */
#include "ui/widgets/TextFit.h"

#include "model/UIState.h"
#include "ui/widgets/Fonts.h"
#include "tests/support/ImGuiHarness.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

// The rounding that ImGui applies to measured text: up to the next whole pixel, except that an
// excess below 0.00001 is ignored.
float Ceil(float w) { return (float)(int)(w + 0.99999f); }
float Width(const std::string& s) { return ImGui::CalcTextSize(s.c_str()).x; }

} // namespace

TEST(TextFit, CutsOnWordsAndCharactersWithAnEllipsis)
{
    ImGuiHarness h;
    h.Frame([] {
        const char* text = "Ambience Night";
        // Exactly the rounded width: unchanged.
        EXPECT_EQ(FitWithEllipsis(text, Ceil(Width(text))), text);
        // Room for "Ambience…" but not "Ambience N…": the space before the cut goes.
        float e = Ceil(Width(kEllipsis));
        float fits = Ceil(Width("Ambience")) + e;
        // Makes sure the chosen width really separates the two cuts. With a font where it did not,
        // the next check would say nothing about the word boundary.
        ASSERT_LT(fits, Ceil(Width("Ambience N")) + e);
        EXPECT_EQ(FitWithEllipsis(text, fits), "Ambience" + kEllipsis);
        // Narrower than the ellipsis itself.
        EXPECT_EQ(FitWithEllipsis(text, 2.0f), kEllipsis);
        // Empty text comes back empty even at width 0: there is nothing to cut, so no ellipsis is
        // added.
        EXPECT_EQ(FitWithEllipsis("", 0.0f), "");
    });
}

TEST(TextFit, NeverCutsInsideAMultiByteCharacter)
{
    ImGuiHarness h;
    h.Frame([] {
        const std::string text = "\xC3\xA9t\xC3\xA9 \xC3\xA0 \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"; // été à éééé
        // Goes through the widths in steps of one pixel, all below the full width, so each result
        // must be cut and a cut is tried in many places between the two-byte letters.
        for (float w = 4.0f; w < Width(text); w += 1.0f) {
            std::string fit = FitWithEllipsis(text.c_str(), w);
            // Stops the test if the ellipsis is missing, because the subtraction below would then
            // wrap round to a huge length.
            ASSERT_GE(fit.size(), kEllipsis.size());
            std::string prefix = fit.substr(0, fit.size() - kEllipsis.size());
            EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << w;
            if (prefix.size() < text.size()) {
                // A UTF-8 continuation byte has 10 as its top bits. If the first byte left out is
                // one, its lead byte was kept: cutting é after C3 would leave A9 here, and A9 & C0
                // is 80.
                EXPECT_NE((unsigned char)text[prefix.size()] & 0xC0, 0x80) << "cut inside a character at width " << w;
            }
        }
    });
}

TEST(TextFit, GivenFontVersionUsesUnroundedWidths)
{
    ImGuiHarness h;
    h.Frame([] {
        ImFont* font = ImGui::GetFont();
        float size = ImGui::GetFontSize();
        // Find a width where the rounding makes the difference.
        const char* text = "Footsteps on gravel, close";
        bool found = false;
        // The prefix stays below 25 characters of a 26-character text, so something is always left
        // to cut off.
        for (int cut = 3; cut < 25 && !found; cut++) {
            std::string prefix(text, cut);
            float exact = font->CalcTextSizeA(size, FLT_MAX, 0, prefix.c_str()).x +
                          font->CalcTextSizeA(size, FLT_MAX, 0, kEllipsis.c_str()).x;
            // Skips widths so close to a whole pixel that rounding changes almost nothing, and
            // prefixes ending in a space, since the fit would remove that space and not return the
            // prefix itself.
            if (Ceil(exact) - exact < 0.05f || prefix.back() == ' ') continue;
            std::string in = FitWithEllipsisIn(font, size, text, exact);
            std::string rounded = FitWithEllipsis(text, exact);
            EXPECT_EQ(in, prefix + kEllipsis);
            // At the exact width the unrounded version still fits this prefix, while the rounded
            // one counts up to a pixel more and has to drop at least one character.
            EXPECT_LT(rounded.size(), in.size());
            found = true;
        }
        EXPECT_TRUE(found);
        // Without a font nothing can be measured, so the text comes back whole although the width
        // is far too small.
        EXPECT_EQ(FitWithEllipsisIn(nullptr, size, "abc", 1.0f), "abc");
    });
}

TEST(TextFit, InkCentredTextSitsInTheMiddleOfTheBox)
{
    ImGuiHarness h;
    const ImU32 colour = 0xFF00FF00u;
    const ImVec2 a(100, 100), b(180, 130);
    // The dash is the telling case: its ink is a thin stroke, so centring the line height instead
    // of the ink could leave it off the middle.
    for (const char* text : {"Mute", "-", "\xEE\xA0\x80" /* U+E800 */}) {
        SCOPED_TRACE(text);
        h.Frame([&] { DrawTextInkCentered(ImGui::GetWindowDrawList(), ImGui::GetFont(), 18.0f, a, b, text, colour); });
        ImVec4 ink = h.BoundsOf(colour);
        // Requires that something was drawn before its middle is judged. The box spans 100 to 180
        // and 100 to 130, so its middle is at 140 and 115.
        ASSERT_GT(ink.z, ink.x);
        EXPECT_NEAR((ink.x + ink.z) * 0.5f, 140.0f, 1.0f);
        EXPECT_NEAR((ink.y + ink.w) * 0.5f, 115.0f, 1.0f);
    }
    // Nothing for no font or no text.
    h.Frame([&] {
        DrawTextInkCentered(ImGui::GetWindowDrawList(), nullptr, 18.0f, a, b, "x", colour);
        DrawTextInkCentered(ImGui::GetWindowDrawList(), ImGui::GetFont(), 18.0f, a, b, "", colour);
    });
    EXPECT_FALSE(h.HasColour(colour));
}

TEST(TextFit, IconsAreCentredByInkOrByAdvanceWhenTheyHaveNone)
{
    ImGuiHarness h;
    const ImU32 colour = 0xFF0000FFu;
    const ImVec2 a(20, 20), b(48, 44);
    // One code point the icon font has and one it lacks, to reach both ways of centring.
    std::string present = Utf8(0xE804), missing = Utf8(0xE3FF);
    h.Frame([&] { DrawIconCentered(ImGui::GetWindowDrawList(), a, b, present.c_str(), colour, 0); });
    ImVec4 ink = h.BoundsOf(colour);
    // The middle of the box is at 34 and 32. The tolerance of about half a pixel leaves room for
    // the glyph to be snapped to whole pixels.
    EXPECT_NEAR((ink.x + ink.z) * 0.5f, 34.0f, 0.51f);
    EXPECT_NEAR((ink.y + ink.w) * 0.5f, 32.0f, 0.51f);
    // A glyph the font lacks is still drawn (as the fallback), centred by its advance box.
    h.Frame([&] { DrawIconCentered(ImGui::GetWindowDrawList(), a, b, missing.c_str(), colour, 0); });
    EXPECT_TRUE(h.HasColour(colour));
}

TEST(TextFit, ThemedTooltipReplacesAnEarlierTooltip)
{
    ImGuiHarness h;
    h.MoveMouse(50, 50);
    // Two frames are needed because ImGui keeps a new tooltip window hidden during its first frame
    // while it learns the size.
    for (int frame = 0; frame < 2; frame++)
        h.Frame([] {
            ImGui::SetTooltip("first");
            ThemedTooltip("Channel %s", "LFE");
        });
    // The library replaces a tooltip by hiding the first window and showing another.
    ImGuiWindow* first = ImGui::FindWindowByName("##Tooltip_00");
    ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_01");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(tip, nullptr);
    EXPECT_TRUE(first->Hidden);
    EXPECT_TRUE(tip->Active);
    EXPECT_FALSE(tip->Hidden);
    EXPECT_EQ(tip->WindowPadding.x, 10.0f); // the tooltip scope's padding
}
