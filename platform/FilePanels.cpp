/*
 * Turns a request for a path into a modal question and returns the answer. OpenFile, SaveFile,
 * ChooseFolder and ExportSave fill a Request and hand it to Show, which tries the desktop's
 * chooser and otherwise lets Browse run a FileBrowser frame by frame. The text helpers work out
 * extensions and file names, and the remembered folders let StartFolder answer a request that
 * names none.
 */
#include "platform/FilePanels.h"

#include "platform/FileBrowser.h"
#include "platform/Files.h"
#include "platform/ModalLoop.h"
#include "platform/TextRules.h"
#include "platform/UserDirs.h"

#include <algorithm>

namespace FilePanels {

bool (*g_desktopPanel)(const Request& request, std::string& path) = nullptr;

namespace {

constexpr size_t kMaxRecentPlaces = 8;
std::vector<std::string> s_recent; // newest first; UI thread

} // namespace

std::vector<std::string> ParseExtensions(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    // The <= lets the part after the last comma run too, even when it is empty. " .WAV, aif ,,wav"
    // gives wav and aif: the empty part and the second wav are dropped.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(start, end - start);
        size_t a = 0, b = part.size();
        while (a < b && Text::IsQueryBlank(part[a]))
            a++;
        while (b > a && Text::IsQueryBlank(part[b - 1]))
            b--;
        part = Text::LowerAscii(std::string_view(part).substr(a, b - a));
        while (!part.empty() && part[0] == '.')
            part.erase(0, 1);
        if (!part.empty() && std::find(out.begin(), out.end(), part) == out.end())
            out.push_back(part);
        start = end + 1;
    }
    return out;
}

std::string ProposedExportName(const std::string& projectPath)
{
    if (projectPath.empty())
        return "Untitled";
    // Trailing separators go first, since BaseName of "/a/Song.proj/" would be empty.
    std::string name = Files::BaseName(Text::StripTrailingSeparators(projectPath));
    const size_t dot = name.find_last_of('.');
    // A dot in first place is part of the name, so ".take" stays whole; "Song.v2.proj" becomes
    // "Song.v2".
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name.empty() ? "Untitled" : name;
}

std::string SavePath(const std::string& folder, const std::string& name, const std::string& extension)
{
    const std::vector<std::string> exts = ParseExtensions(extension);
    std::string file = name;
    // Only the first listed extension counts. With "wav", "Mix.WAV" stays as typed and "Mix.v2"
    // becomes "Mix.v2.wav".
    if (!exts.empty() && Files::ExtensionLower(file) != exts[0])
        file += "." + exts[0];
    return Files::Join(folder, file);
}

std::vector<std::string> RecentPlaces() { return s_recent; }

void NoteRecentPlace(const std::string& folder)
{
    // A relative folder would change its meaning with the working directory, so it is not
    // remembered.
    if (folder.empty() || folder[0] != '/')
        return;
    const std::string f = Text::StripTrailingSeparators(folder);
    // Erasing before inserting moves a folder chosen again to the front instead of listing it
    // twice. The stripping above makes "/a/" and "/a" one entry.
    s_recent.erase(std::remove(s_recent.begin(), s_recent.end(), f), s_recent.end());
    s_recent.insert(s_recent.begin(), f);
    if (s_recent.size() > kMaxRecentPlaces)
        s_recent.resize(kMaxRecentPlaces);
}

std::string StartFolder(const Request& request)
{
    // A relative folder is passed over, and the start falls to the newest recent place, then home,
    // then the root.
    if (!request.folder.empty() && request.folder[0] == '/')
        return Text::StripTrailingSeparators(request.folder);
    if (!s_recent.empty())
        return s_recent.front();
    const std::string home = UserDirs::Home();
    return home.empty() ? "/" : home;
}

std::string Browse(const Request& request)
{
    FileBrowser browser(request);
    const ModalLoop::End end = ModalLoop::Run([&]() { return browser.Draw(); });
    // The result counts only when the loop ended as Done; another ending reads as a cancel.
    return end == ModalLoop::End::Done ? browser.result : std::string();
}

std::string Show(const Request& request)
{
    std::string path;
    // The return value decides, not the path: a cancel in the desktop's chooser is true with an
    // empty path, and testing the path would open a second panel.
    if (g_desktopPanel && g_desktopPanel(request, path))
        return path;
    return Browse(request);
}

std::string OpenFile(const char* title, const char* extensions)
{
    Request r;
    r.mode = Mode::Open;
    r.title = title ? title : "";
    r.extensions = extensions ? extensions : "";
    return Show(r);
}

std::string SaveFile(const char* title, const char* extension, const char* proposedName)
{
    Request r;
    r.mode = Mode::Save;
    r.title = title ? title : "";
    r.extensions = extension ? extension : "";
    r.proposedName = proposedName ? proposedName : "";
    return Show(r);
}

std::string ChooseFolder(const char* message)
{
    Request r;
    r.mode = Mode::ChooseFolder;
    r.title = "Choose Folder";
    r.message = message && *message ? message : "Select a folder containing audio files to scan";
    return Show(r);
}

std::string ExportSave(const std::string& projectPath)
{
    // No extension is set, so the name is taken as typed.
    Request r;
    r.mode = Mode::Save;
    r.title = "Export";
    r.nameLabel = "Name:";
    r.proposedName = ProposedExportName(projectPath);
    return Show(r);
}

} // namespace FilePanels
