// Find, the user guide and the imports (commands 47 and 50 to 53).
#include "ui/window/Commands.h"

#include "audio/cache/AudioMixerState.h"
#include "casting/Find.h"
#include "model/UIState.h"
#include "platform/Files.h"
#include "ui/inspector/FindActions.h"
#include "ui/inspector/MaterialPanel.h"
#include "ui/panels/TraceTab.h"

namespace Commands {

void UserGuideCommand()
{
    if (!ui.openFile || ui.resourcePath.empty())
        return;
    const std::string path = ui.resourcePath + "/" + kUserGuideFile;
    if (Files::Exists(path))
        ui.openFile(path);
}

void FindSoundCommand()
{
    if (!ui.findOpen) {
        ui.activeTab = 0;
        ui.findOpen = true;
        g_findFocus = true;
        g_materialFocus = true;
        FindRunSearch();
    } else {
        ui.findOpen = false;
        g_materialFocus = false;
        mixer.previewEnd.store(0, std::memory_order_relaxed);
    }
}

// The same chooser as the Trace tab's "Open movie": the pick joins the drop queue.
void ImportVideoCommand() { TraceTab::OpenMovie(); }

void ImportMarkersCommand()
{
    const int read = TraceTab::AskAndReadMarkerFile();
    if (read < 0)
        return;
    // The Trace tab grows the timeline over them when it draws next.
    if (read > 0)
        ui.markerImportArrived = true;
    ui.activeTab = 1;
}

void ImportAAFCommand()
{
    if (!ui.openFileDialog)
        return;
    const std::string path = ui.openFileDialog("Import AAF Session or Session Info", "aaf,txt");
    if (!path.empty())
        ui.pendingReconformPath = path;
}

} // namespace Commands
