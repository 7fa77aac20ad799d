#pragma once
// The timeline panel: drawn and edited once per frame by DrawTimeline, from
// the ruler and scenes at the top through the events lane, the curve lanes
// and the track area to the bottom bar. UI thread only.
#include "ui/timeline/EventsLane.h"
#include "ui/timeline/TimelineView.h"

#include <imgui.h>

#include <cstdint>
#include <vector>

struct UILayout;

// What the stages of one frame share; recomputed every frame, never stored
// between frames (the last frame's values stay readable for tests).
struct TimelineFrame {
    TimelineView view;
    ImVec2 panelPos;
    float panelWidth = 0.0f, panelHeight = 0.0f;
    float labelX = 0.0f, labelWidth = 56.0f;
    float rulerTop = 0.0f;
    float sceneLaneTop = 0.0f, sceneLaneHeight = 20.0f;
    float headerHeight = 47.0f;
    float bottomBarHeight = 18.0f;
    EventsLaneGeometry lane;
    // The rectangles later stages draw into (top, bottom), left empty here.
    float curveLanesTop = 0.0f, curveLanesBottom = 0.0f;
    float trackAreaTop = 0.0f, trackAreaBottom = 0.0f;
    float bottomBarTop = 0.0f;
    int32_t drawnResultCount = 0; // result blocks the frame may draw
    bool locked = false;          // the frame holds the session's results mutex
    bool workUnblocked = true;    // no export and no job but a build's block phase
    bool traceBlocking = false;   // the trace block covers the timeline
};

extern TimelineFrame g_timelineFrame;

// The whole panel at the layout's timeline band. The panel draws into its
// own child window "##timeline"; drawList is the frame's (unused so far).
void DrawTimeline(ImDrawList* drawList, const UILayout& layout);

// The curve lanes' height by size step 0..2 (24, 64, 120 px).
float CurveLaneHeight(int32_t sizeStep);
// The result limit of a frame: the published results while a build casts,
// the cached blocks while it renders, else every result; never more than
// the results there are.
int32_t ResultLimit(bool casting, bool caching, int32_t published, int32_t ready, int32_t results);
