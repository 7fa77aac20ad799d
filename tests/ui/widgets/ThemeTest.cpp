/*
 * Checks that applying a theme fills the global palette with the right colours, derives the
 * dependent ones from them, and that the style setup copies the palette into ImGui. A theme is
 * applied on top of whatever the palette holds, and some themes leave certain colours untouched,
 * so results can depend on which theme came before. The fixture therefore writes the built-in
 * colours back after each test. The theme number and the change counter are not restored, so tests
 * must not assume their starting values.
 */
#include "ui/widgets/Palette.h"
#include "ui/widgets/Theme.h"

#include "tests/support/ImGuiHarness.h"

#include <gtest/gtest.h>

namespace {

// The palette as it was at start-up, restored after each test so the order
// of tests does not matter.
struct PaletteReset : ::testing::Test {
    // The colour table is included with a macro that turns each row into a member initialised to
    // its built-in value. A colour added to the table is thus restored without a change here. The
    // cap rows expand to nothing.
    struct Saved {
#define TW_COLOUR(name, builtIn, t0, t1, t2, t3, t4, t5, t6, keep) ImU32 name = builtIn;
#define TW_CAP(entry, dark, light)
#include "ui/widgets/PaletteTable.inc"
#undef TW_COLOUR
#undef TW_CAP
    };
    // Includes the same table a second time with the macro now meaning an assignment. The macros
    // must be undefined after each use, or this second definition would clash with the first.
    void TearDown() override
    {
        Saved s;
#define TW_COLOUR(name, builtIn, t0, t1, t2, t3, t4, t5, t6, keep) Col::name = s.name;
#define TW_CAP(entry, dark, light)
#include "ui/widgets/PaletteTable.inc"
#undef TW_COLOUR
#undef TW_CAP
        // These two are flags rather than colours and are set back by hand to their start-up
        // state.
        Col::EQCut = Col::EQBell1 = false;
    }
};

using Theme = PaletteReset;

} // namespace

TEST_F(Theme, PaletteHoldsTheBuiltInLookBeforeAnyTheme)
{
    // A fixed count, so adding or removing a palette colour has to be matched here.
    EXPECT_EQ(Col::kColourCount, 66);
    EXPECT_EQ(Col::Bg, 0xFF0F0F0Fu);
    EXPECT_EQ(Col::PopupBg, 0xF2181818u);
    EXPECT_EQ(Col::EQBell2, 0xFF3ECEE8u);
    EXPECT_FALSE(Col::EQCut);
    EXPECT_EQ(Col::CapOnDark[Col::CapFace], 0xFF2E2E2Eu);
    EXPECT_EQ(Col::CapOnLight[Col::CapSeparatorHighlight], 0xDCFFFFFFu);
}

TEST_F(Theme, EachThemeAssignsItsColumn)
{
    struct Case {
        int theme;
        ImU32 bg, accent, text, lane, popup;
        bool light;
    };
    // The light theme, number 1, is the one that flips the equaliser flags. Lane and popup colours
    // carry their own alpha, so the top byte is part of the check.
    const Case cases[] = {
        {0, 0xFF121212u, 0xFFD0D0D0u, 0xFFE7E7E7u, 0x96121212u, 0xF2181818u, false},
        {1, 0xFFA6AAACu, 0xFF282C2Du, 0xFF141010u, 0x96A6AAACu, 0xF89FA3A5u, true},
        {2, 0xFF181616u, 0xFFDC8C4Bu, 0xFFEBE6E6u, 0xFF141212u, 0xF2201C1Cu, false},
        {3, 0xFF1A1818u, 0xFF1C80E8u, 0xFFE4E1E1u, 0xFF161414u, 0xF5222020u, false},
        {4, 0xFF0A0808u, 0xFFB9E100u, 0xFFF0EBEBu, 0xFF080606u, 0xF5140E0Eu, false},
        {5, 0xFF242424u, 0xFFCD8241u, 0xFFE1E1E1u, 0xFF161616u, 0xF5222222u, false},
        {6, 0xFF252525u, 0xFF956D37u, 0xFFD2D2D2u, 0x963A3A3Au, 0xF5282828u, false},
    };
    // The themes are applied one after another without a reset, so a colour that one of them
    // failed to assign would show up as the value of the theme before.
    for (const Case& c : cases) {
        ApplyTheme(c.theme);
        SCOPED_TRACE(c.theme);
        EXPECT_EQ(g_currentTheme, c.theme);
        EXPECT_EQ(Col::Bg, c.bg);
        EXPECT_EQ(Col::Accent, c.accent);
        EXPECT_EQ(Col::Text, c.text);
        EXPECT_EQ(Col::Lane, c.lane);
        EXPECT_EQ(Col::PopupBg, c.popup);
        // The toolbar texts come out the same for all seven themes, the light one included.
        EXPECT_EQ(Col::ToolbarText, 0xFFD2D2D2u);
        EXPECT_EQ(Col::ToolbarTextMid, 0xFF949494u);
        EXPECT_EQ(Col::ToolbarTextDim, 0xFF626262u);
        EXPECT_EQ(Col::EQCut, c.light);
        EXPECT_EQ(Col::EQBell1, c.light);
        EXPECT_EQ(Col::EQBell2, c.light ? 0xFF007A96u : 0xFF3ECEE8u);
        EXPECT_EQ(IsDarkColour(Col::Bg), !c.light);
    }
}

