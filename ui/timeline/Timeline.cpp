// [SECTION] frame set-up
// [SECTION] lane stack
// [SECTION] frame exit
#include "ui/timeline/Timeline.h"

#include "audio/cache/AudioMixerState.h"
#include "model/Engine.h"
#include "model/MainWindowHooks.h"
#include "model/UIState.h"
#include "ui/events/CurveEditor.h"
#include "ui/events/DrawMode.h"
#include "ui/events/TimelineOrder.h"
#include "ui/timeline/BottomBar.h"
#include "ui/timeline/PlayheadZone.h"
#include "ui/timeline/Ruler.h"
#include "ui/timeline/ScenesLane.h"
#include "ui/timeline/TrackArea.h"
#include "ui/timeline/TraceOverlay.h"
#include "ui/timeline/TrackGestures.h"
#include "ui/timeline/TrackOverlays.h"
#include "ui/timeline/WeightIntensityLanes.h"
#include "ui/widgets/CapMaterial.h"
#include "ui/widgets/Fonts.h"
#include "ui/widgets/Palette.h"
#include "ui/widgets/UILayout.h"

#include <algorithm>
#include <cmath>
#include <mutex>

TimelineFrame g_timelineFrame;

namespace {

std::vector<int> s_laneRowIndex; // the packed-row table of an expanded lane
// The last packing, kept while no start or span changed.
std::vector<int> s_laneRowKept;
int s_laneRowsKept = 1;
int64_t s_laneRowSpansGen = -1; // the spans the kept packing was made from

float TextWidth(ImFont* font, float size, const char* text)
{
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text).x;
}

// Undo, redo and a build starting drop every gesture holding event indices
// or curves.
void ResetTimelineGestures()
{
    ResetEventsLaneDrag();
    ResetScenesLaneDrag();
    ResetCurveLaneStroke();
    ResetCurveEditorStroke();
    ResetTrackGestures();
}

} // namespace

float CurveLaneHeight(int32_t sizeStep)
{
    static const float kHeights[3] = {24.0f, 64.0f, 120.0f};
    return kHeights[std::clamp(sizeStep, 0, 2)];
}

int32_t ResultLimit(bool casting, bool caching, int32_t published, int32_t ready, int32_t results)
{
    const int32_t n = casting ? published : caching ? ready : results;
    return std::clamp(n, 0, std::max(results, 0));
}

