#include "ui/inspector/InspectorRows.h"

#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "ui/panels/KeywordInput.h"
#include "ui/widgets/CommandServices.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/TextFit.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <string>

namespace {

// The typing in the keyword field between two commits is one undo step: the
// step is taken before its first change, and Enter or leaving the field ends
// it, so the next change starts a step of its own.
bool s_keywordStepTaken = false;
int s_keywordStepEvent = -1;

} // namespace

void DrawKeywordsRow(int ei, const InspectorMetrics& m)
{
    if (!Commands::ValidEvent(ei))
        return;
    PlaceInspectorRow(m);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, Col::Bg);
    if (ui.keywordFocusRequest) {
        ImGui::SetKeyboardFocusHere();
        ui.keywordFocusRequest = false;
    }
    // Edited in a copy so the event is written (and marked for undo) only
    // when the text really changed.
    char words[sizeof(SyncEvent::keywords)];
    std::memcpy(words, Commands::Events()[(size_t)ei].keywords, sizeof(words));
    words[sizeof(words) - 1] = '\0';
    const bool committed = KeywordInput("##evkeywords", "keywords\xE2\x80\xA6", words, sizeof(words),
                                        &sfxLib.keywordIndex, m.contentWidth - m.bs - m.gap,
                                        ImGuiInputTextFlags_EnterReturnsTrue);
    const bool active = ImGui::GetActiveID() == ImGui::GetID("##evkeywords");
    if (std::strcmp(words, Commands::Events()[(size_t)ei].keywords) != 0) {
        if (!s_keywordStepTaken || s_keywordStepEvent != ei) {
            PushUndo("Edit Keywords");
            s_keywordStepTaken = true;
            s_keywordStepEvent = ei;
        }
        CopyText(eng.events[(size_t)ei].keywords, words);
        ui.projectModified = true;
    }
    if (committed || !active)
        s_keywordStepTaken = false;
    ImGui::PopStyleColor();

    const char* filter = Commands::Events()[(size_t)ei].libFilter;
    if (!filter[0])
        return;
    PlaceInspectorRow(m);
    const bool none = std::strcmp(filter, "~none~") == 0;
    const ImU32 base = none ? Col::Destructive : Col::LibTag;
    ImGui::PushStyleColor(ImGuiCol_Text, Col::WithAlpha(base, (int)((float)(base >> 24) * 0.6f)));
    const std::string line = Utf8(0xE51E) + (none ? std::string("  No libraries assigned") : "  " + std::string(filter));
    ImGui::TextUnformatted(line.c_str());
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) {
        ThemedTooltip("Clear palette filter");
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
            eng.events[(size_t)ei].libFilter[0] = '\0';
            ui.projectModified = true;
        }
    }
}
