#include "ui/MainWindow.h"

#include "model/ShellServices.h"
#include "model/UIState.h"
#include "ui/widgets/Theme.h"

#include <imgui.h>

namespace {

// Until the save question exists: unsaved work can only be kept by not
// quitting, so the question says exactly that.
void DrawQuitQuestion()
{
    if (!ui.quitRequested)
        return;
    if (ui.exportRunning) {
        ImGui::TextUnformatted("Quitting when the export finishes.");
        return;
    }
    if (!ImGui::IsPopupOpen("Quit Tarnwell?"))
        ImGui::OpenPopup("Quit Tarnwell?");
    const ImVec2 centre = ImGui::GetMainViewport()->GetCenter();
    ImGui::SetNextWindowPos(centre, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (ImGui::BeginPopupModal("Quit Tarnwell?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted("This session has changes that cannot be saved yet.");
        ImGui::TextUnformatted("Quitting now loses them.");
        ImGui::Spacing();
        if (ImGui::Button("Quit")) {
            ImGui::CloseCurrentPopup();
            ui.quitRequested = false;
            PrepareCleanExit();
            if (ui.quitHook)
                ui.quitHook();
        }
        ImGui::SameLine();
        if (ImGui::Button("Cancel") || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
            ImGui::CloseCurrentPopup();
            ui.quitRequested = false;
        }
        ImGui::EndPopup();
    }
}

} // namespace

void DrawUI()
{
    SetupStyle(); // a palette change shows in the next frame
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24.0f, 24.0f));
    ImGui::Begin("##main", nullptr, flags);
    ImGui::PopStyleVar();
    if (ui.headingFont)
        ImGui::PushFont(ui.headingFont);
    ImGui::TextUnformatted("Tarnwell");
    if (ui.headingFont)
        ImGui::PopFont();
    ImGui::Spacing();
    ImGui::TextUnformatted("The window, frame pacing and quitting work. The timeline, inspector and tab views");
    ImGui::TextUnformatted("are not built yet; the session model, casting, rendering and playback underneath are.");
    if (!ui.statusText.empty()) {
        ImGui::Spacing();
        ImGui::TextUnformatted(ui.statusText.c_str());
    }
    DrawQuitQuestion();
    ImGui::End();
}
