/*
 * Draws the question as a row of widgets laid out left to right, each x derived from the width of
 * the one before, and turns a press into one ConfirmUnsaved call. The press is only remembered
 * while drawing and acted on after the pushed colours, style variable and font are popped, so
 * ImGui's stacks are balanced when the answer runs.
 */
#include "ui/project/UnsavedStrip.h"

#include "documents/ProjectRequests.h"
#include "model/UIState.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"

#include <imgui.h>

#include <string>

namespace UnsavedStrip {

float Draw(float x, float titleH)
{
    if (ui.unsavedConfirm != 1)
        return x;
    if (ui.smallFont)
        ImGui::PushFont(ui.smallFont);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    const float h = titleH - 8.0f;
    const float top = 4.0f;

    const char* word = "Unsaved";
    const ImVec2 wordSize = ImGui::CalcTextSize(word);
    ImGui::SetCursorPos(ImVec2(x, (titleH - wordSize.y) * 0.5f));
    // Keeps the colour bits of TextDim and replaces its alpha byte with 130, about half opaque.
    ImGui::PushStyleColor(ImGuiCol_Text, (Col::TextDim & 0x00FFFFFFu) | (130u << 24));
    ImGui::TextUnformatted(word);
    ImGui::PopStyleColor();
    const float saveX = x + wordSize.x + 8.0f;

    // Each button runs its action after the strip is drawn, so a press that
    // closes the strip never leaves it half-drawn.
    int pressed = 0;
    ImGui::SetCursorPos(ImVec2(saveX, top));
    ImGui::PushStyleColor(ImGuiCol_Button, Col::Accent);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::AccentDim);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::AccentDim);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 255));
    if (ImGui::Button("Save##cnf", ImVec2(56.0f, h)))
        pressed = 1;
    ImGui::PopStyleColor(4);

    // A 56 px button and a 4 px gap; the same step leads on to the cross.
    const float discardX = saveX + 60.0f;
    ImGui::SetCursorPos(ImVec2(discardX, top));
    ImGui::PushStyleColor(ImGuiCol_Button, Col::BtnBg);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::BtnHover);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::BtnHover);
    if (ImGui::Button("Discard##cnf", ImVec2(56.0f, h)))
        pressed = 2;
    ImGui::PopStyleColor(3);

    const float crossX = discardX + 60.0f;
    ImGui::SetCursorPos(ImVec2(crossX, top));
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Col::BtnHover);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, Col::BtnHover);
    // ImGui hashes the text after ## into the widget ID without showing it, so only the glyph
    // appears.
    const std::string cross = Utf8(0xF00D) + "##cnfx";
    if (ImGui::Button(cross.c_str(), ImVec2(h, h)))
        pressed = 3;
    ImGui::PopStyleColor(3);

    ImGui::PopStyleVar();
    if (ui.smallFont)
        ImGui::PopFont();

    if (pressed == 1)
        ConfirmUnsavedSave(); // a cancelled or failed save keeps the strip
    else if (pressed == 2)
        ConfirmUnsavedDiscard();
    else if (pressed == 3)
        ConfirmUnsavedClose();
    // With titleH 32 the cross is 24 px wide, so the strip ends 26 px after crossX.
    return crossX + h + 2.0f;
}

} // namespace UnsavedStrip
