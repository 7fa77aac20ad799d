// The Trace tab's import bar: Import button, recipe combo and the recipe's
// preview button.
#include "ui/panels/TraceImport.h"

#include "audio/cache/AudioMixerState.h"
#include "documents/EventPreset.h"
#include "model/UIState.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/StyleScopes.h"

#include <imgui.h>

#include <algorithm>
#include <iterator>
#include <cstdio>

namespace TraceImport {

// Lays out a one-row strip in the current ImGui window: import button, recipe list and preview
// button, left to right. A click stores a callback in clicked and changes nothing itself, so the
// import, recipe change or preview toggle happens after the layout that read the old state. Screen
// rectangles go into g_barFrame as the parts are drawn. ResetForTests puts both that record and
// the bar's recipe choice back to their defaults.
BarFrame g_barFrame;

void ResetForTests()
{
    g_bar = BarState{};
    g_barFrame = BarFrame{};
}

static void TraceBarRect(float out[4], ImVec2 a, ImVec2 b)
{
    out[0] = a.x;
    out[1] = a.y;
    out[2] = b.x;
    out[3] = b.y;
}

void DrawImportBar(float y, float height, int32_t importCount, std::function<void()>& clicked)
{
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Only an open list writes this cell, so it is zeroed first; otherwise a closed list would
    // keep an earlier frame's rectangle.
    std::fill(std::begin(g_barFrame.glyphCell), std::end(g_barFrame.glyphCell), 0.0f);
    const ImVec2 w0 = ImGui::GetWindowPos();
    const float width = ImGui::GetWindowWidth();
    const float frameH = ImGui::GetFrameHeight();
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImU32 dim = Col::TextDim;
    // Keeps the red, green and blue of the dim text colour and replaces its alpha with 30 of 255.
    const ImU32 sepColour = (dim & ~IM_COL32_A_MASK) | ((ImU32)30 << IM_COL32_A_SHIFT);
    dl->AddLine(ImVec2(w0.x + 16.0f, w0.y + y), ImVec2(w0.x + width - 16.0f, w0.y + y), sepColour, 1.0f);

    const float rowY = y + std::floor((height - frameH) * 0.5f);
    const bool blocked = BlockingWorkRuns();

    // Import button.
    char label[96];
    snprintf(label, sizeof(label), "%s   Import %d event%s##traceImport", Utf8(0xF063).c_str(), importCount,
             importCount == 1 ? "" : "s");
    // The true argument stops measuring at "##", so the hidden ID adds no width to the button.
    const float labelW = ImGui::CalcTextSize(label, nullptr, true).x;
    ImGui::SetCursorPos(ImVec2(16.0f, rowY));
    {
        TintedBtnStyle tinted;
        // While disabled, Button returns false, so no import can be queued with nothing ticked or
        // during blocking work.
        ImGui::BeginDisabled(importCount <= 0 || blocked);
        if (ImGui::Button(label, ImVec2(labelW + style.FramePadding.x * 2.0f, frameH)))
            clicked = [] { ButtonImport(); };
        ImGui::EndDisabled();
    }
    // The item rectangle belongs to the last widget submitted, so it must be read before the next
    // one.
    TraceBarRect(g_barFrame.importButton, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());

    // Recipe combo.
    ImGui::SameLine(0.0f, 12.0f);
    const float comboX = ImGui::GetCursorPosX();
    // Takes what is left after the right margin, the square preview button and one spacing: 400 -
    // 16 - 150 - 24 - 8 gives 202. Below 90 the minimum wins and the preview button moves right.
    const float comboW = std::max(90.0f, width - 16.0f - comboX - frameH - style.ItemSpacing.x);
    const int32_t chosen = ValidPreset();
    char presetBuf[256];
    // The precision limits the read to the name array, so a name filling it without a terminating
    // zero is not overrun.
    if (chosen >= 0)
        snprintf(presetBuf, sizeof(presetBuf), "%s %.*s", Utf8(0xF682).c_str(),
                 (int)sizeof(g_eventPresets[(size_t)chosen].name), g_eventPresets[(size_t)chosen].name);
    else
        snprintf(presetBuf, sizeof(presetBuf), "%s Apply a recipe\xE2\x80\xA6", Utf8(0xF682).c_str());
    ImGui::SetNextItemWidth(comboW);
    {
        ComboStyle comboStyle;
        if (ImGui::BeginCombo("##traceRecipe", presetBuf, ImGuiComboFlags_HeightLarge)) {
            if (ImGui::Selectable("(none)", chosen < 0))
                clicked = [] { ChooseRecipe(-1); };
            for (size_t i = 0; i < g_eventPresets.size(); i++) {
                char item[160];
                // The index in the hidden ID keeps recipes with the same name and shape apart.
                snprintf(item, sizeof(item), "%s  %.*s##r%d", Utf8(ShapeGlyph((int32_t)g_eventPresets[i].shape)).c_str(),
                         (int)sizeof(g_eventPresets[i].name), g_eventPresets[i].name, (int)i);
                // The lambda copies i because it runs after this loop has ended.
                if (ImGui::Selectable(item, (int32_t)i == chosen))
                    clicked = [i] { ChooseRecipe((int32_t)i); };
                if (i == 0) {
                    const ImVec2 a = ImGui::GetItemRectMin();
                    const float gw = ImGui::CalcTextSize(Utf8(ShapeGlyph((int32_t)g_eventPresets[i].shape)).c_str()).x;
                    TraceBarRect(g_barFrame.glyphCell, a, ImVec2(a.x + gw, ImGui::GetItemRectMax().y));
                }
            }
            ImGui::EndCombo();
        }
    }
    TraceBarRect(g_barFrame.combo, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());

    // Preview button: the glyph is drawn over an empty button so its colour
    // says whether there is anything to hear.
    ImGui::SameLine();
    const bool playing = mixer.PreviewActive();
    const bool hasPreview = !PreviewPath().empty();
    ImGui::PushStyleColor(ImGuiCol_Button, Col::FrameHover);
    if (ImGui::Button("##pv", ImVec2(frameH, frameH)))
        clicked = [] { TogglePreview(); };
    ImGui::PopStyleColor();
    const ImVec2 pMin = ImGui::GetItemRectMin(), pMax = ImGui::GetItemRectMax();
    TraceBarRect(g_barFrame.preview, pMin, pMax);
    // A missing preview only fades the glyph to alpha 96; the button itself stays clickable.
    const ImU32 glyphColour = hasPreview ? Col::Text : ((dim & ~IM_COL32_A_MASK) | ((ImU32)96 << IM_COL32_A_SHIFT));
    const std::string glyph = Utf8(playing ? 0xF04D : 0xF04B);
    const ImVec2 gs = ImGui::CalcTextSize(glyph.c_str());
    dl->AddText(ImVec2(std::floor((pMin.x + pMax.x - gs.x) * 0.5f), std::floor((pMin.y + pMax.y - gs.y) * 0.5f)),
                glyphColour, glyph.c_str());
    g_barFrame.previewGlyphColour = glyphColour;
    g_barFrame.previewPlaying = playing;
    // Text added to the draw list is not an item, so this still asks about the preview button.
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", playing ? "Stop preview" : "Preview recipe");
}

} // namespace TraceImport
