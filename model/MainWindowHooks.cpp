/*
 * Routes the status line, the edit guard and the blocking job to hooks the window may install, and
 * otherwise to defaults that act directly on `ui`. Notes have no hook: they live in a capped list
 * in `ui`, newest first, with one note per key. The default StartBusyWork resets the job state in
 * `ui` and stores the wrapped job there; it calls the busy step itself only when no frames drive
 * the program. The UI thread check compares the caller with an id recorded once.
 */
#include "model/MainWindowHooks.h"

#include "model/BusyWork.h"
#include "model/RenderCacheServices.h"
#include "model/UIState.h"
#include "platform/Seams.h"

#include <cstdio>
#include <exception>

MainWindowHooks& GetMainWindowHooks()
{
    static MainWindowHooks s_hooks;
    return s_hooks;
}

bool EditBlockedByWorker()
{
    auto& h = GetMainWindowHooks();
    // An installed hook replaces the default entirely, so it also has to put the message on the
    // status line itself.
    return h.editBlockedByWorker ? h.editBlockedByWorker() : MainWindowDefaults::EditBlockedByWorker();
}

void SayEditBlocked()
{
    ui.statusText = ui.exportRunning ? "Export in progress - edits wait until it finishes"
                                     : "Busy - try again in a moment";
    ui.statusSeconds = 3.0f;
}

void StatusDone(const std::string& message)
{
    auto& h = GetMainWindowHooks();
    if (h.statusDone) h.statusDone(message);
    else MainWindowDefaults::StatusDone(message);
}

void StatusAttention(const std::string& message)
{
    auto& h = GetMainWindowHooks();
    if (h.statusAttention) h.statusAttention(message);
    else MainWindowDefaults::StatusAttention(message);
}

// The flush is guarded by the same three flags on which the default refuses a job, so a call about
// to be refused renders nothing.
void StartBusyWork(const char* label, BusyJob job, bool cancellable, float initialProgress)
{
    // Outstanding clip re-renders land first: the job then starts from a
    // settled cache, and no render lands under it.
    if (!ui.busyRunning.load() && !ui.exportRunning && !ui.traceRunning)
        FlushClipRecache();
    auto& h = GetMainWindowHooks();
    if (h.startBusyWork) h.startBusyWork(label, std::move(job), cancellable, initialProgress);
    else MainWindowDefaults::StartBusyWork(label, std::move(job), cancellable, initialProgress);
}

void ResetTimelineDrag()
{
    auto& h = GetMainWindowHooks();
    // There is no default here: without a hook the call does nothing.
    if (h.resetTimelineDrag) h.resetTimelineDrag();
}

UIState::Note& PostNote(const std::string& title, NoteKind kind, std::vector<UIState::Note::Link> links,
                        const std::string& key)
{
    UIState::Note n;
    n.key = key.empty() ? title : key;
    n.title = title;
    n.kind = kind;
    n.posted = Seams::WallSeconds();
    // Surplus links are dropped from the end, so the most important ones belong first.
    if (links.size() > (size_t)UIState::Note::kMaxLinks)
        links.resize(UIState::Note::kMaxLinks);
    n.links = std::move(links);
    // Removing the old note before the insert keeps keys unique, which is why RemoveNote can stop
    // at its first match.
    RemoveNote(n.key);
    ui.notes.insert(ui.notes.begin(), std::move(n));
    // The new note is at the front, so the resize drops the oldest.
    if ((int)ui.notes.size() > UIState::kMaxNotes)
        ui.notes.resize(UIState::kMaxNotes);
    return ui.notes.front();
}

void PostNote(const std::string& title, NoteKind kind, const std::string& key, const std::string& detail)
{
    // The returned reference is used at once, before anything can change the list and invalidate
    // it.
    PostNote(title, kind, std::vector<UIState::Note::Link>(), key).detail = detail;
}

