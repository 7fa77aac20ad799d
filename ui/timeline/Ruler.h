#pragma once
// The ruler at the top of the timeline: time ticks and timecode labels, the
// work area between the In and Out points, the picture's extent, the
// conform review spans, scrubbing, and the In and Out flags with their
// buttons in the label column. UI thread only.
#include "ui/timeline/TimelineView.h"

#include <imgui.h>

#include <vector>

struct Scene;
struct TimelineFrame;

// The major tick step, seconds: the first of a fixed list covering at least
// 80 px, 3600 s when none does. Minor ticks fall at a quarter of it.
float RulerMajorStep(float viewSpan, float trackWidth);

// A conform span's pixels on the ruler: clamped into the track and widened to
// 2 px around its centre when narrower. False when wholly outside the track.
bool ConformSpanPixels(const TimelineView& v, float start, float end, float& x0, float& x1);

// The scrub's time after the scene edges pull it: the nearest in or out edge
// less than 6 px from pointerX (strictly nearer wins; an in edge before an out
// edge of the same scene, an earlier scene before a later one), else t.
float RulerSnapToSceneEdge(const TimelineView& v, float t, float pointerX, const std::vector<Scene>& scenes);

// The In and Out buttons: a set point is cleared; an unset one takes the
// playhead and clears the other point when it would leave no work area.
// The active scene is dropped either way.
void ToggleInPoint();
void ToggleOutPoint();

// One frame of an In (1) or Out (2) flag drag to pointer time t: snapped to a
// frame and kept 0.01 s from the other point.
void DragWorkAreaFlag(int which, float t, float fps);

// Draws the ruler and the In/Out buttons of the frame and handles their input.
void DrawRuler(ImDrawList* dl, TimelineFrame& f);
