#pragma once
// Placing saved event presets (recipes) and group presets (chains) at the
// playhead, and naming a new group.
// Stand-in: the preset store is not built, so there is no recipe or chain to
// place; the commands only refuse while other work runs, as the finished
// ones will. SuggestGroupName does not read the events' naming tokens yet
// and proposes "Group" with a number. Chains are written but never read
// back: RefreshGroupPresets only counts the files, PresetPinIds returns the
// ids the events already carry, and a chain event carries the whole event.
#include "model/SyncEvent.h"

#include <set>
#include <string>
#include <vector>

// Places recipe n (chain n) of the lists the Place submenus were built from.
// Refused with the edit guard's message while an export or a blocking job runs.
void PlaceRecipeAtPlayhead(int n);
void PlaceChainAtPlayhead(int n);

// A group name for the selected events that differs from every name in
// `existing`: "Group", else "Group 2", "Group 3", ...
std::string SuggestGroupName(const std::set<int>& selection, const std::set<std::string>& existing);

// A chain: events placed together, each at its time after the earliest.
struct GroupPresetEvent {
    float relTime = 0.0f;
    SyncEvent event; // the recipe fields of the saved event
};
struct GroupPreset {
    std::string name;
    std::vector<GroupPresetEvent> events;
};

// The chain as the text of its ".twchain" file.
std::string BuildGroupPresetJSON(const GroupPreset& chain);
// The folder chains are saved in: the user content folder's "Chains", or
// g_groupPresetsDirOverride when set (tests). Empty when there is no home.
std::string GetGroupPresetsDir();
extern std::string g_groupPresetsDirOverride;
// The folder recipes are saved in: the user content folder's "Recipes";
// empty when there is no home.
std::string GetPresetsDir();
// Reloads the chain list from the folder.
void RefreshGroupPresets();
// How many chain files the last refresh found.
int GroupPresetFileCount();
// The file ids to store for pinned files `paths` of `event`.
std::vector<std::string> PresetPinIds(const SyncEvent& event, const std::vector<std::string>& paths);
