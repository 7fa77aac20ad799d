#pragma once
// Two conditions shown as notes for as long as they hold: an update the user
// has not dismissed ("update", with "Download") and a recovered copy of unsaved
// work ("recovery", with "Restore" and "Discard"). Once per frame, after the
// window is drawn, each condition is compared with what was announced last and
// its note is posted or withdrawn when it changed; a note the user removed is
// not posted again until its condition changes. UI thread only.
#include <imgui.h>

#include <string>

namespace ConditionNotes {

// The per-frame comparison of both conditions with their notes.
void Run();

// The links. Download opens the page UpdatePageToOpen gives through
// `ui.openURL` (nothing without the hook or without a page). Restore refuses while a job or an export runs and while
// the session holds unsaved work; otherwise it opens the offered copy and,
// once the open started, withdraws the offer. Discard deletes an untitled
// recovered file (a failure is ignored; a project's copy stays on disk) and
// withdraws the offer.
void Download();
void Restore();
void Discard();

// The clock text of a recovered file's modification time ("%H:%M", local
// time); empty when the time cannot be read.
std::string FileTimeText(const std::string& path);

// Over the launcher, which hides the activity list: each condition note with
// its title, detail line and links, at the window's top right (the recovery
// note only with withRecovery). Nothing while the list can be reached.
void Draw(bool withRecovery = true);
bool LauncherCoversTheList();

// Where the link `label` of the note `key` was drawn in the last frame
// (x0, y0, x1, y1; zero when it was not drawn).
ImVec4 LastLinkRect(const std::string& key, const std::string& label);

// Forgets what was announced (tests).
void ResetForTests();

} // namespace ConditionNotes
