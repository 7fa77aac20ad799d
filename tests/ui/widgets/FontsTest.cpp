#include "ui/widgets/Fonts.h"

#include "model/UIState.h"
#include "tests/support/ImGuiHarness.h"
#include "tests/support/TestEnv.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A context with an atlas of its own, for loads from odd folders. LoadFonts
// fills the shared font fields of `ui`; they are put back afterwards so later
// tests never see fonts of an atlas that is gone.
struct OwnAtlas {
    ImGuiContext* ctx;
    ImFont* regular[UIState::kFontPresets][UIState::kFontSlots];
    ImFont* bold[UIState::kFontPresets][UIState::kFontSlots];
    ImFont* fonts[5];
    int preset;
    bool boldFonts;
    OwnAtlas() : ctx(ImGui::CreateContext())
    {
        memcpy(regular, ui.regularFontTable, sizeof(regular));
        memcpy(bold, ui.boldFontTable, sizeof(bold));
        ImFont* f[5] = {ui.smallFont, ui.bodyFont, ui.emphasisFont, ui.headingFont, ui.displayFont};
        memcpy(fonts, f, sizeof(fonts));
        preset = ui.fontPreset;
        boldFonts = ui.boldFonts;
        ImGui::SetCurrentContext(ctx);
    }
    ~OwnAtlas()
    {
        ImGui::DestroyContext(ctx);
        memcpy(ui.regularFontTable, regular, sizeof(regular));
        memcpy(ui.boldFontTable, bold, sizeof(bold));
        ui.smallFont = fonts[0];
        ui.bodyFont = fonts[1];
        ui.emphasisFont = fonts[2];
        ui.headingFont = fonts[3];
        ui.displayFont = fonts[4];
        ui.fontPreset = preset;
        ui.boldFonts = boldFonts;
    }
};

bool HasVisibleGlyph(ImFont* font, uint32_t cp)
{
    const ImFontGlyph* g = font ? font->FindGlyphNoFallback((ImWchar)cp) : nullptr;
    return g && g->Visible && g->X1 > g->X0 && g->Y1 > g->Y0;
}

// Sum of the alpha under a glyph's rectangle in the atlas texture.
long GlyphInk(ImFont* font, uint32_t cp)
{
    const ImFontGlyph* g = font->FindGlyphNoFallback((ImWchar)cp);
    if (!g) return 0;
    unsigned char* px;
    int w, h;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    long ink = 0;
    for (int y = (int)(g->V0 * h); y < (int)(g->V1 * h); y++)
        for (int x = (int)(g->U0 * w); x < (int)(g->U1 * w); x++)
            ink += px[((size_t)y * w + x) * 4 + 3];
    return ink;
}

} // namespace

TEST(Fonts, ProgramFontsLoadWithEveryIconAndShapeGlyph)
{
    ImGuiHarness h;
    const FontLoadReport& r = ImGuiHarness::Fonts();
    if (!r.missing.empty())
        GTEST_SKIP() << "font files not installed (scripts/fetch-fonts.sh): " << r.Messages()[0];
    EXPECT_TRUE(r.unreadable.empty());
    EXPECT_FALSE(r.defaultFont);
    EXPECT_TRUE(r.missingIcons.empty()) << r.Messages().back();
    EXPECT_TRUE(r.Messages().empty());

    // Every preset size is baked once and shared between slots of one size.
    for (int p = 0; p < UIState::kFontPresets; p++)
        for (int s = 0; s < UIState::kFontSlots; s++) {
            ASSERT_NE(ui.regularFontTable[p][s], nullptr);
            EXPECT_EQ(ui.regularFontTable[p][s]->FontSize, (float)kFontSizes[p][s]);
            ASSERT_NE(ui.boldFontTable[p][s], nullptr);
        }
    // Regular 18 serves preset 1's body and preset 2's small slot: baked once.
    EXPECT_EQ(ui.regularFontTable[1][1], ui.regularFontTable[2][0]);
    EXPECT_NE(ui.regularFontTable[1][1], ui.regularFontTable[1][2]); // Medium 18
    ASSERT_NE(ui.displayFont, nullptr);
    EXPECT_EQ(ui.displayFont->FontSize, 42.0f);
}

