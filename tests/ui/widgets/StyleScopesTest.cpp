/*
 * Checks the scope objects that push ImGui style colours, variables and fonts when constructed and
 * pop them when destroyed. Stack depths are compared before, inside and after a scope, and style
 * values are read back while scopes are nested or the palette changes. The scopes depend on the
 * global palette and on the font tables in ui, so tests that alter those put them back afterwards.
 * The style is read inside a harness frame, while the scopes are alive.
 */
#include "ui/widgets/StyleScopes.h"

#include "model/UIState.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/Theme.h"
#include "tests/support/ImGuiHarness.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Packs the current style colour into the form the palette uses, so the two can be compared for
// equality.
ImU32 StyleColour(ImGuiCol slot) { return ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[slot]); }

} // namespace

TEST(StyleScopes, EachScopePushesItsOwnCountsAndPopsThemAll)
{
    ImGuiHarness h;
    // The popup and tooltip scopes push a font only if one was loaded, so the expected count
    // depends on the machine running the test.
    int font = PresetFirstFont(false) ? 1 : 0; // none when the font files are missing
    struct Case {
        const char* name;
        // The scope is a local of the lambda, so it lives exactly as long as the body runs and has
        // popped its entries when run returns. This lets one loop handle scopes of unrelated
        // types.
        std::function<void(const std::function<void()>&)> run; // runs the body inside the scope
        int colours, vars, fonts;
    };
    const Case cases[] = {
        {"SubtleBtnStyle", [](auto& body) { SubtleBtnStyle s; body(); }, 3, 0, 0},
        {"ComboStyle", [](auto& body) { ComboStyle s; body(); }, 3, 3, 0},
        {"DismissBtnStyle", [](auto& body) { DismissBtnStyle s; body(); }, 2, 0, 0},
        {"DropTargetStyle", [](auto& body) { DropTargetStyle s; body(); }, 1, 0, 0},
        {"DestructiveStyle", [](auto& body) { DestructiveStyle s; body(); }, 1, 0, 0},
        {"InspBtnStyle", [](auto& body) { InspBtnStyle s; body(); }, 4, 2, 0},
        {"PopupStyle", [](auto& body) { PopupStyle s; body(); }, 1, 5, font},
        {"DeleteModeStyle", [](auto& body) { DeleteModeStyle s; body(); }, 2, 0, 0},
        {"AccentBtnStyle", [](auto& body) { AccentBtnStyle s; body(); }, 3, 1, 0},
        {"LinkBtnStyle", [](auto& body) { LinkBtnStyle s; body(); }, 4, 0, 0},
        {"TintedBtnStyle", [](auto& body) { TintedBtnStyle s; body(); }, 4, 1, 0},
        {"TooltipStyleScope", [](auto& body) { TooltipStyleScope s; body(); }, 2, 2, font},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.Frame([&] {
            // The depths are compared as differences because the frame itself may already have
            // entries on the stacks.
            ImGuiHarness::Stacks before = ImGuiHarness::CurrentStacks(), inside;
            c.run([&] { inside = ImGuiHarness::CurrentStacks(); });
            EXPECT_EQ(inside.colours - before.colours, c.colours);
            EXPECT_EQ(inside.vars - before.vars, c.vars);
            EXPECT_EQ(inside.fonts - before.fonts, c.fonts);
            // Compares all the stacks together: a pop too few would leak style into later widgets,
            // a pop too many would remove an entry belonging to the caller.
            EXPECT_EQ(ImGuiHarness::CurrentStacks(), before);
        });
    }
}

