/*
 * Draws a modal-style file panel with Dear ImGui and works out the path it answers with, one Draw
 * call per frame. Two listings carry the navigation: Navigate starts reading a path in probe while
 * listing stays on screen, and TakeProbe swaps them once the path proves to be a folder. Clicks,
 * keys and typed names end in Answer or Cancel, which set result and done, and Draw then returns
 * false. The popups are driven by the flags newFolderOpen and overwriteOpen, which other methods
 * set or clear and the popup's own drawing code acts on. Within a frame the order matters:
 * finished reads are taken first, typed path characters before the fields are drawn, and the
 * remaining keys last.
 */
#include "platform/FileBrowser.h"

#include "platform/Files.h"
#include "platform/NumText.h"
#include "platform/TextRules.h"
#include "platform/UserDirs.h"
#include "platform/Utf8.h"

#include <imgui.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>

namespace {

// Letters typed within this many seconds of each other make one jump.
constexpr double kTypeAheadGap = 1.0;

// Copies at most size - 1 bytes and ends them with a zero, so longer text is cut. size must be at
// least 1, or the subtraction wraps round.
void CopyText(char* dst, size_t size, const std::string& src)
{
    const size_t n = std::min(src.size(), size - 1);
    memcpy(dst, src.data(), n);
    dst[n] = 0;
}

// Removes spaces and tabs at both ends and keeps those inside. Text made of nothing else becomes
// empty, which callers test for.
std::string Trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        a++;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
        b--;
    return s.substr(a, b - a);
}

// A typed path made absolute: "~" is the home folder, a relative path lies
// in the folder shown; "." and ".." are folded away.
std::string ExpandTyped(const std::string& typed, const std::string& folder)
{
    std::string t = Trim(typed);
    if (t.empty())
        return folder;
    // substr(1) drops just the "~", so "~/Mixes" keeps its slash after the home folder. "~name" is
    // not a home folder here: it falls to the next branch and is joined to the folder shown.
    if (t == "~" || t.compare(0, 2, "~/") == 0)
        t = UserDirs::Home() + t.substr(1);
    else if (t[0] != '/')
        t = Files::Join(folder, t);
    // The folding works on the text alone and follows no symbolic links: "/a/link/.." becomes
    // "/a/" whatever link points to. The trailing slash this can leave is stripped below.
    std::string norm = std::filesystem::path(t).lexically_normal().string();
    return Text::StripTrailingSeparators(norm.empty() ? "/" : norm);
}

std::string Parent(const std::string& folder)
{
    // The root is its own parent, so going up from it stays there. An empty folder, before the
    // first one has been shown, also leads to the root.
    if (folder.empty() || folder == "/")
        return "/";
    return Files::DirName(Text::StripTrailingSeparators(folder));
}

// Names that are not valid UTF-8 are shown with "?" for their stray bytes.
const char* Shown(const std::string& name, std::string& scratch)
{
    // The result points into name or into scratch, so it holds only while both stay unchanged.
    // Calling again with the same scratch can overwrite an earlier result, so each one has to be
    // used up before the next call.
    if (Utf8Text::IsValid(name))
        return name.c_str();
    scratch = name;
    for (char& c : scratch)
        if ((unsigned char)c >= 0x80)
            c = '?';
    return scratch.c_str();
}

// Units step by 1000, not 1024: 1536000 bytes become 1536.0 KB, then 1.536 MB, shown as "1.5 MB".
// A negative size is shown as "--".
std::string SizeText(int64_t bytes)
{
    if (bytes < 0)
        return "--";
    if (bytes < 1000)
        return Num::CFormat("%lld bytes", (long long)bytes);
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double v = (double)bytes / 1000.0;
    int u = 0;
    // u stops at 3, the last unit, so very large sizes stay in TB with more digits.
    while (v >= 1000.0 && u < 3) {
        v /= 1000.0;
        u++;
    }
    // One decimal is kept below 10 and none from there on: 12345 bytes read "12 KB".
    return Num::CFormat(v < 10.0 ? "%.1f %s" : "%.0f %s", v, units[u]);
}

// Gives local time. A time of zero or less, or one that cannot be converted, leaves the column
// blank.
std::string DateText(int64_t mtime)
{
    if (mtime <= 0)
        return "";
    const time_t t = (time_t)mtime;
    struct tm tmv;
    if (!localtime_r(&t, &tmv))
        return "";
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tmv);
    return buf;
}

bool StartsWithNoCase(const std::string& name, const std::string& prefix)
{
    // The size test has to come first, so that a name shorter than the prefix cannot match. Case
    // is ignored for ASCII letters.
    return name.size() >= prefix.size() && Text::EqualsNoCaseAscii(std::string_view(name).substr(0, prefix.size()), prefix);
}

// Encodes one character in one to three bytes: U+00E9 becomes 0xC3 0xA9. Values from 0x10000 up
// append nothing.
void AppendUtf8(std::string& out, unsigned int c)
{
    if (c < 0x80) {
        out += (char)c;
    } else if (c < 0x800) {
        out += (char)(0xC0 | (c >> 6));
        out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += (char)(0xE0 | (c >> 12));
        out += (char)(0x80 | ((c >> 6) & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    }
}

bool KeyPressed(ImGuiKey key, bool repeat = true) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), repeat); }

