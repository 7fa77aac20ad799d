// The transport bar in the main window: a few events (two locked, so the
// lock toggle is lit) and a library, so the right-hand button reads Build.
// The window's width decides whether the shape buttons show their names.
#include "library/LibraryState.h"
#include "model/EditCommands.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "tools/ui_shots/UiShots.h"
#include "ui/MainWindow.h"
#include "ui/window/TransportBar.h"

#include <imgui.h>

namespace {

void TransportSession()
{
    static bool s_built = false;
    if (!s_built) {
        s_built = true;
        ui.projectPath = "/home/me/Projects/Night Scene.final.twproj";
        eng.totalDuration = 90.0f;
        for (int i = 0; i < 6; i++) {
            int e;
            {
                EventsPushGuard guard;
                e = eng.AddEvent(3.0f + 7.0f * (float)i, (ShapeType)(i % 5), 0.5f);
            }
            eng.events[(size_t)e].locked = i == 1 || i == 4;
        }
        ui.playhead = 12.5f;
    }
    // The start-up steps load the libraries from disk: keep one in place.
    if (sfxLib.libraries.empty()) {
        SFXLibrary lib;
        lib.name = "Foley";
        sfxLib.libraries.push_back(lib);
    }
}

void ScenarioTransport()
{
    TransportSession();
    DrawUI();
    const TransportBar::Rects& r = TransportBar::LastRects();
    Mark("bar", r.barMin, r.barMax);
    Mark("play", r.playMin, r.playMax);
    Mark("tc", r.tcMin, r.tcMax);
    Mark("shape0", r.shapeMin[0], r.shapeMax[0]);
    Mark("shape5", r.shapeMin[5], r.shapeMax[5]);
    Mark("lock", r.lockMin, r.lockMax);
    Mark("build", r.buildMin, r.buildMax);
    Mark("meter", r.meterMin, r.meterMax);
    if (r.labelsShown)
        Mark("labels", r.shapeMin[0], r.shapeMax[5]);
}

} // namespace

void AddTransportScenarios(std::map<std::string, std::function<void()>>& table)
{
    table["transport"] = [] { ScenarioTransport(); };
}