TEST(Fonts, ShapeGlyphsAndPunctuationWorkInsideText)
{
    ImGuiHarness h;
    ImFont* body = ui.bodyFont;
    ASSERT_NE(body, nullptr);
    for (int s = 0; s < kShapeGlyphCount; s++) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(HasVisibleGlyph(body, kShapeGlyphFirst + s));
        EXPECT_GT(GlyphInk(body, kShapeGlyphFirst + s), 0);
    }
    EXPECT_FALSE(HasVisibleGlyph(body, kLogoGlyph));
    // Arrows come from the font or are drawn when it lacks them.
    for (uint32_t cp = 0x2190; cp <= 0x2193; cp++) {
        EXPECT_TRUE(HasVisibleGlyph(body, cp)) << std::hex << cp;
        EXPECT_GT(GlyphInk(body, cp), 0) << std::hex << cp;
    }
    if (ImGuiHarness::Fonts().defaultFont)
        return; // the built-in font has no typographic punctuation
    for (uint32_t cp : {0x2026u, 0x2014u, 0x2013u, 0x00B1u, 0x00D7u, 0x2022u})
        EXPECT_TRUE(HasVisibleGlyph(body, cp)) << std::hex << cp;
    // A shape glyph in a label takes room like any character.
    std::string label = Utf8(0xE803) + "  Fill";
    h.Frame([&] {
        EXPECT_GT(ImGui::CalcTextSize(label.c_str()).x, ImGui::CalcTextSize("  Fill").x + body->FontSize * 0.5f);
    });
}

TEST(Fonts, MissingFolderFallsBackToTheBuiltInFontAndSaysSo)
{
    OwnAtlas a;
    std::string dir = TestEnv::MakeScratchDir("nofonts");
    FontLoadReport r = LoadFonts(dir);
    EXPECT_TRUE(r.defaultFont);
    EXPECT_EQ(r.missing.size(), 4u); // Regular, Medium, Bold, the icon font
    std::vector<std::string> lines = r.Messages();
    ASSERT_FALSE(lines.empty());
    bool says = false;
    for (const std::string& l : lines)
        says |= l.find("built-in font") != std::string::npos;
    EXPECT_TRUE(says);
    EXPECT_EQ(r.missingIcons.size(), (size_t)kProgramIconCount);
    ASSERT_NE(ui.bodyFont, nullptr);
    EXPECT_EQ(ui.smallFont, ui.bodyFont);
    EXPECT_EQ(ui.headingFont, ui.bodyFont);
    EXPECT_EQ(ImGui::GetIO().FontDefault, ui.bodyFont);
    EXPECT_EQ(ui.displayFont, nullptr);
    // The shapes are drawn even into the built-in font.
    EXPECT_TRUE(HasVisibleGlyph(ui.bodyFont, kShapeGlyphFirst));
    EXPECT_GT(GlyphInk(ui.bodyFont, kShapeGlyphFirst), 0);
}

TEST(Fonts, CorruptFontFileIsReportedNotLoaded)
{
    OwnAtlas a;
    std::string dir = TestEnv::MakeScratchDir("badfonts");
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/Fonts/Roboto-Regular.ttf", std::string(4000, 'x')));
    ASSERT_TRUE(TestEnv::WriteBytes(dir + "/Fonts/fa-solid-900.ttf", "\x00\x01\x00\x00 short"));
    FontLoadReport r = LoadFonts(dir);
    EXPECT_EQ(r.unreadable, (std::vector<std::string>{"Roboto-Regular.ttf", "fa-solid-900.ttf"}));
    EXPECT_TRUE(r.defaultFont);
    EXPECT_NE(ui.bodyFont, nullptr);
}

TEST(Fonts, FontPresetIsClampedAndEmptySlotsKeepTheBodyFont)
{
    ImGuiHarness h;
    ui.boldFonts = false;
    ui.ApplyFontPreset(5);
    EXPECT_EQ(ui.fontPreset, 2);
    EXPECT_EQ(ui.bodyFont, ui.regularFontTable[2][1]);
    EXPECT_EQ(ImGui::GetIO().FontDefault, ui.bodyFont);
    ui.ApplyFontPreset(-1);
    EXPECT_EQ(ui.fontPreset, 0);
    EXPECT_EQ(ui.smallFont, ui.regularFontTable[0][0]);

    // Without a bold table every slot keeps the current body font.
    ImFont* saved[UIState::kFontPresets][UIState::kFontSlots];
    memcpy(saved, ui.boldFontTable, sizeof(saved));
    memset(ui.boldFontTable, 0, sizeof(ui.boldFontTable));
    ImFont* body = ui.bodyFont;
    ui.boldFonts = true;
    ui.ApplyFontPreset(1);
    EXPECT_EQ(ui.smallFont, body);
    EXPECT_EQ(ui.bodyFont, body);
    EXPECT_EQ(ui.emphasisFont, body);
    EXPECT_EQ(ui.headingFont, body);
    memcpy(ui.boldFontTable, saved, sizeof(saved));
    ui.boldFonts = false;
}
