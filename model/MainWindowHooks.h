#pragma once
// Services of the main window that lower folders call: the status line, the
// shared edit guard and the single blocking background job. The main window
// replaces these hooks at start-up; until then (and in tests) the defaults act
// on `ui` alone.
// Stand-in: the defaults have no progress card, frozen image, held-back input,
// fade or failure texts; the main window's busy work replaces them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

using BusyJob = std::function<void()>;

struct MainWindowHooks {
    std::function<bool()> editBlockedByWorker;
    std::function<void(const std::string& message)> statusDone;
    std::function<void(const std::string& message)> statusAttention;
    std::function<void(const char* label, BusyJob job, bool cancellable, float progressWeight)> startBusyWork;
    // The timeline forgets the event indices of a drag in progress.
    std::function<void()> resetTimelineDrag;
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
// Puts a finished action on the status line for 4 s.
void StatusDone(const std::string& message);
// Puts a message on the status line and posts it as an attention note.
void StatusAttention(const std::string& message);
// Starts the single blocking job unless one, an export or a trace analysis runs;
// afterwards `ui.busyRunning` tells whether it started. The job may read
// `ui.busyCancel`; `ui.PollBusyWork` joins it and runs `ui.busyCompletion`.
// The rule for every job started here: until it ends the job owns the session
// (events, layers, the render queue), so the window reads nothing of the
// session and every edit refuses; in turn the job reads nothing of `ui` (the
// caller copies what it needs, the playhead for one, into the job) and leaves
// changes of `ui` to its completion, which runs on the UI thread.
// It runs on `ui.busyWorker`, so StopAllWorkers stops it at exit.
void StartBusyWork(const char* label, BusyJob job, bool cancellable, float progressWeight);
void ResetTimelineDrag();

enum class NoteKind : int32_t; // model/UIState.h

// Posts a note (newest first, replacing one with the same key, the key being the
// title when empty); at most 30 notes are kept.
void PostNote(const std::string& title, NoteKind kind, const std::string& key = std::string(),
              const std::string& detail = std::string());

// The UI thread's id, recorded by the first UI frame (RecordUIThread). While
// it is unset every caller counts as the UI thread.
extern std::atomic<std::thread::id> g_uiThreadId;
void RecordUIThread();
bool OnUIThread();

namespace MainWindowDefaults {
bool EditBlockedByWorker();
void StatusDone(const std::string& message);
void StatusAttention(const std::string& message);
void StartBusyWork(const char* label, BusyJob job, bool cancellable, float progressWeight);
} // namespace MainWindowDefaults
