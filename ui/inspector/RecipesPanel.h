#pragma once
// The Recipes button at the top of the single view's tool column and its
// popup: apply a saved recipe to the event, save the event as a recipe, and
// delete recipes. The edits are plain functions for the tests (the batch
// view's apply shares the clip re-cast). UI thread only.
#include "model/ShapeType.h"
#include "ui/inspector/EventsTab.h"

#include <string>
#include <vector>

struct EventPreset;

// base when no recipe has that name, else "base 2", "base 3"... up to 999;
// base again when all of those are taken.
std::string UniqueRecipeName(const std::string& base, const std::vector<EventPreset>& recipes);
// The name the save field proposes for event ei: from its naming tokens, else
// its user shape's name, else its shape's; made unique.
std::string SuggestRecipeName(int ei);

// Applies recipe r to event ei keeping its time. Refused (false, status text)
// while a blocking job or an export runs. A Bed is locked and its bed
// rebuilt now; a Clip with a file is re-cast now; other shapes wait for a
// build.
bool ApplyRecipeToEvent(int ei, int r);
// Re-casts clip events from their files at once: their results replaced,
// durations from the new results, the cache and the playback brought along.
void RecastClipsNow(const std::vector<int>& clips);
// Saves the event as a recipe named `name`; an empty name saves nothing.
bool SaveRecipeFromEvent(int ei, const char* name);
// Removes recipe r's preview and file (only paths inside the Recipes folder)
// and reloads the list. No undo.
void DeleteRecipe(int r);

// The shape's glyph of a recipe row, as text.
std::string RecipeRowGlyphText(ShapeType shape);

// The text of the save field.
extern char g_presetSaveName[64];

// At the right end of the shape row (content y = pad).
void DrawRecipesButton(int ei, const InspectorMetrics& m);

struct RecipesPanelFrame {
    bool buttonDrawn = false;
    ImVec2 buttonMin;
    bool popupOpen = false;
    bool editMode = false;
    bool emptyShown = false; // "No recipes saved yet"
    ImVec2 editCentre, saveCentre, firstRowCentre; // screen
};
extern RecipesPanelFrame g_recipesPanelFrame;
