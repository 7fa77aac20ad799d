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
#include "ui/inspector/ClipSourceView.h"
#include "ui/inspector/EventList.h"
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

// The Events tab alone over the whole window, the inspector in the left half.
void DrawEventsTabFullWindow(const char* name)
{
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
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    DrawEventsTab(ImGui::GetWindowDrawList(), l);
    ImGui::End();
}

void DrawInspectorShot(ShapeType shape, bool muted)
{
    static bool s_built = false;
    if (!s_built) {
        BuildInspectorSession(shape, muted);
        s_built = true;
    }
    DrawEventsTabFullWindow("##inspector_shot");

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
    DrawEventsTabFullWindow("##inspector_shot");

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

// The event list: "Wind" linked and expanded with two selected rows that
// carry weight marks, "Rain" collapsed, an unnamed section, and the scenes
// combo (probe "scenes_combo") opened by a scripted click (--script).
void BuildEventListSession()
{
    eng.events.clear();
    eng.results.clear();
    eng.scenes.clear();
    eng.totalDuration = 120.0f;
    eng.fps = 25.0f;
    const struct {
        float time;
        const char* folder;
    } rows[] = {{2.0f, "Wind"}, {5.0f, "Wind"}, {8.0f, ""}, {12.0f, "Rain"}, {14.0f, "Rain"}, {20.0f, ""}};
    for (const auto& r : rows) {
        SyncEvent ev;
        ev.time = r.time;
        ev.duration = 3.0f;
        ev.shape = ShapeType::Fill;
        std::snprintf(ev.keywords, sizeof(ev.keywords), "wind gust");
        std::snprintf(ev.folder, sizeof(ev.folder), "%s", r.folder);
        eng.events.push_back(ev);
    }
    const float weights[] = {0.05f, 0.3f, 0.5f, 0.7f, 0.95f};
    for (int e = 0; e < 2; e++)
        for (float w : weights) {
            ResultBlock b;
            b.eventIdx = e;
            b.weight = w;
            eng.results.push_back(b);
        }
    eng.resultsGen++;
    for (int k = 0; k < 2; k++) {
        Scene sc;
        std::snprintf(sc.name, sizeof(sc.name), "Scene %d", k + 1);
        sc.inTime = 40.0f * (float)k;
        sc.outTime = 40.0f * (float)k + 30.0f;
        eng.scenes.push_back(sc);
    }
    ui.linkedGroups = {"Wind"};
    ui.collapsedGroups = {"Rain"};
    ui.selectedEvents = {0, 1};
    ui.selectionAnchor = 0;
    ui.activeScene = -1;
    ui.findOpen = false;
    ResetEventListSections();
}

void DrawEventListShot()
{
    static bool s_built = false;
    if (!s_built) {
        BuildEventListSession();
        s_built = true;
    }
    DrawEventsTabFullWindow("##eventlist_shot");

    const EventListFrame& f = g_eventListFrame;
    const ImVec4 c = f.comboRect;
    Mark("scenes_combo", ImVec2(c.x, c.y), ImVec2(c.z, c.w));
    // The second selected row lies below the open combo's list.
    for (size_t k = 0; k < f.rowEvents.size(); k++) {
        const ImVec4 r = f.rowRects[k];
        if (f.rowEvents[k] != 1)
            continue;
        // Inside the card, clear of its outline and text: the card's fill.
        Mark("selected_card", ImVec2(r.z - 60.0f, r.y + 4.0f), ImVec2(r.z - 59.0f, r.y + 5.0f));
        // The second line, where the weight marks follow the timecode.
        Mark("weight_row", ImVec2(r.x, r.y + 0.5f * (r.w - r.y)), ImVec2(r.z, r.w));
    }
    for (size_t k = 0; k < f.headerNames.size(); k++)
        if (f.headerNames[k] == "Rain") {
            const ImVec4 r = f.headerRects[k];
            Mark("header_bar", ImVec2(r.x + 1.0f, 0.5f * (r.y + r.w)), ImVec2(r.x + 2.0f, 0.5f * (r.y + r.w) + 1.0f));
        }
}

// The clip source view of one selected clip of a 10 s file. Forward: the
// region 2..6 s with the whole file in view. Reversed: a short region framed
// (the window shows part of the file, so the strip has a thumb) with both
// fades long enough to draw. The overview is a plain shape so the probes find
// the band clear of it above the middle.
void BuildClipSourceSession(bool reversed)
{
    BuildInspectorSession(ShapeType::Clip, false);
    ui.colorByWeight = false;
    const std::string path = WriteShotClipFile(10.0f);
    SyncEvent& ev = eng.events[0];
    std::snprintf(ev.pinnedFile, sizeof(ev.pinnedFile), "%s", path.c_str());
    ev.clipReverse = reversed;
    ev.clipPitchRate = 1.0f;
    ev.clipSourceOffset = reversed ? 4.0f : 2.0f;
    ev.clipSourceDuration = reversed ? 0.8f : 4.0f;
    ev.duration = ev.clipSourceDuration;
    ev.syncOffset = reversed ? 0.4f : 1.0f;
    ev.clipFadeIn = reversed ? 0.2f : -1.0f;
    ev.clipFadeOut = reversed ? 0.2f : -1.0f;
    ClipWaveform& wf = g_clipWaveforms[path];
    wf.seconds = 10.0f;
    wf.peak.resize(2000);
    for (size_t k = 0; k < wf.peak.size(); k++)
        wf.peak[k] = 0.3f + 0.25f * std::sin(0.05f * (float)k);
}

void DrawClipSourceShot(bool reversed)
{
    static bool s_built = false;
    if (!s_built) {
        BuildClipSourceSession(reversed);
        s_built = true;
    }
    DrawEventsTabFullWindow("##inspector_shot");
    const ClipSourceView::Layout& l = ClipSourceView::LastLayout();
    if (!l.drawn)
        return;
    const float h = l.innerMax.y - l.innerMin.y;
    const float clearY = std::floor(l.innerMin.y + 0.14f * h);
    // Inside the band, above the overview, between the fade-in and the mark.
    const float bandX = std::floor(0.5f * (std::max(l.fadeInX, l.bandX0) + l.markX));
    Mark("clip_band", ImVec2(bandX, clearY), ImVec2(bandX + 1.0f, clearY + 1.0f));
    // The mark's line, below its triangle; the tip of the triangle row.
    Mark("sync_mark", ImVec2(l.markX, clearY), ImVec2(l.markX + 1.0f, clearY + 1.0f));
    Mark("mark_hover", ImVec2(l.markX - 1.0f, l.areaMin.y + 2.0f), ImVec2(l.markX + 1.0f, l.areaMin.y + 4.0f));
    // The region's bar in the strip and the strip beside it.
    const float midY = std::floor(0.5f * (l.stripMin.y + l.stripMax.y));
    const float sw = l.stripMax.x - l.stripMin.x;
    float a = 0.0f, b = 0.0f;
    const SyncEvent& ev = eng.events.View()[0];
    ClipSourceView::RegionInView(l.fileLength, ev.clipSourceOffset, ev.clipSourceDuration, ev.clipReverse, &a, &b);
    const float barX = std::floor(l.stripMin.x + 0.5f * (a + b) / l.fileLength * sw);
    Mark("strip_bar", ImVec2(barX, midY - 1.0f), ImVec2(barX + 1.0f, midY));
    // Beside the bar: the thumb when the window shows part of the file, the
    // strip's own tint when it shows all of it.
    const float besideX = l.thumbX1 > l.thumbX0 ? std::floor(0.5f * (l.thumbX0 + barX)) : std::floor(l.stripMax.x - 6.0f);
    Mark("strip_beside", ImVec2(besideX, midY - 1.0f), ImVec2(besideX + 1.0f, midY));
    // The fade-in triangle at the band's left edge, a little below the top.
    Mark("fade_in_tri", ImVec2(l.bandX0 + 2.0f, clearY), ImVec2(l.bandX0 + 3.0f, clearY + 1.0f));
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
    table["event-list"] = [] { DrawEventListShot(); };
    table["clip-source-forward"] = [] { DrawClipSourceShot(false); };
    table["clip-source-reverse"] = [] { DrawClipSourceShot(true); };
}
