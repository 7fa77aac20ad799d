#include "ui/jobs/ConditionNotes.h"

#include "documents/OpenProject.h"
#include "documents/ProjectLocks.h"
#include "documents/ProjectRequests.h"
#include "model/MainWindowHooks.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "ui/widgets/Palette.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace ConditionNotes {

namespace {

using Links = std::vector<UIState::Note::Link>;

std::string s_said;      // the update version last announced
std::string s_postedFor; // the recovery offer last announced: path "|" project
std::map<std::string, ImVec4> s_linkRects; // "key/label" -> where it was drawn

void Say(const char* text, float seconds)
{
    ui.statusText = text;
    ui.statusSeconds = seconds;
}

void UpdateNote()
{
    std::string v;
    if (ui.updateInfo && ui.updateInfo->version != ui.dismissedUpdateVersion)
        v = ui.updateInfo->version;
    if (v == s_said)
        return;
    s_said = v;
    if (v.empty()) {
        RemoveNote("update");
        return;
    }
    PostNote("Update available", NoteKind::Information, Links{{"Download", Download}}, "update").detail = v;
}

void RecoveryNote()
{
    if (ui.recoveryOfferPath.empty()) {
        if (!s_postedFor.empty()) {
            RemoveNote("recovery");
            s_postedFor.clear();
        }
        return;
    }
    const std::string k = ui.recoveryOfferPath + "|" + ui.recoveryOfferProject;
    if (k == s_postedFor)
        return;
    s_postedFor = k;
    const std::string when = FileTimeText(ui.recoveryOfferPath);
    UIState::Note& n = PostNote("Auto-save available", NoteKind::Attention,
                                Links{{"Restore", Restore}, {"Discard", Discard}}, "recovery");
    n.sticky = true;
    n.detail = when;
    // The list's clock tells when the work was saved, not when it was found.
    struct stat st;
    if (stat(ui.recoveryOfferPath.c_str(), &st) == 0)
        n.posted = (double)st.st_mtime;
}

// Whether path names a file directly inside the untitled-recovery folder
// (links resolved, so "..", or a link out of it, does not count).
bool InRecoveryFolder(const std::string& path)
{
    const std::string own = GetUntitledRecoveryPath();
    const size_t cut = own.rfind('/'), at = path.rfind('/');
    if (own.empty() || cut == std::string::npos || at == std::string::npos || at + 1 >= path.size())
        return false;
    char folder[PATH_MAX], parent[PATH_MAX];
    if (!realpath(own.substr(0, cut).c_str(), folder) || !realpath(path.substr(0, at).c_str(), parent))
        return false;
    struct stat st;
    const std::string name = path.substr(at + 1);
    return strcmp(folder, parent) == 0 && name != "." && name != ".." && lstat(path.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

} // namespace

std::string FileTimeText(const std::string& path)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return std::string();
    const time_t t = st.st_mtime;
    struct tm local;
    if (!localtime_r(&t, &local))
        return std::string();
    char text[16];
    if (strftime(text, sizeof(text), "%H:%M", &local) == 0)
        return std::string();
    return text;
}

void Run()
{
    UpdateNote();
    RecoveryNote();
}

void Download()
{
    if (!ui.openURL)
        return;
    const std::string page = UpdatePageToOpen();
    if (!page.empty())
        ui.openURL(page);
}

void Restore()
{
    if (ui.recoveryOfferPath.empty())
        return;
    if (ui.busyRunning.load() || ui.exportRunning) {
        Say("Wait for the current export or build to finish", 3.0f);
        return;
    }
    const bool project = !ui.recoveryOfferProject.empty();
    if (ui.projectModified && !SessionIsEmpty()) {
        Say(project ? "Restore replaces your edits since opening - save them first if you need them"
                    : "Save or close the current session first, then Restore",
            5.0f);
        return;
    }
    // Copies: the open may empty the fields itself.
    const std::string path = ui.recoveryOfferPath;
    const std::string owner = ui.recoveryOfferProject;
    const bool started = project ? DoOpenProjectAtPath(owner, path, false) : DoOpenProjectAtPath(path, path, true);
    if (started) {
        ui.recoveryOfferPath.clear();
        ui.recoveryOfferProject.clear();
    }
}

void Discard()
{
    if (ui.recoveryOfferPath.empty())
        return;
    // The path came from disk: only a file of the recovery folder is deleted.
    if (ui.recoveryOfferProject.empty() && InRecoveryFolder(ui.recoveryOfferPath))
        unlink(ui.recoveryOfferPath.c_str()); // already gone is as good as deleted
    ui.recoveryOfferPath.clear();
    ui.recoveryOfferProject.clear();
}

void Draw(bool withRecovery)
{
    // The activity list shows the notes; the launcher covers the whole
    // window and the list with it, so over the launcher they are shown here,
    // and a recovered session can be restored from an empty start.
    s_linkRects.clear();
    if (!LauncherCoversTheList())
        return;
    std::vector<const UIState::Note*> shown;
    for (const UIState::Note& n : ui.notes)
        if ((n.key == "recovery" && withRecovery) || n.key == "update")
            shown.push_back(&n);
    if (shown.empty())
        return;
    const ImGuiIO& io = ImGui::GetIO();
    const float F = ImGui::GetFontSize();
    const float top = (ui.titleBandHeight > 0.0f ? ui.titleBandHeight : 2.0f * F) + 8.0f;
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x - 12.0f, top), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    ImGui::SetNextWindowBgAlpha(1.0f);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoFocusOnAppearing;
    ImGui::PushStyleColor(ImGuiCol_WindowBg, Col::PanelLight);
    ImGui::PushStyleColor(ImGuiCol_Border, Col::Border);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12.0f, 10.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    std::function<void()> chosen;
    const bool open = ImGui::Begin("##condition_notes", nullptr, flags);
    // Above the launcher even after a click brought the launcher forward,
    // without taking the keyboard from it.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    if (open) {
        for (size_t i = 0; i < shown.size(); i++) {
            const UIState::Note& n = *shown[i];
            ImGui::PushID(n.key.c_str());
            if (i > 0)
                ImGui::Separator();
            ImGui::PushStyleColor(ImGuiCol_Text, n.kind == NoteKind::Attention ? Col::Warning : Col::Text);
            ImGui::TextUnformatted(n.title.c_str());
            ImGui::PopStyleColor();
            if (!n.detail.empty()) {
                ImGui::SameLine();
                ImGui::PushStyleColor(ImGuiCol_Text, Col::TextMid);
                ImGui::TextUnformatted(n.detail.c_str());
                ImGui::PopStyleColor();
            }
            for (size_t k = 0; k < n.links.size(); k++) {
                if (k > 0)
                    ImGui::SameLine();
                if (ImGui::SmallButton(n.links[k].label.c_str()) && n.links[k].action)
                    chosen = n.links[k].action;
                const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
                s_linkRects[n.key + "/" + n.links[k].label] = ImVec4(a.x, a.y, b.x, b.y);
            }
            ImGui::PopID();
        }
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
    // After the list is drawn: a link may post notes of its own.
    if (chosen)
        chosen();
}

ImVec4 LastLinkRect(const std::string& key, const std::string& label)
{
    const auto it = s_linkRects.find(key + "/" + label);
    return it == s_linkRects.end() ? ImVec4() : it->second;
}

bool LauncherCoversTheList() { return ui.showLauncher && !ui.launcherDismissed; }

void ResetForTests()
{
    s_said.clear();
    s_postedFor.clear();
    s_linkRects.clear();
}

} // namespace ConditionNotes