// Where a field's cursor goes once it has taken the focus: after what was
// typed to open it, or over the whole proposed name so typing replaces it.
enum CursorPlacement { kCursorKeep = 0, kCursorToEnd, kCursorSelectAll };

// ImGui calls this on each frame in which the field is active, because the fields pass
// CallbackAlways. It carries out what was left in the field's FieldCursor and clears it, so each
// request takes effect once.
int PlaceCursor(ImGuiInputTextCallbackData* data)
{
    FileBrowser::FieldCursor* f = (FileBrowser::FieldCursor*)data->UserData;
    if (!f->pending.empty()) {
        // Goes through InsertChars because ImGui owns the buffer while the field is being edited;
        // a write to the char array from outside would be lost. It comes before the cursor is
        // placed, so BufTextLen below already counts the new text.
        data->InsertChars(data->BufTextLen, f->pending.c_str());
        f->pending.clear();
    }
    if (f->placement == kCursorToEnd) {
        data->CursorPos = data->SelectionStart = data->SelectionEnd = data->BufTextLen;
    } else if (f->placement == kCursorSelectAll) {
        data->SelectionStart = 0;
        data->CursorPos = data->SelectionEnd = data->BufTextLen;
    }
    // Without this reset the cursor would be forced back on each frame and the user could not move
    // it.
    f->placement = kCursorKeep;
    return 0;
}

} // namespace

// Sets up the filter, the proposed name and the places, then starts reading the first folder.
// folder stays empty and listing shows nothing until a later Draw finds the probe finished.
FileBrowser::FileBrowser(const FilePanels::Request& r)
    : request(r), listing(std::make_unique<FolderListing>()), probe(std::make_unique<FolderListing>())
{
    // When choosing a folder the list stays empty; Allowed turns files down by mode there, before
    // it looks at extensions.
    if (request.mode != FilePanels::Mode::ChooseFolder)
        extensions = FilePanels::ParseExtensions(request.extensions);
    if (request.mode == FilePanels::Mode::Save) {
        CopyText(nameText, sizeof nameText, request.proposedName);
        focusName = true;
    }
    const std::string home = UserDirs::Home();
    // Without a home folder the shortcuts that depend on it are left out. Desktop and the content
    // folder are offered only if they exist at this moment.
    if (!home.empty()) {
        places.emplace_back("Home", home);
        const std::string desktop = Files::Join(home, "Desktop");
        if (Files::IsDirectory(desktop))
            places.emplace_back("Desktop", desktop);
        const std::string content = UserDirs::ContentDir();
        if (Files::IsDirectory(content))
            places.emplace_back("Tarnwell", content);
    }
    places.emplace_back("File System", "/");
    const std::string start = FilePanels::StartFolder(request);
    CopyText(pathText, sizeof pathText, start);
    Navigate(start);
}

