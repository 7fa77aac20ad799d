#pragma once
// The Events tab: the inspector of the selected events on the left and the
// event list (or the Material face) on the right, drawn once per frame by
// DrawEventsTab while the tab is current. The view choice, the metrics and
// the lane geometry are plain functions so the rows and the tests share them.
// UI thread only.
#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <set>

struct UILayout;

enum class InspectorView : int32_t {
    Empty = 0,  // nothing selected, or one event with no usable anchor
    Single = 1, // exactly one selected and the anchor names an event
    Batch = 2,  // two or more selected
};

// Which view the inspector shows for a selection.
InspectorView ChooseInspectorView(const std::set<int32_t>& selection, int32_t anchor, size_t eventCount);

// Spacing of the single view, in pixels.
struct InspectorMetrics {
    float pad = 10.0f;          // max(10, 0.6 x layout unit)
    float contentWidth = 0.0f;  // inspector width - 2 x pad
    float gap = 6.0f;           // 0.6 x pad, between rows and buttons
    float bs = 0.0f;            // button size: the label font's frame height
};
InspectorMetrics InspectorMetricsFor(float layoutUnit, float inspectorWidth, float buttonSize);

// The two lanes of the single view, in the inspector's content coordinates.
struct InspectorLanes {
    float top = 0.0f;        // T
    float width = 0.0f;      // W
    float height = 0.0f;     // L
    float reserve = 0.0f;    // R, the scene crossfade row's room
    ImVec2 firstPos, firstSize;
    ImVec2 secondPos, secondSize;
};
// y1: the row below the shape row; y2: below the last row before the lanes.
// crossfadeRow: room for the scene crossfade row (a Fill or Bed following an
// existing scene). scatter: the second lane leaves room for the motion
// sliders (frameHeight high). A lane is never lower than 2 x bs + gap, or bs
// with the crossfade row; the inspector scrolls instead.
InspectorLanes InspectorLaneGeometry(const InspectorMetrics& m, float panelHeight, float y1, float y2,
                                     bool crossfadeRow, bool scatter, float frameHeight);

// What the last frame of the tab did, for tests and screenshot probes.
struct InspectorFrame {
    InspectorView view = InspectorView::Empty;
    bool drawn = false;
    InspectorMetrics metrics;
    InspectorLanes lanes;
    bool lanesDrawn = false;
    ImVec2 origin;           // the scroll child's screen position of content (0, 0)
    float laneAlpha = 1.0f;
    float syncMarkerX = 0.0f; // screen x of the sync marker; 0 when none
    float scrollMaxY = 0.0f; // how far the inspector scrolls (last frame's content)
    bool dropHighlight = false;
    int dropAlpha = 0;
    bool materialTarget = false; // "##matdrop" took a library drag this frame
};
extern InspectorFrame g_inspectorFrame;

// The whole tab at the current cursor: inspector (layout.panelHalfW wide),
// then the right panel (layout.panelRestW), both layout.topH high. drawList
// takes the inspector's background.
void DrawEventsTab(ImDrawList* drawList, const UILayout& layout);

// Forgets the inspector's gestures in progress (the sync-point drag, a
// scatter lane edit): undo, redo and a starting build call it.
void ResetInspectorDrags();
