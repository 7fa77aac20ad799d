// Audio files dropped on the window become something: multichannel sets of
// mono files are first assembled into one file each (a blocking job whose
// completion puts the drop back, held), then the files become a palette
// library (Library tab), layers of a bed (a scene, the bed panel, Alt) or
// Clip events at the playhead. A drop that cannot be handled now (an export
// or a job runs, a job was refused) stays queued; nothing dropped is lost.
#include "ui/events/DroppedAudio.h"

#include "library/LibraryState.h"
#include "library/MultiMono.h"
#include "library/MultiMonoAssembly.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "model/Undo.h"
#include "platform/Files.h"
#include "platform/UserDirs.h"
#include "ui/events/LibraryTabServices.h"
#include "ui/jobs/MainWindowJobs.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// A drop that already went through the multichannel check.
struct HeldDrop {
    bool held = false;
    bool bedPanel = false;
    bool option = false;
    int32_t scene = -1;
};
HeldDrop s_heldDrop;

bool ExportOrJob() { return ui.exportRunning || ui.busyRunning.load(); }

void ClearDrop()
{
    ui.droppedAudioPaths.clear();
    ui.dropOptionHeld = false;
    ui.externalDragScene = -1;
    ui.libraryDropHover = false;
    ui.bedDropHover = false;
}

// Stage A: sets of mono files are assembled on the job's thread; the
// completion lands them in the saved list and holds the drop for placement.
void MultichannelCheck()
{
    if (ui.droppedAudioPaths.empty() || s_heldDrop.held || ui.libraryDropHover || ExportOrJob())
        return;
    const auto sets = MultiMonoAssembly::SetsAmong(ui.droppedAudioPaths);
    const std::string content = GetUserContentDir();
    if (sets.empty() || content.empty())
        return;
    const std::string outDir = content + "/Multichannel";

    // (members, set name) per set; the job puts each set's file in place of its name.
    auto record = std::make_shared<MainWindowJobs::AssemblyRecord>();
    for (const auto& members : sets) {
        std::string base;
        MultiMono::ParseRole(Files::StemName(members[0].path), base);
        record->sets.emplace_back(members, base.empty() ? Files::StemName(members[0].path) : base);
    }
    auto saved = std::make_shared<std::vector<std::string>>(ui.droppedAudioPaths);
    const bool option = ui.dropOptionHeld, bedPanel = ui.bedDropHover;
    const int32_t scene = ui.externalDragScene;
    ClearDrop();

    StartBusyWork(
        "Preparing multichannel\u2026", [record, outDir]() { MainWindowJobs::MultiMonoAssemblyJob(*record, outDir); },
        true, 0.0f);

    if (ui.busyRunning.load()) {
        ui.busyCompletion = [saved, record, option, bedPanel, scene]() {
            const std::string failure = MainWindowJobs::AssemblyFailureText(*record);
            if (!failure.empty())
                StatusAttention(failure);
            ui.droppedAudioPaths = MainWindowJobs::LandAssembledSets(*saved, *record);
            ui.dropOptionHeld = option;
            ui.externalDragScene = scene;
            s_heldDrop = {true, bedPanel, option, scene};
        };
        return;
    }
    // Refused (a trace analysis runs): the files go on ungrouped now.
    ui.droppedAudioPaths = *saved;
    ui.dropOptionHeld = option;
    ui.externalDragScene = scene;
    s_heldDrop = {true, bedPanel, option, scene};
}

// Stage B: the files are placed. False when the drop stays queued.
bool Place()
{
    const bool bedTarget = s_heldDrop.held ? s_heldDrop.bedPanel : ui.bedDropHover;
    s_heldDrop.held = false;
    const std::vector<std::string>& files = ui.droppedAudioPaths;
    const std::vector<SFXLibrary>* libs = &sfxLib.libraries;

    // A trace analysis refuses every job: the two jobs below wait for it
    // (without an undo step).
    if (ui.libraryDropHover) {
        if (ui.traceRunning)
            return false;
        auto list = std::make_shared<std::vector<std::string>>(files);
        auto count = std::make_shared<std::atomic<int>>(0);
        const std::string project = ui.projectPath;
        StartBusyWork(
            "Analysing the files\u2026",
            [list, count, project]() { count->store(sfxLib.BuildProjectPalette(*list, project, std::string())); },
            false, -1.0f);
        if (!ui.busyRunning.load())
            return false;
        ui.busyCompletion = [count]() { MainWindowJobs::SelectPaletteCompletion(count->load()); };
        return true;
    }

    const int scene = ui.externalDragScene;
    if (scene >= 0 && scene < (int)eng.scenes.size()) {
        PushUndo();
        int bed;
        {
            EventsPushGuard guard;
            bed = eng.CreateSceneBed(scene);
        }
        if (bed >= 0) {
            eng.AddBedFiles(bed, files, libs);
            ui.SelectOnly(bed);
            ui.projectModified = true;
            ui.pendingRecacheEvent = bed;
        }
        return true;
    }

    const int focused = ui.selectionAnchor;
    if (bedTarget && focused >= 0 && focused < (int)eng.events.size() &&
        eng.events.View()[(size_t)focused].shape == ShapeType::Bed) {
        PushUndo();
        eng.AddBedFiles(focused, files, libs);
        ui.projectModified = true;
        ui.pendingRecacheEvent = focused;
        return true;
    }

    if (ui.dropOptionHeld) {
        PushUndo();
        int target = -1;
        if (ui.selectedEvents.size() == 1) {
            const int only = *ui.selectedEvents.begin();
            if (only >= 0 && only < (int)eng.events.size() && eng.events.View()[(size_t)only].shape == ShapeType::Bed)
                target = only;
        }
        if (target < 0) {
            {
                EventsPushGuard guard;
                target = eng.AddEvent(ui.playhead, ShapeType::Bed, 0.5f);
            }
            eng.events[(size_t)target].locked = true;
        }
        eng.AddBedFiles(target, files, libs);
        ui.SelectOnly(target);
        ui.selectionAnchor = target;
        ui.projectModified = true;
        ui.pendingRecacheEvent = target;
        return true;
    }

    // Plain drop: Clip events, all at the playhead, each on its own track.
    auto record = std::make_shared<MainWindowJobs::PlaceClipsRecord>();
    record->files = files;
    record->startTime = ui.playhead;
    const size_t wanted = files.size();
    if (ui.traceRunning)
        return false;
    PushUndo();
    StartBusyWork("Adding the files\u2026", [record]() { MainWindowJobs::PlaceClipsJob(*record); }, false, -1.0f);
    if (!ui.busyRunning.load())
        return false;
    ui.busyCompletion = [record, wanted]() {
        if (record->placed.empty()) {
            StatusAttention("Nothing added - none of the dropped files could be read");
            return;
        }
        MainWindowJobs::SelectNewEventsCompletion(record->placed);
        ui.needsAudioUpdate = true;
        ui.projectModified = true;
        if (record->placed.size() < wanted)
            StatusAttention("Some dropped files could not be read - the others were added");
    };
    return true;
}

} // namespace

namespace FrameUpkeep {

void DroppedAudio()
{
    MultichannelCheck();
    if (ui.droppedAudioPaths.empty() || ExportOrJob())
        return;
    if (Place())
        ClearDrop();
}

void DroppedFolders()
{
    LibraryDropIntake(ui.droppedFolders, sfxLib,
                      [](const std::string& folder) { sfxLib.StartScan(folder, true, -1, false); });
}

void ResetDroppedAudioForTests() { s_heldDrop = HeldDrop(); }

} // namespace FrameUpkeep
