#pragma once
// The keyboard shortcuts of the main window: once per frame the keys pressed
// in that frame become at most one command number (ui/window/Commands.h). Keys are
// read from Dear ImGui's key state by their GLFW key codes (the platform back
// end stores them there); Ctrl is the Command key.
//
// Dear ImGui 1.86 has no key ownership, so ownership is explicit here: a key
// or the Ctrl modifier can be claimed for the frame by another owner (the
// menus' key equivalents, a widget that uses Ctrl while active), and the scan
// treats a claimed key as not pressed and a claimed Ctrl as not held.
#include "ui/widgets/ShortcutServices.h"

#include <cstdint>

namespace Shortcuts {

// What the scan needs of the session besides the keys.
struct Context {
    bool traceReview = false; // the Trace tab shows proposals to review
};

// The Trace tab is active and has proposals or imported markers.
bool InTraceReview();

// The command of this frame's keys (0 none). Shift+Up and Shift+Down step
// through the review points of a conform themselves and yield 0.
int32_t Scan(const Context& context);

// The menus' key equivalents in arbitration with the scan (call it before
// the scan): a Ctrl+Shift equivalent whose key the scan does not tell from
// the plain one (Save As against Save) is the more specific binding, so the
// menus claim its key. Returns that command, 0 when none. The other
// equivalents go through Menus::ScanKeyEquivalents after the scan, which
// skips the key the scan used.
int32_t ClaimShiftEquivalents();

} // namespace Shortcuts
