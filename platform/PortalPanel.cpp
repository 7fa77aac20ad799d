/*
 * Runs the desktop's file chooser as if it were a blocking panel. Show turns the panel request
 * into a portal request, starts the dialog and polls it from a modal loop, so the window keeps
 * drawing while the answer is awaited. Every way out of the wait ends the dialog before the result
 * is used. A save then goes through the extension rule, and ConfirmReplace runs a second modal
 * loop when that leads to another existing file.
 */
#include "platform/PortalPanel.h"

#include "platform/Files.h"
#include "platform/ModalLoop.h"
#include "platform/Seams.h"
#include "platform/Window.h"

#include <imgui.h>

#include <cstdio>
#include <vector>

namespace PortalPanel {

std::string g_busAddressForTests;
double g_acceptLimitSeconds = Portal::kAcceptLimitSeconds;

namespace {

// With repeat off, only the frame where the key goes down counts, so an Escape still held from
// before does not cancel.
bool EscapePressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false); }

// The half pivot puts the window's middle, not its corner, on the display's middle, and this is
// redone every frame because the window sizes itself to its text. The two style values stay pushed
// until EndCentred, so the calls must come in pairs.
void BeginCentred(const char* title)
{
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14.0f, 12.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::Begin(title, nullptr,
                 ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize);
}

void EndCentred()
{
    ImGui::End();
    ImGui::PopStyleVar(2);
}

// The chooser confirmed the name as typed; the extension a save adds can
// name another file, which the user has not agreed to replace.
bool ConfirmReplace(const std::string& path)
{
    bool replace = false;
    const ModalLoop::End end = ModalLoop::Run([&]() {
        BeginCentred("Replace?###PortalReplace");
        ImGui::Text("\"%s\" already exists. Do you want to replace it?", Files::BaseName(path).c_str());
        ImGui::TextDisabled("A file with the same name already exists in \"%s\".",
                            Files::BaseName(Files::DirName(path)).c_str());
        ImGui::TextDisabled("Replacing it will overwrite its current contents.");
        ImGui::Spacing();
        replace = ImGui::Button("Replace");
        ImGui::SameLine();
        // The button comes first in the test so that it is drawn even on the frame Escape is
        // pressed.
        const bool keep = ImGui::Button("Cancel") || EscapePressed();
        EndCentred();
        return !replace && !keep;
    });
    // Closing the window or quitting ends the loop without Done and counts as a refusal.
    return end == ModalLoop::End::Done && replace;
}

} // namespace

Portal::Request PortalRequest(const FilePanels::Request& request, unsigned long x11Window)
{
    Portal::Request r;
    r.kind = request.mode == FilePanels::Mode::Save           ? Portal::Kind::Save
             : request.mode == FilePanels::Mode::ChooseFolder ? Portal::Kind::Folder
                                                               : Portal::Kind::Open;
    // The portal has no line for a message; a folder panel's says more than
    // its title.
    r.title = request.message.empty() ? request.title : request.message;
    const std::vector<std::string> exts = FilePanels::ParseExtensions(request.extensions);
    if (r.kind == Portal::Kind::Open)
        r.filters = Portal::ExtensionFilters(exts, "Supported files");
    if (r.kind == Portal::Kind::Save) {
        r.proposedName = request.proposedName;
        // Only the first extension is offered and added: with "wav" first, "take" is proposed as
        // "take.wav".
        if (!exts.empty()) {
            r.filters = Portal::ExtensionFilters({exts[0]}, "File type");
            // The chooser shows the whole name, extension included.
            if (!r.proposedName.empty() && Files::ExtensionLower(r.proposedName) != exts[0])
                r.proposedName += "." + exts[0];
        }
    }
    r.currentFolder = FilePanels::StartFolder(request);
    if (x11Window) {
        char id[32];
        snprintf(id, sizeof id, "x11:%lx", x11Window);
        r.parentWindow = id;
    }
    return r;
}

bool Show(const FilePanels::Request& request, std::string& path)
{
    path.clear();
    Portal::Dialog* d =
        Portal::Begin(PortalRequest(request, Window::X11Id()), Window::Wake, g_busAddressForTests, g_acceptLimitSeconds);
    std::string chosen;
    // A first look before the loop: a dialog already settled by Begin, as with no bus, never
    // enters a modal loop.
    Portal::Status status = Portal::Poll(d, chosen);
    bool browser = false;
    if (status == Portal::Status::Waiting) {
        const double noteAt = Seams::MonoSeconds() + kNoteDelaySeconds;
        bool cancel = false;
        const ModalLoop::End end = ModalLoop::Run([&]() {
            status = Portal::Poll(d, chosen);
            if (status != Portal::Status::Waiting)
                return false;
            if (Seams::MonoSeconds() < noteAt)
                return true;
            // The chooser is another program's window: say where it is, and
            // give a way out when it does not come or cannot be found.
            BeginCentred("System File Chooser###PortalNote");
            ImGui::TextUnformatted(Portal::Accepted(d) ? "Choose in the system file chooser."
                                                       : "Waiting for the system file chooser...");
            ImGui::Spacing();
            browser = ImGui::Button("Use Built-in Browser");
            ImGui::SameLine();
            cancel = ImGui::Button("Cancel") || EscapePressed();
            EndCentred();
            // Close settles the dialog, but status is not read again and stays Waiting. Below,
            // that counts as neither a fallback nor a choice, so Cancel returns true with an empty
            // path; the browser flag alone makes the other button return false.
            if (browser || cancel) {
                Portal::Close(d);
                return false;
            }
            return true;
        });
        if (end != ModalLoop::End::Done) {
            // The window's close button or a quit: no path; with no window
            // at all there is nothing to wait in.
            Portal::Close(d);
            status = end == ModalLoop::End::NoWindow ? Portal::Status::Unavailable : Portal::Status::Cancelled;
        }
    }
    Portal::End(d);
    if (browser || Portal::UseBrowser(status))
        return false;
    if (status != Portal::Status::Chosen)
        return true;

    path = chosen;
    if (request.mode == FilePanels::Mode::Save) {
        // If the name comes back unchanged there is no second question. A refused replacement
        // empties path, which the caller sees as a cancel.
        path = FilePanels::SavePath(Files::DirName(chosen), Files::BaseName(chosen), request.extensions);
        if (path != chosen && Files::Exists(path) && !ConfirmReplace(path))
            path.clear();
    }
    if (!path.empty())
        FilePanels::NoteRecentPlace(request.mode == FilePanels::Mode::ChooseFolder ? path : Files::DirName(path));
    return true;
}

} // namespace PortalPanel
