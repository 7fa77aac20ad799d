#pragma once
// The tool column of the single view below the file button: scale tune, draw
// mode and, for Fill and Bed events, the scene-link group (trace picture and
// scene link, or one More tools button when the column is short), plus the
// scene crossfade row of a linked Fill or Bed. The edits are plain functions
// for the tests. UI thread only.
#include "ui/inspector/EventsTab.h"

#include <string>

struct SyncEvent;

// The scene-link group fits above the bottom row when the trace-picture
// button's top lies a whole step below the draw-mode button's top.
bool ToolColumnGroupFits(float scaleTuneY, float bottomRowY, float bs, float gap);

// Scale tune of the primary and the rest of the selection: below 2 (follow
// the project) becomes 2 (off), 2 becomes 0. With results, retunes now, or
// later through ui.pendingRetune while a blocking job runs.
void ScaleTuneClick(int primary);

// The draw-mode button: off gives back the saved view; on frames the
// selection (with nothing selected only the flag changes).
void InspectorDrawModeClick();

// Linked: a scene index that names an existing scene.
bool EventSceneLinked(const SyncEvent& ev);
// scene -1 unlinks. Linking locks a Bed and unlocks any other shape. No undo
// step; the project is modified.
void LinkEventToScene(int ei, int scene);

// The crossfade field's text: "1 frame", "24 frames", or "24f" when the long
// form (plus the frame padding) is wider than the field.
std::string SceneCrossfadeText(int frames, float fieldWidth);
int ClampSceneCrossfade(int frames); // 0..120

// Tracing needs two analysed frames and the trace mode 1.
bool TracePictureAvailable();
// Fills the event's weight curve from the trace's brightness and its
// intensity curve from its composite energy, both read at the movie time of
// each curve point, and unlocks the event so the next build casts it again.
// Without trace rows the curves come out flat (weight 0.3, intensity 0.05).
// No undo step; the project is modified.
void TracePictureToCurves(int ei);

// y1: the row below the shape row (the file button's row).
void DrawToolColumn(int ei, const InspectorMetrics& m, float y1, float panelHeight);
// One step above the bottom row, for a linked Fill or Bed.
void DrawSceneCrossfadeRow(int ei, const InspectorMetrics& m, float panelHeight);

// What the last frame drew, for tests and probes (content coordinates).
struct ToolColumnFrame {
    bool drawn = false;
    float scaleTuneY = 0.0f, drawModeY = 0.0f;
    bool groupDrawn = false, moreToolsDrawn = false;
    float sceneLinkY = 0.0f, traceY = 0.0f, lineY = 0.0f;
    bool crossfadeDrawn = false;
    std::string crossfadeText;
};
extern ToolColumnFrame g_toolColumnFrame;
