// tw_ui_shots scenarios of the timeline: the fixture session drawn by
// DrawTimeline in the whole window, with probe rectangles.
#include "tools/ui_shots/UiShots.h"

#include "audio/cache/AudioMixerState.h"
#include "audio/cache/ClipWaveform.h"
#include "conform/ConformView.h"
#include "documents/EventPreset.h"
#include "export/DeliveryPreview.h"
#include "library/LibraryState.h"
#include "model/Engine.h"
#include "model/UIState.h"
#include "picture/VideoPlayer.h"
#include "tools/fixtures/SessionFixture.h"
#include "ui/events/CurveEditor.h"
#include "ui/events/DrawMode.h"
#include "ui/window/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/picture/TraceFileImport.h"
#include "ui/events/WeightCoverage.h"
#include "ui/timeline/BottomBar.h"
#include "ui/timeline/PlayheadZone.h"
#include "ui/timeline/SceneBackground.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TimelineToolbar.h"
#include "ui/timeline/TrackArea.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/WeightColors.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// The timeline alone in a window that fills the display, as the main window
// places it under its bands.
void DrawTimelineWindow(const UILayout& l)
{
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##timeline_shot", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    DrawTimeline(ImGui::GetWindowDrawList(), l);
    ImGui::End();
}

// The timeline under a 40-pixel title band, the rest of the display its own.
void DrawTimelineUnderTitle()
{
    const ImGuiIO& io = ImGui::GetIO();
    UILayout l;
    l.width = io.DisplaySize.x;
    l.height = io.DisplaySize.y;
    l.fontSize = ImGui::GetFontSize();
    l.titleH = 40.0f;
    l.topH = l.transportH = l.gap = 0.0f;
    l.timelineH = io.DisplaySize.y - 40.0f;
    DrawTimelineWindow(l);
}

// The timeline over the whole window, below an empty strip of 40 px.
void DrawFixtureTimeline(bool expanded)
{
    static bool s_built = false;
    if (!s_built) {
        Fixture::BuildTimelineSession();
        s_built = true;
    }
    ui.eventsLaneExpanded = expanded;
    g_eventsMayHaveChanged = true;
    DrawTimelineUnderTitle();

    const TimelineFrame& f = g_timelineFrame;
    const EventsLaneGeometry& g = f.lane;
    // Event 0 is selected: its sync head just under the lane's top.
    const float sx = TimeToX(f.view, Fixture::TimelineSessionEventTime(0));
    Mark("selected_head", ImVec2(sx - 1.0f, g.laneTop + 1.0f), ImVec2(sx + 1.0f, g.laneTop + 2.0f));
    // Nothing is drawn before the first event in any row.
    Mark("lane_free", ImVec2(TimeToX(f.view, 0.2f), g.laneTop + 14.0f), ImVec2(TimeToX(f.view, 0.6f), g.laneTop + 18.0f));
    // Collapsed, the label column is plain below the Weight and Intensity lanes.
    const float lanesBottom = f.curveLanesTop > 0.0f ? f.curveLanesTop + 2.0f * CurveLaneHeight(ui.timelineLaneMode) + 1.0f
                                                     : g.laneTop + g.laneHeight;
    const float y = expanded ? g.laneTop + 40.0f : lanesBottom + 10.0f;
    Mark("label_column", ImVec2(f.labelX + 2.0f, y), ImVec2(f.labelX + f.labelWidth - 4.0f, y + 8.0f));
    Mark("events_lane", ImVec2(f.view.trackLeft, g.laneTop),
         ImVec2(f.view.trackLeft + f.view.trackWidth, g.laneTop + g.laneHeight));
}

// 10,000 events over two hours, the whole session in view: more vertices
// than 16-bit indices reach, drawn through the back end's vertex offsets.
void DrawLargeTimeline()
{
    static bool s_built = false;
    if (!s_built) {
        Fixture::BuildLargeSession(10000, 7200.0f, 3);
        ui.viewStart = 0.0f;
        ui.viewSpan = 7200.0f;
        s_built = true;
    }
    ui.eventsLaneExpanded = true;
    g_eventsMayHaveChanged = true;
    const ImGuiIO& io = ImGui::GetIO();
    UILayout l;
    l.width = io.DisplaySize.x;
    l.height = io.DisplaySize.y;
    l.timelineH = io.DisplaySize.y;
    DrawTimelineWindow(l);
    const EventsLaneGeometry& g = g_timelineFrame.lane;
    Mark("events_lane", ImVec2(g.view.trackLeft, g.laneTop),
         ImVec2(g.view.trackLeft + g.view.trackWidth, g.laneTop + g.laneHeight));
}

