#pragma once
// The unsaved-changes question inside the title band: "Unsaved" with Save,
// Discard and a close cross, shown while `ui.unsavedConfirm` is 1, so the
// rest of the window stays usable. Save and Discard carry out the held action
// (quit, open a project, new project); the cross abandons it. The answers
// are documents/ProjectRequests.h's ConfirmUnsaved*. UI thread only.

namespace UnsavedStrip {

// Room the tab layout leaves for the strip while it shows.
constexpr float kReservedWidth = 210.0f;

// Draws the strip in the current window from local x, in a band titleH high;
// returns the local x where it ends (x when it is not shown).
float Draw(float x, float titleH);

} // namespace UnsavedStrip
