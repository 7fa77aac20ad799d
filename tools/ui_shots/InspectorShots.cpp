// tw_ui_shots scenarios of the Events tab's inspector: one selected event of a
// shape drawn by DrawEventsTab in the whole window, with probe rectangles.
#include "tools/ui_shots/UiShots.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/CurveEditor.h"
#include "ui/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/inspector/EventsTab.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>

namespace {

// The session holds one event of the shape, selected; curves chosen so the
// probes find plain pixels: a flat intensity at 0.7 (clear of the lane's
// middle line), a peak at a quarter of a Spot.
void BuildInspectorSession(ShapeType shape, bool muted)
{
    eng.events.clear();
    eng.totalDuration = 60.0f;
    eng.fps = 25.0f;
    SyncEvent ev;
    ev.shape = shape;
    ev.time = 10.0f;
    ev.duration = 4.0f;
    ev.muted = muted;
    std::snprintf(ev.keywords, sizeof(ev.keywords), "gravel footstep");
    for (int k = 0; k < kCurvePoints; k++) {
        const float t = (float)k / 255.0f;
        ev.weight[(size_t)k] = 0.3f + 0.4f * t;
        ev.intensity[(size_t)k] = 0.7f;
    }
    if (shape == ShapeType::Spot) {
        ev.intensityMode = IntensityMode::FollowsPeak;
        ev.syncOffset = 1.0f;
        for (int k = 0; k < kCurvePoints; k++) {
            const float t = (float)k / 255.0f;
            ev.intensity[(size_t)k] = 0.6f * std::exp(-40.0f * (t - 0.25f) * (t - 0.25f));
        }
    } else {
        ev.intensityMode = IntensityMode::Drawn;
    }
    if (shape == ShapeType::Scatter)
        std::snprintf(ev.libFilter, sizeof(ev.libFilter), "~none~");
    eng.events.push_back(ev);
    ui.selectedEvents = {0};
    ui.selectionAnchor = 0;
    eng.built = true;
}

void DrawInspectorShot(ShapeType shape, bool muted)
{
    static bool s_built = false;
    if (!s_built) {
        BuildInspectorSession(shape, muted);
        s_built = true;
    }
    g_eventsMayHaveChanged = true;
    const ImGuiIO& io = ImGui::GetIO();
    UILayout l;
    l.width = io.DisplaySize.x;
    l.height = io.DisplaySize.y;
    l.fontSize = ImGui::GetFontSize();
    l.topH = io.DisplaySize.y;
    l.panelW = io.DisplaySize.x;
    l.panelHalfW = std::floor(0.5f * io.DisplaySize.x);
    l.panelRestW = io.DisplaySize.x - l.panelHalfW;

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##inspector_shot", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    DrawEventsTab(ImGui::GetWindowDrawList(), l);
    ImGui::End();

    const InspectorFrame& f = g_inspectorFrame;
    const InspectorMetrics& m = f.metrics;
    const InspectorLanes& g = f.lanes;
    auto at = [&](float x, float y) { return ImVec2(f.origin.x + x, f.origin.y + y); };
    // The free column right of the lanes.
    const float freeX = g.firstPos.x + g.width + 0.5f * (m.bs + m.gap);
    Mark("panel_free", at(freeX - 1.0f, g.top + 10.0f), at(freeX + 1.0f, g.top + 12.0f));
    // The flat intensity line at 0.7, a quarter of the way along, and the
    // fill a few pixels under it.
    const ImVec2 lanePos = at(g.secondPos.x, g.secondPos.y);
    const CurvePlot plot = CurvePlotRect(lanePos, g.secondSize);
    const float lineY = std::round(plot.min.y + 0.3f * (plot.max.y - plot.min.y));
    const float lineX = std::floor(lanePos.x + 0.6f * g.secondSize.x);
    Mark("intensity_line", ImVec2(lineX, lineY - 0.5f), ImVec2(lineX + 1.0f, lineY + 0.5f));
    Mark("intensity_fill", ImVec2(lineX, lineY + 8.0f), ImVec2(lineX + 1.0f, lineY + 9.0f));
    if (f.syncMarkerX > 0.0f) {
        const float y = lanePos.y + g.secondSize.y - 8.0f;
        Mark("sync_marker", ImVec2(f.syncMarkerX - 0.5f, y), ImVec2(f.syncMarkerX + 0.5f, y + 1.0f));
    }
}

} // namespace

void AddInspectorScenarios(std::map<std::string, std::function<void()>>& table)
{
    table["inspector-single-spot"] = [] { DrawInspectorShot(ShapeType::Spot, false); };
    table["inspector-single-fill"] = [] { DrawInspectorShot(ShapeType::Fill, false); };
    table["inspector-single-scatter"] = [] { DrawInspectorShot(ShapeType::Scatter, false); };
    table["inspector-single-muted"] = [] { DrawInspectorShot(ShapeType::Fill, true); };
}
