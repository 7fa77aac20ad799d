#include "ui/inspector/EventEQUI.h"

#include "model/UIState.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"

namespace EventEQUI {

bool DrawToggle(ImDrawList* drawList, ImVec2 pos, const SyncEvent::EventEQ* eq)
{
    ImGui::SetCursorScreenPos(pos);
    const float bs = ImGui::GetFrameHeight();
    const bool open = ui.eqViewOpen;
    if (open)
        ImGui::PushStyleColor(ImGuiCol_Button, Col::WithAlpha(Col::Accent, 0x8C));
    const bool clicked = Kit::Button("##eqtoggle", ImVec2(bs, bs));
    if (open)
        ImGui::PopStyleColor();
    // A flat line: the curve is drawn once the editor exists.
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const float y = (a.y + b.y) * 0.5f;
    ImDrawList* dl = drawList ? drawList : ImGui::GetWindowDrawList();
    dl->AddLine(ImVec2(a.x + 4.0f, y), ImVec2(b.x - 4.0f, y), eq ? Col::TextDim : Col::WithAlpha(Col::TextDim, 0x60),
                1.0f);
    return clicked;
}

void ContextMenu(const std::vector<int>& /*selected*/, int /*primary*/)
{
    if (ImGui::BeginPopupContextItem("##eqctx")) {
        ImGui::MenuItem("Copy EQ", nullptr, false, false);
        ImGui::MenuItem("Paste EQ", nullptr, false, false);
        ImGui::EndPopup();
    }
}

void DrawView(ImDrawList* drawList, ImVec2 min, ImVec2 max, const std::vector<int>& /*selected*/, int /*primary*/)
{
    ImDrawList* dl = drawList ? drawList : ImGui::GetWindowDrawList();
    dl->AddRectFilled(min, max, Col::WithAlpha(Col::PanelDark, 0xFF), 4.0f);
    dl->AddRect(min, max, Col::BorderLight, 4.0f);
}

void DrawBypass(ImVec2 pos, float width, const std::vector<int>& /*selected*/)
{
    ImGui::SetCursorScreenPos(pos);
    Kit::Button("##eqbypass", ImVec2(width, ImGui::GetFrameHeight()));
}

} // namespace EventEQUI
