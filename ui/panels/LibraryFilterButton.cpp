#include "ui/panels/LibraryFilterButton.h"

#include "ui/widgets/Fonts.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"
#include "ui/widgets/TextFit.h"

#include <string>

bool LibraryFilterButton(const char* id, char* filter, size_t bufSize, const std::vector<SFXLibrary>& /*libraries*/,
                         float size, int /*idBase*/)
{
    if (!id || !filter || bufSize == 0)
        return false;
    filter[bufSize - 1] = '\0';
    const std::string label = Utf8(0xE51E) + id;
    bool clicked;
    {
        InspBtnStyle style;
        ImGui::PushStyleColor(ImGuiCol_Text, filter[0] ? Col::LibTag : Col::TextDim);
        clicked = size > 0.0f ? Kit::Button(label.c_str(), ImVec2(size, size)) : ImGui::SmallButton(label.c_str());
        ImGui::PopStyleColor();
    }
    if (ImGui::IsItemHovered())
        ThemedTooltip("%s", filter[0] ? filter : "All libraries");
    if (clicked)
        ImGui::OpenPopup(id);
    bool changed = false;
    PopupStyle popup;
    if (ImGui::BeginPopup(id)) {
        ImGui::TextUnformatted("Libraries and palettes (comma-separated, empty: all)");
        ImGui::SetNextItemWidth(280.0f);
        changed = ImGui::InputText("##libfiltertext", filter, bufSize);
        ImGui::EndPopup();
    }
    return changed;
}
