/*
 * Wraps groups of pushes onto Dear ImGui's colour, variable and font stacks in stack objects. The
 * pop counts in the destructors are written by hand, so a push added to a constructor needs its
 * destructor's count raised, or the style leaks into whatever is drawn next. Palette colours and
 * the font setting are read at construction, so a change shows from the next scope on.
 */
#include "ui/widgets/StyleScopes.h"

#include "model/UIState.h"
#include "ui/widgets/Palette.h"

namespace {

void Push(ImGuiCol slot, ImU32 colour) { ImGui::PushStyleColor(slot, colour); }

// The RGB of colour with alpha a of 255.
ImU32 Rgb(ImU32 colour, int a) { return Col::WithAlpha(colour, a); }

// Pushes nothing for a null font, one not loaded or one whose atlas is not built. The result tells
// the caller whether it owes a PopFont.
bool PushFontIfLoaded(ImFont* font)
{
    if (!font || !font->IsLoaded() || !font->ContainerAtlas->IsBuilt())
        return false;
    ImGui::PushFont(font);
    return true;
}

} // namespace

ImFont* PresetFirstFont(bool regularOnly)
{
    // A preset outside the table is pulled to the nearest row: -1 reads row 0.
    int p = ui.fontPreset < 0 ? 0 : (ui.fontPreset > UIState::kFontPresets - 1 ? UIState::kFontPresets - 1 : ui.fontPreset);
    return (ui.boldFonts && !regularOnly ? ui.boldFontTable : ui.regularFontTable)[p][0];
}

SubtleBtnStyle::SubtleBtnStyle()
{
    Push(ImGuiCol_Button, Col::FrameBg);
    Push(ImGuiCol_ButtonHovered, Col::FrameHover);
    Push(ImGuiCol_ButtonActive, Col::FrameActive);
}
SubtleBtnStyle::~SubtleBtnStyle() { ImGui::PopStyleColor(3); }

ComboStyle::ComboStyle()
{
    // Setting the alpha bits makes the popup opaque whatever alpha the palette entry has; the
    // other popup and tooltip backgrounds do the same.
    Push(ImGuiCol_PopupBg, Col::PopupBg | IM_COL32_A_MASK);
    Push(ImGuiCol_Button, Col::FrameBg);
    Push(ImGuiCol_ButtonHovered, Col::FrameHover);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 8));
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 4));
}
ComboStyle::~ComboStyle()
{
    // Colours and variables live on separate stacks, so only the counts matter here, not which
    // goes first.
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(3);
}

DismissBtnStyle::DismissBtnStyle()
{
    // Alphas are out of 255: 128 is about half and 179 about 70 %.
    Push(ImGuiCol_ButtonHovered, Rgb(Col::TextDim, 128));
    Push(ImGuiCol_Text, Rgb(Col::TextMid, 179));
}
DismissBtnStyle::~DismissBtnStyle() { ImGui::PopStyleColor(2); }

DropTargetStyle::DropTargetStyle() { Push(ImGuiCol_DragDropTarget, IM_COL32(0, 0, 0, 0)); }
DropTargetStyle::~DropTargetStyle() { ImGui::PopStyleColor(1); }

DestructiveStyle::DestructiveStyle() { Push(ImGuiCol_Text, Col::Destructive); }
DestructiveStyle::~DestructiveStyle() { ImGui::PopStyleColor(1); }

InspBtnStyle::InspBtnStyle()
{
    Push(ImGuiCol_Button, Col::FrameHover);
    Push(ImGuiCol_ButtonHovered, Col::FrameActive);
    Push(ImGuiCol_ButtonActive, Col::FrameActive);
    Push(ImGuiCol_Text, Col::Text);
    // The vertical padding serves both axes, so (8, 4) becomes (4, 4). It is read before the push
    // below replaces it.
    float y = ImGui::GetStyle().FramePadding.y;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(y, y));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
}
InspBtnStyle::~InspBtnStyle()
{
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
}

PopupStyle::PopupStyle()
{
    // The outcome is stored because the destructor cannot work it out again: the font setting may
    // have changed while the scope was alive.
    fontPushed = PushFontIfLoaded(PresetFirstFont(false));
    Push(ImGuiCol_PopupBg, Col::PopupBg | IM_COL32_A_MASK);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 6));
}
PopupStyle::~PopupStyle()
{
    ImGui::PopStyleColor(1);
    ImGui::PopStyleVar(5);
    if (fontPushed) ImGui::PopFont();
}

DeleteModeStyle::DeleteModeStyle()
{
    Push(ImGuiCol_Text, Col::Destructive);
    Push(ImGuiCol_HeaderHovered, Col::DestructiveHeaderHover);
}
DeleteModeStyle::~DeleteModeStyle() { ImGui::PopStyleColor(2); }

AccentBtnStyle::AccentBtnStyle()
{
    // ButtonActive is not pushed, so a button held down takes that colour from the surrounding
    // style.
    Push(ImGuiCol_Button, Col::Accent);
    Push(ImGuiCol_ButtonHovered, Col::AccentDim);
    Push(ImGuiCol_Text, Col::TextOnAccent);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
}
AccentBtnStyle::~AccentBtnStyle()
{
    ImGui::PopStyleVar(1);
    ImGui::PopStyleColor(3);
}

LinkBtnStyle::LinkBtnStyle()
{
    // All three button states are transparent, so only the text shows, even when hovered or
    // pressed.
    Push(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    Push(ImGuiCol_ButtonHovered, IM_COL32(0, 0, 0, 0));
    Push(ImGuiCol_ButtonActive, IM_COL32(0, 0, 0, 0));
    Push(ImGuiCol_Text, Col::TextMid);
}
LinkBtnStyle::~LinkBtnStyle() { ImGui::PopStyleColor(4); }

TintedBtnStyle::TintedBtnStyle()
{
    Push(ImGuiCol_Button, Col::BtnTinted);
    Push(ImGuiCol_ButtonHovered, Col::BtnTintedHover);
    Push(ImGuiCol_ButtonActive, Col::FrameBg);
    Push(ImGuiCol_Text, Col::BtnTintedText);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
}
TintedBtnStyle::~TintedBtnStyle()
{
    ImGui::PopStyleVar(1);
    ImGui::PopStyleColor(4);
}

TooltipStyleScope::TooltipStyleScope()
{
    Push(ImGuiCol_PopupBg, Col::PopupBg | IM_COL32_A_MASK);
    Push(ImGuiCol_Text, Col::Text);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 7));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 5.0f);
    // Passing true keeps tooltips in the regular font even when the bold setting is on.
    fontPushed = PushFontIfLoaded(PresetFirstFont(true));
}
TooltipStyleScope::~TooltipStyleScope()
{
    if (fontPushed) ImGui::PopFont();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(2);
}