// The ruler and the scenes lane: a work area, the picture's strip, conform
// spans, three scenes (the middle one selected and zoomed, with its arrows and
// menu glyph under the pointer), a name field over the last one and the
// background popup of the first with both recipe lists.
void DrawScenesTimeline()
{
    static bool s_built = false;
    if (!s_built) {
        eng.totalDuration = 120.0f;
        eng.fps = 25.0f;
        eng.scenes.clear();
        const struct {
            const char* name;
            float in, out;
        } scenes[] = {{"Harbour", 2.0f, 14.0f}, {"Chase", 24.0f, 40.0f}, {"Rooftop", 44.0f, 56.0f}};
        for (const auto& d : scenes) {
            Scene sc;
            CopyText(sc.name, d.name);
            sc.inTime = d.in;
            sc.outTime = d.out;
            eng.scenes.push_back(sc);
        }
        ui.viewStart = 0.0f;
        ui.viewSpan = 60.0f;
        ui.workAreaIn = 9.2f;
        ui.workAreaOut = 20.0f;
        ui.activeScene = 1;
        ui.sceneZoomSavedView[0] = 0.0f;
        ui.sceneZoomSavedView[1] = 60.0f;
        video.loaded = true;
        video.offset = 1.0f;
        video.duration = 17.0f;
        ui.videoPath = "/pictures/reel1.mov";
        g_conformView.valid = true;
        g_conformView.picturePath = ui.videoPath;
        g_conformView.spans = {{21.3f, 22.0f, false, "Shot moved"}, {30.0f, 30.01f, true, "Shot removed"}};
        g_conformView.marks = {{34.0f, "Cut added"}};
        const struct {
            const char* name;
            ShapeType shape;
        } recipes[] = {{"Rain on tin", ShapeType::Fill}, {"Harbour air", ShapeType::Bed}, {"Wind low", ShapeType::Fill}};
        for (const auto& r : recipes) {
            EventPreset p;
            CopyText(p.name, r.name);
            p.shape = r.shape;
            g_eventPresets.push_back(p);
        }
        ui.sceneBackgroundFor = 0;
        s_built = true;
    }
    // The name field waits for focus while the popup is open.
    ui.sceneRenameIndex = 2;
    CopyText(ui.sceneRenameText, "Rooftop chase");
    ui.sceneRenameFocus = true;

    // The pointer rests in the selected scene, at the place the last frame
    // put it (the lane reads the pointer while it draws).
    ImGuiIO& io = ImGui::GetIO();
    const TimelineFrame& f = g_timelineFrame;
    if (f.view.trackWidth > 1.0f)
        io.MousePos = ImVec2(TimeToX(f.view, 38.0f), f.sceneLaneTop + 0.5f * f.sceneLaneHeight);
    DrawTimelineUnderTitle();

    const float top = f.rulerTop;
    const float sel = TimeToX(f.view, 24.0f);
    Mark("scene_selected", ImVec2(sel + 5.0f, f.sceneLaneTop + 3.0f), ImVec2(sel + 7.0f, f.sceneLaneTop + 5.0f));
    const float amber = TimeToX(f.view, 21.65f);
    Mark("conform_amber", ImVec2(amber - 1.0f, top + 16.0f), ImVec2(amber + 1.0f, top + 17.0f));
    const float in = std::floor(TimeToX(f.view, ui.workAreaIn));
    Mark("in_flag", ImVec2(in + 1.0f, top + 14.0f), ImVec2(in + 2.0f, top + 15.0f));
    for (const SceneBackgroundRow& r : g_sceneBackgroundRows) {
        if (r.text == "FILL RECIPES")
            Mark("fill_recipes", r.min, r.max);
        else if (r.text == "BED RECIPES")
            Mark("bed_recipes", r.min, r.max);
    }
}

// A small library of "whoosh" files with weights over the bands, so the
// weight coverage has something to show.
void AddCoverageLibrary()
{
    SFXLibrary lib;
    lib.name = "shots";
    for (int k = 0; k < 400; k++) {
        AudioFileInfo f;
        f.name = "whoosh_" + std::to_string(k);
        f.path = "/shots/" + f.name + ".wav";
        f.keywords = "whoosh";
        const float u = (float)((k * 37) % 400) / 400.0f;
        f.weight = 0.1f + 0.8f * u * u;
        lib.files.push_back(f);
    }
    sfxLib.libraries.push_back(std::move(lib));
}

