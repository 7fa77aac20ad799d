#pragma once
// Recipes: saved event settings placed as new events or applied to existing
// ones (the scene backgrounds, the inspector's recipes, the event list).
// Stand-in: the preset store is not built (see PresetPlacing.h), so nothing
// loads recipes from disk and the list stays empty unless a caller fills it;
// a recipe holds its settings as a whole event, and applying it copies that
// event's fields instead of the recipe keys one by one.
#include "model/ShapeType.h"
#include "model/SyncEvent.h"

#include <string>
#include <vector>

struct EventPreset {
    char name[64] = {};
    ShapeType shape = ShapeType::Fill;
    std::string path;   // the recipe file; empty for a recipe not saved
    SyncEvent settings; // every setting the recipe carries; its time is not used
};

// The recipes, sorted by name.
extern std::vector<EventPreset> g_eventPresets;

// Copies the recipe onto the event: its settings (keywords, shape, intensity
// mode, timing, curves and the rest), presetName = the recipe's name, locked
// for a Clip recipe and cleared for every other. The event's time stays.
// Curves are written: hold a CurveWriteGuard for an event of the session.
void ApplyPresetToEvent(SyncEvent& event, const EventPreset& recipe);

// The recipe of the event as it stands: its settings, shape and presetName.
EventPreset PresetFromEvent(const SyncEvent& event);
// Stand-in: without an installed store nothing is written (false) and
// RefreshEventPresets empties the list; GetRecipePreviewPath is empty because
// no preview is rendered. Tests install a store through g_eventPresetStore.
bool SaveEventPreset(const EventPreset& recipe);
void RefreshEventPresets();
std::string GetRecipePreviewPath(const EventPreset& recipe);

struct EventPresetStore {
    bool (*save)(const EventPreset& recipe) = nullptr;
    std::vector<EventPreset> (*load)() = nullptr;
};
extern EventPresetStore g_eventPresetStore;