void DrawTimeline(ImDrawList* /*drawList*/, const UILayout& l)
{
    static bool s_hookInstalled = false;
    if (!s_hookInstalled) {
        GetMainWindowHooks().resetTimelineDrag = ResetTimelineGestures;
        s_hookInstalled = true;
    }
    TimelineFrame& f = g_timelineFrame;
    f = TimelineFrame();

    // [SECTION] frame set-up
    const bool savedCap = g_capMaterial;
    const ImU32 savedSurface = g_capSurface;
    g_frameHook = CapMaterialFrame;
    g_capMaterial = true;
    g_capSurface = 0;

    // One try of the session lock: a build or a repack holding it costs this
    // frame its result blocks, never a wait.
    std::unique_lock<std::recursive_mutex> lock(eng.resultsMutex, std::try_to_lock);
    f.locked = lock.owns_lock();
    if (f.locked)
        f.drawnResultCount = ResultLimit(ui.buildCastingShown, ui.buildCachingShown, eng.resultCount.load(),
                                         mixer.buildProgress.load(), (int32_t)eng.results.size());
    const bool busy = ui.busyRunning.load(std::memory_order_relaxed);
    f.workUnblocked = busy ? (ui.buildCachingShown && !ui.buildCastingShown && !ui.exportRunning) : !ui.exportRunning;

    f.panelWidth = l.width;
    f.panelHeight = std::max(l.timelineH, 1.0f);
    ImGui::SetCursorScreenPos(ImVec2(0.0f, l.titleH + l.topH + l.transportH + l.gap));
    ImGui::BeginChild("##timeline", ImVec2(f.panelWidth, f.panelHeight), false, ImGuiWindowFlags_NoScrollbar);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    f.panelPos = ImGui::GetCursorScreenPos();

    ImFont* font = ImGui::GetFont();
    const float fontSize = ImGui::GetFontSize();
    ImFont* lf = ui.smallFont ? ui.smallFont : font;
    const float lfSize = (ui.smallFont ? ui.smallFont->FontSize : fontSize) * 0.9f;
    f.labelX = f.panelPos.x + 8.0f;
    f.labelWidth = TimelineLabelWidth(TextWidth(lf, lfSize, "Whooshes"), TextWidth(lf, lfSize, "Scenes"),
                                      TextWidth(font, fontSize, Utf8(0xE131).c_str()));
    const float trackLeft = f.labelX + f.labelWidth;
    const float trackWidth = std::max(l.width - 16.0f - f.labelWidth, 1.0f);
    f.view = CurrentTimelineView(trackLeft, trackWidth);
    f.rulerTop = f.panelPos.y + 4.0f;
    f.sceneLaneTop = f.panelPos.y + 25.0f;
    f.sceneLaneHeight = std::max(20.0f, fontSize + 4.0f);
    f.headerHeight = f.sceneLaneHeight + 27.0f;
    const float frameH = 2.0f * ImGui::GetStyle().FramePadding.y + fontSize;
    f.bottomBarHeight = std::max(18.0f, 4.0f + std::round(0.7f * frameH));

    if (ui.activeScene >= (int)eng.scenes.size())
        ui.activeScene = -1;
    // Draw mode ends as soon as the selection no longer allows it.
    if (ui.drawMode && !DrawModeAllowed())
        EndDrawMode();
    f.traceBlocking = ui.activeTab == 1 && (ui.opticalValid || !ui.importedMarkerRows.empty());

    const ImVec2 pmin = f.panelPos, pmax(f.panelPos.x + f.panelWidth, f.panelPos.y + f.panelHeight);
    FillIfVisible(dl, pmin, pmax, Col::Bg);
    FillIfVisible(dl, ImVec2(trackLeft, pmin.y), ImVec2(trackLeft + trackWidth, pmax.y), Col::TimelineBg);

    // [SECTION] lane stack
    // The ruler (20 px from rulerTop) and the scenes lane are drawn by their
    // own stages; here only the separators that bound them.
    const float sepX0 = f.labelX + 0.5f, sepX1 = trackLeft + trackWidth + 0.5f;
    dl->AddLine(ImVec2(sepX0, f.panelPos.y + 24.5f), ImVec2(sepX1, f.panelPos.y + 24.5f), Col::Border);
    dl->AddLine(ImVec2(sepX0, f.panelPos.y + f.sceneLaneHeight + 26.5f),
                ImVec2(sepX1, f.panelPos.y + f.sceneLaneHeight + 26.5f), Col::Border);

    DrawRuler(dl, f);
    DrawScenesLane(dl, f);
    // A press on the chosen scene's edge belongs to the scene, not the lanes.
    const bool lanesTakePointer = !GrabSceneEdgeOnLanes(f) && g_scenesLane.draggingSceneEdge < 0;

    EventsLaneGeometry& g = f.lane;
    g.view = f.view;
    g.laneTop = f.panelPos.y + f.headerHeight;
    g.expanded = ui.eventsLaneExpanded && !eng.events.empty() && !f.traceBlocking;
    RefreshLaneEvents();
    g.eventsRefreshed = true;
    if (g.expanded) {
        const std::vector<SyncEvent>& events = eng.events.View();
        if (s_laneRowSpansGen != LaneSpansGeneration() || s_laneRowKept.size() != events.size()) {
            s_laneRowsKept = PackLaneRows(EventsByTime(), s_laneRowKept);
            s_laneRowSpansGen = LaneSpansGeneration();
        }
        s_laneRowIndex = s_laneRowKept;
        g.rows = std::max(s_laneRowsKept, 1);
        g.laneHeight = std::max(24.0f, f.panelHeight - f.bottomBarHeight - f.headerHeight - 2.0f);
        g.rowHeight = g.laneHeight / (float)g.rows;
        g.rowOf = &s_laneRowIndex;
    } else {
        g.rows = 1;
        g.laneHeight = 24.0f;
        g.rowHeight = 24.0f;
    }
    DrawEventsLane(dl, g, f.labelX, ui.smallFont);
    if (!f.traceBlocking && lanesTakePointer && EventsLaneInteract(g))
        f.drawnResultCount = std::min(f.drawnResultCount, (int32_t)eng.results.size());

    const float laneBottom = g.laneTop + g.laneHeight + 1.0f;
    f.bottomBarTop = f.panelPos.y + f.panelHeight - f.bottomBarHeight;
    if (g.expanded) {
        f.curveLanesTop = f.curveLanesBottom = f.trackAreaTop = f.trackAreaBottom = laneBottom;
    } else {
        // Weight and Intensity lanes, then the track area down to the bottom bar.
        f.curveLanesTop = laneBottom;
        f.curveLanesBottom = std::min(laneBottom + 2.0f * (CurveLaneHeight(ui.timelineLaneMode) + 1.0f), f.bottomBarTop);
        f.trackAreaTop = f.curveLanesBottom;
        f.trackAreaBottom = std::max(f.bottomBarTop, f.trackAreaTop);
        CurveLanesGeometry cg;
        cg.view = f.view;
        cg.labelX = f.labelX;
        cg.weightTop = f.curveLanesTop;
        cg.laneHeight = CurveLaneHeight(ui.timelineLaneMode);
        DrawCurveLanes(dl, cg, ui.smallFont);
        if (!f.traceBlocking && lanesTakePointer)
            CurveLanesInteract(cg);
        DrawTrackArea(dl, f);
        if (ui.activeTab == 1)
            DrawTraceOverlay(dl, f);
    }
    // Lanes that are not there this frame cannot finish a stroke.
    if ((g.expanded || f.traceBlocking) && (ui.weightStrokeActive || ui.intensityStrokeActive))
        ResetCurveLaneStroke();
    if (!g.expanded)
        DrawTrackBand(dl, f);
    if (ui.drawMode && !g.expanded)
        dl->AddRect(ImVec2(trackLeft - 1.0f, f.trackAreaTop - 1.0f),
                    ImVec2(trackLeft + trackWidth + 1.0f, f.trackAreaBottom + 1.0f), Col::WithAlpha(Col::Accent, 140),
                    3.0f, 0, 2.0f);
    DrawTrackOverlays(dl, f);

    // The playhead over everything, then the widgets that own the pointer
    // wherever no lane took it, then the bar.
    DrawPlayhead(dl, f);
    PlayheadZoneInteract(dl, f);
    DrawBottomBar(dl, f);

    // [SECTION] frame exit
    ImGui::SetCursorScreenPos(f.panelPos);
    ImGui::Dummy(ImVec2(f.panelWidth, f.panelHeight));
    s_laneRowIndex.clear();
    g.rowOf = nullptr;
    g.eventsRefreshed = false;
    ImGui::EndChild();
    if (lock.owns_lock())
        lock.unlock();
    g_capMaterial = savedCap;
    g_capSurface = savedSurface;
}
