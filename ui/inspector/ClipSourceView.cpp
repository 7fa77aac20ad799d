#include "ui/inspector/ClipSourceView.h"

#include "ui/widgets/Palette.h"

void DrawClipSourceView(int /*eventIndex*/, ImVec2 min, ImVec2 max)
{
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(min, max, Col::CurveBg, 4.0f);
    dl->AddRect(min, max, Col::BorderLight, 4.0f);
}
