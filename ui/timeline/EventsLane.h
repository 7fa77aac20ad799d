#pragma once
// The events lane: every event as a marker (span bar, sync line and head,
// label) in one strip or packed into rows, its header in the label column, and
// what the pointer does there. The gestures are a reducer (pointer, modifiers,
// the lane button's state and the view in; the lane's drag fields of `ui` and
// a few commands out) and one executor that applies the commands with the edit
// pattern: guard, undo at the first change, change, follow-up.
// UI thread; the session is read under the frame's try-lock.
#include "ui/timeline/TimelineView.h"
#include "ui/widgets/Fonts.h"

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

struct SyncEvent;
struct UIState;

// A rectangle in a colour the theme may leave fully transparent: nothing is
// added to the draw list then.
inline void FillIfVisible(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 c)
{
    if ((c >> 24) != 0)
        dl->AddRectFilled(a, b, c);
}

// First-fit rows by start order: an event joins the first row whose last end
// is at most its start + 0.0001 s. Fills rowOf (one per event) and returns the
// row count (0 without events).
int PackEventRows(const std::vector<SyncEvent>& events, const std::vector<int>& order, std::vector<int>& rowOf);

struct EventsLaneGeometry {
    TimelineView view;
    float laneTop = 0.0f;
    float laneHeight = 24.0f;
    bool expanded = false;
    int rows = 1;
    float rowHeight = 24.0f;
    const std::vector<int>* rowOf = nullptr; // per event, expanded only
    bool eventsRefreshed = false;            // RefreshLaneEvents already ran this frame
};

// The lane keeps a small copy of what it draws of every event, by event
// index. RefreshLaneEvents brings it up to date in one pass over the events
// when they may have changed; a drag frame then remakes only the labels of
// the events it touched. LaneSpansGeneration changes whenever a start or a
// span changed; PackLaneRows is PackEventRows over the copy.
void RefreshLaneEvents();
int64_t LaneSpansGeneration();
int PackLaneRows(const std::vector<int>& order, std::vector<int>& rowOf);

// What the reducer sees of one frame.
struct EventsLaneInput {
    float x = 0.0f, y = 0.0f;
    bool leftPressed = false;  // the lane button was pressed this frame (left)
    bool rightPressed = false; // a right press over the lane
    bool active = false;       // the lane button is held
    bool hovered = false;
    bool shift = false, ctrl = false, alt = false;
    bool busy = false;    // a blocking job runs
    bool exporting = false;
    bool playing = false;
};

enum class LaneCommandKind : int32_t {
    SelectOnlyWithGroup = 0, // event, flag: without its group
    SelectRange,             // event
    ToggleSelect,            // event
    SetAnchor,               // event
    StartResize,             // event: selection becomes it alone, Events tab
    ArmMove,                 // the executor may refuse (EditBlockedByWorker)
    ResizeTo,                // event, a: new end (snapped)
    MoveBy,                  // a: delta for every selected event
    Playhead,                // a: time
    BandSelect,              // a..b: time range, flag: Alt held
    ClearSelection,
    OpenMenu,                // event
    Refuse,                  // text: the status message
    EndDrag,                 // release: re-simulate a resized scatter, end the undo
};

struct LaneCommand {
    LaneCommandKind kind = LaneCommandKind::ClearSelection;
    int event = -1;
    float a = 0.0f, b = 0.0f;
    bool flag = false;
    std::string text;
};

struct EventsLaneOutput {
    std::vector<LaneCommand> commands;
    ImGuiMouseCursor cursor = -1; // -1: leave the cursor alone
};

// The reducer: updates the lane's drag fields of `state` (eventPressTime,
// eventResizeIndex, eventMoveArmed, eventMoveStarted, eventGrabOffset, the
// band) and says what to change.
void ReduceEventsLane(const EventsLaneInput& in, const EventsLaneGeometry& g, const std::vector<SyncEvent>& events,
                      UIState& state, EventsLaneOutput& out);
// The executor, on `eng`, `ui` and `mixer`. Returns true when it opened the menu.
bool ApplyEventsLane(const EventsLaneOutput& out);

// The gesture state of the lane outside `ui`: the scatter resized by the
// current end drag (-1 none).
extern int32_t g_scatterResizedEv;
// Forgets the lane's drag (the event indices it holds); undo, redo and a
// build starting call it through ResetTimelineDrag.
void ResetEventsLaneDrag();

// Draws the lane background, the markers and the band; then the header in the
// label column (its expand toggle "##evExpand"). labelX: the label column's left.
void DrawEventsLane(ImDrawList* dl, const EventsLaneGeometry& g, float labelX, ImFont* labelFont);
// The lane's button "##markerlane", the gestures and the context menu; true
// when a menu item may have removed events or layers.
bool EventsLaneInteract(const EventsLaneGeometry& g);
