#include "ui/inspector/MaterialPanel.h"

#include "ui/widgets/Palette.h"

#include <algorithm>

void DrawMaterialPanel(ImDrawList* /*drawList*/, float width, float height)
{
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Col::Panel);
    ImGui::BeginChild("##materialface", ImVec2(std::max(width, 1.0f), std::max(height, 1.0f)), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::SetCursorPos(ImVec2(16, 10));
    ImGui::PushStyleColor(ImGuiCol_Text, Col::TextDim);
    ImGui::PushTextWrapPos(std::max(width - 16.0f, 32.0f));
    ImGui::TextUnformatted("Material: search the libraries and drag a sound onto an event.");
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::EndChild();
    ImGui::PopStyleColor();
}
