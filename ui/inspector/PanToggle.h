#pragma once
// The panner's toggle in the inspector's bottom row, its Copy/Paste Pan menu
// and the bus button's short tag. UI thread only.
#include <imgui.h>

// A label of at most size - 1 bytes from the bus name's words (split at
// blank, tab, '-' and '_'; eight at most): "?" without words, the first three
// characters of one word, else the upper-cased initials of the first, second
// and last word. A character is never cut in half. A missing or zero-size
// buffer is left alone.
void BusAbbrev(const char* name, char* out, int size);

// "##spacemode" at pos, one frame high and square, in the inspector's button
// look (the accent while the panner is open): a crosshair with a dot where
// the pan sits (the top centre for an automatic pan). True when clicked.
bool PannerToggleButton(ImVec2 pos, bool manual, float x, float y);

// The right-click menu "##panctx" of the last drawn item: "Copy Pan" copies
// the event's pan, "Paste Pan" gives it to the event or (batch) to every
// selected event.
void PanContextMenu(bool batch, int eventIndex);

// [SECTION] the pan clipboard (process-wide, never saved)

struct PanClipboard {
    bool manual = false;
    float x = 0.0f, y = 1.0f, z = 0.0f;
};
void CopyPan(int eventIndex);
bool PanClipboardHeld();
PanClipboard PanClipboardValue();
void ResetPanClipboard(); // tests: back to the start (automatic, none held)
bool PastePanEnabled(bool batch, int eventIndex);
// One undo step; the targets (the selection in index order, or the event)
// take the clipboard, each one's cached blocks re-placed under the cache
// mutex before the next; the project marked modified.
void PastePan(bool batch, int eventIndex);
// Called with the mutex held, right after taking it and right before letting
// it go, per target; tests record the pairs here.
extern void (*g_panPasteLockSeen)(int target, bool locking);

// What the menu showed on its last open frame, for tests.
struct PanMenuFrame {
    bool open = false;
    bool copyEnabled = false, pasteEnabled = false;
};
extern PanMenuFrame g_panMenuFrame;
