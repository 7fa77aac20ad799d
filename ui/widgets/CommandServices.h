#pragma once
// What the views below the main window use of its commands: the command
// numbers they leave in `ui.pendingMenuTag`, and the handlers' shared helpers
// they call. Defined in ui/window/Commands.cpp; the rest of the commands are
// in ui/window/Commands.h. UI thread only.
#include <cstdint>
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

// The session's events for reading (marks nothing for undo).
const std::vector<SyncEvent>& Events();
bool ValidEvent(int i);
// The timeline's length in seconds (never negative).
float TimelineLength();
// Moves the mixer and the picture to the playhead.
void FollowPlayhead();
// The output device's latency in seconds (its rate 48000 when unknown), 0
// below one frame.
float OutputLatency();
// Puts a message on the status line for `seconds`.
void Say(const std::string& text, float seconds);

} // namespace Commands
