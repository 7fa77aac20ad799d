#pragma once
// The scene edits every view shares (the timeline's scenes lane and menu, the
// scene commands, the event list): inserting in start order, making a scene
// from the work area, splitting and deleting. Each keeps the events' scene
// links pointing at the same scenes. UI thread only; the callers check the
// busy guard, these record their own undo step where they say so.
#include <cstdint>
#include <vector>

struct Engine;
struct Scene;

// Sorts the scenes by inTime (NaN last, ties kept in their order) and
// carries every event's sceneLink through the permutation. Returns where
// each scene went (new index by old index).
std::vector<int> SortScenesByTime(Engine& engine);

// Appends `scene`, sorts the scenes by inTime (NaN last) and carries every
// event's sceneLink through the permutation. Returns the new scene's index.
int InsertSceneSorted(Engine& engine, const Scene& scene);

// Splits scene s at t: the copy (keywords included) named `newName` runs from
// t to the old end and s ends at t. Returns the copy's index, -1 for a bad s.
int SplitScene(Engine& engine, int s, float t, const char* newName);

// With an undo step: a scene "Scene N" over the work area carrying the
// new-event keywords; it becomes the active scene, the work area is cleared
// and its name field opens as a new scene's (background popup after naming).
// Returns its index, -1 (nothing done) without a work area.
int MakeSceneFromWorkArea();

// With an undo step: the menu's split at the frame nearest the playhead, the
// second half named "<name> (B)"; the first half stays the active scene.
// Returns the second half's index, -1 when the playhead is within two frames
// of an edge (or no scene is given).
int SplitSceneAtPlayhead(int s);
// The split's margin: two frames, 0.08 s without a rate.
float SceneSplitMargin(float fps);

// With an undo step: deletes scene s and its background events (linked and
// marked as backgrounds); other linked events stay, unlinked, and later links
// move down by one. Clears the active scene, the work area and the zoom.
// False (nothing done) for a bad s.
bool DeleteSceneWithBackgrounds(int s);

// Opens the name field over scene s (isNew: the background popup follows).
void OpenSceneNameField(int s, bool isNew);
