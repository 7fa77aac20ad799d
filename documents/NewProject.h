#pragma once
// Starting over: the session becomes empty, untitled and unmodified. This
// also defines the session reset, the per-session state that must not
// survive into the next session; opening a project performs the same reset
// before it applies the loaded document. UI thread only.

// Refused while a blocking job or an export runs ("Wait for the current export
// or build to finish", 3 s; nothing changes). Otherwise empties the session,
// history, block cache and clipboard, puts the timeline, gains and layout
// back to a new project's, releases the held lock and the untitled-recovery
// file, withdraws an offered recovered copy of a named project (an offer of
// untitled work stays) and says "New project".
void DoNewProject();

// The part of the reset that opening shares: stops the picture trace worker
// (joining it: the worker checks its cancel often) and the transport, empties the
// block cache, undo and redo and the clipboard, and puts
// the selection, playhead, view and the views' transient state back.
void ResetSessionViews();
