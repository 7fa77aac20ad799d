#pragma once
// The main window's commands. Every user command is a number: the menus leave
// theirs in `ui.pendingMenuTag`, the shortcuts (ui/window/Shortcuts.h) compute one
// from the keys of the frame. Once per frame, before the window is drawn, the
// intake merges the two into at most one command (the shortcut wins), drops
// what the session's state forbids and runs it. The handlers live in
// ui/window/CommandsEdit.cpp (undo, clipboard, selection and event edits),
// ui/window/CommandsScene.cpp (work area and scenes) and ui/window/CommandsView.cpp
// (transport, view, modes and the Trace review). UI thread only.
#include "ui/widgets/CommandServices.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Commands {

// What the session is doing this frame, for the filters.
struct Activity {
    bool exportRunning = false;
    bool dragging = false; // the left button is held on an active item
    bool busy = false;     // a blocking job runs
};

constexpr const char* kExportRefusal = "Editing resumes when the export finishes";

// The command that passes the filters, 0 when one drops it. A refusal for
// the export says so on the status line; the others drop silently.
int32_t Filter(int32_t cmd, const Activity& activity);

// Steps 1 to 6 of the frame: the shortcut scan (skipped while a text field
// has the keyboard, a blocking job runs or the activity list is open), the
// menu's number (always taken), the merge and the filters.
int32_t Intake();

// Runs one command; `now` is the GUI time in seconds.
void Run(int32_t cmd, double now);

// Every frame after the command: the focus follows a changed selection; then
// the events lane toggles when the command was E.
void FocusFollow(int32_t cmd);

// The whole per-frame step, the one call of the main window: intake, the
// material panel's focus, the command, the focus follow.
void RunFrame();

// [SECTION] shared helpers of the handlers (the ones the views call too are
// in ui/widgets/CommandServices.h)
// The seconds of one frame of the session (1/25 s for a rate that is not positive).
float FrameSeconds();
// The scene with in <= t < out (the last such in scene order), -1 none.
int SceneAt(float t);
// `ui.activeScene` when valid, else the scene at the playhead.
int TargetScene();
// The main window's zoom to selection: fits the view to the selected events
// (all events when none is selected) with a margin; false when there is
// nothing to fit.
bool ZoomToSelection();

// [SECTION] handlers (one per command group)
void UndoCommand();
void RedoCommand();
void CopyCommand();
void CutCommand();
void PasteCommand();
void DeleteCommand();
void SelectAllCommand();
void StepEvent(int direction);
void MuteCommand();
void GroupCommand();
void UngroupCommand();
void BuildCommand();
void LockCommand();
void CreateCommand(int shape);

void SetInPoint();
void SetOutPoint();
void ClearWorkArea();
void SaveScene();
void EnterScene();
void JumpBoundary(int direction);
void RenameScene();

void PlayStop();
void EscapeCascade();
void DrawModeCommand();
void ToggleSpatialOrEq(bool spatial);
void Nudge(int direction, double now);
void FocusCommand();
void ZoomToFit();
// Frames the selected events (all events when none is selected) with a
// margin; false, the view untouched, when there is nothing to frame.
bool FitViewToEvents();
void TraceCommand(int32_t cmd);

// [SECTION] CommandsImport.cpp: Find, the user guide and the imports. They
// only gather a path or switch a face; later frames take the result up.
// The guide's file name inside the resources folder.
constexpr const char* kUserGuideFile = "Tarnwell User Guide.pdf";
void UserGuideCommand();
void FindSoundCommand();
void ImportVideoCommand();
void ImportMarkersCommand();
void ImportAAFCommand();

} // namespace Commands
