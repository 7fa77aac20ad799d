#pragma once
// What the dropped-audio step asks of the Library tab, a room above it.
#include <functional>
#include <string>
#include <vector>

struct LibraryState;

// Folders dropped onto the window, in order: trailing "/" removed, a folder
// that is already a library or already queued ignored, queued with its display
// name while a scan runs, else started at once through startScan (so a second
// new folder of the same drop is queued). dropped is emptied. Defined in
// ui/panels/LibraryTabActions.cpp.
void LibraryDropIntake(std::vector<std::string>& dropped, LibraryState& lib,
                       const std::function<void(const std::string& folder)>& startScan);