// One Fill event from 10 to 20 s in draw mode: the view framed on it, the
// lanes at their largest with the band guides, the coverage rail and the
// intensity curve; the toolbar with its latched draw button.
void DrawDrawModeTimeline()
{
    static bool s_built = false;
    if (!s_built) {
        eng.totalDuration = 60.0f;
        eng.fps = 25.0f;
        SyncEvent ev;
        ev.shape = ShapeType::Fill;
        ev.time = 10.0f;
        ev.duration = 10.0f;
        ev.intensityMode = IntensityMode::Drawn;
        std::snprintf(ev.keywords, sizeof(ev.keywords), "whoosh");
        for (int k = 0; k < kCurvePoints; k++) {
            const float t = (float)k / 255.0f;
            // Low enough that the top guide lies above the weight curve.
            ev.weight[(size_t)k] = 0.25f + 0.3f * t * (1.0f - t);
            ev.intensity[(size_t)k] = 0.2f + 0.7f * std::sin(t * 3.14159265f);
        }
        eng.events.push_back(ev);
        ui.selectedEvents = {0};
        ui.selectionAnchor = 0;
        ui.viewStart = 0.0f;
        ui.viewSpan = 40.0f;
        AddCoverageLibrary();
        ToggleDrawMode();
        s_built = true;
    }
    g_eventsMayHaveChanged = true;
    DrawTimelineUnderTitle();

    const TimelineFrame& f = g_timelineFrame;
    const float laneH = CurveLaneHeight(ui.timelineLaneMode);
    const float top = f.curveLanesTop;
    // The top guide (0.8) in the middle of the event, above its curve.
    const float gx = TimeToX(f.view, 15.0f);
    const float gy = std::floor(top + 0.2f * laneH);
    Mark("guide", ImVec2(gx - 1.0f, gy), ImVec2(gx + 1.0f, gy + 1.0f));
    Mark("weight_lane", ImVec2(f.view.trackLeft, top), ImVec2(f.view.trackLeft + f.view.trackWidth, top + laneH));
    Mark("rail", ImVec2(f.view.trackLeft + 3.0f, top), ImVec2(f.view.trackLeft + 19.0f, top + laneH));
    const float itop = top + laneH + 1.0f;
    Mark("intensity_lane", ImVec2(f.view.trackLeft, itop), ImVec2(f.view.trackLeft + f.view.trackWidth, itop + laneH));
    // The toolbar's buttons: draw (latched) and zoom in.
    const float frameH = 2.0f * ImGui::GetStyle().FramePadding.y + ImGui::GetFontSize();
    const float h = std::round(0.7f * frameH);
    const float x0 = f.view.trackLeft + f.view.trackWidth - TimelineToolbarWidth(h, false);
    const float y0 = f.bottomBarTop + 0.5f * (f.bottomBarHeight - h);
    const float zinX = f.view.trackLeft + f.view.trackWidth - 2.0f * h - 4.0f;
    Mark("draw_button", ImVec2(x0, y0), ImVec2(x0 + h, y0 + h));
    Mark("zin_button", ImVec2(zinX, y0), ImVec2(zinX + h, y0 + h));
}

