#pragma once
// The project launcher: a modal card over the window with the recent
// projects (name, file date, the project's own description), New Project,
// Open and Browse…, and the "Don't show on startup" preference. Drawn by the
// main window after "##main" while `ui.showLauncher` is set and the card was
// not dismissed. UI thread only.
#include <imgui.h>

#include <string>

void DrawProjectLauncher();

// Begins the window-sized half-dark backdrop a modal card sits on; the
// caller draws the card and ends the window.
void BeginCardBackdrop(const char* id, ImGuiWindowFlags extraFlags);

namespace Launcher {

// The row's name: the file name without its last extension ("Film.final"
// for Film.final.twproj).
std::string DisplayName(const std::string& path);
// The "projectDescription" text of a project file, read from its first
// 64 KiB; empty when the file cannot be read or holds no valid string there.
std::string ReadDescription(const std::string& path);
// The file's modification time as local "%b %d, %Y  %H:%M"; empty when it
// cannot be read.
std::string FileDate(const std::string& path);
// Keeps the selection inside a list of n rows (-1 for an empty list).
int ClampSelection(int selected, int n);

// Opens recent entry i as a double click does: an unreadable or vanished
// file is removed from the list ("File not found - removed from recent");
// otherwise the open request, and the card closes when it was accepted.
// False when the entry was removed.
bool OpenEntry(int i);
// Closes the card for this run.
void Close();

// Where a part of the card was last drawn (min x, min y, max x, max y;
// zero when it was not drawn), for tests and the screenshot tool's probes.
enum class Part { Card, FirstRow, SecondRow, NewButton, OpenButton, BrowseButton, Checkbox, Count };
ImVec4 LastRect(Part part);

// The selected row (tests).
int Selection();
// Forgets the selection and the caches (tests).
void ResetForTests();

} // namespace Launcher
