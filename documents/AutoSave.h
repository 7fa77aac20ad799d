#pragma once
// The background autosave: the UI thread serialises the session and hands the
// finished text to one worker, which writes it to backup slot 1 of the project
// (after rotating the backups) or to the untitled-recovery file, then renews
// the matching lock. The disk work never stalls a frame and the worker never
// touches the live session.
#include "platform/Worker.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// One autosave, owned by the worker.
struct AutoSaveJob {
    std::shared_ptr<const std::string> text; // the complete project document
    std::string target;                      // backup slot 1, or the recovery file
    std::string projectPath;                 // empty for untitled work
    bool untitled = false;
};

// The last worker started; joined before the next start and at exit.
extern Worker g_autoSaveThread;
// Set by the UI thread just before a worker starts, cleared by the worker as
// its last action; while set no new worker starts.
extern std::atomic<bool> g_autoSaveRunning;
// -1 nothing to report, 1 the last worker succeeded, 0 it failed. The worker
// stores it before clearing g_autoSaveRunning.
extern std::atomic<int32_t> g_autoSaveResult;

// UI thread: starts one background backup of the session for projectPath
// (empty: untitled work). False when nothing was started: a worker still runs,
// there is no target (no application data folder) or serialising failed. The
// caller retries 5 s later then.
bool DoAutoSaveAsync(const std::string& projectPath);

// Starts a worker for a serialised session: false while one still runs.
bool StartAutoSaveJob(AutoSaveJob job);

// The worker body's work: rotate (named projects), write the text to a
// temporary file beside the target, flush, rename it over the target, write
// the lock. True on success; a failure leaves the previous target untouched,
// removes the temporary file and writes no lock. Exceptions are the caller's.
bool RunAutoSaveJob(const AutoSaveJob& job);

// UI thread, once per frame: the outcome of the last finished worker, taken
// once (-1 afterwards until the next one finishes).
int32_t TakeAutoSaveResult();

// Waits for a running worker (before the immediate backup of a restored
// session, and at quit).
void JoinAutoSave();
