#pragma once
// What the lower folders share with the event inspector.
#include <string>
#include <unordered_map>

// The event context menu's memo of which clip files carry a readable render
// manifest, filled on demand by the menu on the UI thread. Emptied whenever
// the set of missing files changes, so the menu looks again.
// Defined in model/InspectorServices.cpp.
extern std::unordered_map<std::string, bool> g_clipManifestMemo;

// The event menu's "Fit to Cut": raised on the UI thread, carried out (and
// lowered) by the main window on its next frame.
// Defined in model/InspectorServices.cpp.
extern bool g_conformFitRequest;

// Asks the user for a sound file and starts tracing its first minute into the
// Contour event off the frame, keeping the event's time; the frame lands it as
// one undo step. False when no trace started (not a Contour event, no file
// chosen, edits blocked, a trace still out).
// Defined in ui/picture/TraceSound.cpp.
bool TraceSoundIntoEvent(int eventIndex);
