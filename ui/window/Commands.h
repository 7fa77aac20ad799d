#pragma once
// The main window's commands. Every user command is a number: the menus leave
// theirs in `ui.pendingMenuTag`, the shortcuts (ui/window/Shortcuts.h) compute one
// from the keys of the frame. Once per frame, before the window is drawn, the
// intake merges the two into at most one command (the shortcut wins), drops
// what the session's state forbids and runs it. The handlers live in
// ui/window/CommandsEdit.cpp (undo, clipboard, selection and event edits),
// ui/window/CommandsScene.cpp (work area and scenes) and ui/window/CommandsView.cpp
// (transport, view, modes and the Trace review). UI thread only.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct SyncEvent;

namespace Cmd {

enum : int32_t {
    PlayStop = 1, Escape = 2, Undo = 3, Redo = 4, Cut = 5, Copy = 6, Paste = 7, Delete = 8, SelectAll = 9,
    Save = 10, DrawMode = 11, SpaceView = 12, EqView = 13, NudgeEarlier = 14, NudgeLater = 15, ZoomIn = 16,
    ZoomOut = 17, Focus = 18, EventsLane = 19, PrevEvent = 20, NextEvent = 21, Mute = 22, Group = 23,
    Ungroup = 24, Build = 25, SetIn = 26, SetOut = 27, ClearWorkArea = 28, SaveScene = 29, Lock = 30,
    CreateSpot = 31, CreateScatter = 35, TraceSelectAll = 36, TraceAccept = 37, TraceReject = 38,
    TracePlace = 39, New = 40, Open = 41, SaveAs = 42, ExportTab = 43, Close = 44, Settings = 45, About = 46,
    UserGuide = 47, Launcher = 48, ZoomToFit = 49, FindSound = 50, ImportVideo = 51, ImportMarkers = 52,
    ImportAAF = 53, TabEvents = 54, TabTrace = 55, TabLibrary = 56, TabMixer = 57, TabExport = 58,
    TabSettings = 59, TabProject = 60, FullScreen = 64, PlaceClip = 65, PlaceBed = 66, Bounce = 67,
    PictureOutput = 68, EnterScene = 69, PrevBoundary = 70, NextBoundary = 71, RenameScene = 72,
    RecentBase = 1000, RecipeBase = 2000, ChainBase = 3000,
};

} // namespace Cmd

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

// [SECTION] shared helpers of the handlers
// The session's events for reading (marks nothing for undo).
const std::vector<SyncEvent>& Events();
bool ValidEvent(int i);
// The timeline's length in seconds (never negative).
float TimelineLength();
// The seconds of one frame of the session (1/25 s for a rate that is not positive).
float FrameSeconds();
// Moves the mixer and the picture to the playhead.
void FollowPlayhead();
// The output device's latency in seconds (its rate 48000 when unknown), 0
// below one frame.
float OutputLatency();
// The scene with in <= t < out (the last such in scene order), -1 none.
int SceneAt(float t);
// `ui.activeScene` when valid, else the scene at the playhead.
int TargetScene();
// Puts a message on the status line for `seconds`.
void Say(const std::string& text, float seconds);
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
