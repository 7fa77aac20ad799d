#include "model/MainWindowHooks.h"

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

void StartBusyWork(const char* label, BusyJob job, bool cancellable, float progressWeight)
{
    // Outstanding clip re-renders land first: the job then starts from a
    // settled cache, and no render lands under it.
    if (!ui.busyRunning.load() && !ui.exportRunning && !ui.traceRunning)
        FlushClipRecache();
    auto& h = GetMainWindowHooks();
    if (h.startBusyWork) h.startBusyWork(label, std::move(job), cancellable, progressWeight);
    else MainWindowDefaults::StartBusyWork(label, std::move(job), cancellable, progressWeight);
}

void ResetTimelineDrag()
{
    auto& h = GetMainWindowHooks();
    if (h.resetTimelineDrag) h.resetTimelineDrag();
}

void PostNote(const std::string& title, NoteKind kind, const std::string& key, const std::string& detail)
{
    UIState::Note n;
    n.key = key.empty() ? title : key;
    n.title = title;
    n.detail = detail;
    n.kind = kind;
    n.posted = Seams::WallSeconds();
    for (size_t i = 0; i < ui.notes.size(); i++) {
        if (ui.notes[i].key == n.key) {
            ui.notes.erase(ui.notes.begin() + (long)i);
            break;
        }
    }
    ui.notes.insert(ui.notes.begin(), std::move(n));
    if ((int)ui.notes.size() > UIState::kMaxNotes)
        ui.notes.resize(UIState::kMaxNotes);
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
}

void StatusAttention(const std::string& message)
{
    ui.statusText = message;
    ui.attentionText = message;
    // The note's title and detail are split at " - ".
    const size_t dash = message.find(" - ");
    if (dash == std::string::npos)
        PostNote(message, NoteKind::Attention);
    else
        PostNote(message.substr(0, dash), NoteKind::Attention, message, message.substr(dash + 3));
}

void StartBusyWork(const char* label, BusyJob job, bool cancellable, float progressWeight)
{
    if (ui.busyRunning.load() || ui.exportRunning || ui.traceRunning || ui.busyWorker.Joinable())
        return;
    snprintf(ui.busyLabel, sizeof(ui.busyLabel), "%.63s", label ? label : "");
    ui.busyProgress.store(0.0f);
    ui.busyProgressWeight = progressWeight;
    ui.busyCancellable = cancellable;
    ui.busyCompletion = nullptr;
    ui.busyStartTime = Seams::MonoSeconds();
    ui.busyRunning.store(true);
    const bool started = ui.busyWorker.Start([job = std::move(job)]() {
        try {
            if (job) job();
        } catch (const std::exception& e) {
            printf("[Busy] worker failed: %s\n", e.what());
        } catch (...) {
            printf("[Busy] worker failed: %s\n", "unknown exception");
        }
    });
    if (!started) {
        // No thread could be made: nothing runs, and the caller sees busyRunning clear.
        printf("[Busy] worker failed: %s\n", "no thread could be started");
        ui.busyRunning.store(false);
    }
}

} // namespace MainWindowDefaults

std::atomic<std::thread::id> g_uiThreadId{};

void RecordUIThread()
{
    std::thread::id none{};
    g_uiThreadId.compare_exchange_strong(none, std::this_thread::get_id());
}

bool OnUIThread()
{
    const std::thread::id ui = g_uiThreadId.load();
    return ui == std::thread::id{} || ui == std::this_thread::get_id();
}
