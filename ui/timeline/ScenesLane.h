#pragma once
// The scenes lane under the ruler: the session's scenes as coloured blocks to
// select, zoom to, step through, rename, resize by their edges, draw new with
// the "Draw scenes" toggle or make from the work area; it also names the
// scene an outside drag hovers. UI thread only.
#include "ui/timeline/TimelineView.h"

#include <imgui.h>

#include <cstdint>
#include <vector>

struct Scene;
struct TimelineFrame;

// The lane's gestures between frames; ResetScenesLaneDrag clears the drags.
struct ScenesLaneState {
    int32_t draggingSceneEdge = -1;    // scene whose edge is dragged
    bool draggingSceneOut = false;     // its out edge
    int32_t draggingScenePartner = -1; // the neighbour whose touching edge follows
    bool sceneDragCreating = false;    // a scene is being drawn
    float sceneDragAnchor = 0.0f, sceneDragLeftBound = 0.0f, sceneDragRightBound = 0.0f;
    float sceneHintAlpha = 0.0f;       // "Drag to create a scene", 0..1
    bool workAreaAffordance = false;   // this frame shows the work area's "+"
};
extern ScenesLaneState g_scenesLane;

void ResetScenesLaneDrag();

// The edge nearest x within 4 px: in edges win ties with the best so far (so
// where two scenes touch the later one's in edge is found), an out edge must
// be strictly nearer. scene -1 when none.
struct SceneEdgeHit {
    int32_t scene = -1;
    bool out = false;
};
SceneEdgeHit NearestSceneEdge(const TimelineView& v, const std::vector<Scene>& scenes, float x);

// The first other scene whose opposite edge lies within half a frame of the
// given edge (0.02 s without a rate); -1 when none.
int32_t SceneEdgePartner(const std::vector<Scene>& scenes, int32_t scene, bool out, float fps);

// One frame of an edge drag to time t (already snapped): keeps each scene at
// least one frame long, moving the partner's touching edge along. Returns
// the time the edge took.
float DragSceneEdge(std::vector<Scene>& scenes, int32_t scene, bool out, int32_t partner, float t, float fps);

// Draws the lane, handles its gestures, then the name field, the scene menu
// and the background popup.
void DrawScenesLane(ImDrawList* dl, TimelineFrame& f);