// The inspector's curve editors: weight with coverage and guides, intensity,
// and a read-only (bypassed) weight at 0.45 opacity.
void DrawCurveEditors()
{
    static Curve s_weight, s_intensity;
    static float s_coverage[40];
    static bool s_built = false;
    if (!s_built) {
        for (int k = 0; k < kCurvePoints; k++) {
            const float t = (float)k / 255.0f;
            s_weight[(size_t)k] = 0.2f + 0.6f * t;
            s_intensity[(size_t)k] = 0.3f + 0.5f * std::sin(t * 6.2831853f) * 0.5f + 0.25f;
        }
        for (int i = 0; i < 40; i++)
            s_coverage[i] = (i >= 12 && i < 20) ? 0.0f : 0.3f + 0.015f * (float)i;
        s_built = true;
    }
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("##curve_editors", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 size(520.0f, 140.0f);
    const ImVec2 a(40.0f, 40.0f), b(40.0f, 220.0f), c(40.0f, 400.0f);
    float delta = 0.0f;
    EditableCurve("##cW", s_weight, g_weightMid, dl, false, true, a, size, 0.0f, 1.0f, 1.0f, &delta, s_coverage, 40,
                  false);
    EditableCurve("##cI", s_intensity, Col::Intensity, dl, false, false, b, size, 0.0f, 1.0f, 1.0f, nullptr, nullptr,
                  0, false);
    EditableCurve("##cW2", s_weight, g_weightMid, dl, true, true, c, size, 0.0f, 1.0f, 0.45f, &delta, nullptr, 0,
                  false);
    ImGui::End();
    // The 0.8 guide of the weight editor, right of the curve's crossing.
    const CurvePlot p = CurvePlotRect(a, size);
    const float gy = std::floor(p.min.y + 0.2f * (p.max.y - p.min.y));
    const float gx = p.min.x + 0.3f * (p.max.x - p.min.x);
    Mark("editor_guide", ImVec2(gx - 1.0f, gy), ImVec2(gx + 1.0f, gy + 1.0f));
    Mark("editor_weight", a, ImVec2(a.x + size.x, a.y + size.y));
    Mark("editor_intensity", b, ImVec2(b.x + size.x, b.y + size.y));
    const ImVec2 slot = CurveToggleSlot(a, size, 1.0f);
    Mark("editor_slot", slot, ImVec2(slot.x + 16.0f, slot.y + 16.0f));
}


// [SECTION] track area

// One event with one block in row `row` of its bus; the block's index.
int AddTrackBlock(ShapeType shape, float start, float dur, int row, int groupOverride)
{
    SyncEvent ev;
    ev.shape = shape;
    ev.time = start;
    ev.duration = dur;
    ev.groupOverride = groupOverride;
    eng.events.push_back(ev);
    ResultBlock b;
    b.eventIdx = (int)eng.events.size() - 1;
    b.startTime = start;
    b.duration = dur;
    b.groupTrack = row;
    b.group = eng.BusForEvent(ev);
    b.weight = 0.2f + 0.6f * (float)(row % 4) / 3.0f;
    b.fadeIn = 0.05f;
    b.fadeOut = 0.3f;
    eng.results.push_back(b);
    return (int)eng.results.size() - 1;
}

// A cache entry for block i: a rising and falling overview.
CachedAudio& AddTrackEntry(int i)
{
    CachedAudio c;
    c.resultIndex = i;
    c.uid = eng.results.View()[(size_t)i].uid;
    c.duration = eng.results.View()[(size_t)i].duration;
    for (int j = 0; j < CachedAudio::kOverviewBuckets; j++) {
        const float u = (float)j / CachedAudio::kOverviewBuckets;
        c.overviewPeak[(size_t)j] = 0.35f + 0.45f * std::fabs(std::sin(9.0f * u + (float)i));
        c.overviewRms[(size_t)j] = 0.5f * c.overviewPeak[(size_t)j];
    }
    mixer.blocks.push_back(std::move(c));
    mixer.blockFadeIn.push_back(0.05f);
    mixer.blockFadeOut.push_back(0.3f);
    mixer.blockCount = (int32_t)mixer.blocks.size();
    return mixer.blocks.back();
}

// Three buses (the middle one collapsed) over 30 s: a muted block, an empty
// one, a clip with fades, a fill with splices, the audition pulse, the heat
// strip behind, and more rows than the well holds, so the bar shows. Returns
// a block alone in time.
int BuildTracksSession()
{
    int probe = -1;
    {
        eng.totalDuration = 40.0f;
        eng.fps = 24.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 30.0f;
        ui.colorByWeight = false;
        ui.showSpectralHeatmap = true;
        ui.eventsLaneExpanded = false;
        ui.busShown[1] = false;
        eng.trackLayout.buses[0].tracks = 45;
        eng.trackLayout.buses[1].tracks = 2;
        eng.trackLayout.buses[2].tracks = 3;
        // A crowd in the first bus colours the strip.
        for (int r = 0; r < 26; r++)
            AddTrackEntry(AddTrackBlock(ShapeType::Spot, 1.0f + 0.35f * (float)r, 3.0f + 0.1f * (float)r, r, -1));
        probe = AddTrackBlock(ShapeType::Spot, 21.0f, 6.0f, 0, -1); // alone in time: no heat under it
        for (float& v : AddTrackEntry(probe).overviewPeak)
            v = 0.8f;
        const int muted = AddTrackBlock(ShapeType::Spot, 14.0f, 3.0f, 1, -1);
        eng.results[(size_t)muted].muted = true;
        AddTrackEntry(muted);
        const int empty = AddTrackBlock(ShapeType::Spot, 14.0f, 3.0f, 2, -1);
        eng.results[(size_t)empty].silent = true;
        AddTrackEntry(empty);
        // A clip with fades, its file's overview made up.
        const int clip = AddTrackBlock(ShapeType::Clip, 2.0f, 5.0f, 0, 2);
        SyncEvent& ce = eng.events[(size_t)eng.results.View()[(size_t)clip].eventIdx];
        std::snprintf(ce.pinnedFile, sizeof ce.pinnedFile, "/shots/clip.wav");
        eng.results[(size_t)clip].sourceDuration = 5.0f;
        eng.results[(size_t)clip].fadeIn = 0.8f;
        eng.results[(size_t)clip].fadeOut = 1.2f;
        ClipWaveform cw;
        cw.seconds = 5.0f;
        cw.sampleRate = 48000;
        for (int j = 0; j < 1000; j++)
            cw.peak.push_back(0.3f + 0.6f * std::fabs(std::sin(0.05f * (float)j)));
        cw.rms = cw.peak;
        g_clipWaveforms["/shots/clip.wav"] = cw;
        AddTrackEntry(clip);
        // A fill with six splices, selected.
        const int fill = AddTrackBlock(ShapeType::Fill, 9.0f, 10.0f, 1, 2);
        CachedAudio& fe = AddTrackEntry(fill);
        for (int k = 1; k <= 6; k++)
            fe.AddSplice((float)k / 7.0f, 0.01f);
        ui.selectedEvents = {eng.results.View()[(size_t)fill].eventIdx};
        ui.auditionLayer = AddTrackBlock(ShapeType::Spot, 3.0f, 4.0f, 2, 2);
        AddTrackEntry(ui.auditionLayer);
        Scene a, b;
        std::snprintf(a.name, sizeof a.name, "Scene 1");
        std::snprintf(b.name, sizeof b.name, "Scene 2");
        a.inTime = 0.5f, a.outTime = 12.0f;
        b.inTime = 12.0f, b.outTime = 28.0f;
        eng.scenes = {a, b};
        ui.workAreaIn = 4.0f;
        ui.workAreaOut = 27.0f;
        eng.built = true;
        mixer.cacheReady = true;
        mixer.cacheGen++;
    }
    return probe;
}

void DrawTracksTimeline()
{
    static bool s_built = false;
    static int s_probe = -1;
    if (!s_built) {
        s_probe = BuildTracksSession();
        s_built = true;
    }
    g_eventsMayHaveChanged = true;
    DrawTimelineUnderTitle();

    const TimelineFrame& f = g_timelineFrame;
    const TrackAreaFrame& a = g_trackArea;
    for (const TrackDrawnBlock& d : a.blocks)
        if (d.index == s_probe) {
            // Beside the centre line, inside the envelope.
            const float cx = std::floor(0.5f * (d.min.x + d.max.x)), cy = std::floor(0.5f * (d.min.y + d.max.y));
            Mark("wave", ImVec2(cx, cy - 3.0f), ImVec2(cx + 1.0f, cy - 2.0f));
            Mark("wave_block", d.min, d.max);
        }
    // Left of In, in the well below every row header and block of the view's start.
    const float xo = std::floor(TimeToX(f.view, 0.2f));
    const float yo = std::floor(a.innerMax.y - 6.0f);
    Mark("outside_inout", ImVec2(xo, yo), ImVec2(xo + 1.0f, yo + 1.0f));
    const float xs = std::floor(TimeToX(f.view, 28.0f));
    Mark("scene_line", ImVec2(xs, yo), ImVec2(xs + 1.0f, yo + 1.0f));
    Mark("well", a.innerMin, a.innerMax);
    if (a.barShown)
        Mark("scroll_bar", a.barMin, a.barMax);
}

// A session never built, in one of the hint's three states.
void DrawEmptyTimeline(int state)
{
    static bool s_built = false;
    if (!s_built) {
        eng.totalDuration = 60.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 30.0f;
        ui.eventsLaneExpanded = false;
        if (state > 0) {
            SyncEvent ev;
            ev.time = 4.0f;
            ev.duration = 1.0f;
            eng.events.push_back(ev);
        }
        if (state > 1)
            sfxLib.libraries.emplace_back();
        eng.built = false;
        s_built = true;
    }
    g_eventsMayHaveChanged = true;
    DrawTimelineUnderTitle();
    const TrackAreaFrame& a = g_trackArea;
    Mark("well", a.innerMin, a.innerMax);
    if (a.hint == 1)
        Mark("library_link", a.linkMin, a.linkMax);
}

// The playhead at a whole pixel near time t (probes read its column).
void PlaceShotPlayhead(float t)
{
    const TimelineView& v = g_timelineFrame.view;
    if (v.trackWidth > 1.0f)
        ui.playhead = XToTimeRaw(v, std::round(TimeToX(v, t)));
}

// Every stage at once: the tracks session with the playhead at 12 s, a
// library scan at 40 % in the bar's progress box and the Delivery button
// latched (the monitor on).
void DrawFullTimeline()
{
    static bool s_built = false;
    if (!s_built) {
        BuildTracksSession();
        sfxLib.scanning = true;
        sfxLib.scanProgress = 0.4f;
        std::snprintf(sfxLib.scanFolderLabel, sizeof sfxLib.scanFolderLabel, "Sounds");
        g_deliveryPreviewValid = true;
        g_deliveryPreviewPlan.layout.buses[0].slotCount = 2;
        ui.fitSessionTracks = 50;
        ui.fitDeliveryTracks = 8;
        ui.fitFolds = 3;
        ui.deliveryMonitorOn = true;
        s_built = true;
    }
    g_eventsMayHaveChanged = true;
    DrawTimelineUnderTitle();
    PlaceShotPlayhead(12.0f);

    const TimelineFrame& f = g_timelineFrame;
    const TrackAreaFrame& a = g_trackArea;
    const PlayheadZoneFrame& z = g_playheadZone;
    const BottomBarFrame& bb = g_bottomBar;
    if (z.playheadDrawn) {
        // The playhead's column in the ruler band and beside it.
        const float x = std::floor(z.x), y = std::floor(f.rulerTop + 2.0f);
        Mark("playhead", ImVec2(x, y), ImVec2(x + 1.0f, y + 1.0f));
        Mark("playhead_beside", ImVec2(x + 4.0f, y), ImVec2(x + 5.0f, y + 1.0f));
    }
    if (bb.progressShown && bb.progressFillRight > 0.0f) {
        const float y = std::floor(0.5f * (bb.progressMin.y + bb.progressMax.y));
        const float xf = std::floor(bb.progressFillRight - 3.0f), xe = std::floor(bb.progressMax.x - 4.0f);
        Mark("progress_fill", ImVec2(xf, y), ImVec2(xf + 1.0f, y + 1.0f));
        Mark("progress_empty", ImVec2(xe, y), ImVec2(xe + 1.0f, y + 1.0f));
    }
    Mark("scroll_track", bb.scrollMin, bb.scrollMax);
    if (bb.deliveryShown)
        Mark("delivery", bb.deliveryMin, bb.deliveryMax);
    Mark("well", a.innerMin, a.innerMax);
}

// Audio files dragged in from outside with Alt held: the pulsing mark in
// place of the playhead, labelled Bed.
void DrawDropMarkTimeline()
{
    static bool s_built = false;
    if (!s_built) {
        eng.totalDuration = 60.0f;
        eng.fps = 24.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 30.0f;
        ui.eventsLaneExpanded = false;
        eng.built = false;
        s_built = true;
    }
    ui.dropHovering = true;
    ui.dragHasAudio = true;
    // Alt held, as the window's key callbacks would report it.
    ImGui::GetIO().KeyAlt = true;
    ImGui::GetIO().KeyMods |= ImGuiKeyModFlags_Alt;
    DrawTimelineUnderTitle();
    PlaceShotPlayhead(12.0f);
    const PlayheadZoneFrame& z = g_playheadZone;
    if (!z.dropMark)
        return;
    // Half way down the well: the line over the bar and the glow, and the
    // plain well 10 px to its right.
    const float x = std::floor(z.x), y = std::floor(0.5f * (g_trackArea.innerMin.y + g_trackArea.innerMax.y));
    Mark("drop_line", ImVec2(x, y), ImVec2(x + 1.0f, y + 1.0f));
    Mark("drop_beside", ImVec2(x + 10.0f, y), ImVec2(x + 11.0f, y + 1.0f));
    if (z.dropMarkBed)
        Mark("drop_bed", ImVec2(x + 6.0f, z.top + 2.0f), ImVec2(x + 14.0f, z.top + 6.0f));
}

// Two events flagged by a conform: the first lost its picture (red head),
// the second runs across a changed edit (amber head).
void DrawConformTimeline()
{
    static bool s_built = false;
    if (!s_built) {
        eng.totalDuration = 60.0f;
        eng.fps = 24.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 30.0f;
        ui.eventsLaneExpanded = false;
        const struct {
            float time;
            int32_t flags;
        } flagged[] = {{10.0f, 0x080 | 0x001}, {20.0f, 0x001}};
        for (const auto& e : flagged) {
            SyncEvent ev;
            ev.time = e.time;
            ev.duration = 3.0f;
            ev.conformFlags = e.flags;
            eng.events.push_back(ev);
        }
        s_built = true;
    }
    g_eventsMayHaveChanged = true;
    DrawTimelineUnderTitle();
    const TimelineFrame& f = g_timelineFrame;
    const float top = f.lane.laneTop;
    const float xr = std::floor(TimeToX(f.view, 10.0f)), xa = std::floor(TimeToX(f.view, 20.0f));
    const float xp = std::floor(TimeToX(f.view, 5.0f));
    Mark("red_head", ImVec2(xr, top + 1.0f), ImVec2(xr + 1.0f, top + 2.0f));
    Mark("amber_head", ImVec2(xa, top + 1.0f), ImVec2(xa + 1.0f, top + 2.0f));
    Mark("lane_plain", ImVec2(xp, top + 1.0f), ImVec2(xp + 1.0f, top + 2.0f));
}

// The review of a conform built from a map: replaced shots merged into one
// amber span, new picture red, differing and uncertain picture amber, and the
// mark where old picture was taken out.
void DrawConformReviewTimeline()
{
    static bool s_built = false;
    if (!s_built) {
        using PictureConform::Region;
        eng.totalDuration = 60.0f;
        eng.fps = 25.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 30.0f;
        video.loaded = true;
        video.offset = 0.0f;
        video.duration = 60.0f;
        ui.videoPath = "/pictures/reel1_v2.mov";
        PictureConform::ConformMap map;
        map.fps = {25, 1};
        auto region = [&](int32_t type, int32_t s, int32_t e, bool ambiguous = false, bool suspect = false) {
            Region r;
            r.type = type;
            r.newStart = s;
            r.newEnd = e;
            r.ambiguous = ambiguous;
            r.suspect = suspect;
            map.regions.push_back(r);
        };
        region(Region::Matched, 0, 100);
        region(Region::ReplacedSameTiming, 100, 150);
        region(Region::ReplacedSameTiming, 150, 200);
        region(Region::Matched, 200, 250);
        region(Region::New, 250, 375);
        region(Region::Matched, 375, 425, true, true);
        region(Region::Matched, 425, 475, true, false);
        region(Region::ReplacedRetimed, 475, 525);
        region(Region::Matched, 525, 1500);
        map.changePoints = {{100, false, 0, 0}, {610, true, 600, 700}};
        ConformBuildView(map, 0.0, 0.0, ui.videoPath);
        ConformRefreshCounts();
        s_built = true;
    }
    DrawTimelineUnderTitle();
    const TimelineFrame& f = g_timelineFrame;
    const float top = f.rulerTop;
    auto probe = [&](const char* name, float t) {
        const float x = std::floor(TimeToX(f.view, t));
        Mark(name, ImVec2(x, top + 16.0f), ImVec2(x + 1.0f, top + 17.0f));
    };
    probe("review_replaced", 6.0f);
    probe("review_new", 12.8f);
    probe("review_retimed", 20.3f);
    probe("review_ground", 9.3f);
    probe("review_mark", 24.4f);
    probe("review_mark_ground", 25.7f);
}

// The Trace tab's result over the well: synthetic composite rows rising and
// falling, picture events and imported markers with recipe labels, and the
// threshold pill.
void DrawTraceResultTimeline()
{
    static bool s_built = false;
    if (!s_built) {
        eng.totalDuration = 60.0f;
        eng.fps = 24.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 60.0f;
        ui.eventsLaneExpanded = false;
        video.loaded = true;
        video.duration = 60.0f;
        video.offset = 0.0f;
        ui.optical.fps = 10.0f;
        for (int i = 0; i < 600; i++) {
            FrameAnalysis r;
            r.features[0] = (float)i / 10.0f;
            r.features[16] = 0.5f + 0.5f * std::sin((float)i * 0.05f);
            r.features[17] = 0.6f;
            ui.optical.frames.push_back(r);
        }
        ui.optical.maxCompositeEnergy = 1.0f;
        const struct {
            float time, level;
            int32_t type;
            const char* recipe;
        } events[] = {{8.0f, 0.8f, 0, "Door slam"}, {9.0f, 0.7f, 1, "Footsteps"}, {20.0f, 0.9f, 0, ""},
                      {33.0f, 0.6f, 2, "Room tone"}, {45.0f, 0.2f, 0, ""}};
        for (const auto& e : events) {
            VideoDetectedEvent d;
            d.time = e.time;
            d.confidence = e.level;
            d.type = e.type;
            d.suggestedDuration = 2.0f;
            std::snprintf(d.presetName, sizeof d.presetName, "%s", e.recipe);
            ui.optical.events.push_back(d);
        }
        ui.importedMarkerRows.assign(2, ParsedImportMarker());
        ui.importedMarkerRows[0].time = 14.0f;
        CopyText(ui.importedMarkerRows[0].recipe, "Glass");
        ui.importedMarkerRows[1].time = 50.0f;
        ui.importedMarkerRows[1].include = false;
        ui.opticalValid = true;
        ui.opticalDetail = 0.5f;
        ui.traceKeepAbove = true;
        ui.traceFocusKind = 0;
        ui.traceFocusIndex = 2;
        ui.activeTab = 1;
        s_built = true;
    }
    g_eventsMayHaveChanged = true;
    DrawTimelineUnderTitle();
    const TimelineFrame& f = g_timelineFrame;
    const TrackAreaFrame& a = g_trackArea;
    const float y0 = a.innerMin.y, H = a.innerMax.y - a.innerMin.y;
    const float yt = (1.0f - ui.opticalDetail) * H + y0;
    // The composite peaks near 31.4 s (sin = 1): a counted column just above
    // the threshold line, clear of markers.
    const float xc = std::floor(TimeToX(f.view, 31.0f));
    const float yc = std::floor(yt - 6.0f);
    Mark("counted_column", ImVec2(xc, yc), ImVec2(xc + 1.0f, yc + 1.0f));
    // The pill's body right of its count.
    const float right = f.view.trackLeft + f.view.trackWidth;
    Mark("pill", ImVec2(std::floor(right - 8.0f), std::floor(yt) - 5.0f),
         ImVec2(std::floor(right - 7.0f), std::floor(yt) - 4.0f));
    // Plain well above both, for the probes' ground.
    Mark("column_ground", ImVec2(xc, std::floor(y0 + 30.0f)), ImVec2(xc + 1.0f, std::floor(y0 + 31.0f)));
    Mark("pill_ground", ImVec2(std::floor(right - 8.0f), std::floor(y0 + 30.0f)),
         ImVec2(std::floor(right - 7.0f), std::floor(y0 + 31.0f)));
    Mark("well", a.innerMin, a.innerMax);
}

// The Trace tab while the worker reads the picture: live energy and motion
// curves over the first 30 s of 24 rows a second.
void DrawTraceLiveTimeline()
{
    static bool s_built = false;
    if (!s_built) {
        eng.totalDuration = 60.0f;
        eng.fps = 24.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 60.0f;
        ui.eventsLaneExpanded = false;
        video.loaded = true;
        video.duration = 60.0f;
        ui.optical.fps = 24.0f;
        for (int i = 0; i < 720; i++) {
            FrameAnalysis r;
            r.features[0] = (float)i / 24.0f;
            r.features[2] = 0.2f * std::fabs(std::sin((float)i * 0.013f));
            r.features[3] = 0.5f + 0.4f * std::sin((float)i * 0.031f);
            ui.optical.frames.push_back(r);
        }
        ui.traceFramesRead = 720;
        ui.traceRunning = true;
        ui.opticalValid = false;
        ui.activeTab = 1;
        s_built = true;
    }
    g_eventsMayHaveChanged = true;
    DrawTimelineUnderTitle();
    Mark("well", g_trackArea.innerMin, g_trackArea.innerMax);
}

// A real movie's trace over the well: the trace file named by TW_SHOT_TRACE
// (the picture trace's golden file of its 20 s test movie) dropped on the
// window and imported as a user would.
void DrawTraceMovieTimeline()
{
    static bool s_built = false;
    if (!s_built) {
        eng.totalDuration = 20.0f;
        eng.fps = 25.0f;
        ui.viewStart = 0.0f;
        ui.viewSpan = 20.0f;
        ui.eventsLaneExpanded = false;
        video.loaded = true;
        video.duration = 20.0f;
        video.offset = 0.0f;
        const char* path = std::getenv("TW_SHOT_TRACE");
        ui.droppedTracePath = path ? path : "";
        if (!TraceFileImport::FrameStep())
            std::fprintf(stderr, "timeline-trace-movie: no trace read from %s\n", path ? path : "(TW_SHOT_TRACE unset)");
        ui.traceStopped = true; // the imported trace stays; nothing is analysed
        ui.opticalDetail = 0.5f;
        s_built = true;
    }
    g_eventsMayHaveChanged = true;
    DrawTimelineUnderTitle();
    const TimelineFrame& f = g_timelineFrame;
    const TrackAreaFrame& a = g_trackArea;
    // The first flash's composite column near the well's top, which the
    // panning texture before it never reaches.
    const float yb = std::floor(a.innerMin.y + 60.0f);
    const float xf = std::floor(TimeToX(f.view, 3.0f)), xq = std::floor(TimeToX(f.view, 1.5f));
    Mark("flash_column", ImVec2(xf, yb), ImVec2(xf + 1.0f, yb + 1.0f));
    Mark("quiet_column", ImVec2(xq, yb), ImVec2(xq + 1.0f, yb + 1.0f));
    Mark("well", a.innerMin, a.innerMax);
}

} // namespace

