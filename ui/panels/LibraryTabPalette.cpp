// Palette-save mode of the Library tab: collecting the session's files into
// groups, Cancel and Save.
#include "ui/panels/LibraryTab.h"

#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "ui/panels/PaletteSave.h"

#include <cstdio>

namespace {

// The groups exist only while the mode shows.
PaletteGroups s_saveGroups;

} // namespace

namespace LibraryTab {

// Turns a pending save request into the save mode. The groups are collected once here, so the mode
// works on this snapshot of results and events until it ends.
void TakeSaveTrigger()
{
    if (!ui.libTriggerSave || ui.paletteSaveMode)
        return;
    // Cleared before collecting, so a request that finds no files is used up too and its message
    // is not raised again next frame.
    ui.libTriggerSave = false;
    s_saveGroups = CollectPaletteGroups(eng.results.View(), eng.events.View());
    if (!s_saveGroups.AnyPath()) {
        s_saveGroups.Clear();
        StatusAttention("No audio files to save");
        return;
    }
    ui.paletteSaveMode = true;
}

// Ends the mode for Cancel and also as the last step of SavePalette.
void CancelPaletteSave()
{
    ui.paletteSaveMode = false;
    s_saveGroups.Clear();
}

void SavePalette()
{
    // Returning here leaves the mode and its groups alone, so the ticks survive and Save can be
    // pressed again later.
    if (BlockingWorkRuns()) {
        StatusAttention("Palette not saved - wait for the export or build to finish");
        return;
    }
    const std::vector<std::string> paths = s_saveGroups.TickedPaths();
    const std::string name = PaletteName(s_saveGroups.TickedNames());
    const int files = sfxLib.BuildProjectPalette(paths, ui.projectPath, name);
    if (files < 1 || sfxLib.libraries.empty()) {
        StatusAttention("Palette not saved - no valid audio files");
    } else {
        // The new palette is taken to be the last library. Its stored name is shown, not the one
        // passed in.
        const int32_t last = (int32_t)sfxLib.libraries.size() - 1;
        const std::string& made = sfxLib.libraries[(size_t)last].name;
        StatusDone("Saved palette " + made + ", " + std::to_string(files) + (files == 1 ? " file" : " files"));
        // Opens the rename field on the new palette, filled with its current name.
        ui.libRenameIndex = last;
        snprintf(ui.libRenameBuf, sizeof ui.libRenameBuf, "%.127s", made.c_str());
        ui.libRenameFocus = true;
    }
    // Reached after a failed build as well as a successful one.
    CancelPaletteSave();
}

PaletteGroups& SaveGroups() { return s_saveGroups; }

} // namespace LibraryTab
