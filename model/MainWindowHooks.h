#pragma once
// Services of the main window that lower folders call: the status line and
// notes, the shared edit guard and the single blocking background job. They
// act on `ui`; the window adds its drawing through the hooks (the card, the
// frozen image, the keyboard reset and build report after a job).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "model/UIState.h"

using BusyJob = std::function<void()>;

struct MainWindowHooks {
    std::function<bool()> editBlockedByWorker;
    std::function<void(const std::string& message)> statusDone;
    std::function<void(const std::string& message)> statusAttention;
    std::function<void(const char* label, BusyJob job, bool cancellable, float initialProgress)> startBusyWork;
    // After a blocking job's completion ran: the window forgets held keys and
    // the active widget and reports the build's notes.
    std::function<void()> busyTornDown;
    // The timeline forgets the event indices of a drag in progress.
    std::function<void()> resetTimelineDrag;
    // The window's frame in phases, for the frame statistics: when its title
    // band was done (monotonic seconds), then the milliseconds of the cache's
    // eviction pass (inside the time before the title band was done), of the
    // panels (picture area, tab body, transport bar) and of the timeline.
    std::function<void(double titleDone, double evictMs, double panelsMs, double timelineMs)> framePhases;
};

// The installed hooks; empty members fall back to the defaults below.
MainWindowHooks& GetMainWindowHooks();

// True while a blocking job or an export runs, after saying so on the status
// line for 3 s. Every edit command asks this first.
bool EditBlockedByWorker();
// The guard's message alone, for edits that also wait on other work (a trace
// analysis): "Export in progress - edits wait until it finishes" while an
// export runs, else "Busy - try again in a moment", for 3 s.
void SayEditBlocked();
// Puts a finished action on the status line for 4 s and highlights it for 1.4 s.
void StatusDone(const std::string& message);
// Puts a message on the status line (its time left as it was) and posts it as
// an attention note.
void StatusAttention(const std::string& message);
// Stores the single blocking job unless one, an export or a trace analysis
// runs; afterwards `ui.busyRunning` tells whether it was stored. With a window
// its thread starts once the frame that stored it was drawn (that frame still
// reads the session); without one, at once. initialProgress: 0 for a job that
// reports progress in `ui.busyProgress`, -1 for indeterminate. The job may read
// `ui.busyCancel`; an exception ends it with an attention message. The busy
// step (model/BusyWork.h) joins it and then runs `ui.busyCompletion`.
// The rule for every job started here: until it ends the job owns the session
// (events, layers, the render queue), so the window reads nothing of the
// session and every edit refuses; in turn the job reads nothing of `ui` (the
// caller copies what it needs, the playhead for one, into the job) and leaves
// changes of `ui` to its completion, which runs on the UI thread.
// It runs on `ui.busyWorker`, so StopAllWorkers stops it at exit.
void StartBusyWork(const char* label, BusyJob job, bool cancellable, float initialProgress);
void ResetTimelineDrag();


// Posts a note (newest first, replacing one with the same key, the key being the
// title when empty); at most 30 notes are kept, at most 3 links. UI thread only:
// jobs report from their completion. The returned note (the list's first) may
// be filled further until the list changes.
UIState::Note& PostNote(const std::string& title, NoteKind kind, std::vector<UIState::Note::Link> links,
                        const std::string& key);
void PostNote(const std::string& title, NoteKind kind, const std::string& key = std::string(),
              const std::string& detail = std::string());
// Posts "title - detail" as a note titled before the first " - " with the rest
// as detail, keyed by the whole message (a repeat moves it to the front).
void PostMessageNote(const std::string& message, NoteKind kind);
// Withdraws the note with this key, if any.
void RemoveNote(const std::string& key);

// The UI thread's id, recorded by the first UI frame (RecordUIThread). While
// it is unset every caller counts as the UI thread.
extern std::atomic<std::thread::id> g_uiThreadId;
void RecordUIThread();
bool OnUIThread();

namespace MainWindowDefaults {
bool EditBlockedByWorker();
void StatusDone(const std::string& message);
void StatusAttention(const std::string& message);
void StartBusyWork(const char* label, BusyJob job, bool cancellable, float initialProgress);
} // namespace MainWindowDefaults
