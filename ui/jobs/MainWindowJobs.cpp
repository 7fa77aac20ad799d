/*
 * Runs the main window's longer jobs and lands what they produce: file sets assembled, files
 * placed as clips, variations rendered. The two record-based jobs fill a caller's record and
 * report through ui.busyProgress; separate landing and completion functions turn results into
 * library, selection or status changes. Variations pass through ui fields instead:
 * RequestExportVariations stores the request, StartVariationsRequest starts it when nothing else
 * runs, and LandVariationsResult announces the outcome once the busy job has ended.
 */
#include "ui/jobs/MainWindowJobs.h"

#include "audio/cache/AudioMixerState.h"
#include "export/ExportVariations.h"
#include "library/LibraryState.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/ShellServices.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"

#include <cstdio>
#include <exception>

namespace MainWindowJobs {

AssembleFn g_assemble = MultiMonoAssembly::Assemble;

// Each set's name is overwritten with its output path, or with an empty string when assembly
// failed. Cancelling before the third of three sets leaves reached at 2 and the third name intact.
void MultiMonoAssemblyJob(AssemblyRecord& record, const std::string& outDir)
{
    const size_t n = record.sets.size();
    record.reached = 0;
    for (size_t i = 0; i < n; i++) {
        if (ui.busyCancel.load())
            break; // the sets not reached keep their names and are not landed
        ui.busyProgress.store((float)i / (float)n);
        auto& [members, name] = record.sets[i];
        std::string error, path;
        // An exception becomes that set's failure text, so the remaining sets still get their
        // turn.
        try {
            path = g_assemble(members, outDir, name, error, &ui.busyCancel);
        } catch (...) {
            path.clear();
            error = "could not write the file";
        }
        // A cancelled set is not a failure to report. This must read name before the line below
        // replaces it with the path.
        if (path.empty() && error != "cancelled")
            record.failures.push_back(name + " - " + error);
        name = path;
        record.reached = i + 1;
    }
}

std::vector<std::string> LandAssembledSets(const std::vector<std::string>& dropped, const AssemblyRecord& record)
{
    // Only reached sets hold a path (or nothing); the others still hold names.
    const size_t reached = std::min(record.reached, record.sets.size());
    const SetList landed(record.sets.begin(), record.sets.begin() + (std::ptrdiff_t)reached);
    return MultiMonoAssembly::LandSets(dropped, landed);
}

// Quotes only the first failure; empty when there was none.
std::string AssemblyFailureText(const AssemblyRecord& record)
{
    if (record.failures.empty())
        return std::string();
    return "Could not prepare " + record.failures[0] + " - its files were added one by one";
}

void SelectPaletteCompletion(int count)
{
    if (count <= 0 || sfxLib.libraries.empty())
        return;
    // Assumes the newest library sits at the end of the list.
    const int last = (int)sfxLib.libraries.size() - 1;
    ui.librarySelection = {last};
    snprintf(ui.libraryNameRequest, sizeof(ui.libraryNameRequest), "%.127s",
             sfxLib.libraries[(size_t)last].name.c_str());
    ui.libraryNameRequested = true;
    ui.activeTab = 2;
}

void PlaceClipsJob(PlaceClipsRecord& record)
{
    const size_t n = record.files.size();
    for (size_t i = 0; i < n; i++) {
        ui.busyProgress.store((float)i / (float)n);
        // A negative index means no clip was added; that file is skipped.
        const int ei = AddClipForFile(record.files[i], record.startTime);
        if (ei >= 0)
            record.placed.push_back(ei);
    }
    // All start together: the repack gives each its own track.
    if (!record.placed.empty()) {
        eng.RepackAllTracks();
        RecountBusRows();
    }
    ui.busyProgress.store(1.0f);
}

void SelectNewEventsCompletion(const std::vector<int32_t>& placed)
{
    ui.selectedEvents.clear();
    int32_t last = -1;
    // Indices outside the current event list are dropped. The anchor becomes the last valid one,
    // or stays as it was if none is valid.
    for (int32_t i : placed)
        if (i >= 0 && i < (int32_t)eng.events.size()) {
            ui.selectedEvents.insert(i);
            last = i;
        }
    if (last >= 0)
        ui.selectionAnchor = last;
    ui.selectionChanged = true;
}

bool StartVariationsRequest()
{
    // A request that meets a running job stays set, so a later call can start it.
    if (!ui.varRequest || ui.busyRunning.load() || ui.traceRunning || ui.exportRunning)
        return false;
    ui.varRequest = false;
    char label[64];
    snprintf(label, sizeof(label), "Rendering %d variations\u2026", (int)ui.varCount);
    StartBusyWork(label, [] { RunExportVariations(); }, true, 0.0f);
    return ui.busyRunning.load();
}

void RevealExportLink(const std::string& folder)
{
    if (ui.revealInFinder)
        ui.revealInFinder(folder);
}

bool RequestExportVariations(const char* name)
{
    if (ui.selectedEvents.empty() || !name || !*name)
        return false;
    // Only the folder uses the sanitized name; ui.varName keeps the text as typed, cut to its
    // buffer.
    const std::string safe = Files::SanitizePathComponent(name, 120);
    std::string base = ui.projectPath.empty() ? std::string() : Files::DirName(ui.projectPath);
    if (base.empty())
        base = GetUserContentDir();
    if (base.empty())
        return false;
    const std::string folder = base + "/Variations/" + safe;
    if (!Files::MakeDirs(folder)) {
        StatusAttention("Can't export variations - the folder " + folder + " could not be made");
        return false;
    }
    // A copy, so changing the selection before the render starts does not alter what was asked
    // for.
    ui.varSelection = ui.selectedEvents;
    ui.varOutputFolder = folder;
    snprintf(ui.varName, sizeof(ui.varName), "%s", name);
    ui.varRequest = true;
    SavePrefs();
    return true;
}

bool LandVariationsResult()
{
    if (ui.busyRunning.load())
        return false;
    if (!ui.varRefusal.empty()) {
        // Takes written before the refusal are still announced below; the
        // refusal is what the status line keeps.
        const std::string why = ui.varRefusal;
        ui.varRefusal.clear();
        // The refusal is already cleared, so this inner call takes the success path and cannot
        // recurse again.
        if (!ui.varFirstPath.empty())
            LandVariationsResult();
        StatusAttention(why);
        return true;
    }
    if (ui.varFirstPath.empty())
        return false;
    const std::string first = ui.varFirstPath;
    const int count = ui.varWrittenCount;
    // Emptying the path marks the result as landed; later calls return false until another run
    // sets it.
    ui.varFirstPath.clear();
    RevealExportLink(first);
    char text[64];
    snprintf(text, sizeof(text), "Exported %d variation%s", count, count == 1 ? "" : "s");
    StatusDone(text);
    UIState::Note& note = PostNote("Export complete", NoteKind::Information,
                                   {{"Reveal", [first] { RevealExportLink(first); }}}, "variations");
    note.detail = std::to_string(count) + (count == 1 ? " variation" : " variations");
    note.sticky = true;
    return true;
}

} // namespace MainWindowJobs
