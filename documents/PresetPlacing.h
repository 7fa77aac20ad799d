#pragma once
// Placing saved event presets (recipes) and group presets (chains) at the
// playhead, and naming a new group. UI thread only.
#include "documents/EventPreset.h"
#include "model/SyncEvent.h"

#include <set>
#include <string>
#include <vector>

// Recipe n of g_eventPresets as a new selected event at the playhead, one
// undo step: a Clip recipe takes its clip's length and moves the play
// position there; a Bed recipe without layer weights takes them from the
// libraries (-1 for files none knows) and is locked. Chain n of
// g_groupPresets as new events at the playhead + their relTime, in a new
// group named after the chain ("X", "X 2", ...). Refused with the edit
// guard's message while an export or a blocking job runs; an index outside
// the list does nothing (a chain's is checked before the refusal).
void PlaceRecipeAtPlayhead(int n);
void PlaceChainAtPlayhead(int n);

// A group name for the UI's selected events, from their naming tokens
// ("Group" when they give none), that differs from every name in `existing`:
// the name, else the name with " 2", " 3", ... up to 999 (then the bare name).
std::string SuggestGroupName(const std::set<int>& selection, const std::set<std::string>& existing);

// One event of a chain: its recipe (no name, no source path; the recipe's
// own syncOffset is not used) and what belongs to the event in the chain.
struct GroupPresetEvent {
    EventPreset preset;
    float relTime = 0.0f;    // seconds after the chain's start
    float syncOffset = 0.0f; // the event's sync offset
    bool hero = false;
    bool alloy = false;
    bool weightAny = false; // also in preset.weightAny when read
};
// A chain: events placed together, each at its time after the earliest.
struct GroupPreset {
    char name[64] = {};
    std::vector<GroupPresetEvent> events; // in file order
    std::string sourcePath;               // the chain file; empty for a chain not saved
};

// The chains, sorted by name.
extern std::vector<GroupPreset> g_groupPresets;

// The chain event of a timeline event placed relTime after the chain's
// start: its recipe (with its gain) and its flags; pinned ids as long as
// its pinned files.
GroupPresetEvent ChainEventFromEvent(const SyncEvent& event, float relTime);

// As ParseEventPresetText, for a ".twchain" file.
GroupPreset ParseGroupPresetText(const std::string& text, const std::string& path, bool* pinsHaveFolders,
                                 int* fileVersion);

// The chain as the text of its ".twchain" file.
std::string BuildGroupPresetJSON(const char* name, const std::vector<GroupPresetEvent>& events);
// The folder chains are saved in: the user content folder's "Chains", or
// g_groupPresetsDirOverride when set (tests). Empty when there is no home.
std::string GetGroupPresetsDir();
extern std::string g_groupPresetsDirOverride;
// The folder recipes are saved in: the user content folder's "Recipes", or
// g_presetsDirOverride when set (tests); empty when there is no home.
std::string GetPresetsDir();
extern std::string g_presetsDirOverride;
// Reloads the chain list from the folder (documents/presets/PresetFolders.cpp).
void RefreshGroupPresets();
// How many chains the last refresh listed.
int GroupPresetFileCount();
