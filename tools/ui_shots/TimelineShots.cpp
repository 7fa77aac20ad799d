// tw_ui_shots scenarios of the timeline: the fixture session drawn by
// DrawTimeline in the whole window, with probe rectangles.
#include "tools/ui_shots/UiShots.h"

#include "model/Engine.h"
#include "model/UIState.h"
#include "tools/fixtures/SessionFixture.h"
#include "ui/MainLayout.h"
#include "ui/MainWindow.h"
#include "ui/timeline/Timeline.h"

#include <imgui.h>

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
    const ImGuiIO& io = ImGui::GetIO();
    UILayout l;
    l.width = io.DisplaySize.x;
    l.height = io.DisplaySize.y;
    l.fontSize = ImGui::GetFontSize();
    l.titleH = 40.0f;
    l.topH = l.transportH = l.gap = 0.0f;
    l.timelineH = io.DisplaySize.y - 40.0f;
    DrawTimelineWindow(l);

    const TimelineFrame& f = g_timelineFrame;
    const EventsLaneGeometry& g = f.lane;
    // Event 0 is selected: its sync head just under the lane's top.
    const float sx = TimeToX(f.view, Fixture::TimelineSessionEventTime(0));
    Mark("selected_head", ImVec2(sx - 1.0f, g.laneTop + 1.0f), ImVec2(sx + 1.0f, g.laneTop + 2.0f));
    // Nothing is drawn before the first event in any row.
    Mark("lane_free", ImVec2(TimeToX(f.view, 0.2f), g.laneTop + 14.0f), ImVec2(TimeToX(f.view, 0.6f), g.laneTop + 18.0f));
    const float y = expanded ? g.laneTop + 40.0f : g.laneTop + g.laneHeight + 10.0f;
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

} // namespace

void AddTimelineScenarios(std::map<std::string, std::function<void()>>& table)
{
    table["timeline-events"] = [] { DrawFixtureTimeline(false); };
    table["timeline-events-expanded"] = [] { DrawFixtureTimeline(true); };
    table["timeline-large"] = DrawLargeTimeline;
}
