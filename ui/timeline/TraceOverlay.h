#pragma once
// The picture trace over the timeline's track well, shown while the Trace tab
// is current: live energy and motion curves while the picture is read, then
// the composite level as columns with a draggable threshold and a count, and
// the picture events and imported markers as markers the user switches on or
// off, selects, steps through with the arrow keys, labels with a recipe and
// marks for import. UI thread only.
//
// The trace lives in `ui`: the rows, picture events and composite maximum in
// `optical`, the threshold in `opticalDetail`, the direction in
// `traceKeepAbove`, which markers show in `traceSource`. A picture event's
// level is its `confidence`, its lead-in `suggestedSyncOffset`, its length
// `suggestedDuration`, its recipe `presetName` and its on flag `accepted`.
// The current marker is `traceFocusKind`/`traceFocusIndex`, the selections
// `traceSelCandidates` (picture events) and `traceSelMarkers`, the menu's
// targets `tracePlaceCandidates`/`tracePlaceMarkers`, and the import request
// `tracePlaceRequest`.
#include "model/PictureTrace.h"
#include "ui/timeline/TimelineView.h"

#include <imgui.h>

#include <cstdint>
#include <vector>

struct TimelineFrame;

// Analysis row columns the overlay reads.
enum TraceRowColumn : int32_t {
    kTraceRowTime = 0,
    kTraceRowBrightnessChange = 2,
    kTraceRowMotion = 3,
    kTraceRowComposite = 16,
    kTraceRowAdaptive = 17,
};

// [SECTION] live curves

// Half-width in rows of the live curves' moving average: a quarter second,
// or 2 rows when that is below 3.
int TraceLiveHalfWindow(float fps);
// The live energy (|brightness change| + 2 x motion) and motion curves over
// the first n rows, every 2 px of the track column, as points in the area
// y0..y0 + H. Nothing before the fifth row.
struct TraceLiveCurves {
    std::vector<ImVec2> energy, motion;
};
void BuildTraceLiveCurves(const std::vector<FrameAnalysis>& rows, int n, float fps, const TimelineView& v,
                          float pictureOffset, float y0, float H, TraceLiveCurves& out);

// [SECTION] composite and threshold

// 1 / maximum, or 1 when the maximum is 0.001 or less.
float TraceCompositeScale(float maxComposite);
// The drawn height 0..1 of composite c under scale k (0.72 power).
float TraceCompositeLevel(float c, float k);
// The composite (or another column) at trace time s, linear between rows.
float TraceRowValueAt(const std::vector<FrameAnalysis>& rows, float fps, float s, int column);
// Threshold for a pointer y: 1 at the area's top, 0 at its bottom.
float TraceThresholdAtY(float py, float y0, float H);
// A level passes the threshold (0.0001 slack) in the chosen direction.
bool TracePassesThreshold(float level, float threshold, bool above);
// The counted picture events: on, not Fill, passing the threshold.
int TraceCountEvents(const std::vector<VideoDetectedEvent>& events, float threshold, bool above);
// The picture events passing the threshold (any type), in index order.
void TraceListedEvents(const std::vector<VideoDetectedEvent>& events, float threshold, bool above,
                       std::vector<int32_t>& out);

// [SECTION] recipe labels

// Rows for labels sorted by x (left edge x, text width w): a label goes into
// the first of rowCount rows whose last label ended at least 6 px before it;
// -1 when none has room.
struct TraceLabelSlot {
    float x = 0.0f, w = 0.0f;
};
void PlaceTraceLabels(const std::vector<TraceLabelSlot>& labels, int rowCount, std::vector<int32_t>& rowOf);
// Rows that fit: at most 4 of rowHeight in H - 20.
int TraceLabelRowCount(float H, float rowHeight);

// [SECTION] selection, keys and menu (all on `ui`)

bool IsTraceEventSelected(int32_t index);
// Makes the picture event at position p of list (clamped) current; moves the
// playhead there while stopped.
void FocusTraceEvent(const std::vector<int32_t>& list, int p);
// The arrow keys over the listed picture events.
void TraceStepRight(bool shift);
void TraceStepLeft(bool shift);
// The marker menu's items over its targets (stale indices skipped).
bool TraceMenuImportEnabled();
void TraceMenuSetOn(bool on);
void TraceMenuSetRecipe(const char* name); // null or "" clears
void TraceMenuRequestImport();

// [SECTION] the overlay

// Draws and runs the overlay over the well's rows area, while the Trace tab
// is current. Called by DrawTimeline after the track area.
void DrawTraceOverlay(ImDrawList* dl, const TimelineFrame& f);
