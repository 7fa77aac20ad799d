// tw_ui_shots scenarios of the Events tab's inspector: one selected event of a
// shape drawn by DrawEventsTab in the whole window, with probe rectangles.
#include "tools/ui_shots/UiShots.h"

#include "audio/cache/ClipWaveform.h"
#include "documents/EventPreset.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/TrackLayout.h"
#include "model/UIState.h"
#include "ui/events/CurveEditor.h"
#include "ui/events/EventContextMenu.h"
#include "ui/window/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/inspector/BatchView.h"
#include "ui/inspector/BedLayersCard.h"
#include "ui/inspector/BottomRow.h"
#include "ui/inspector/ClipFileRow.h"
#include "ui/inspector/ClipSourceView.h"
#include "ui/inspector/EventEQUI.h"
#include "ui/inspector/EventList.h"
#include "ui/inspector/EventsTab.h"
#include "ui/inspector/LayerRows.h"
#include "ui/inspector/MaterialPanel.h"
#include "ui/inspector/MaterialWaveStrip.h"
#include "ui/inspector/FindActions.h"
#include "ui/inspector/PinsButton.h"
#include "audio/cache/AudioMixerState.h"
#include "ui/inspector/PanPad.h"
#include "ui/inspector/PanToggle.h"
#include "ui/inspector/Panner.h"
#include "ui/inspector/RecipesPanel.h"
#include "ui/inspector/ScatterPreview.h"
#include "ui/inspector/ScatterStage.h"
#include "ui/inspector/ToolColumn.h"
#include "ui/inspector/ToolFileButton.h"
#include "ui/panels/KeywordInput.h"
#include "ui/panels/LibraryFilterButton.h"
#include "ui/widgets/StyleScopes.h"

#include <imgui_internal.h>

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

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
    // The column right of the lanes, between its tool buttons at the top and
    // the scene-link glyphs at the bottom.
    const float freeX = g.firstPos.x + g.width + 0.5f * (m.bs + m.gap);
    const float freeY = g.secondPos.y + 0.5f * g.secondSize.y;
    Mark("panel_free", at(freeX - 1.0f, freeY), at(freeX + 1.0f, freeY + 2.0f));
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
// One folder per process: shots run side by side, and a file another shot
// is rewriting would read back short.
std::string ShotFileDir()
{
    const std::string dir = "/tmp/tw_ui_shots_" + std::to_string((long)getpid());
    mkdir(dir.c_str(), 0755);
    return dir;
}

