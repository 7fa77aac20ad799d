#pragma once
// Open, save and choose-folder panels. The callers ask from inside a frame and
// need the path before they return, so every panel is modal: it runs its own
// frames (platform/ModalLoop.h) and returns the chosen path, or empty when
// the user cancels or nothing comes back.
//
// Show asks the desktop's own chooser first when one is installed in
// g_desktopPanel, and falls back to the program's own browser (Browse).
// UI thread only.
#include <string>
#include <vector>

namespace FilePanels {

enum class Mode {
    Open,         // one existing file
    Save,         // a new or existing file name in a folder
    ChooseFolder, // one existing folder
};

struct Request {
    Mode mode = Mode::Open;
    std::string title;        // the panel's title ("Open Tarnwell Project")
    std::string message;      // a line above the list; may be empty
    // Open: the allowed extensions, comma-separated, without dots
    // (" wav , aif ,," allows wav and aif; empty: any file). Save: the one
    // extension the name gets when it does not end with it (empty: none).
    std::string extensions;
    std::string proposedName; // Save: the name filled in
    std::string nameLabel = "Name:"; // Save: the label of the name field
    std::string folder;       // where it starts; empty: the last folder used, else home
    bool canCreateFolders = true;
};

// The panel as the program asks for it: the desktop's chooser when one
// answers, else the in-app browser. The chosen path or empty.
std::string Show(const Request& request);
// The in-app browser alone. Empty also when no window is open.
std::string Browse(const Request& request);

// The desktop's chooser, tried first by Show. Returns true when it answered
// (path empty when the user cancelled), false when no chooser is there, and
// the in-app browser is shown instead.
extern bool (*g_desktopPanel)(const Request& request, std::string& path);

// The panels as the program's hooks ask for them.
std::string OpenFile(const char* title, const char* extensions);
std::string SaveFile(const char* title, const char* extension, const char* proposedName);
// Folders only; message null or empty: "Select a folder containing audio files to scan".
std::string ChooseFolder(const char* message);
// Titled "Export", proposing the project's name (ProposedExportName).
std::string ExportSave(const std::string& projectPath);

// The extensions text split at commas, trimmed, lower-cased, without dots,
// empty parts and repeats dropped.
std::vector<std::string> ParseExtensions(const std::string& text);
// The project's file name without folder and extension; "Untitled" when
// there is no project path or the name comes out empty.
std::string ProposedExportName(const std::string& projectPath);
// The path a save panel returns for name typed in folder: the extension is
// added unless the name already ends with it (any case).
std::string SavePath(const std::string& folder, const std::string& name, const std::string& extension);

// Folders recently chosen from (newest first, at most 8) and the folder the
// next panel starts in when its request names none.
std::vector<std::string> RecentPlaces();
void NoteRecentPlace(const std::string& folder);
std::string StartFolder(const Request& request);

} // namespace FilePanels