TEST_F(Theme, LaterThemesKeepTheRulerAndMeterColoursTheyFind)
{
    // At start-up the built-in values stay.
    ApplyTheme(5);
    EXPECT_EQ(Col::RulerBg, 0xFF191919u);
    EXPECT_EQ(Col::MeterLevel, 0xDC999999u);
    EXPECT_EQ(Col::MeterCeiling, 0x78717171u);
    // After theme 0 its values stay.
    ApplyTheme(0);
    // The same theme now gives another ruler colour, 1C1C1C instead of 191919, because it keeps
    // what theme 0 set.
    ApplyTheme(5);
    EXPECT_EQ(Col::RulerBg, 0xFF1C1C1Cu);
    EXPECT_EQ(Col::MeterLevel, 0xDC999999u);
    EXPECT_EQ(Col::MeterPeak, 0xEBF1F1F1u);
    EXPECT_EQ(Col::MeterCeiling, 0x78717171u);
    // The background does change, which shows that theme 5 was really applied and that keeping is
    // decided per colour.
    EXPECT_EQ(Col::Bg, 0xFF242424u);
    // After the light theme, theme 4 keeps the light meters.
    ApplyTheme(1);
    ApplyTheme(4);
    EXPECT_EQ(Col::MeterPeak, 0xE6201C1Cu);
    EXPECT_EQ(Col::RulerBg, 0xFF8E9294u);
}

TEST_F(Theme, UnknownThemeKeepsThePaletteAndRederivesFromIt)
{
    ImU32 bg = Col::Bg;
    // Two derived values are deliberately set wrong, so the checks below can tell a fresh
    // derivation from values that were merely left alone.
    Col::ToolbarText = 0xFF000001u;
    Col::EQCut = true;
    ApplyTheme(7);
    // The number is stored as given and not clamped, even though there is no column for it.
    EXPECT_EQ(g_currentTheme, 7);
    EXPECT_EQ(Col::Bg, bg);
    EXPECT_EQ(Col::ToolbarText, 0xFFD2D2D2u);
    EXPECT_EQ(Col::ToolbarTextMid, 0xFF949494u);
    EXPECT_EQ(Col::ToolbarTextDim, 0xFF626262u);
    EXPECT_FALSE(Col::EQCut);
    EXPECT_FALSE(Col::EQBell1);
    EXPECT_EQ(Col::EQBell2, 0xFF3ECEE8u);

    // A light toolbar and panel: the texts follow the palette's own texts.
    Col::Toolbar = 0xFF808080u;
    Col::Panel = 0xFFC0C0C0u;
    // A negative number takes the same path as one that is too high. The background is still the
    // dark built-in one here, so the flags turning true cannot come from it.
    ApplyTheme(-1);
    EXPECT_EQ(Col::ToolbarText, Col::Text);
    EXPECT_EQ(Col::ToolbarTextMid, Col::TextMid);
    EXPECT_EQ(Col::ToolbarTextDim, Col::TextDim);
    EXPECT_TRUE(Col::EQCut);
    EXPECT_TRUE(Col::EQBell1);
    EXPECT_EQ(Col::EQBell2, 0xFF007A96u);
}

TEST_F(Theme, EveryCallCountsAndStoredThemesAreClamped)
{
    // The counter is compared with its value at the start, since earlier tests have already raised
    // it. Applying the same theme twice and an unknown one each count, so code that caches by this
    // number refreshes after any call.
    int gen = g_themeGen;
    ApplyTheme(2);
    ApplyTheme(2);
    ApplyTheme(99);
    EXPECT_EQ(g_themeGen, gen + 3);
    // Clamping is a separate step with the range 0 to 6. ApplyTheme does not do it, so a stored
    // number has to go through this function first.
    EXPECT_EQ(ClampTheme(9), 6);
    EXPECT_EQ(ClampTheme(-3), 0);
    EXPECT_EQ(ClampTheme(3), 3);
}

TEST_F(Theme, SetupStyleMapsThePaletteOntoTheLibrary)
{
    // The harness comes first because the style belongs to an ImGui context. The theme must be
    // applied before the setup, which copies the colours as they are at that moment.
    ImGuiHarness h;
    ApplyTheme(3);
    SetupStyle();
    const ImVec4* c = ImGui::GetStyle().Colors;
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(c[ImGuiCol_WindowBg]), Col::Bg);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(c[ImGuiCol_Button]), Col::BtnBg);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(c[ImGuiCol_SliderGrab]), Col::Accent);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(c[ImGuiCol_FrameBgActive]), Col::FrameActive);
    // Child windows get a fully transparent background, so the colour of the window behind them
    // shows through.
    EXPECT_EQ(c[ImGuiCol_ChildBg].w, 0.0f);
    EXPECT_EQ(ImGui::GetStyle().FrameRounding, 3.0f);
    EXPECT_EQ(ImGui::GetStyle().ScrollbarSize, 10.0f);
}
