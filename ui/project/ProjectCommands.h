#pragma once
// The main window's side of the project life cycle: Save, Save As, New,
// Close, Open and Open Recent, the answer to a quit request, and a project
// waiting to be opened once start-up is done. Opening, creating, saving and
// the answers of the unsaved-changes question live in documents/
// (ProjectRequests.h, ProjectSave.h). UI thread only.
#include "ui/jobs/ProjectServices.h"

#include <string>

namespace ProjectCommands {

// Save: the project's own path, or one asked for through the save panel
// titled "Save Tarnwell Project". Does nothing without a save panel, or when
// there is nothing to save (unmodified without a path or events, or modified
// but empty).
void Save();
// Save As: always asks ("Save Tarnwell Project As").
void SaveAs();
// New and Close: a new project, through the unsaved-changes question when
// the session holds unsaved work.
void NewProject();
// Open: the open panel ("Open Tarnwell Project", twproj files), then the
// same request as a recent project.
void Open();
// Open Recent: entry n of the recent list; an index beyond it does nothing.
void OpenRecent(int n);

// After a modal panel: the GUI forgets its active item and every key it
// thinks is held, since the panel swallowed the key-up events.
void ReleaseInputAfterPanel();

// Every frame after the command: a quit request (wait for the export, quit at
// once, the in-window question or the native sheet), then the sheet's answer.
void QuitFrame();
// Ends the process: the clean-exit steps, then the shell's quit hook (nothing
// without one).
void QuitNow();
// The export's landing (ExportLanded) is declared in ui/jobs/ProjectServices.h,
// for the export run below this room.

// Every frame, last of the command stretch: a project handed over at start
// opens once start-up content is ready and no job or export runs. While the
// unsaved-changes question shows, the path is the one it holds back.
void TakeWaitingProject();

} // namespace ProjectCommands
