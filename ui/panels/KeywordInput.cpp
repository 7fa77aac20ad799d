#include "ui/panels/KeywordInput.h"

#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Kit.h"

bool KeywordInput(const char* id, const char* hint, char* buf, size_t bufSize, const KeywordIndex* /*index*/,
                  float width, ImGuiInputTextFlags /*flags*/)
{
    if (!buf || bufSize == 0)
        return false;
    if (width > 0.0f)
        ImGui::SetNextItemWidth(width);
    const bool enter = ImGui::InputTextWithHint(id, hint, buf, bufSize, ImGuiInputTextFlags_EnterReturnsTrue);
    return enter || ImGui::IsItemDeactivatedAfterEdit();
}
