#pragma once
// What the timeline draws across its lanes after the track area: the work
// area's shading outside In and Out, the scene boundary lines, and the grab
// that starts the chosen scene's edge drag from anywhere on those lines.
// UI thread.
#include <imgui.h>

#include <cstdint>
#include <vector>

struct Scene;
struct TimelineFrame;

// The times at which scene boundaries are drawn, in drawing order: every
// in edge, and every out edge no other scene's in edge lies within half a
// frame of (0.02 s without a frame rate). colours gets SceneColor of each.
void SceneBoundaryTimes(const std::vector<Scene>& scenes, float fps, std::vector<float>& times,
                        std::vector<int>& sceneOf);

// One boundary: a 1-px column at floor(TimeToX(t)) from top to bottom, when
// it lies in the track column and the colour is not transparent.
void DrawSceneBoundary(ImDrawList* dl, const TimelineFrame& f, float t, ImU32 colour, float top, float bottom);

// The work-area shading, then the scene lines, from their tops down to the
// bottom bar.
void DrawTrackOverlays(ImDrawList* dl, const TimelineFrame& f);

// A left press within 6 px of the chosen scene's in or out edge anywhere on
// the lanes starts that edge's drag (run by the scenes lane). True when this
// frame's press was taken: the lanes ignore it.
bool GrabSceneEdgeOnLanes(const TimelineFrame& f);