// Decides whether a row can be picked. Folders pass in all modes because they can be entered; for
// files an empty extension list means no filter.
bool FileBrowser::Allowed(const FolderEntry& e) const
{
    if (e.isDir)
        return true;
    if (request.mode == FilePanels::Mode::ChooseFolder)
        return false;
    if (extensions.empty())
        return true;
    const std::string ext = Files::ExtensionLower(e.name);
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

// Only starts the reading: folder, listing and selection stay as they are until TakeProbe accepts
// the path, so a failed attempt leaves the current view in place. It also clears status, so a
// message meant to outlast the call must be set after it.
void FileBrowser::Navigate(const std::string& path)
{
    status.clear();
    // Where TakeProbe goes if nothing can be shown: the current folder, or home when there is none
    // yet.
    probeFallback = folder.empty() ? UserDirs::Home() : folder;
    probe->Start(path, showHidden);
}

// Ends the panel with a path. The recent place noted is the folder around the answer, also when
// the answer is itself a folder: choosing "/music/takes" notes "/music".
void FileBrowser::Answer(const std::string& path)
{
    result = path;
    done = true;
    FilePanels::NoteRecentPlace(request.mode == FilePanels::Mode::ChooseFolder ? Parent(path) : Files::DirName(path));
}

void FileBrowser::Cancel()
{
    // An empty result together with done is what marks a cancelled panel.
    result.clear();
    done = true;
}

// Clamps the index into the list, so callers can pass positions beyond either end: with 5 entries,
// 12 selects row 4 and -3 selects row 0. An empty list clears the selection.
void FileBrowser::Select(int index)
{
    const int n = (int)listing->entries.size();
    if (n == 0) {
        selected = -1;
        selectedName.clear();
        return;
    }
    selected = std::clamp(index, 0, n - 1);
    const FolderEntry& e = listing->entries[selected];
    // The name is kept beside the index because rows change places when the finished listing is
    // sorted; Draw uses it to find the row again.
    selectedName = e.name;
    scrollToSelected = true;
    if (request.mode == FilePanels::Mode::Save && !e.isDir) {
        // The name without the panel's own extension, as the field shows it.
        std::string name = e.name;
        const std::string ext = Files::ExtensionLower(name);
        // Only the first extension is taken off: with "wav" first, "Mix.wav" shrinks by 3 + 1
        // characters to "Mix". A file with another extension keeps its full name in the field.
        if (!extensions.empty() && ext == extensions[0])
            name.resize(name.size() - ext.size() - 1);
        CopyText(nameText, sizeof nameText, name);
    }
}

// Selects the first entry, in list order, that starts with the prefix. If none does, the selection
// stays where it was.
void FileBrowser::JumpTo(const std::string& prefix)
{
    const std::vector<FolderEntry>& entries = listing->entries;
    for (int i = 0; i < (int)entries.size(); i++)
        if (StartsWithNoCase(entries[i].name, prefix)) {
            Select(i);
            return;
        }
}

// The primary button: Open, Save or Choose.
void FileBrowser::TakeSelection()
{
    const std::vector<FolderEntry>& entries = listing->entries;
    // e is null when nothing is selected or the index lies outside the current list; the cases
    // below must allow for that.
    const FolderEntry* e = selected >= 0 && selected < (int)entries.size() ? &entries[selected] : nullptr;
    switch (request.mode) {
    case FilePanels::Mode::Open:
        // A folder is entered rather than answered with. Allowed is asked again for a file because
        // the arrow keys can select rows that the mouse cannot.
        if (e && e->isDir)
            Navigate(Files::Join(folder, e->name));
        else if (e && Allowed(*e))
            Answer(Files::Join(folder, e->name));
        break;
    case FilePanels::Mode::Save:
        // The name field decides here, not the selected row; Select has already copied a picked
        // file's name into it.
        ConfirmSave(folder, nameText);
        break;
    case FilePanels::Mode::ChooseFolder:
        if (listing->kind != FolderKind::Folder)
            break;
        // With no folder selected, the folder being shown is itself the choice.
        Answer(e && e->isDir ? Files::Join(folder, e->name) : folder);
        break;
    }
}

// Turns a typed name into a final path and either answers with it, enters it if it is a folder,
// asks about replacing, or leaves a message in status. The name field, the Save button and
// TakeProbe all come through here, so the overwrite question covers each of these routes.
void FileBrowser::ConfirmSave(const std::string& inFolder, const std::string& typed)
{
    std::string name = Trim(typed);
    if (inFolder.empty()) {
        status = "The folder is still being opened.";
        return;
    }
    if (name.empty()) {
        status = "Type a name to save under.";
        focusName = true;
        return;
    }
    std::string dir = inFolder;
    // A name with a path in it replaces the folder too: "~/Mixes/Take 1" gives the home folder's
    // "Mixes" as dir and "Take 1" as name. A plain "~draft" also passes through here and comes
    // back as "~draft" in the same folder. name[0] relies on the empty name having been turned
    // away above.
    if (name.find('/') != std::string::npos || name[0] == '~') {
        const std::string full = ExpandTyped(name, inFolder);
        dir = Parent(full);
        name = Files::BaseName(full);
    }
    // "." and ".." typed alone contain no slash, so they were not folded away above and have to be
    // stopped here.
    if (name == "." || name == "..") {
        status = "\"" + name + "\" cannot be used as a file name.";
        return;
    }
    // The tests below look at the path SavePath returns, not at the typed text, because that is
    // the path the panel would answer with.
    const std::string path = FilePanels::SavePath(dir, name, request.extensions);
    // An existing folder is entered, and this is tested before Exists so that a folder never
    // raises the question about replacing.
    if (Files::IsDirectory(path)) {
        Navigate(path);
        return;
    }
    if (!Files::IsDirectory(dir)) {
        status = "The folder \"" + dir + "\" does not exist.";
        return;
    }
    if (Files::Exists(path)) {
        // No answer yet: DrawOverwrite shows the question and calls Answer with this path if the
        // user agrees.
        overwritePath = path;
        overwriteOpen = true;
        return;
    }
    Answer(path);
}

// The typed or clicked path has been looked at: a folder becomes the one
// shown, a file is the answer where the mode takes one.
void FileBrowser::TakeProbe()
{
    // Both values are taken before the switch, since the swap and Reset below change what probe
    // and listing hold.
    const std::string path = probe->path;
    const bool nothingShown = listing->kind != FolderKind::Folder;
    switch (probe->kind) {
    case FolderKind::Pending:
        return;
    case FolderKind::Folder:
        // The folder just read becomes the visible one, perhaps still incomplete; Draw goes on
        // updating it. The old listing ends up in probe, where Reset clears it for the next
        // Navigate.
        std::swap(listing, probe);
        probe->Reset();
        folder = path;
        CopyText(pathText, sizeof pathText, folder);
        // The index belonged to the previous folder's rows and would point at an unrelated entry.
        selected = -1;
        selectedName.clear();
        return;
    case FolderKind::File:
        probe->Reset();
        if (request.mode == FilePanels::Mode::Save) {
            // A typed path to an existing file is treated like a typed name, which leads to the
            // question about replacing it.
            ConfirmSave(Parent(path), Files::BaseName(path));
        } else if (request.mode == FilePanels::Mode::Open) {
            // Allowed takes a listing entry, so one is made up with just the name, which is enough
            // to test the extension.
            FolderEntry e;
            e.name = Files::BaseName(path);
            if (Allowed(e))
                Answer(path);
            else
                status = "\"" + e.name + "\" is not a kind of file this panel opens.";
        } else {
            status = "\"" + Files::BaseName(path) + "\" is a file: choose a folder.";
        }
        break;
    case FolderKind::Missing:
    case FolderKind::Error: {
        // Kind and message are copied first because Reset clears the probe they are read from.
        const bool missing = probe->kind == FolderKind::Missing;
        const std::string why = probe->message;
        probe->Reset();
        // When saving, a path that does not exist yet is a new file name: "/m/new" is confirmed as
        // "new" in "/m". This needs a folder on show already, so that a starting folder that is
        // gone leads to the fallback below and not to a save under its name.
        if (missing && request.mode == FilePanels::Mode::Save && !nothingShown) {
            ConfirmSave(Parent(path), Files::BaseName(path));
            break;
        }
        status = missing ? "There is no file or folder \"" + path + "\"." : "\"" + path + "\" cannot be read: " + why + ".";
        break;
    }
    }
    // Nothing could be shown at all (the starting folder is gone): home.
    if (!done && nothingShown && path != probeFallback) {
        // Navigate clears status, so the reason for the failure is put back after it. The test
        // against probeFallback above ends the attempts when the fallback itself cannot be shown;
        // otherwise the panel would retry it endlessly.
        const std::string keep = status;
        Navigate(probeFallback);
        status = keep;
    }
}

// Draws the left column of fixed places and recent folders. A click goes through Navigate, so a
// place that has since vanished is reported like a mistyped path.
void FileBrowser::DrawPlaces(float height)
{
    ImGui::BeginChild("##places", ImVec2(170.0f, height), true);
    ImGui::TextDisabled("Places");
    int id = 0;
    auto item = [&](const std::string& label, const std::string& path) {
        // Labels can repeat, as when two recent folders share a base name; the running number
        // keeps their ImGui ids apart.
        ImGui::PushID(id++);
        std::string scratch;
        if (ImGui::Selectable(Shown(label, scratch), path == folder))
            Navigate(path);
        // The full path is shown as a hint because the label may be just its last part. scratch
        // can be reused here, as the label has already been drawn.
        if (ImGui::IsItemHovered() && label != path)
            ImGui::SetTooltip("%s", Shown(path, scratch));
        ImGui::PopID();
    };
    for (const auto& p : places)
        item(p.first, p.second);
    const std::vector<std::string> recent = FilePanels::RecentPlaces();
    if (!recent.empty()) {
        ImGui::Spacing();
        ImGui::TextDisabled("Recent");
        for (const std::string& r : recent)
            item(r == "/" ? r : Files::BaseName(r), r);
    }
    ImGui::EndChild();
}

void FileBrowser::DrawList(float height)
{
    const std::vector<FolderEntry>& entries = listing->entries;
    const ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersOuter |
                                  ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_SizingFixedFit;
    // EndTable may be called only when BeginTable returned true, hence the early return.
    if (!ImGui::BeginTable("##files", 3, flags, ImVec2(0.0f, height)))
        return;
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableSetupColumn("Name", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Size", ImGuiTableColumnFlags_WidthFixed, 80.0f);
    ImGui::TableSetupColumn("Modified", ImGuiTableColumnFlags_WidthFixed, 130.0f);
    ImGui::TableHeadersRow();

    // One fixed height serves the scroll sums, the clipper and TableNextRow. If these disagreed,
    // rows would be drawn at the wrong place and the selection scrolled out of view.
    const float rowHeight = ImGui::GetTextLineHeight() + ImGui::GetStyle().CellPadding.y * 2.0f;
    // Scrolls just far enough to show the selected row. The frozen header covers one row of the
    // window, so with 20-pixel rows and a 220-pixel window the view is 200: row 15 ends at 320,
    // and from scroll 0 the list moves to 120.
    if (scrollToSelected && selected >= 0) {
        const float header = rowHeight;
        const float top = selected * rowHeight;
        const float view = ImGui::GetWindowHeight() - header;
        if (top < ImGui::GetScrollY())
            ImGui::SetScrollY(top);
        else if (top + rowHeight > ImGui::GetScrollY() + view)
            ImGui::SetScrollY(top + rowHeight - view);
        // Left set, this would pull the list back to the selection whenever the user scrolled
        // away.
        scrollToSelected = false;
    }

    // The font may lack the folder icon; folders then get a trailing "/" instead.
    const bool hasFolderGlyph = ImGui::GetFont()->FindGlyphNoFallback(0xF07B) != nullptr;
    ImGuiListClipper clipper;
    // Only rows near the visible part are laid out, which keeps a folder with thousands of entries
    // cheap to draw.
    clipper.Begin((int)entries.size(), rowHeight);
    std::string scratch;
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; i++) {
            const FolderEntry& e = entries[i];
            const bool allowed = Allowed(e);
            ImGui::TableNextRow(ImGuiTableRowFlags_None, rowHeight);
            ImGui::TableNextColumn();
            // The selectables share the label "##row", so the row number is what tells them apart.
            ImGui::PushID(i);
            // The selectable covers the whole row and has no visible text; name, size and date are
            // drawn over it afterwards.
            ImGuiSelectableFlags sf = ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowDoubleClick |
                                      ImGuiSelectableFlags_AllowItemOverlap;
            if (!allowed)
                sf |= ImGuiSelectableFlags_Disabled;
            if (ImGui::Selectable("##row", i == selected, sf)) {
                Select(i);
                // A clicked row is visible already, so the scrolling that Select asked for is
                // dropped and the list does not jump under the mouse.
                scrollToSelected = false;
                // Navigate leaves listing untouched until the next Draw, so e and the loop stay
                // valid here. For a file, Select has just made this row the selection that
                // TakeSelection reads, or copied its name for saving.
                if (ImGui::IsMouseDoubleClicked(0)) {
                    if (e.isDir)
                        Navigate(Files::Join(folder, e.name));
                    else
                        TakeSelection();
                }
            }
            ImGui::SameLine(0.0f, 0.0f);
            if (!allowed)
                ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
            const char* name = Shown(e.name, scratch);
            if (e.isDir && hasFolderGlyph)
                ImGui::Text("\xef\x81\xbb  %s", name); // U+F07B folder
            else if (e.isDir)
                ImGui::Text("%s/", name);
            else
                ImGui::TextUnformatted(name);
            ImGui::TableNextColumn();
            if (!e.isDir)
                ImGui::TextUnformatted(SizeText(e.size).c_str());
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(DateText(e.mtime).c_str());
            if (!allowed)
                ImGui::PopStyleColor();
            ImGui::PopID();
        }
    }
    ImGui::EndTable();
}

