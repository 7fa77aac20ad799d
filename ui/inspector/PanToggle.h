#pragma once
// The pan toggle of the inspector's bottom row and the bus button's short tag.
// Stand-in: the toggle is a plain button with a dot at the pan position, the
// context menu shows "Copy Pan" and "Paste Pan" disabled (no pan clipboard
// yet), and BusAbbrev takes the first letters of up to three words.
#include <imgui.h>

// A short tag of at most size - 1 characters from the words of the name
// (split at blank, tab, '-' and '_'); empty for an empty name.
void BusAbbrev(const char* name, char* out, int size);
// At the cursor, one frame high and square; true when clicked. Accent-
// coloured while the pan view is open.
bool DrawPanToggle(ImVec2 pos, bool manual, float x, float y);
// The right-click menu of the last item ("##panctx").
void PanContextMenu(bool batch, int eventIndex);
