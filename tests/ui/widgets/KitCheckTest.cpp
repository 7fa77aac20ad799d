// What the tab panels and the inspector's views draw with: the kit's
// functions, style scopes and palette entries, and the cap-look scope every
// tab body opens. The first test fails to build when one goes missing.
#include "model/MainWindowHooks.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "tests/support/ImGuiHarness.h"
#include "ui/MainWindow.h"
#include "ui/panels/KeywordInput.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Meters.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/Surfaces.h"
#include "ui/widgets/TextFit.h"
#include "ui/widgets/WeightColors.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

template <class... Scopes>
constexpr bool AllScopes()
{
    return (std::is_default_constructible_v<Scopes> && ...) && (!std::is_copy_constructible_v<Scopes> && ...);
}

TEST(KitCheck, EveryNamedPieceExists)
{
    const void* functions[] = {
        (const void*)&ThemedTooltip,   (const void*)&DrawRaisedCard,      (const void*)&DrawRecess,
        (const void*)&DrawRecessOver,  (const void*)&DrawMeterWell,       (const void*)&DrawFaderCap,
        (const void*)&QuietToggle,     (const void*)&DrawIconCentered,    (const void*)&DrawOutMeterCluster,
        (const void*)&CapMaterialFrame, (const void*)&EditBlockedByWorker, (const void*)&StatusDone,
        (const void*)&StatusAttention, (const void*)&Col::WeightColor,    (const void*)&Col::PickedBusColorInOrder,
    };
    for (const void* f : functions)
        EXPECT_NE(f, nullptr);
    std::string (*fit)(const std::string&, float) = &FitWithEllipsis;
    EXPECT_NE(fit, nullptr);
    static_assert(AllScopes<PopupStyle, InspBtnStyle, LinkBtnStyle, SubtleBtnStyle, TintedBtnStyle, DismissBtnStyle,
                            DeleteModeStyle, ComboStyle, CapLookScope>());
    const ImU32 colours[] = {
        Col::Accent,     Col::AccentBright, Col::AccentDim,   Col::AccentSubtle, Col::Bg,         Col::Border,
        Col::BorderLight, Col::BtnTintedText, Col::CurveBg,   Col::Destructive,  Col::EQBell2,    Col::Energy,
        Col::FrameActive, Col::FrameBg,     Col::FrameHover,  Col::Intensity,    Col::Lane,       Col::LibTag,
        Col::MarkerCol,  Col::MarkerSel,    Col::MeterLevel,  Col::MeterPeak,    Col::Mute,       Col::MutedTint,
        Col::MuteText,   Col::Panel,        Col::PanelDark,   Col::PanelLight,   Col::PitchDown,  Col::PopupBg,
        Col::ReverbBright, Col::ReverbOn,   Col::Solo,        Col::SoloText,     Col::Text,       Col::TextDim,
        Col::TextMid,    Col::TraceImport,  Col::Warning,     g_weightLow,       g_weightMid,     g_weightHigh,
        Col::PickedBusPalette[0],
    };
    EXPECT_EQ(std::size(colours), 43u);
    // The EQ view's two curve flags are flags of the palette, not colours.
    const bool flags[] = {Col::EQCut, Col::EQBell1};
    EXPECT_EQ(std::size(flags), 2u);
    // The per-frame state the panels lean on.
    ui.keepAnimating = ui.animating = false;
    g_popupOpenAtFrameStart = g_AutocompleteActive = false;
    g_capLatched = false;
}

// A tab body left by an early return still gives the look back.
bool BodyWithEarlyReturn(bool leaveEarly)
{
    CapLookScope look;
    g_capSurface = 0xFF102030u; // a body may change the surface under its controls
    if (leaveEarly)
        return false;
    Kit::Button("Body");
    return true;
}

TEST(KitCheck, CapLookScopeRestoresBothGlobalsAndTheHook)
{
    ImGuiHarness h;
    const CapFrameHook hook = g_frameHook;
    const bool material = g_capMaterial;
    const ImU32 surface = g_capSurface;
    for (bool leaveEarly : {true, false}) {
        g_frameHook = nullptr;
        g_capMaterial = false;
        g_capSurface = 0xFF0000FFu;
        bool inside = false;
        h.Frame([&] {
            {
                CapLookScope look;
                inside = g_frameHook == CapMaterialFrame && g_capMaterial && g_capSurface == 0;
            }
            BodyWithEarlyReturn(leaveEarly);
        });
        EXPECT_TRUE(inside);
        EXPECT_EQ(g_frameHook, nullptr) << leaveEarly;
        EXPECT_FALSE(g_capMaterial) << leaveEarly;
        EXPECT_EQ(g_capSurface, 0xFF0000FFu) << leaveEarly;
    }
    g_frameHook = hook;
    g_capMaterial = material;
    g_capSurface = surface;
}

} // namespace