void PostMessageNote(const std::string& message, NoteKind kind)
{
    // "Export failed - disk full" splits at 13 into "Export failed" and, from 16 on, "disk full";
    // a later " - " stays in the detail.
    const size_t dash = message.find(" - ");
    if (dash == std::string::npos)
        PostNote(message, kind, std::vector<UIState::Note::Link>(), message);
    else
        PostNote(message.substr(0, dash), kind, std::vector<UIState::Note::Link>(), message).detail = message.substr(dash + 3);
}

void RemoveNote(const std::string& key)
{
    for (size_t i = 0; i < ui.notes.size(); i++) {
        if (ui.notes[i].key == key) {
            ui.notes.erase(ui.notes.begin() + (long)i);
            return;
        }
    }
}

namespace MainWindowDefaults {

bool EditBlockedByWorker()
{
    if (!ui.busyRunning.load() && !ui.exportRunning)
        return false;
    ::SayEditBlocked();
    return true;
}

void StatusDone(const std::string& message)
{
    ui.statusText = message;
    ui.statusSeconds = 4.0f;
    ui.doneText = message;
    ui.doneFlashUntil = Seams::MonoSeconds() + 1.4;
}

void StatusAttention(const std::string& message)
{
    ui.statusText = message;
    ui.attentionText = message;
    PostMessageNote(message, NoteKind::Attention);
}

void StartBusyWork(const char* label, BusyJob job, bool cancellable, float initialProgress)
{
    // The refusal is silent, and the state of the running work must not be reset under it.
    if (ui.busyRunning.load() || ui.exportRunning || ui.traceRunning)
        return;
    // The label is cut to 63 characters, and a null label becomes empty.
    snprintf(ui.busyLabel, sizeof(ui.busyLabel), "%.63s", label ? label : "");
    ui.busyProgress.store(initialProgress);
    ui.busyFinished.store(false);
    ui.busyCancel.store(false);
    // Release order lets a thread that reads true with acquire also see the three resets above.
    ui.busyRunning.store(true, std::memory_order_release);
    ui.busyStartTime = Seams::MonoSeconds();
    ui.busyCancellable = cancellable;
    ui.busyThreadStarted = false;
    ui.busySnapshotWanted = ui.busyFrameDriven;
    ui.busyFailed.store(false);
    ui.busyError[0] = 0;
    ui.busyFinishedAt = 0.0;
    ui.busyEventsDone.store(0);
    ui.busyEventsTotal.store(0);
    // A completion set before this call is lost here, so one left by an earlier job cannot run
    // after this one.
    ui.busyCompletion = nullptr;
    // The wrapper turns an exception into the failure the busy step reports;
    // an empty job throws too (bad function call).
    ui.busyJob = [job = std::move(job)]() {
        // An exception that leaves a thread's function ends the process, so none may pass this
        // wrapper.
        try {
            job();
        } catch (const std::exception& e) {
            // The text is written before the flag's release store, so a reader that acquires true
            // finds it complete.
            snprintf(ui.busyError, sizeof(ui.busyError), "%s", e.what());
            ui.busyFailed.store(true, std::memory_order_release);
        } catch (...) {
            snprintf(ui.busyError, sizeof(ui.busyError), "%s", "unexpected internal error");
            ui.busyFailed.store(true, std::memory_order_release);
        }
    };
    ui.busyInputHeld = true;
    // Without a window nothing draws the session, so the job may start now.
    if (!ui.busyFrameDriven)
        BusyWorkStep(ui.busyStartTime, false);
}

} // namespace MainWindowDefaults

std::atomic<std::thread::id> g_uiThreadId{};

void RecordUIThread()
{
    std::thread::id none{};
    // The exchange succeeds only while the id is unset, so later calls from any thread leave the
    // first one in place.
    g_uiThreadId.compare_exchange_strong(none, std::this_thread::get_id());
}

bool OnUIThread()
{
    // A single load makes both tests judge the same value, even if the id is recorded in between.
    const std::thread::id ui = g_uiThreadId.load();
    return ui == std::thread::id{} || ui == std::this_thread::get_id();
}