void FileBrowser::DrawNewFolder()
{
    // Runs once per opening: the flag asks for the popup, and once ImGui has it open the preset
    // name is not written again over what the user types.
    if (newFolderOpen && !ImGui::IsPopupOpen("New Folder")) {
        ImGui::OpenPopup("New Folder");
        CopyText(newFolderText, sizeof newFolderText, "untitled folder");
        newFolderError.clear();
    }
    if (!ImGui::BeginPopupModal("New Folder", nullptr, ImGuiWindowFlags_AlwaysAutoResize))
        return;
    ImGui::TextUnformatted("Name of the new folder:");
    if (ImGui::IsWindowAppearing()) {
        // Done on the first frame only; repeated, it would keep taking the focus from the buttons.
        ImGui::SetKeyboardFocusHere();
        newFolderField.placement = kCursorSelectAll;
    }
    ImGui::SetNextItemWidth(320.0f);
    bool create = ImGui::InputText("##newfolder", newFolderText, sizeof newFolderText,
                                   ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackAlways,
                                   PlaceCursor, &newFolderField);
    if (!newFolderError.empty())
        ImGui::TextWrapped("%s", newFolderError.c_str());
    // The flag may also have been cleared by Escape in HandleKeys; the popup then closes here on
    // the next frame.
    if (ImGui::Button("Cancel") || !newFolderOpen) {
        newFolderOpen = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    // The button stands on the left of "||" so that it is drawn even when Enter has already set
    // create.
    create = ImGui::Button("Create") || create;
    // Cancel clears the flag, so it wins if both arrive in the same frame.
    if (create && newFolderOpen) {
        const std::string name = Trim(newFolderText);
        if (name.empty())
            newFolderError = "Type a name for the new folder.";
        else if (name.find('/') != std::string::npos)
            newFolderError = "A folder name cannot contain \"/\".";
        else if (name == "." || name == "..")
            newFolderError = "\"" + name + "\" cannot be used as a folder name.";
        else {
            const std::string path = Files::Join(folder, name);
            // Creates one level; the process umask narrows the mode. Success goes straight into
            // the new folder, while a failure keeps the popup open with its reason so the name can
            // be changed.
            if (mkdir(path.c_str(), 0777) == 0) {
                newFolderOpen = false;
                ImGui::CloseCurrentPopup();
                Navigate(path);
            } else if (errno == EEXIST) {
                newFolderError = "There is already something named \"" + name + "\" here.";
            } else {
                newFolderError = "The folder could not be made: " + std::string(strerror(errno)) + ".";
            }
        }
    }
    ImGui::EndPopup();
}

// Asks whether overwritePath, set by ConfirmSave, may be replaced. Answer is called from here only
// after a clear yes; otherwise the panel stays open.
void FileBrowser::DrawOverwrite()
{
    if (overwriteOpen && !ImGui::IsPopupOpen("Replace?"))
        ImGui::OpenPopup("Replace?");
    if (!ImGui::BeginPopupModal("Replace?", nullptr, ImGuiWindowFlags_AlwaysAutoResize))
        return;
    std::string scratch;
    // The text is formatted at once, so the next line can reuse scratch.
    ImGui::Text("\"%s\" already exists. Do you want to replace it?", Shown(Files::BaseName(overwritePath), scratch));
    ImGui::TextDisabled("A file with the same name already exists in \"%s\".",
                        Shown(Files::BaseName(Files::DirName(overwritePath)), scratch));
    ImGui::TextDisabled("Replacing it will overwrite its current contents.");
    ImGui::Spacing();
    // Enter keeps the file: replacing takes a click, or Ctrl+R.
    const bool replace = ImGui::Button("Replace") || (ImGui::GetIO().KeyCtrl && ImGui::IsKeyPressed('R', false));
    ImGui::SameLine();
    // The Enter that asked the question does not answer it.
    const bool enter = !ImGui::IsWindowAppearing() &&
                       (KeyPressed(ImGuiKey_Enter, false) || KeyPressed(ImGuiKey_KeyPadEnter, false));
    // A cleared overwriteOpen, left by Escape in HandleKeys, counts as keeping the file.
    const bool keep = ImGui::Button("Cancel") || enter || !overwriteOpen;
    if (replace && overwriteOpen) {
        overwriteOpen = false;
        ImGui::CloseCurrentPopup();
        Answer(overwritePath);
    } else if (keep) {
        overwriteOpen = false;
        ImGui::CloseCurrentPopup();
        // Back to the name field, with the name selected, so another one can be typed at once.
        focusName = request.mode == FilePanels::Mode::Save;
    }
    ImGui::EndPopup();
}

// "/" or "~" typed while no field is being edited starts a path. The path
// field takes the focus a frame or two later and would lose what is typed
// meanwhile, so until it is being edited the characters are kept here and
// put into it when it starts.
void FileBrowser::TakeTypedPath(bool popupWasOpen)
{
    ImGuiIO& io = ImGui::GetIO();
    // Characters are left alone while a popup is up, while another field is being edited, or once
    // the path field has them itself. pathTyping is the exception that keeps collecting during the
    // frames in which the focus is still moving.
    if (popupWasOpen || (io.WantTextInput && !pathTyping) || pathActive)
        return;
    ImVector<ImWchar>& queue = io.InputQueueCharacters;
    int first = 0;
    if (!pathTyping) {
        // A "/" or "~" in the middle of a type-ahead does not start a path, hence the test for an
        // empty typeAhead.
        while (first < queue.Size && !((queue[first] == '/' || queue[first] == '~') && typeAhead.empty()))
            first++;
        if (first == queue.Size)
            return;
        pathTyping = true;
        // The path starts afresh: the folder shown in the field is dropped and PlaceCursor later
        // inserts what has been collected.
        pathText[0] = 0;
        pathField.pending.clear();
        pathField.placement = kCursorToEnd;
        focusPath = true;
    }
    for (int i = first; i < queue.Size; i++)
        if (queue[i] >= 0x20 && queue[i] != 0x7f)
            AppendUtf8(pathField.pending, queue[i]);
    // Taken characters leave the queue, so neither the fields nor the type-ahead see them a second
    // time. Those before the "/" stay: from "ab/x", "ab" remains for the type-ahead.
    queue.resize(first);
}

// Runs after the widgets and popups have been drawn. popupWasOpen holds the state from the start
// of the frame, so a key that closed a popup does not go on to act on the list.
void FileBrowser::HandleKeys(bool popupWasOpen)
{
    ImGuiIO& io = ImGui::GetIO();
    // Escape is tested before the check for text input, so it works from inside a field too. The
    // first press closes an open popup, the next one cancels the panel.
    if (KeyPressed(ImGuiKey_Escape, false)) {
        if (popupWasOpen || newFolderOpen || overwriteOpen) {
            newFolderOpen = overwriteOpen = false;
            return;
        }
        Cancel();
        return;
    }
    // A question on top takes its own keys (and the Enter that closed it).
    if (popupWasOpen || newFolderOpen || overwriteOpen || io.WantTextInput)
        return;
    const int n = (int)listing->entries.size();
    const int page = 10;
    if (io.KeyCtrl && io.KeyShift && ImGui::IsKeyPressed('N', false)) {
        if (request.canCreateFolders && request.mode != FilePanels::Mode::Open && listing->kind == FolderKind::Folder)
            newFolderOpen = true;
        return;
    }
    // With nothing selected, Down takes the first row and Up the last. Sums may run past the ends
    // because Select clamps them. Up without Alt is tested first, leaving Alt+Up for the parent
    // folder.
    if (KeyPressed(ImGuiKey_DownArrow))
        Select(selected < 0 ? 0 : selected + 1);
    else if (KeyPressed(ImGuiKey_UpArrow) && !io.KeyAlt)
        Select(selected < 0 ? n - 1 : selected - 1);
    else if (KeyPressed(ImGuiKey_PageDown))
        Select(selected < 0 ? page : selected + page);
    else if (KeyPressed(ImGuiKey_PageUp))
        Select(selected - page);
    else if (KeyPressed(ImGuiKey_Home, false))
        Select(0);
    else if (KeyPressed(ImGuiKey_End, false))
        Select(n - 1);
    else if (KeyPressed(ImGuiKey_Backspace) || (io.KeyAlt && KeyPressed(ImGuiKey_UpArrow)))
        Navigate(Parent(folder));
    else if (KeyPressed(ImGuiKey_Enter, false) || KeyPressed(ImGuiKey_KeyPadEnter, false)) {
        // Enter on a folder goes into it in all three modes, unlike the primary button, which in
        // ChooseFolder mode answers with the selected folder.
        const bool folderSelected = selected >= 0 && selected < n && listing->entries[selected].isDir;
        if (folderSelected)
            Navigate(Files::Join(folder, listing->entries[selected].name));
        else
            TakeSelection();
    }

    // Typing: the start of a name to jump to ("/" and "~" were taken as the
    // start of a path before the fields were drawn).
    for (int i = 0; i < io.InputQueueCharacters.Size; i++) {
        const ImWchar c = io.InputQueueCharacters[i];
        if (c < 0x20 || c == 0x7f)
            continue;
        const double now = ImGui::GetTime();
        // Letters add up while they follow closely: "d" at 5.0 s and "r" at 5.6 s look for "dr",
        // but "b" at 7.0 s comes 1.4 s later and starts again as "b".
        if (now - typeAheadAt > kTypeAheadGap)
            typeAhead.clear();
        typeAheadAt = now;
        AppendUtf8(typeAhead, c);
        JumpTo(typeAhead);
    }
    // Clearing on idle frames as well matters for TakeTypedPath, which starts a path only while
    // typeAhead is empty.
    if (ImGui::GetTime() - typeAheadAt > kTypeAheadGap)
        typeAhead.clear();
}

// Runs one frame of the panel and returns true while it stays open. After false, result holds the
// answer, or is empty if the panel was cancelled.
bool FileBrowser::Draw()
{
    ImGuiIO& io = ImGui::GetIO();
    // The panel reads its keys itself; the GUI's keyboard navigation would
    // move the focus on the same arrows.
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;

    // Read before the popups are drawn, because they may clear these flags during this frame.
    const bool popupWasOpen = newFolderOpen || overwriteOpen;
    probe->Update();
    if (probe->kind != FolderKind::Pending)
        TakeProbe();
    // Read after TakeProbe, which may have swapped in a different listing, so that the change to
    // complete is seen on the listing now shown.
    const bool wasComplete = listing->complete;
    listing->Update();
    if (!wasComplete && listing->complete && !selectedName.empty()) {
        // The sorted list replaces the arrival order: find the selection again.
        selected = -1;
        // If the name is no longer listed, the selection stays at -1.
        for (int i = 0; i < (int)listing->entries.size(); i++)
            if (listing->entries[i].name == selectedName) {
                selected = i;
                scrollToSelected = true;
                break;
            }
    }
    // TakeProbe may have answered. Leaving here is possible without clean-up because no window or
    // style has been opened yet.
    if (done)
        return false;
    TakeTypedPath(popupWasOpen);

    const ImVec2 display = io.DisplaySize;
    // Leaves 40 pixels around the panel within fixed limits: a display 800 wide gives 760, one
    // 2000 wide gives 860, and one 300 wide still gives 320.
    const ImVec2 size(std::min(860.0f, std::max(320.0f, display.x - 40.0f)),
                      std::min(580.0f, std::max(240.0f, display.y - 40.0f)));
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(size, ImGuiCond_Always);
    // The five style variables and two colours pushed here are popped by count at the end of Draw,
    // so adding one means changing the count there.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12.0f, 10.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f, 6.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0f, 2.0f));
    // The title band in the theme's own button colour, not the GUI's default blue.
    const ImVec4 band = ImGui::GetStyle().Colors[ImGuiCol_Button];
    ImGui::PushStyleColor(ImGuiCol_TitleBg, band);
    ImGui::PushStyleColor(ImGuiCol_TitleBgActive, band);
    const char* fallbackTitle = request.mode == FilePanels::Mode::Save           ? "Save"
                                : request.mode == FilePanels::Mode::ChooseFolder ? "Choose Folder"
                                                                                 : "Open";
    // ImGui takes the id from the part after "###", so the window keeps its state whatever title
    // is shown.
    const std::string title = (request.title.empty() ? fallbackTitle : request.title) + "###FilePanel";
    ImGui::Begin(title.c_str(), nullptr,
                 ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoScrollWithMouse);
    std::string scratch;
    if (!request.message.empty())
        ImGui::TextWrapped("%s", request.message.c_str());

    if (request.mode == FilePanels::Mode::Save) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(request.nameLabel.empty() ? "Name:" : request.nameLabel.c_str());
        ImGui::SameLine();
        if (focusName) {
            // The focus goes to the next widget drawn, so this has to stand directly before the
            // field.
            ImGui::SetKeyboardFocusHere();
            focusName = false;
            nameField.placement = kCursorSelectAll;
        }
        ImGui::SetNextItemWidth(-1.0f);
        if (ImGui::InputText("##name", nameText, sizeof nameText,
                             ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackAlways, PlaceCursor,
                             &nameField))
            ConfirmSave(folder, nameText);
    }

    if (ImGui::Button("Up"))
        Navigate(Parent(folder));
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("The folder holding this one (Backspace)");
    ImGui::SameLine();
    if (focusPath) {
        ImGui::SetKeyboardFocusHere();
        focusPath = false;
    }
    ImGui::SetNextItemWidth(-1.0f);
    if (ImGui::InputText("##path", pathText, sizeof pathText,
                         ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackAlways, PlaceCursor,
                         &pathField))
        Navigate(ExpandTyped(pathText, folder));
    // IsItemActive speaks of the last item, so nothing may be drawn between the field and this
    // line.
    pathActive = ImGui::IsItemActive();
    if (pathActive)
        pathTyping = false;

    // Below the list: the status line, the separator and the buttons.
    const ImGuiStyle& st = ImGui::GetStyle();
    // Three gaps, the status line, the separator and a row of buttons. With 13-pixel text and
    // 19-pixel frames that is 18 + 13 + 1 + 19 = 51 pixels kept free below the list.
    const float footer = st.ItemSpacing.y * 3.0f + ImGui::GetTextLineHeight() + 1.0f + ImGui::GetFrameHeight();
    const float bodyHeight = std::max(80.0f, ImGui::GetContentRegionAvail().y - footer);
    DrawPlaces(bodyHeight);
    ImGui::SameLine();
    DrawList(bodyHeight);

    // What is going on: the last problem, else the listing's state.
    if (!status.empty()) {
        ImGui::TextColored(ImVec4(1.0f, 0.62f, 0.35f, 1.0f), "%s", Shown(status, scratch));
    } else if (probe->job) {
        ImGui::TextDisabled("Opening \"%s\"...", Shown(probe->path, scratch));
    } else if (listing->kind == FolderKind::Folder) {
        const size_t n = listing->entries.size();
        if (!listing->complete)
            ImGui::TextDisabled("Reading... %zu items so far", n);
        else if (n == 0)
            ImGui::TextDisabled("This folder is empty");
        else
            ImGui::TextDisabled("%zu item%s", n, n == 1 ? "" : "s");
    } else {
        // An empty line holds the place, so the buttons below do not move when a message appears.
        ImGui::TextUnformatted("");
    }

    ImGui::Separator();
    if (request.canCreateFolders && request.mode != FilePanels::Mode::Open) {
        // A new folder is made inside folder, so the button waits until one is on show.
        ImGui::BeginDisabled(listing->kind != FolderKind::Folder);
        if (ImGui::Button("New Folder"))
            newFolderOpen = true;
        ImGui::EndDisabled();
        ImGui::SameLine();
    }
    // The folder has to be read again, since hidden entries are chosen when the probe starts. As
    // with other navigation, this drops the selection.
    if (ImGui::Checkbox("Show hidden files", &showHidden) && !folder.empty())
        Navigate(folder);
    ImGui::SameLine();
    if (request.mode == FilePanels::Mode::ChooseFolder) {
        ImGui::TextDisabled("Folders only");
    } else if (extensions.empty()) {
        ImGui::TextDisabled("All files");
    } else {
        std::string types;
        for (const std::string& e : extensions)
            types += (types.empty() ? "." : ", .") + e;
        ImGui::TextDisabled(request.mode == FilePanels::Mode::Save ? "Saved as %s" : "Types: %s", types.c_str());
    }
    const char* primary = request.mode == FilePanels::Mode::Save           ? "Save"
                          : request.mode == FilePanels::Mode::ChooseFolder ? "Choose"
                                                                           : "Open";
    const ImGuiStyle& style = ImGui::GetStyle();
    // Two labels, padding on both sides of each, and one gap between the buttons. The max below
    // keeps them from sliding back over the text on their left in a narrow panel.
    const float buttons = ImGui::CalcTextSize("Cancel").x + ImGui::CalcTextSize(primary).x +
                          style.FramePadding.x * 4.0f + style.ItemSpacing.x;
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - buttons));
    if (ImGui::Button("Cancel"))
        Cancel();
    // Has to follow the Cancel button directly, as the rectangle is that of the last item drawn.
    cancelButtonCentre = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) * 0.5f,
                                (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) * 0.5f);
    ImGui::SameLine();
    bool canTake = listing->kind == FolderKind::Folder;
    // Opening also needs a selected row that is allowed. Folders count as allowed, so the button
    // can be used to enter one.
    if (request.mode == FilePanels::Mode::Open)
        canTake = canTake && selected >= 0 && selected < (int)listing->entries.size() &&
                  Allowed(listing->entries[selected]);
    ImGui::BeginDisabled(!canTake);
    // Cancel or Enter in the name field may already have finished the panel in this frame; done
    // keeps that outcome from being replaced.
    if (ImGui::Button(primary) && !done)
        TakeSelection();
    ImGui::EndDisabled();

    // Both are drawn before End because OpenPopup and BeginPopupModal match their names within the
    // current window.
    DrawNewFolder();
    DrawOverwrite();
    // Once finished, keys are ignored, so a late Escape cannot wipe the answer just given.
    if (!done)
        HandleKeys(popupWasOpen);
    ImGui::End();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(5);
    return !done;
}
