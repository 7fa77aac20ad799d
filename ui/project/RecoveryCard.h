#pragma once
// The offer of a crashed or killed session's work as a card over the window,
// above the launcher: the auto-save's time and the project's saved time side
// by side, with Restore and Discard (ConditionNotes' links). Shown while an
// offer waits (`ui.recoveryOfferPath`), so from the frame the start-up
// recovery or an open finds one; while it shows the window takes no command
// and no click, so no edit lands on the older state first. UI thread only.
#include <imgui.h>

#include <string>

namespace RecoveryCard {

// An offer waits: the card shows and holds the window's input back.
bool Shown();
// Drawn by the main window after the launcher. Keeps the pointer and the
// keyboard away from the window under it from its first frame on.
void Draw();
// The main window's pointer is taken from it for this frame (before the
// window draws, in a frame the card shows).
void HoldPointer();

// The card's date texts: the file's modification time as the launcher
// shows it; "Never saved" for an untitled session's offer.
std::string BackupTimeText(const std::string& offerPath);
std::string SavedTimeText(const std::string& projectPath);

// Where a part of the card was last drawn (min x, min y, max x, max y; zero
// when it was not drawn), for tests and the screenshot tool's probes.
enum class Part { Card, BackupTime, SavedTime, Restore, Discard, Count };
ImVec4 LastRect(Part part);
void ResetForTests();

} // namespace RecoveryCard
