#pragma once
// What the lower folders share with the event inspector.
#include <string>
#include <unordered_map>

// The event context menu's memo of which clip files carry a readable render
// manifest, filled on demand by the menu on the UI thread. Emptied whenever
// the set of missing files changes, so the menu looks again.
// Defined in model/InspectorServices.cpp.
extern std::unordered_map<std::string, bool> g_clipManifestMemo;

// Traces the source region of the event (its layer file over the event's span)
// and writes a valid trace into the event's timing and curves. Defined by the
// inspector; false when nothing could be traced.
// Defined in ui/TraceSound.cpp.
bool TraceSoundIntoEvent(int eventIndex);