void AddTimelineScenarios(std::map<std::string, std::function<void()>>& table)
{
    table["timeline-events"] = [] { DrawFixtureTimeline(false); };
    table["timeline-events-expanded"] = [] { DrawFixtureTimeline(true); };
    table["timeline-large"] = DrawLargeTimeline;
    table["timeline-scenes"] = DrawScenesTimeline;
    table["timeline-drawmode"] = DrawDrawModeTimeline;
    table["curve-editors"] = DrawCurveEditors;
    table["timeline-tracks"] = DrawTracksTimeline;
    table["timeline-empty-noevents"] = [] { DrawEmptyTimeline(0); };
    table["timeline-empty-nolibrary"] = [] { DrawEmptyTimeline(1); };
    table["timeline-empty-ready"] = [] { DrawEmptyTimeline(2); };
    table["timeline-full"] = DrawFullTimeline;
    table["timeline-dropmark"] = DrawDropMarkTimeline;
    table["timeline-conform"] = DrawConformTimeline;
    table["timeline-conform-review"] = DrawConformReviewTimeline;
    table["timeline-trace-result"] = DrawTraceResultTimeline;
    table["timeline-trace-live"] = DrawTraceLiveTimeline;
    table["timeline-trace-movie"] = DrawTraceMovieTimeline;
}
