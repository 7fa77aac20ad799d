#pragma once
// The activity centre's model: the one background activity the window shows
// (an export, a picture conform, a picture update waiting, a build, a library
// scan), how it is described and stopped, and the per-frame upkeep that keeps
// the notes list in step with the session (the conform review note, the
// keyword note's events, status lines mirrored into notes). UI thread only;
// progress values written by workers are read as atomics, one frame stale at
// worst.
#include <cstdint>
#include <functional>
#include <string>

// What the activity centre shows, built afresh every frame.
struct ActivityNow {
    bool active = false;
    bool isBuild = false;
    float progress = -1.0f; // 0..1, -1 when the work gives no measure
    std::string label;      // one line for the tooltip and the list header
    std::string title;      // a short name of the work (may be empty)
    std::function<void()> cancel; // the stop button's action; empty: cannot stop
    std::string cancelLabel = "Cancel";
};

// Everything CurrentActivity reads, copied once so the rules are plain
// functions of it.
struct ActivityInputs {
    bool exportRunning = false;
    float exportProgress = 0.0f;
    int32_t exportClipsDone = 0, exportClipsTotal = 0;
    bool exportCancellable = false, exportCancelled = false, exportFinished = false, exportPastCancel = false;
    std::string exportStatus, exportTitle;

    int32_t conformState = 0; // 1 running, 2 finished (it waits while a blocking job or an export runs)
    float conformProgress = 0.0f;
    int32_t conformPhase = 0;

    bool busyRunning = false, buildShown = false;
    std::string busyLabel;
    int32_t eventsDone = 0, eventsTotal = 0, clipsCached = 0;
    bool busyCancellable = false, busyDone = false;

    bool scanning = false;
    float scanProgress = 0.0f;
    std::string scanFolder;
};

// The current state of the export, conform job, busy job and library scan.
ActivityInputs ReadActivityInputs();
// The first of export, conform, waiting picture update, build and scan that
// runs. The cancel actions act on the live flags, not on the copy.
ActivityNow DescribeActivity(const ActivityInputs& in);
ActivityNow CurrentActivity();

// The export's cancel: raises g_exportCancel and shows "Cancelling…" as the
// export's status ("Cancelling" as its title); the job stops at its next check.
void CancelExportFromActivity();

// Selects that event alone, shows the Events tab, asks the event list to
// reveal it and scrolls the timeline so an event not wholly in view starts a
// quarter of the view from the left. Nothing for an index that names no event.
void ActivityGoToEvent(int32_t index);

// [SECTION] upkeep, run at the start of DrawActivityIcon in this order

// Turns the conform review text into the "conform" note once per change of
// the text (a plain row the status line made of the same text goes); an
// empty or dismissed review withdraws it.
void SyncConformActivity();
// Prunes the keyword note ("kw"): drops members whose event went or whose
// keywords changed since the build, updates the count, erases an empty note.
void ValidateActivityGroups();
// Posts a new status text as an information note unless it is a progress
// message (ends with "…"), the completion text, or a note already says it
// (its key, its whole text, or its title and detail begin it).
void MirrorStatusIntoNotes();
