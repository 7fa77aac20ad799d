#include "ui/inspector/PanToggle.h"

#include "model/UIState.h"
#include "ui/widgets/Kit.h"
#include "ui/widgets/Palette.h"

#include <algorithm>
#include <cmath>

void BusAbbrev(const char* name, char* out, int size)
{
    if (!out || size <= 0)
        return;
    out[0] = 0;
    if (!name)
        return;
    int n = 0;
    bool atWord = true;
    for (const char* p = name; *p && n < size - 1 && n < 3; p++) {
        const bool sep = *p == ' ' || *p == '\t' || *p == '-' || *p == '_';
        if (sep) {
            atWord = true;
            continue;
        }
        // Only ASCII letters and digits: a byte of a multi-byte character
        // would leave a broken tag.
        if (atWord && (unsigned char)*p < 0x80)
            out[n++] = *p;
        atWord = false;
    }
    out[n] = 0;
}

bool DrawPanToggle(ImVec2 pos, bool manual, float x, float y)
{
    ImGui::SetCursorScreenPos(pos);
    const float bs = ImGui::GetFrameHeight();
    const bool open = ui.panViewOpen;
    if (open)
        ImGui::PushStyleColor(ImGuiCol_Button, Col::WithAlpha(Col::Accent, 0x8C));
    const bool clicked = Kit::Button("##pantoggle", ImVec2(bs, bs));
    if (open)
        ImGui::PopStyleColor();
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const ImVec2 c((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
    const float r = (b.x - a.x) * 0.3f;
    const float px = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
    const float py = std::isfinite(y) ? std::clamp(y, -1.0f, 1.0f) : 0.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddCircle(c, r, Col::WithAlpha(Col::TextDim, 0x80), 16, 1.0f);
    dl->AddCircleFilled(ImVec2(c.x + px * r, c.y - py * r), 2.0f, manual ? Col::Text : Col::TextDim);
    return clicked;
}

void PanContextMenu(bool /*batch*/, int /*eventIndex*/)
{
    if (ImGui::BeginPopupContextItem("##panctx")) {
        ImGui::MenuItem("Copy Pan", nullptr, false, false);
        ImGui::MenuItem("Paste Pan", nullptr, false, false);
        ImGui::EndPopup();
    }
}