std::string WriteShotClipFile(float seconds)
{
    const std::string path = ShotFileDir() + "/clip_Footstep_Gravel_Slow_Long_Take_042.wav";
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
        ClipMetaFor(path); // the row as it stands once its first read has landed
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

// One Spot event, selected and expanded, with a layer mid-history (the one
// auditioned), an empty layer, a banned layer and an alloy with its part
// rows and crossovers. Probes: "audition_outline" (the auditioned row's top
// edge), "muted_background" (inside the banned row, clear of its text).
void BuildLayerRowsSession()
{
    eng.events.clear();
    eng.results.clear();
    eng.scenes.clear();
    eng.bannedFiles.clear();
    eng.bannedFileIds.clear();
    eng.totalDuration = 60.0f;
    eng.fps = 25.0f;
    SyncEvent ev;
    ev.shape = ShapeType::Spot;
    ev.time = 4.0f;
    ev.duration = 3.0f;
    std::snprintf(ev.keywords, sizeof(ev.keywords), "door slam");
    eng.events.push_back(ev);
    auto layer = [](const char* name, const char* path) {
        ResultBlock r;
        r.eventIdx = 0;
        r.name = name;
        r.filepath = path;
        r.startTime = 4.0f;
        r.duration = 3.0f;
        r.weight = 0.6f;
        return r;
    };
    ResultBlock mid = layer("Door_Slam_Heavy_Wood_Interior_Close_01", "/tmp/tw_shots/Door_Slam_Heavy_Wood_01.wav");
    mid.pitchShift = -1.5f;
    for (int k = 0; k < 3; k++) {
        ResultBlock::LayerSnapshot s;
        s.name = "Door " + std::to_string(k);
        s.filepath = "/tmp/tw_shots/door" + std::to_string(k) + ".wav";
        mid.history.push_back(s);
    }
    mid.historyPos = 1;
    eng.results.push_back(mid);
    ResultBlock empty = layer("", "");
    eng.results.push_back(empty);
    ResultBlock banned = layer("Latch_Click_Metal", "/tmp/tw_shots/Latch_Click_Metal.wav");
    banned.muted = true;
    eng.results.push_back(banned);
    eng.bannedFiles.push_back(banned.filepath);
    eng.bannedFileIds.push_back("");
    ResultBlock alloy = layer("Alloy", "/tmp/tw_shots/Thud_Low_Body.wav");
    alloy.procMode = ProcMode::Alloy;
    alloy.alloySources.Edit().mid.filepath = "C:\\Kits\\Wood_Crack_Mid.wav";
    alloy.alloySources.Edit().high.filepath = "/tmp/tw_shots/Glass_Tick_High.wav";
    alloy.alloySources.Edit().env.filepath = "/tmp/tw_shots/Slam_Envelope.wav";
    eng.results.push_back(alloy);
    eng.resultsGen++;
    {
        std::lock_guard<std::mutex> lock(mixer.cacheMutex);
        mixer.blocks.clear();
        for (int ri = 0; ri < 4; ri++) {
            CachedAudio b;
            b.resultIndex = ri;
            b.eventIndex = 0;
            b.muted = ri == 2;
            if (ri == 3)
                b.SetAlloyCrossovers(220.0f, 3500.0f);
            mixer.blocks.push_back(std::move(b));
        }
    }
    ui.selectedEvents = {0};
    ui.selectionAnchor = 0;
    ui.expandedEvent = 0;
    ui.auditionLayer = 0;
    ui.lastAuditionLayer = 0;
    ui.activeScene = -1;
    ui.findOpen = false;
    eng.built = true;
    ResetEventListSections();
}

void DrawLayerRowsShot()
{
    static bool s_built = false;
    if (!s_built) {
        BuildLayerRowsSession();
        s_built = true;
    }
    DrawEventsTabFullWindow("##layerrows_shot");
    const LayerRowsFrame& f = g_layerRowsFrame;
    for (size_t k = 0; k < f.results.size(); k++) {
        const ImVec4 r = f.rects[k];
        const float mx = std::floor(0.5f * (r.x + r.z));
        if (f.results[k] == 0)
            Mark("audition_outline", ImVec2(mx, r.y), ImVec2(mx + 1.0f, r.y + 1.0f));
        if (f.results[k] == 2) {
            // Between the name's end and the buttons on the right, under the text.
            Mark("muted_background", ImVec2(mx, r.w - 3.0f), ImVec2(mx + 1.0f, r.w - 2.0f));
        }
    }
}

// One Spot event with three pins, one of them unused by its two layers, one
// banned; the popup is opened by a scripted click on "pins_button". Probe:
// "pins_dot", the dot's centre.
void BuildPinsSession()
{
    eng.events.clear();
    eng.results.clear();
    eng.bannedFiles.clear();
    eng.bannedFileIds.clear();
    eng.totalDuration = 60.0f;
    eng.fps = 25.0f;
    SyncEvent ev;
    ev.shape = ShapeType::Spot;
    ev.time = 4.0f;
    ev.duration = 3.0f;
    std::snprintf(ev.keywords, sizeof(ev.keywords), "door slam");
    for (int k = 0; k < kCurvePoints; k++) {
        ev.weight[(size_t)k] = 0.5f;
        ev.intensity[(size_t)k] = 0.6f;
    }
    ev.AddPin("/tmp/tw_shots/Door_Slam_Heavy_Wood_Interior_Close_Perspective_01.wav", "p1");
    ev.AddPin("C:\\Library\\Latch_Click_Metal.wav", "p2");
    ev.AddPin("/tmp/tw_shots/Hinge_Creak_Long.wav", "p3");
    eng.events.push_back(ev);
    ResultBlock r;
    r.eventIdx = 0;
    r.filepath = "/tmp/tw_shots/Door_Slam_Heavy_Wood_Interior_Close_Perspective_01.wav";
    eng.results.push_back(r);
    eng.bannedFiles.push_back("C:\\Library\\Latch_Click_Metal.wav");
    eng.bannedFileIds.push_back("");
    eng.resultsGen++;
    ui.selectedEvents = {0};
    ui.selectionAnchor = 0;
    ui.expandedEvent = -1;
    ui.activeScene = -1;
    ui.findOpen = false;
    eng.built = true;
    ResetEventListSections();
    ResetPinsButton();
}

void DrawPinsShot()
{
    static bool s_built = false;
    if (!s_built) {
        BuildPinsSession();
        s_built = true;
    }
    DrawEventsTabFullWindow("##pins_shot");
    const PinsFrame& f = g_pinsFrame;
    if (!f.shown)
        return;
    const ImVec4 b = f.buttonRect;
    Mark("pins_button", ImVec2(b.x, b.y), ImVec2(b.z, b.w));
    if (f.dot)
        Mark("pins_dot", ImVec2(std::floor(f.dotCentre.x), std::floor(f.dotCentre.y)),
             ImVec2(std::floor(f.dotCentre.x) + 1.0f, std::floor(f.dotCentre.y) + 1.0f));
}

// A Bed of four layers: the second loops, the third's file is gone; the
// first has a known weight (its swatch in that weight's colour), the others
// none. The row marks let a first run tell a script where to drag.
void BuildBedSession()
{
    BuildInspectorSession(ShapeType::Bed, false);
    const std::string source = WriteShotClipFile(1.0f);
    SyncEvent& ev = eng.events[0];
    const char* names[] = {"Rain_On_Tin_Roof_Heavy_Close_Stereo.wav", "Wind_Through_Pines.wav", "Creek_Distant.wav",
                           "Night_Insects.wav"};
    for (int k = 0; k < 4; k++) {
        const std::string path = ShotFileDir() + "/bed_" + names[k];
        std::error_code ec;
        if (k == 2)
            std::filesystem::remove(path, ec);
        else
            std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing, ec);
        ev.pinnedFiles.push_back(path);
    }
    ev.bedLayerLoop = {0, 1, 0, 0};
    ev.bedLayerWeight = {0.2f, -1.0f, -1.0f, -1.0f};
}

void DrawBedShot()
{
    static bool s_built = false;
    if (!s_built) {
        BuildBedSession();
        s_built = true;
    }
    DrawEventsTabFullWindow("##inspector_shot");
    const BedCardFrame& f = g_bedCardFrame;
    if (!f.drawn || f.rows.size() != 4)
        return;
    for (size_t k = 0; k < f.rows.size(); k++) {
        char name[16];
        std::snprintf(name, sizeof(name), "bed_row%d", (int)k);
        Mark(name, f.rows[k].min, f.rows[k].max);
    }
    const BedCardRow& first = f.rows[0];
    const ImVec2 sc(std::floor(0.5f * (first.swatchMin.x + first.swatchMax.x)),
                    std::floor(0.5f * (first.swatchMin.y + first.swatchMax.y)));
    Mark("bed_swatch", sc, ImVec2(sc.x + 1.0f, sc.y + 1.0f));
    Mark("bed_missing", f.rows[2].missingMarkMin, f.rows[2].missingMarkMax);
    if (f.dragActive && f.target >= 0) {
        const float x = std::floor(0.5f * (first.min.x + first.max.x)), y = std::floor(f.targetLineY);
        Mark("bed_target_line", ImVec2(x, y - 1.0f), ImVec2(x + 1.0f, y + 2.0f));
    }
}