TEST(StyleScopes, NestedScopesRestoreTheOuterValues)
{
    ImGuiHarness h;
    h.Frame([] {
        PopupStyle popup;
        // Taken while the popup scope is active, so these are the popup's values and not the
        // library's defaults. The inner scopes must bring back exactly these.
        float padding = ImGui::GetStyle().FramePadding.x;
        ImU32 button = StyleColour(ImGuiCol_Button);
        {
            AccentBtnStyle accent;
            // Checked before the next scope starts, because that one pushes four colours of its
            // own on top.
            EXPECT_EQ(StyleColour(ImGuiCol_Button), Col::Accent);
            // This scope reads the style in force when it starts, so its result depends on the
            // popup scope around it. Starting it outside the popup could give another padding.
            InspBtnStyle insp; // square padding from the popup's vertical padding
            EXPECT_EQ(ImGui::GetStyle().FramePadding.x, 6.0f);
        }
        // The inner scopes ended in reverse order of construction, which a stack needs: the last
        // one to push is the first to pop.
        EXPECT_EQ(StyleColour(ImGuiCol_Button), button);
        EXPECT_EQ(ImGui::GetStyle().FramePadding.x, padding);
        EXPECT_EQ(ImGui::GetStyle().ItemSpacing.x, 6.0f);
    });
}

TEST(StyleScopes, ScopesReadThePaletteWhenTheyStart)
{
    ImGuiHarness h;
    ImU32 saved = Col::Accent;
    h.Frame([&] {
        // The accent changes while a scope is open. The open scope keeps the colour it pushed, and
        // a scope started later picks up the new one.
        Col::Accent = 0xFF112233u;
        AccentBtnStyle before;
        Col::Accent = 0xFF445566u; // a theme change in between
        EXPECT_EQ(StyleColour(ImGuiCol_Button), 0xFF112233u);
        {
            AccentBtnStyle after;
            EXPECT_EQ(StyleColour(ImGuiCol_Button), 0xFF445566u);
        }
        // Ending the inner scope brings back the outer one's copy, 0xFF112233, although the
        // palette now holds the other colour.
        EXPECT_EQ(StyleColour(ImGuiCol_Button), 0xFF112233u);
    });
    // The palette is global, so the accent is put back once the frame and its scopes are finished.
    Col::Accent = saved;
}

TEST(StyleScopes, PopupAndTooltipPushNoFontBeforeFontsAreLoaded)
{
    ImGuiHarness h;
    // The loaded fonts are kept aside, since the same table entries are used by the other tests.
    // Clearing slot 0 of the current preset imitates a start without fonts.
    ImFont* regular = ui.regularFontTable[ui.fontPreset][0];
    ImFont* bold = ui.boldFontTable[ui.fontPreset][0];
    ui.regularFontTable[ui.fontPreset][0] = nullptr;
    ui.boldFontTable[ui.fontPreset][0] = nullptr;
    h.Frame([] {
        ImGuiHarness::Stacks before = ImGuiHarness::CurrentStacks();
        {
            PopupStyle p;
            TooltipStyleScope t;
            // The scope has to remember whether it pushed: popping a font that was never pushed
            // would unbalance ImGui's font stack.
            EXPECT_FALSE(p.fontPushed);
            EXPECT_FALSE(t.fontPushed);
            EXPECT_EQ(ImGuiHarness::CurrentStacks().fonts, before.fonts);
        }
        EXPECT_EQ(ImGuiHarness::CurrentStacks(), before);
    });
    ui.regularFontTable[ui.fontPreset][0] = regular;
    ui.boldFontTable[ui.fontPreset][0] = bold;
}

TEST(StyleScopes, TooltipTakesTheRegularSmallFontEvenWithBoldFonts)
{
    ImGuiHarness h;
    // The skip comes before any global is changed, so leaving here needs no clean-up.
    if (!ui.boldFontTable[1][0]) GTEST_SKIP() << "no bold font installed";
    ui.ApplyFontPreset(1);
    // Bold is switched on to tell the two scopes apart: the popup follows the setting, the tooltip
    // does not.
    ui.boldFonts = true;
    h.Frame([] {
        {
            TooltipStyleScope t;
            EXPECT_EQ(ImGui::GetFont(), ui.regularFontTable[1][0]);
        }
        PopupStyle p;
        EXPECT_EQ(ImGui::GetFont(), ui.boldFontTable[1][0]);
    });
    ui.boldFonts = false;
}
