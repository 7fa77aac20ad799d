/*
 * Shades the tracks outside the work area, draws the scene boundary columns over the lanes, and
 * lets a press near an edge of the active scene start dragging it. SceneBoundaryTimes turns the
 * scene list into two parallel arrays, times and scene indices, which DrawTrackOverlays refills on
 * each call that gets as far as the lines and hands to DrawSceneBoundary one by one.
 * GrabSceneEdgeOnLanes moves no edge itself: it arms the undo step and records scene, side and
 * partner in g_scenesLane.
 */
#include "ui/timeline/TrackOverlays.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "ui/events/DragUndo.h"
#include "ui/timeline/EventOrder.h"
#include "ui/timeline/ScenesLane.h"
#include "ui/timeline/Timeline.h"
#include "ui/widgets/Palette.h"

#include <algorithm>
#include <cmath>

void SceneBoundaryTimes(const std::vector<Scene>& scenes, float fps, std::vector<float>& times,
                        std::vector<int>& sceneOf)
{
    times.clear();
    sceneOf.clear();
    // Half a frame: at 25 fps e is 0.02 s, so an out edge at 4.00 s is dropped when another scene
    // starts at 4.01 s, and kept when the nearest start is at 4.04 s.
    const float e = fps > 0.0f ? 0.5f / fps : 0.02f;
    for (size_t i = 0; i < scenes.size(); i++) {
        times.push_back(scenes[i].inTime);
        sceneOf.push_back((int)i);
        const float out = scenes[i].outTime;
        bool joined = false;
        for (size_t j = 0; j < scenes.size() && !joined; j++)
            joined = j != i && std::fabs(scenes[j].inTime - out) < e;
        if (!joined) {
            times.push_back(out);
            sceneOf.push_back((int)i);
        }
    }
}

void DrawSceneBoundary(ImDrawList* dl, const TimelineFrame& f, float t, ImU32 colour, float top, float bottom)
{
    if ((colour >> 24) == 0)
        return;
    const float x = std::floor(TimeToX(f.view, t));
    // Written as a negated range test so that a NaN position is rejected too.
    if (!(x >= f.view.trackLeft && x <= f.view.trackLeft + f.view.trackWidth))
        return;
    dl->AddRectFilled(ImVec2(x, top), ImVec2(x + 1.0f, bottom), colour);
}

void DrawTrackOverlays(ImDrawList* dl, const TimelineFrame& f)
{
    const float left = f.view.trackLeft, right = f.view.trackLeft + f.view.trackWidth;
    if (ui.workAreaIn >= 0.0f && ui.workAreaOut >= 0.0f && ui.workAreaIn < ui.workAreaOut) {
        auto clampX = [&](float t) {
            const float x = TimeToX(f.view, t);
            // std::clamp hands a NaN straight through, so it is turned into the left edge before
            // the comparisons below.
            return std::isnan(x) ? left : std::clamp(x, left, right);
        };
        const float xi = clampX(ui.workAreaIn), xo = clampX(ui.workAreaOut);
        const float top = f.panelPos.y + f.sceneLaneHeight + 26.0f, bottom = f.bottomBarTop;
        const ImU32 shade = Col::WithAlpha(Col::TimelineBg, 128);
        if (xi > left)
            dl->AddRectFilled(ImVec2(left, top), ImVec2(xi, bottom), shade);
        if (xo < right)
            dl->AddRectFilled(ImVec2(xo, top), ImVec2(right, bottom), shade);
    }
    if (!(f.view.trackWidth > 0.0f) || eng.scenes.empty())
        return;
    static std::vector<float> s_lineTimes;
    static std::vector<int> s_lineScenes;
    SceneBoundaryTimes(eng.scenes, eng.fps, s_lineTimes, s_lineScenes);
    for (size_t k = 0; k < s_lineTimes.size(); k++)
        DrawSceneBoundary(dl, f, s_lineTimes[k], SceneColor(s_lineScenes[k]), f.sceneLaneTop, f.bottomBarTop);
}

bool GrabSceneEdgeOnLanes(const TimelineFrame& f)
{
    ScenesLaneState& st = g_scenesLane;
    const int s = ui.activeScene;
    if (st.draggingSceneEdge >= 0 || f.traceBlocking || s < 0 || s >= (int)eng.scenes.size())
        return false;
    const ImVec2 m = ImGui::GetIO().MousePos;
    // The bottom bar's top is set later in the frame: measured here.
    const float bottom = f.panelPos.y + f.panelHeight - f.bottomBarHeight;
    if (!(m.y >= f.sceneLaneTop && m.y <= bottom) || !ImGui::IsWindowHovered())
        return false;
    const float dIn = std::fabs(m.x - TimeToX(f.view, eng.scenes[(size_t)s].inTime));
    const float dOut = std::fabs(m.x - TimeToX(f.view, eng.scenes[(size_t)s].outTime));
    if (dIn >= 6.0f && dOut >= 6.0f)
        return false;
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    if (!ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsAnyItemActive())
        return false;
    if (BlockingWorkRuns())
        return true; // nothing happens, and the lane under it stays still too
    // The in edge wins whenever it is within reach, even if the out edge is nearer: at distances 4
    // and 2 the in edge is dragged.
    const bool out = !(dIn < 6.0f);
    DragUndoArm();
    st.draggingSceneEdge = s;
    st.draggingSceneOut = out;
    st.draggingScenePartner = SceneJoinPartner(s, out);
    return true;
}
