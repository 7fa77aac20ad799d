// tw_ui_shots scenarios of the Events tab's inspector: one selected event of a
// shape drawn by DrawEventsTab in the whole window, with probe rectangles.
#include "tools/ui_shots/UiShots.h"

#include "audio/cache/ClipWaveform.h"
#include "model/Engine.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "ui/CurveEditor.h"
#include "ui/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/inspector/BottomRow.h"
#include "ui/inspector/EventsTab.h"

#include <imgui.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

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

// A 16-bit stereo 48 kHz WAV of `seconds` with a quiet ramp, written once
// into the temp folder; its path.
std::string WriteShotClipFile(float seconds)
{
    const std::string path = "/tmp/tw_ui_shots_clip_Footstep_Gravel_Slow_Long_Take_042.wav";
    const uint32_t frames = (uint32_t)(seconds * 48000.0f), bytes = frames * 4;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(bytes);
    for (uint32_t i = 0; i < frames; i++) {
        const int16_t v = (int16_t)((int)(i % 200) * 40 - 4000);
        u16((uint16_t)v);
        u16((uint16_t)v);
    }
    return path;
}

// One selected event of the shape with the bottom row in view: buses with
// far-apart palette colours, the event routed to the second.
void BuildBottomRowSession(ShapeType shape, bool reversed)
{
    BuildInspectorSession(shape, false);
    eng.trackLayout = TrackLayout();
    eng.trackLayout.buses[1].colorIdx = 100 + 9;
    SyncEvent& ev = eng.events[0];
    ev.groupOverride = eng.trackLayout.buses[1].busId;
    ev.gain = 0.5f;
    ev.pitchVariation = 0.25f;
    ev.fillLayers = 4;
    ev.scatterSounds = 5;
    if (shape == ShapeType::Clip) {
        const std::string path = WriteShotClipFile(6.0f);
        std::snprintf(ev.pinnedFile, sizeof(ev.pinnedFile), "%s", path.c_str());
        ev.clipSourceOffset = 1.0f;
        ev.clipSourceDuration = 3.0f;
        ev.duration = 3.0f;
        ev.syncOffset = 0.5f;
        ev.clipPitchRate = 1.5f;
        ev.clipReverse = reversed;
        g_clipWaveforms[path].seconds = 6.0f;
    }
}

void DrawBottomRowShot(ShapeType shape, bool reversed)
{
    static bool s_built = false;
    if (!s_built) {
        BuildBottomRowSession(shape, reversed);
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

    const BottomRowFrame& f = g_bottomRowFrame;
    if (!f.drawn)
        return;
    // A few pixels inside the bus button's top-left corner: its face, clear
    // of the tag and the rounded corner.
    Mark("bus_face", ImVec2(f.busMin.x + 4.0f, f.busMin.y + 4.0f), ImVec2(f.busMin.x + 6.0f, f.busMin.y + 6.0f));
    if (shape == ShapeType::Clip)
        Mark("reverse_face", ImVec2(f.reverseMin.x + 4.0f, f.reverseMin.y + 4.0f),
             ImVec2(f.reverseMin.x + 6.0f, f.reverseMin.y + 6.0f));
}

} // namespace

void AddInspectorScenarios(std::map<std::string, std::function<void()>>& table)
{
    table["inspector-single-spot"] = [] { DrawInspectorShot(ShapeType::Spot, false); };
    table["inspector-single-fill"] = [] { DrawInspectorShot(ShapeType::Fill, false); };
    table["inspector-single-scatter"] = [] { DrawInspectorShot(ShapeType::Scatter, false); };
    table["inspector-single-muted"] = [] { DrawInspectorShot(ShapeType::Fill, true); };
    table["inspector-clip"] = [] { DrawBottomRowShot(ShapeType::Clip, true); };
    table["inspector-bottom-fill"] = [] { DrawBottomRowShot(ShapeType::Fill, false); };
    table["inspector-bottom-scatter"] = [] { DrawBottomRowShot(ShapeType::Scatter, false); };
    table["inspector-bottom-clip"] = [] { DrawBottomRowShot(ShapeType::Clip, false); };
    table["inspector-bottom-bed"] = [] { DrawBottomRowShot(ShapeType::Bed, false); };
}
