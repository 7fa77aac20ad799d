#pragma once
// The save that the user asks for (Save, Save As, the Save of the unsaved-
// changes question, the re-save after a background audio collection). Each
// project lives in a folder named after it; a save never overwrites another
// project. UI thread only.
#include "documents/ProjectFile.h"

#include <string>

// Writes the session to path (".twproj" appended when missing, moved into a
// folder of its own name when it is not in one). On success the session
// becomes that titled project: path, modified flag, autosave counter, recent
// list, lock, untitled-recovery file and preferences follow. A refused or
// failed save changes none of them and says why on the status line.
bool DoSaveProject(std::string path);

// Asks for a project path through the save panel ("" without a panel hook or
// when cancelled) and cleans the chosen name: trailing dots and blanks and any
// ".twproj" endings (any letter case) go, leading blanks go, an empty name
// becomes "Untitled"; ".twproj" is then appended.
std::string BrowseProjectSavePath(const char* title);

// The file name part of BrowseProjectSavePath's cleaning, without the
// extension: "Rain.TWPROJ.twproj. " gives "Rain".
std::string CleanProjectFileName(std::string name);

// Where DoSaveProject writes path: ".twproj" appended when the path does not
// end in exactly that (case-sensitive), then moved into a folder named after
// its stem unless its folder already has that name. movedIntoFolder tells
// which. Touches nothing.
std::string ProjectSaveTarget(std::string path, bool* movedIntoFolder);

// The save parameters filled from the live session (`eng`, `ui`, the
// libraries, the mixer, the picture), with the three export settings every
// caller fixes and both audio-collection switches off.
ProjectSaveParams LiveProjectSaveParams();
