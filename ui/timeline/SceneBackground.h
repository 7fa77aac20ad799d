#pragma once
// A scene's background events (Fill or Bed events spanning the scene, linked
// to it and marked sceneFill) and the popup "##sceneRecipe" that lists,
// removes and adds them. UI thread only.
#include "model/ShapeType.h"

#include <imgui.h>

#include <string>
#include <vector>

struct EventPreset;
struct TimelineFrame;

// With an undo step: an empty Fill (the scene's keywords, intensity mode 1)
// or Bed (locked) background of scene s. Returns the event, -1 when s is not
// a scene (the undo step is recorded anyway).
int AddEmptySceneBackground(int s, ShapeType shape);

// With an undo step: a background of scene s made from a recipe; it keeps the
// scene's start, length, link, background flag and folder and takes
// everything else from the recipe. A Bed's layers are made at once. Refused
// with the busy message (-1, nothing changed) while a job or an export runs.
int ApplyBackgroundRecipe(int s, const EventPreset& recipe);

// What the popup listed in its last frame, top to bottom: each row's text
// and rectangle (screen pixels), for tests and screenshots. A background
// event's row reads "row:" and its name.
struct SceneBackgroundRow {
    std::string text;
    ImVec2 min, max;
};
extern std::vector<SceneBackgroundRow> g_sceneBackgroundRows;

// Opens the popup for ui.sceneBackgroundFor and draws it while it is open.
void DrawSceneBackgroundPopup(TimelineFrame& f);
