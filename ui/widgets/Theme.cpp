/*
 * Switches the colour palette between themes and copies it into Dear ImGui's style. ApplyTheme
 * writes one theme's column of kThemeRows straight into the Col variables or, for a number out of
 * range, derives a few colours from the palette already there. SetupStyle reads those variables,
 * so the ImGui style takes on a new theme only once it runs after ApplyTheme. The state is global
 * and has no lock, so both belong on one thread.
 */
#include "ui/widgets/Theme.h"

#include "ui/widgets/Palette.h"

#include <iterator>

int g_currentTheme = 0;
int g_themeGen = 0;

namespace {

// One palette variable with its value for each theme; colour points at the Col variable itself, so
// a write through it changes the live palette.
struct ThemeRow {
    ImU32* colour;
    ImU32 values[kThemeCount];
    uint32_t keepMask; // bit t: theme t leaves the colour as it was
};

// The table is included with TW_COLOUR making one row per entry and TW_CAP defined to nothing, so
// only colour entries become rows.
const ThemeRow kThemeRows[] = {
#define TW_COLOUR(name, builtIn, t0, t1, t2, t3, t4, t5, t6, keep) {&Col::name, {t0, t1, t2, t3, t4, t5, t6}, keep},
#define TW_CAP(entry, dark, light)
#include "ui/widgets/PaletteTable.inc"
#undef TW_COLOUR
#undef TW_CAP
};
// Compares counts only: a colour added on one side alone stops the build.
static_assert(std::size(kThemeRows) == (size_t)Col::kColourCount);

constexpr ImU32 kToolbarText = 0xFFD2D2D2u;
constexpr ImU32 kToolbarTextMid = 0xFF949494u;
constexpr ImU32 kToolbarTextDim = 0xFF626262u;
constexpr ImU32 kEQBell2Dark = 0xFF3ECEE8u;
constexpr ImU32 kEQBell2Light = 0xFF007A96u;
constexpr int kLightTheme = 1;

// Green alone stands for brightness: 0xD2 (210) counts as light, 0x62 (98) as dark.
bool GreenIsLight(ImU32 colour) { return ((colour >> 8) & 0xFF) >= 128; }

ImVec4 ToVec4(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

} // namespace

// Red is the lowest byte and alpha is ignored: pure green gives 0.587, pure red 0.299.
float ColourLuma(uint32_t c)
{
    float r = (float)(c & 0xFF), g = (float)((c >> 8) & 0xFF), b = (float)((c >> 16) & 0xFF);
    return (0.299f * r + 0.587f * g + 0.114f * b) / 255.0f;
}

// -3 becomes 0 and 9 becomes 6; ApplyTheme does not clamp, so a raw 9 would take its out-of-range
// branch.
int ClampTheme(int theme)
{
    return theme < 0 ? 0 : (theme > kThemeCount - 1 ? kThemeCount - 1 : theme);
}

void ApplyTheme(int theme)
{
    g_currentTheme = theme;
    g_themeGen++;
    if (theme >= 0 && theme < kThemeCount) {
        // The range test above keeps both the shift and the index into values valid. A mask of 2
        // (bit 1) leaves the colour alone for theme 1 only.
        for (const ThemeRow& row : kThemeRows)
            if (!(row.keepMask & (1u << theme)))
                *row.colour = row.values[theme];
        bool light = theme == kLightTheme;
        Col::EQCut = light;
        Col::EQBell1 = light;
        return;
    }
    // An unknown theme keeps the palette; only what is derived from it follows.
    if (GreenIsLight(Col::Toolbar)) {
        Col::ToolbarText = Col::Text;
        Col::ToolbarTextMid = Col::TextMid;
        Col::ToolbarTextDim = Col::TextDim;
    } else {
        Col::ToolbarText = kToolbarText;
        Col::ToolbarTextMid = kToolbarTextMid;
        Col::ToolbarTextDim = kToolbarTextDim;
    }
    // The panel is judged apart from the toolbar, so the two can come out differently.
    bool light = GreenIsLight(Col::Panel);
    Col::EQCut = light;
    Col::EQBell1 = light;
    Col::EQBell2 = light ? kEQBell2Light : kEQBell2Dark;
}

void SetupStyle()
{
    ImGuiStyle& s = ImGui::GetStyle();
    s.DisabledAlpha = 0.2f;
    s.WindowPadding = ImVec2(0, 0);
    s.WindowRounding = 0;
    s.WindowBorderSize = 0;
    s.ChildRounding = 0;
    s.ChildBorderSize = 0;
    s.FramePadding = ImVec2(6, 3);
    s.FrameRounding = 3;
    s.FrameBorderSize = 0;
    s.ItemSpacing = ImVec2(8, 4);
    s.ItemInnerSpacing = ImVec2(6, 4);
    s.ScrollbarSize = 10;
    s.ScrollbarRounding = 3;
    s.GrabMinSize = 8;
    s.GrabRounding = 3;

    ImVec4* c = s.Colors;
    c[ImGuiCol_Text] = ToVec4(Col::Text);
    c[ImGuiCol_TextDisabled] = ToVec4(Col::TextDim);
    c[ImGuiCol_WindowBg] = ToVec4(Col::Bg);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    // Popups are opaque: text of the window under a menu must not show through.
    c[ImGuiCol_PopupBg] = ToVec4(Col::PopupBg | IM_COL32_A_MASK);
    c[ImGuiCol_Border] = ToVec4(Col::Border);
    c[ImGuiCol_Separator] = ToVec4(Col::Border);
    c[ImGuiCol_FrameBg] = ToVec4(Col::FrameBg);
    c[ImGuiCol_FrameBgHovered] = ToVec4(Col::FrameHover);
    c[ImGuiCol_FrameBgActive] = ToVec4(Col::FrameActive);
    c[ImGuiCol_ScrollbarBg] = ToVec4(Col::ScrollbarBg);
    // The grab has one colour in all three states, so hovering or dragging does not change it.
    c[ImGuiCol_ScrollbarGrab] = ToVec4(Col::Border);
    c[ImGuiCol_ScrollbarGrabHovered] = ToVec4(Col::Border);
    c[ImGuiCol_ScrollbarGrabActive] = ToVec4(Col::Border);
    c[ImGuiCol_CheckMark] = ToVec4(Col::CheckMark);
    c[ImGuiCol_SliderGrab] = ToVec4(Col::Accent);
    c[ImGuiCol_SliderGrabActive] = ToVec4(Col::AccentDim);
    c[ImGuiCol_ButtonActive] = ToVec4(Col::AccentDim);
    c[ImGuiCol_Button] = ToVec4(Col::BtnBg);
    c[ImGuiCol_Header] = ToVec4(Col::BtnBg);
    c[ImGuiCol_ButtonHovered] = ToVec4(Col::BtnHover);
    c[ImGuiCol_HeaderHovered] = ToVec4(Col::BtnHover);
    c[ImGuiCol_HeaderActive] = ToVec4(Col::Accent);
    // This Dear ImGui has no link colour nor nav cursor slot; NavHighlight
    // stands for the keyboard cursor.
    c[ImGuiCol_NavHighlight] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_NavWindowingHighlight] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_NavWindowingDimBg] = ImVec4(0, 0, 0, 0);
}