// A Scatter with its pan view open, placed off centre, its live preview
// running around the listener.
void DrawPanShot()
{
    static bool s_built = false;
    if (!s_built) {
        BuildInspectorSession(ShapeType::Scatter, false);
        SyncEvent& ev = eng.events[0];
        ev.panManual = true;
        ev.panX = 0.3f;
        ev.panY = 0.4f;
        ev.panZ = 0.5f;
        ui.panViewOpen = true;
        g_scPreview = ScatterPreview();
        s_built = true;
    }
    DrawEventsTabFullWindow("##inspector_shot");
    const PannerFrame& f = g_pannerFrame;
    if (!f.listener)
        return;
    const ImVec2 top(std::floor(f.ring.centre.x), std::floor(f.ring.centre.y - f.ring.radius));
    Mark("listener_ring", ImVec2(top.x - 1.0f, top.y - 2.0f), ImVec2(top.x + 2.0f, top.y + 3.0f));
    Mark("listener_ground", ImVec2(top.x, top.y + 6.0f), ImVec2(top.x + 1.0f, top.y + 7.0f));
}

// The panner's pieces in one picture: the single Scatter pad with its strip
// and scripted run (the inspector, left), and beside it the batch pad with
// the default puck, the toggle open and closed, and the pan menu open.
// Probes: "pan_well_corner" (inside the batch pad's well, outside its
// circles), "batch_puck", "toggle_open_face", "toggle_closed_face",
// "strip_filled" and "strip_empty" (the single pad's strip at 0.5).
void DrawPanPadShot()
{
    static int s_frame = 0;
    DrawPanShot();
    const PanPadFrame single = g_panPadFrame;
    if (single.drawn && single.strip) {
        const float x = std::floor(0.5f * (single.stripMin.x + single.stripMax.x));
        const float h = single.stripMax.y - single.stripMin.y;
        Mark("strip_filled", ImVec2(x, std::floor(single.stripMax.y - 0.2f * h)),
             ImVec2(x + 1.0f, std::floor(single.stripMax.y - 0.2f * h) + 1.0f));
        Mark("strip_empty", ImVec2(x, std::floor(single.stripMin.y + 0.2f * h)),
             ImVec2(x + 1.0f, std::floor(single.stripMin.y + 0.2f * h) + 1.0f));
    }

    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 at(std::floor(0.55f * io.DisplaySize.x), 40.0f);
    const ImVec2 size(std::floor(0.4f * io.DisplaySize.x), io.DisplaySize.y - 80.0f);
    ImGui::SetNextWindowPos(at);
    ImGui::SetNextWindowSize(size);
    ImGui::Begin("##pan_pad_side", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    // The batch pad in its card: colour 0 takes the default puck.
    const ImVec2 cardMin(at.x + 16.0f, at.y + 16.0f), cardMax(at.x + size.x - 16.0f, at.y + size.y - 90.0f);
    DrawPanCard(ImGui::GetWindowDrawList(), cardMin, cardMax);
    const float radius = std::min(cardMax.y - cardMin.y, cardMax.x - cardMin.x - 18.0f) * 0.5f - 8.0f;
    PanPad(ImVec2(0.5f * (cardMin.x + cardMax.x), 0.5f * (cardMin.y + cardMax.y)), radius, "##batchspacepan", 0.5f,
           -0.3f, 0.2f, OnBatchPanMove, OnBatchPanReset, OnBatchPanHeight, 0);
    const PanPadFrame& pad = g_panPadFrame;
    if (pad.drawn) {
        const ImVec2 corner(std::floor(pad.centre.x - pad.r + 7.0f), std::floor(pad.centre.y - pad.r + 7.0f));
        Mark("pan_well_corner", corner, ImVec2(corner.x + 1.0f, corner.y + 1.0f));
        const ImVec2 puck(std::floor(pad.puck.x), std::floor(pad.puck.y));
        Mark("batch_puck", puck, ImVec2(puck.x + 1.0f, puck.y + 1.0f));
    }
    // The toggle open, then closed, and the menu of the closed one open.
    const float rowY = cardMax.y + 24.0f;
    auto face = [](const char* name) {
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        const ImVec2 p(std::floor(a.x + 0.25f * (b.x - a.x)), std::floor(a.y + 0.75f * (b.y - a.y)));
        Mark(name, p, ImVec2(p.x + 1.0f, p.y + 1.0f));
    };
    const bool open = ui.panViewOpen;
    ui.panViewOpen = true;
    PannerToggleButton(ImVec2(cardMin.x, rowY), true, 0.3f, 0.4f);
    face("toggle_open_face");
    ui.panViewOpen = false;
    PannerToggleButton(ImVec2(cardMin.x + 60.0f, rowY), false, 0.0f, 1.0f);
    face("toggle_closed_face");
    ui.panViewOpen = open;
    if (s_frame++ == 0) {
        CopyPan(0);
        ImGui::OpenPopup("##panctx");
    }
    ImGui::SetNextWindowPos(ImVec2(cardMin.x + 120.0f, rowY), ImGuiCond_Appearing);
    PanContextMenu(false, 0);
    ImGui::End();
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
    ClipMetaFor(path); // the row as it stands once its first read has landed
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

// Two selected events with active EQs (the second drawn as a ghost), the EQ
// view open, and a synthetic tap fed every frame so the spectrum stands
// behind the curve. Probes: "eq_curve" (a point of the primary's curve),
// "eq_fill" (under it, above 0 dB), "eq_bell1" (bell 1's handle centre).
void BuildEQViewSession(bool bypassed)
{
    BuildInspectorSession(ShapeType::Fill, false);
    SyncEvent second = eng.events[0];
    second.time = 20.0f;
    second.eq.lowCut = 200.0f;
    second.eq.bell1 = {900.0f, -8.0f, 1.5f};
    eng.events.push_back(second);
    SyncEvent::EventEQ& eq = eng.events.Edit()[0].eq;
    eq.lowCut = 60.0f;
    eq.highCut = 12000.0f;
    eq.bell1 = {400.0f, 9.0f, 1.2f};
    eq.bell2 = {3500.0f, -6.0f, 2.0f};
    eq.bypass = bypassed;
    // A multiple selection shows the summary card, so the ghost's event
    // stays unselected here.
    ui.selectedEvents = {0};
    ui.selectionAnchor = 0;
    ui.eqViewOpen = true;
    ui.panViewOpen = false;
    mixer.sampleRate.store(48000);
}

// Low rumble, a mid tone and some hiss, scaled to sit low in the plot.
void FeedSyntheticTap()
{
    static uint32_t s_noise = 12345u;
    const int64_t base = mixer.tapWritePos.load();
    for (int k = 0; k < 2048; k++) {
        const double t = (double)(base + k) / 48000.0;
        s_noise = s_noise * 1664525u + 1013904223u;
        const float hiss = ((float)(s_noise >> 8) / 16777216.0f - 0.5f) * 0.0004f;
        const float v = 0.004f * (float)std::sin(2.0 * M_PI * 80.0 * t) +
                        0.002f * (float)std::sin(2.0 * M_PI * 700.0 * t) + hiss;
        const size_t slot = (size_t)((base + k) & (AudioMixerState::kTapSize - 1));
        mixer.tapL[slot] = v;
        mixer.tapR[slot] = 0.8f * v;
    }
    mixer.tapWritePos.store(base + 2048);
}

void DrawEQViewShot(bool bypassed)
{
    static bool s_built = false;
    if (!s_built) {
        BuildEQViewSession(bypassed);
        s_built = true;
    }
    FeedSyntheticTap();
    DrawEventsTabFullWindow("##eq_shot");
    const EQModel::Plot& p = EventEQUI::s_lastPlot;
    const SyncEvent::EventEQ& eq = eng.events[0].eq;
    const double rate = 48000.0;
    const double hz = 400.0;
    const float x = std::floor(EQModel::XOfHz(p, hz * 0.8));
    const float y = EQModel::YOfDb(p, EQModel::ResponseDb(eq, EQModel::HzOfX(p, x + 0.5f), rate));
    Mark("eq_curve", ImVec2(x, std::floor(y)), ImVec2(x + 1.0f, std::floor(y) + 1.0f));
    const float fy = std::floor(0.5f * (y + p.MidY()));
    Mark("eq_fill", ImVec2(x, fy), ImVec2(x + 1.0f, fy + 1.0f));
    ImVec2 h[4];
    EQModel::Handles(eq, p, rate, h);
    Mark("eq_bell1", ImVec2(std::floor(h[1].x), std::floor(h[1].y)),
         ImVec2(std::floor(h[1].x) + 1.0f, std::floor(h[1].y) + 1.0f));
}

// A Fill linked to a scene: the tool column with the scene-link group (or More
// tools on a short window) and the crossfade row. offTune: scale tune off.
void DrawToolsShot(bool offTune)
{
    static bool s_built = false;
    if (!s_built) {
        BuildInspectorSession(ShapeType::Fill, false);
        eng.scenes.clear();
        Scene scene;
        std::snprintf(scene.name, sizeof(scene.name), "Harbour at night");
        eng.scenes.push_back(scene);
        eng.events[0].sceneLink = 0;
        eng.events[0].sceneCrossfade = 24;
        eng.events[0].scaleTuneOverride = offTune ? 2 : 1;
        s_built = true;
    }
    DrawEventsTabFullWindow("##inspector_shot");
    const ToolColumnFrame& f = g_toolColumnFrame;
    if (!f.drawn)
        return;
    const InspectorMetrics& m = g_inspectorFrame.metrics;
    const ImVec2 o = g_inspectorFrame.origin;
    const float x = o.x + m.pad + m.contentWidth - m.bs;
    // A point of the face clear of the glyph: near the lower left corner.
    const ImVec2 face(std::floor(x + 0.25f * m.bs), std::floor(o.y + f.scaleTuneY + 0.8f * m.bs));
    Mark("scaletune_face", face, ImVec2(face.x + 1.0f, face.y + 1.0f));
    Mark(f.groupDrawn ? "scenelink_group" : "more_tools", ImVec2(x, o.y + f.sceneLinkY),
         ImVec2(x + m.bs, o.y + f.sceneLinkY + m.bs));
}

// Three selected events on two buses: the batch view's mixed bus button.
void DrawBatchShot()
{
    static bool s_built = false;
    if (!s_built) {
        BuildInspectorSession(ShapeType::Spot, false);
        TrackLayout& t = eng.trackLayout;
        t.busCount = 2;
        const char* names[] = {"Hard", "Ambience"};
        for (int i = 0; i < 2; i++) {
            std::snprintf(t.buses[i].name, sizeof(t.buses[i].name), "%s", names[i]);
            t.buses[i].busId = 10 + i;
            t.buses[i].colorIdx = 3 * i;
            t.busOrder[i] = i;
        }
        for (int& home : t.shapeHome)
            home = 10;
        SyncEvent second = eng.events[0];
        second.time = 16.0f;
        second.gain = 0.5f;
        eng.events.push_back(second);
        SyncEvent third = eng.events[0];
        third.shape = ShapeType::Fill;
        third.time = 20.0f;
        third.groupOverride = 11;
        eng.events.push_back(third);
        ui.selectedEvents = {0, 1, 2};
        ui.selectionAnchor = 0;
        s_built = true;
    }
    DrawEventsTabFullWindow("##inspector_shot");
    const BatchViewFrame& f = g_batchViewFrame;
    if (!f.drawn)
        return;
    Mark("batch_bus", f.busMin, f.busMax);
    const InspectorMetrics& m = g_inspectorFrame.metrics;
    const ImVec2 o = g_inspectorFrame.origin;
    const ImVec2 line(std::floor(o.x + m.pad + 0.5f * m.contentWidth), std::floor(o.y + f.lineY));
    Mark("batch_line", line, ImVec2(line.x + 1.0f, line.y + 1.0f));
    Mark("batch_line_below", ImVec2(line.x, line.y + 2.0f), ImVec2(line.x + 1.0f, line.y + 3.0f));
}

// A Fill with three saved recipes, one of them its own; a script opens the
// popup (and its edit mode) from the marked buttons.
void DrawRecipesShot()
{
    static bool s_built = false;
    if (!s_built) {
        BuildInspectorSession(ShapeType::Fill, false);
        const char* names[] = {"Harbour wash", "Rain on tin", "Wind gusts"};
        const ShapeType shapes[] = {ShapeType::Fill, ShapeType::Bed, ShapeType::Scatter};
        g_eventPresets.clear();
        for (int i = 0; i < 3; i++) {
            EventPreset r;
            std::snprintf(r.name, sizeof(r.name), "%s", names[i]);
            r.shape = shapes[i];
            g_eventPresets.push_back(r);
        }
        CopyText(eng.events[0].presetName, "Rain on tin");
        s_built = true;
    }
    DrawEventsTabFullWindow("##inspector_shot");
    const RecipesPanelFrame& f = g_recipesPanelFrame;
    if (!f.buttonDrawn)
        return;
    const float bs = g_inspectorFrame.metrics.bs;
    Mark("recipes_button", f.buttonMin, ImVec2(f.buttonMin.x + bs, f.buttonMin.y + bs));
    if (f.popupOpen)
        Mark("recipes_edit", f.editCentre, ImVec2(f.editCentre.x + 1.0f, f.editCentre.y + 1.0f));
    if (f.editMode)
        Mark("recipes_edit_mode", f.firstRowCentre, ImVec2(f.firstRowCentre.x + 1.0f, f.firstRowCentre.y + 1.0f));
}

// The keywords field of a Spot with "gr" typed: its completion list open over
// the inspector, and a panel drawn after it that the list must stay in front
// of. The panel is first drawn once the list shows, so it is the newer window.
void DrawKeywordsListShot()
{
    static int s_frame = 0;
    static bool s_typed = false;
    if (s_frame++ == 0) {
        BuildInspectorSession(ShapeType::Spot, false);
        eng.events[0].keywords[0] = '\0';
        const char* words[] = {"gravel", "grass", "grind", "grunt", "growl", "grit", "door", "rain", "wind"};
        const int counts[] = {50, 40, 30, 20, 10, 5, 9, 8, 7};
        KeywordIndex& idx = sfxLib.keywordIndex;
        idx.entries.clear();
        for (size_t i = 0; i < std::size(words); i++) {
            KeywordIndex::Entry e;
            e.key = e.form = words[i];
            e.count = counts[i];
            idx.entries.push_back(e);
        }
        std::sort(idx.entries.begin(), idx.entries.end(),
                  [](const KeywordIndex::Entry& a, const KeywordIndex::Entry& b) { return a.key < b.key; });
        idx.dirty = false;
        ui.keywordFocusRequest = true;
    }
    // The field has the keyboard once the focus request landed.
    if (!s_typed && ImGui::GetActiveID() != 0) {
        ImGui::GetIO().AddInputCharactersUTF8("gr");
        s_typed = true;
    }
    DrawEventsTabFullWindow("##inspector_shot");
    ImGuiWindow* list = ImGui::FindWindowByName("##ac_##evkeywords");
    if (!list || !list->Active)
        return;
    const ImVec2 lmin = list->Pos;
    const ImVec2 lmax(list->Pos.x + list->Size.x, list->Pos.y + list->Size.y);
    Mark("ac_list", lmin, lmax);
    const ImVec2 panelMin(lmax.x - 100.0f, lmax.y - 40.0f);
    ImGui::SetNextWindowPos(panelMin);
    ImGui::SetNextWindowSize(ImVec2(220.0f, 120.0f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(220, 30, 200, 255));
    ImGui::Begin("##later_panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                                               ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoInputs);
    ImGui::End();
    ImGui::PopStyleColor();
    // Inside the list and under the panel: the list's ground (the padding
    // right of the last row, which is not selected).
    Mark("ac_under_panel", ImVec2(lmax.x - 4.0f, lmax.y - 8.0f), ImVec2(lmax.x - 3.0f, lmax.y - 7.0f));
    Mark("later_panel", ImVec2(lmax.x + 40.0f, lmax.y + 30.0f), ImVec2(lmax.x + 41.0f, lmax.y + 31.0f));
    // The first row is selected: its right end is clear of text.
    ImFont* font = ui.boldFonts ? PresetFirstFont(true) : nullptr;
    if (!font)
        font = ImGui::GetFont();
    const float rowH = font->FontSize + 1.0f;
    const float rowTop = lmin.y + 4.0f;
    Mark("ac_selected_row", ImVec2(lmax.x - 14.0f, rowTop + 0.5f * rowH), ImVec2(lmax.x - 13.0f, rowTop + 0.5f * rowH + 1.0f));
    const float prefixW = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, "gr").x;
    Mark("ac_prefix", ImVec2(lmin.x + 10.0f, rowTop + 1.0f), ImVec2(lmin.x + 10.0f + prefixW, rowTop + 1.0f + font->FontSize));
}

// A Fill whose filter names one of three palettes; a script opens the popup
// from the marked button.
void DrawLibraryFilterShot()
{
    static bool s_built = false;
    if (!s_built) {
        BuildInspectorSession(ShapeType::Fill, false);
        sfxLib.libraries.clear();
        const char* names[] = {"Foley", "Rain", "Wind"};
        const size_t files[] = {1234, 999, 5};
        for (size_t i = 0; i < 3; i++) {
            SFXLibrary l;
            l.name = names[i];
            l.files.resize(files[i]);
            sfxLib.libraries.push_back(l);
        }
        std::snprintf(eng.events[0].libFilter, sizeof(eng.events[0].libFilter), "Rain");
        s_built = true;
    }
    g_libraryFilterFrame.open = false;
    DrawEventsTabFullWindow("##inspector_shot");
    const float bs = g_inspectorFrame.metrics.bs;
    Mark("libfilter_button", g_toolFileButtonMin, ImVec2(g_toolFileButtonMin.x + bs, g_toolFileButtonMin.y + bs));
    const LibraryFilterFrame& f = g_libraryFilterFrame;
    if (!f.open)
        return;
    Mark("libfilter_popup", f.popupMin, f.popupMax);
    const char* rows[] = {"libfilter_row_foley", "libfilter_row_rain", "libfilter_row_wind"};
    for (size_t i = 0; i < f.rows.size() && i < 3; i++)
        Mark(rows[i], ImVec2(f.rows[i].x, f.rows[i].y), ImVec2(f.rows[i].z, f.rows[i].w));
}

// A Scatter at 1.0 s into its field from a fixed seed, the transport playing
// there so the preview is locked (the stage and the pan pad's run): Fall
// shows particles, Swarm creatures. Probes: the ground line over the well, a
// particle clear of its neighbours and of every flash, the clock tick and the
// current voice's background. With the pan view open the pad shows the same
// run instead of the stage.
void DrawScatterShot(bool swarm, bool pad)
{
    static bool s_built = false;
    if (!s_built) {
        BuildInspectorSession(ShapeType::Scatter, false);
        SyncEvent& ev = eng.events[0];
        ev.scatterSeed = 20261217u;
        ev.scatterVoice = swarm ? 1 : 0;
        ev.panManual = true;
        ev.panX = -0.2f;
        ev.panY = 0.3f;
        ui.panViewOpen = pad;
        ui.playing = true;
        ui.playhead = ev.time - ev.syncOffset + 1.0f;
        g_scPreview = ScatterPreview();
        s_built = true;
    }
    DrawEventsTabFullWindow("##inspector_shot");
    const ScatterStageFrame& f = g_scatterStageFrame;
    if (!f.drawn)
        return;
    const float gx = std::floor(f.stageMin.x + 0.37f * (f.stageMax.x - f.stageMin.x));
    const float gy = std::floor(f.ground);
    Mark("stage_ground", ImVec2(gx, gy - 1.0f), ImVec2(gx + 1.0f, gy + 2.0f));
    if (f.clockX >= 0.0f) {
        const float x = std::floor(f.clockX), y = std::floor(f.stageMax.y - 3.0f);
        Mark("stage_clock", ImVec2(x - 1.0f, y), ImVec2(x + 2.0f, y + 1.0f));
    }
    const int v = swarm ? 1 : 0;
    const float vy = std::floor(0.5f * (f.voiceMin[v].y + f.voiceMax[v].y));
    Mark("stage_voice", ImVec2(f.voiceMin[v].x + 2.0f, vy), ImVec2(f.voiceMin[v].x + 3.0f, vy + 1.0f));

    // A dot of the current run that nothing else overlaps.
    const ScatterPreview& p = g_scPreview;
    if (!p.current.Live())
        return;
    const Scatter::Sim& sim = *p.current.sim;
    const float xs = (f.stageMax.x - f.stageMin.x) / 10.0f, hs = (f.ground - f.stageMin.y - 4.0f) / 4.0f;
    struct Dot {
        ImVec2 c;
        float r;
    };
    std::vector<Dot> dots;
    const double t = sim.clock;
    if (!swarm) {
        for (const Scatter::Particle& q : sim.particles)
            dots.push_back({ImVec2(f.stageMin.x + q.x * xs, f.ground - q.y * hs),
                            ScatterParticleRadius(q.depth, q.heft, p.controls.floatAmount)});
    } else {
        for (const Scatter::Creature& c : sim.creatures) {
            if ((double)c.birth > t || (double)c.birth < t - (double)sim.maxLife || sim.Presence(c, t) <= 0.5f)
                continue;
            const float age = (float)(t - (double)c.birth);
            dots.push_back({ImVec2(f.stageMin.x + ScatterCreatureX(c, age) * xs,
                                   f.ground - std::max(0.0f, ScatterCreatureHeight(c, age)) * hs),
                            std::min(3.5f, 1.2f * std::pow(std::max(c.size, 0.0f), 0.33f)) + 0.6f});
        }
    }
    for (size_t i = 0; i < dots.size(); i++) {
        const Dot& d = dots[i];
        if (d.r < 1.8f || d.c.y > f.ground - 8.0f || d.c.y < f.stageMin.y + 30.0f)
            continue;
        bool clear = true;
        for (size_t j = 0; j < dots.size() && clear; j++)
            if (j != i && std::hypot(dots[j].c.x - d.c.x, dots[j].c.y - d.c.y) < d.r + dots[j].r + 3.0f)
                clear = false;
        for (const ScatterPreviewFlash& fl : p.flashes)
            if (std::hypot(f.stageMin.x + fl.x * xs - d.c.x, f.ground - fl.height * hs - d.c.y) < 20.0f + d.r)
                clear = false;
        if (!clear)
            continue;
        const ImVec2 c(std::floor(d.c.x), std::floor(d.c.y));
        Mark("stage_dot", c, ImVec2(c.x + 1.0f, c.y + 1.0f));
        break;
    }
}

} // namespace



namespace {

// The Material face alone in a window: six hits (two with notes, weights
// across the range), the third current, its file zoomed in the strip with a
// marked range; or the empty list with no event selected.
void DrawMaterialShot(bool empty)
{
    static bool s_built = false;
    if (!s_built) {
        eng.events.clear();
        const int spot = eng.AddEvent(2.0f, ShapeType::Spot, 0.5f);
        if (!empty)
            ui.SelectOnly(spot);
        else
            ui.SelectOnly(-1);
        ui.findOpen = true;
        s_built = true;
    }
    std::vector<FindHit> hits;
    if (!empty) {
        const char* names[6] = {"Door Slam Heavy Wood", "Door Creak Long Old Barn Hinge With A Very Long Name",
                                "Glass Smash", "Metal Hit Deep", "Rain On Tin Roof", "Wind Gust"};
        const float weights[6] = {0.05f, 0.3f, 0.5f, 0.7f, 0.9f, -1.0f};
        for (int i = 0; i < 6; i++) {
            FindHit h;
            h.path = "/shots/material" + std::to_string(i) + ".wav";
            h.name = names[i];
            h.duration = 1.5f + 2.5f * (float)i;
            h.weight = weights[i];
            if (i == 1 || i == 4)
                h.reason = i == 1 ? "too long" : "off bus";
            hits.push_back(h);
        }
        g_findSel = 2;
        if (g_wave.path != hits[2].path) {
            g_wave = MaterialWave();
            g_wave.path = hits[2].path;
            g_wave.duration = hits[2].duration;
            for (int k = 0; k < kWavePeaks; k++)
                g_wave.peaks.push_back(0.15f + 0.8f * std::fabs(std::sin(0.011f * (float)k)) * std::exp(-0.0004f * (float)k));
            g_wave.ready = true;
            g_wave.viewStart = 1.0f;
            g_wave.viewEnd = 5.0f;
            g_wave.markIn = 2.0f;
            g_wave.markOut = 3.5f;
        }
    }
    g_findQuery[0] = '\0';
    g_findSearchPending = false;
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin(empty ? "##material_empty_shot" : "##material_shot", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    // The face searches on its first frame; the shot's hits stand in for the library's.
    g_findHits = hits;
    const float w = std::min(520.0f, io.DisplaySize.x), h = std::min(420.0f, io.DisplaySize.y);
    DrawMaterialPanel(ImGui::GetWindowDrawList(), w, h);
    g_findHits = hits;
    ImGui::End();
    const ImVec4 r = g_materialFrame.currentRow;
    if (r.z > r.x) {
        // Between the short name and the duration: the current row's fill.
        const float mid = std::floor(0.5f * (r.y + r.w)), x = std::floor(0.5f * (r.x + r.z));
        Mark("current_row", ImVec2(x, mid), ImVec2(x + 1.0f, mid + 1.0f));
        Mark("current_chip", ImVec2(r.x, r.y), ImVec2(r.x + 30.0f, r.w));
    }
    const ImVec4 plain = g_materialFrame.plainName, noted = g_materialFrame.notedName;
    if (plain.z > plain.x && noted.z > noted.x) {
        Mark("plain_name", ImVec2(plain.x, plain.y), ImVec2(plain.z, plain.w));
        Mark("noted_name", ImVec2(noted.x, noted.y), ImVec2(noted.z, noted.w));
    }
    // The marked range over the well: one pixel inside the range and one of the
    // bare well on the same row, both on columns whose waveform stays clear of it.
    const ImVec4 st = g_materialFrame.strip;
    const float span = g_wave.viewEnd - g_wave.viewStart, sw = st.z - st.x, sh = st.w - st.y;
    if (!empty && g_wave.ready && span > 0.0f && sw > 40.0f) {
        const float y = std::floor(st.w) - 3.0f, mid = 0.5f * (st.y + st.w);
        const float xa = st.x + (g_wave.markIn - g_wave.viewStart) / span * sw;
        const float xb = st.x + (g_wave.markOut - g_wave.viewStart) / span * sw;
        auto clearColumn = [&](float from, float to) {
            for (float x = std::ceil(from); x < to; x += 1.0f) {
                const float c = x - st.x;
                const float t0 = g_wave.viewStart + c / sw * span, t1 = g_wave.viewStart + (c + 1.0f) / sw * span;
                const float h = std::max(0.5f, MaterialStripColumnPeak(g_wave, t0, t1) * (sh - 4.0f) * 0.5f);
                if (mid + h + 2.0f < y)
                    return x;
            }
            return -1.0f;
        };
        const float inside = clearColumn(xa + 3.0f, xb - 3.0f), outside = clearColumn(st.x + 4.0f, xa - 4.0f);
        if (inside >= 0.0f && outside >= 0.0f) {
            Mark("range_fill", ImVec2(inside, y), ImVec2(inside + 1.0f, y + 1.0f));
            Mark("range_well", ImVec2(outside, y), ImVec2(outside + 1.0f, y + 1.0f));
        }
    }
}



// The event menu over the event list: three events selected (a locked Spot
// and a Bloom and a Contour with alloy on) and the variations sub-menu open
// (a script puts the pointer on its row, marked "variations_row", from a first
// run; the menu stays at the same place); or, from a fill layer on the timeline, the
// menu with "Try another section". Probes: "lock_glyph" (the glyph left of
// "Lock"), "delete_text" (the "Delete" label), "variations_row".
void BuildEventMenuSession(bool fill)
{
    BuildEventListSession();
    eng.built = true;
    if (fill) {
        eng.events[3].shape = ShapeType::Fill;
        ResultBlock b;
        b.eventIdx = 3;
        b.startTime = 12.0f;
        b.duration = 3.0f;
        b.procMode = ProcMode::Fill;
        b.fillChunks = {{0, 1000, 0}, {48000, 1000, 100}, {96000, 1000, 100}};
        eng.results.clear();
        eng.results.push_back(b);
        eng.resultsGen++;
        ui.menuFillBlock = 0;
        ui.menuFillChunk = 1;
        ui.selectedEvents = {3};
        ui.selectionAnchor = 3;
        return;
    }
    eng.events[0].shape = ShapeType::Spot;
    eng.events[0].locked = true;
    eng.events[1].shape = ShapeType::Bloom;
    eng.events[1].alloy = true;
    eng.events[2].shape = ShapeType::Contour;
    eng.events[2].alloy = true;
    eng.events[2].locked = true;
    eng.events[0].alloy = true;
    ui.selectedEvents = {0, 1, 2};
    ui.selectionAnchor = 0;
}

void DrawEventMenuShot(bool fill)
{
    static int s_frame = 0;
    if (s_frame == 0)
        BuildEventMenuSession(fill);
    DrawEventsTabFullWindow("##event_menu_under");
    const char* id = fill ? "##wfEventCtx" : "##eventCtx";
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(10, 10));
    ImGui::Begin("##event_menu_host", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground);
    if (s_frame++ == 0)
        ImGui::OpenPopup(id);
    ImGui::SetNextWindowPos(ImVec2(420.0f, 120.0f), ImGuiCond_Appearing);
    EventContextMenu(id);
    ImGui::End();

    const EventMenu::DrawnFrame& f = EventMenu::g_eventMenuFrame;
    if (!f.drawn)
        return;
    auto mark = [&](const char* name, EventMenu::Item item, float x0, float x1) {
        const float* r = f.rects[(size_t)item];
        if (r[2] > r[0])
            Mark(name, ImVec2(r[0] + x0, r[1]), ImVec2(r[0] + x1, r[3]));
    };
    const float fs = ImGui::GetFontSize();
    mark("lock_glyph", EventMenu::Item::Lock, 0.0f, fs);
    mark("delete_text", EventMenu::Item::Delete, 0.0f, 4.0f * fs);
    mark("variations_row", EventMenu::Item::ExportVariations, 0.0f, fs);
    mark("try_row", EventMenu::Item::TryAnotherSection, 0.0f, fs);
}

} // namespace

void AddInspectorScenarios(std::map<std::string, std::function<void()>>& table)
{
    table["event-menu-list"] = [] { DrawEventMenuShot(false); };
    table["event-menu-fill"] = [] { DrawEventMenuShot(true); };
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
    table["event-list-expanded"] = [] { DrawLayerRowsShot(); };
    table["inspector-pins"] = [] { DrawPinsShot(); };
    table["inspector-bed"] = [] { DrawBedShot(); };
    table["inspector-pan"] = [] { DrawPanShot(); };
    table["pan-pad"] = [] { DrawPanPadShot(); };
    table["clip-source-forward"] = [] { DrawClipSourceShot(false); };
    table["clip-source-reverse"] = [] { DrawClipSourceShot(true); };
    table["eq-view"] = [] { DrawEQViewShot(false); };
    table["eq-bypassed"] = [] { DrawEQViewShot(true); };
    table["inspector-tools-tall"] = [] { DrawToolsShot(true); };
    table["inspector-tools-short"] = [] { DrawToolsShot(false); };
    table["inspector-batch"] = [] { DrawBatchShot(); };
    table["inspector-recipes"] = [] { DrawRecipesShot(); };
    table["inspector-keywords-list"] = [] { DrawKeywordsListShot(); };
    table["inspector-library-filter"] = [] { DrawLibraryFilterShot(); };
    table["scatter-fall"] = [] { DrawScatterShot(false, false); };
    table["scatter-swarm"] = [] { DrawScatterShot(true, false); };
    table["scatter-fall-pad"] = [] { DrawScatterShot(false, true); };
    table["scatter-swarm-pad"] = [] { DrawScatterShot(true, true); };
    table["material-hits"] = [] { DrawMaterialShot(false); };
    table["material-empty"] = [] { DrawMaterialShot(true); };
}
