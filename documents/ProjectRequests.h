#pragma once
// The guarded ways into a new or another project. Starting over or opening
// throws the session away, so neither happens while a job or an export
// depends on it, and neither loses unsaved work without asking: with unsaved
// changes the request waits on the unsaved-changes question (`ui.unsavedConfirm`
// 1, `ui.pendingOpenPath` the project to open, empty for New, `ui.quitPending`
// when quitting raised it), which the main window draws and answers through
// the Confirm* functions below. UI thread only.
#include <string>

// False when refused (a job or an export runs: the status line says so for
// 3 s); true when the new project was started or the question was raised.
bool RequestNewProject();
// False for an empty path or when refused; true when the project is being
// opened or the question was raised. A clean or empty session opens at once
// (DoOpenProjectAtPath's answer is returned).
bool RequestOpenProject(const std::string& path);

// Gives the session the layout of a new project: the three default buses and
// their loudness targets in the mixer, then the default bus template when one
// of that name is stored. Leaves `ui.projectModified` as it was.
void ApplyNewProjectLayout();

// Nothing in the session is worth keeping even if it is marked modified: no
// events, project file, scenes, picture or picture-trace analysis and
// suggestions.
bool SessionIsEmpty();

// The answers to the unsaved-changes question.
// Save: an untitled session first asks for a path ("Save Tarnwell Project";
// cancelling keeps the question). A successful save carries the request out;
// a failed one keeps it waiting and says so for 8 s. True when it went on.
bool ConfirmUnsavedSave();
// Discard: carries the request out without saving.
void ConfirmUnsavedDiscard();
// Close: drops the request; nothing else changes.
void ConfirmUnsavedClose();
// Carries out the waiting request: quit (a clean exit), New, or the open of
// `ui.pendingOpenPath`.
void ContinuePendingRequest();
