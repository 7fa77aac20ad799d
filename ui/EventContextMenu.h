#pragma once
// The menu of an event, opened by a right click on its marker or its row.
// Stand-in: only "Delete" (the Delete command on the selection) and "Mark OK"
// (clears the conform marks of the selection) are offered; the full menu of
// the inspector's services replaces the body, keeping this signature.

// Draws the popup `popupId` when it is open; true when an item that may have
// removed events or layers was chosen (callers then stop drawing stale
// layers this frame).
bool EventContextMenu(const char* popupId);
